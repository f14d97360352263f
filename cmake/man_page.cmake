# Makes the man page kvalt.1 from the command's own help: help2man gives
# the page of `kvalt --help`, and a COMMANDS section holds each command's
# help as it prints it, so the page lists every option with its words.
# cmake -DKVALT=<command> -DHELP2MAN=<help2man> -DVERSION=<x.y.z>
#       -DOUTPUT=<kvalt.1> -P man_page.cmake
foreach(var KVALT HELP2MAN VERSION OUTPUT)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "man_page.cmake needs -D${var}=...")
  endif()
endforeach()

# Every help is laid out to the page's width: a man page is read at 80
# columns, and its COMMANDS section is preformatted text indented by 7.
set(width 73)
include(${CMAKE_CURRENT_LIST_DIR}/kvalt_commands.cmake)
kvalt_commands(${KVALT} commands)
set(page "[COMMANDS]\n")
foreach(command IN LISTS commands)
  separate_arguments(args UNIX_COMMAND "${command} --help")
  execute_process(COMMAND ${CMAKE_COMMAND} -E env COLUMNS=${width} ${KVALT} ${args}
                  OUTPUT_VARIABLE help RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "kvalt ${command} --help ended with ${rc}")
  endif()
  # The usage line names the program as it was started; the page names it
  # kvalt. Roff takes a backslash as an escape and a line starting with a
  # dot or an apostrophe as a request.
  string(REGEX REPLACE "Usage: [^ \n]*kvalt" "Usage: kvalt" help "${help}")
  string(REPLACE "\\" "\\e" help "${help}")
  string(REGEX REPLACE "(^|\n)([.'])" "\\1\\\\&\\2" help "${help}")
  string(APPEND page ".SS \"kvalt ${command}\"\n.nf\n${help}.fi\n")
endforeach()

# kvalt's own examples, one command to a line as they are printed (help2man
# would fill them into a paragraph), and its exit statuses as a section of
# their own.
execute_process(COMMAND ${CMAKE_COMMAND} -E env COLUMNS=${width} ${KVALT} --help
                OUTPUT_VARIABLE help RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "kvalt --help ended with ${rc}")
endif()
string(REPLACE "\\" "\\e" help "${help}")
string(FIND "${help}" "\nExamples:\n" examples_at)
string(FIND "${help}" "\nExit status:\n" status_at)
if(examples_at EQUAL -1 OR status_at EQUAL -1 OR status_at LESS examples_at)
  message(FATAL_ERROR "kvalt --help shows no Examples: and Exit status: after them")
endif()
math(EXPR from "${examples_at} + 11")
math(EXPR length "${status_at} - ${from}")
string(SUBSTRING "${help}" ${from} ${length} examples)
math(EXPR from "${status_at} + 14")
string(SUBSTRING "${help}" ${from} -1 statuses)
string(FIND "${statuses}" "\n\n" end)
string(SUBSTRING "${statuses}" 0 ${end} list)
math(EXPR end "${end} + 2")
string(SUBSTRING "${statuses}" ${end} -1 note)
string(REPLACE "\n       " " " list "${list}")
string(REGEX REPLACE "(^|\n)  ([0-9]+) +" "\\1.TP\n.B \\2\n" list "${list}")
string(STRIP "${note}" note)
string(APPEND page "[EXIT STATUS]\n${list}\n.PP\n${note}\n")
string(APPEND page "[=EXAMPLES]\n.nf\n${examples}.fi\n")
# The sections written by hand, without the lines that open the file.
file(READ "${CMAKE_CURRENT_LIST_DIR}/../dist/kvalt.h2m" sections)
string(FIND "${sections}" "\n[" at)
string(SUBSTRING "${sections}" ${at} -1 sections)
string(APPEND page "${sections}")

get_filename_component(dir "${OUTPUT}" DIRECTORY)
set(include "${dir}/kvalt.h2m")
file(WRITE "${include}" "${page}")
execute_process(
  COMMAND ${CMAKE_COMMAND} -E env COLUMNS=${width}
          ${HELP2MAN} --no-info --no-discard-stderr
          --name "the loan step of a payroll period close"
          --version-string ${VERSION} --include ${include}
          --output ${OUTPUT} ${KVALT}
  RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "help2man ended with ${rc}")
endif()
