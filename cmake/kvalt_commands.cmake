# The commands of kvalt as its own help lists them: the names under
# "Subcommands:" in `kvalt --help`, and for a command that has commands of
# its own (settings) each of those instead, as "settings get". The man page
# and its test take the list from here, so a command added to the program is
# on the page without a second list to keep.
# include(kvalt_commands.cmake), then kvalt_commands(<kvalt> <out-var>).

# The names listed under "Subcommands:" in `${kvalt} ${command} --help`.
function(kvalt_subcommands kvalt command out)
  separate_arguments(args UNIX_COMMAND "${command} --help")
  execute_process(COMMAND ${CMAKE_COMMAND} -E env COLUMNS=80 ${kvalt} ${args}
                  OUTPUT_VARIABLE help RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "kvalt ${command} --help ended with ${rc}")
  endif()
  set(names "")
  string(FIND "${help}" "\nSubcommands:\n" at)
  if(NOT at EQUAL -1)
    math(EXPR at "${at} + 14")
    string(SUBSTRING "${help}" ${at} -1 rest)
    string(FIND "${rest}" "\n\n" end)
    string(SUBSTRING "${rest}" 0 ${end} rest)
    # A name opens its line after two blanks; a description carried over
    # to the next line opens after many.
    string(REGEX MATCHALL "(^|\n)  [a-z][a-z-]*" lines "${rest}")
    foreach(line IN LISTS lines)
      string(STRIP "${line}" name)
      list(APPEND names "${name}")
    endforeach()
  endif()
  set(${out} "${names}" PARENT_SCOPE)
endfunction()

function(kvalt_commands kvalt out)
  kvalt_subcommands(${kvalt} "" top)
  if(NOT top)
    message(FATAL_ERROR "kvalt --help lists no commands")
  endif()
  set(all "")
  foreach(command IN LISTS top)
    kvalt_subcommands(${kvalt} "${command}" under)
    if(NOT under)
      list(APPEND all "${command}")
    endif()
    foreach(sub IN LISTS under)
      list(APPEND all "${command} ${sub}")
    endforeach()
  endforeach()
  set(${out} "${all}" PARENT_SCOPE)
endfunction()
