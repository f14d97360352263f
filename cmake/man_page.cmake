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

set(commands init demo close reverse journal trace runs check
             "settings get" "settings set" "settings list")
set(page "[COMMANDS]\n")
foreach(command IN LISTS commands)
  separate_arguments(args UNIX_COMMAND "${command} --help")
  execute_process(COMMAND ${KVALT} ${args} OUTPUT_VARIABLE help RESULT_VARIABLE rc)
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

get_filename_component(dir "${OUTPUT}" DIRECTORY)
set(include "${dir}/kvalt.h2m")
file(WRITE "${include}" "${page}")
execute_process(
  COMMAND ${HELP2MAN} --no-info --no-discard-stderr
          --name "the loan step of a payroll period close"
          --version-string ${VERSION} --include ${include}
          --output ${OUTPUT} ${KVALT}
  RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "help2man ended with ${rc}")
endif()
# help2man fills the lines of kvalt's own example into one paragraph: they
# are commands, one to a line.
file(READ "${OUTPUT}" man)
set(heading ".SS \"Example:\"\n.IP\n")
string(FIND "${man}" "${heading}" at)
if(NOT at EQUAL -1)
  string(LENGTH "${heading}" length)
  math(EXPR from "${at} + ${length}")
  string(SUBSTRING "${man}" 0 ${from} before)
  string(SUBSTRING "${man}" ${from} -1 after)
  string(FIND "${after}" "\n.PP\n" end)
  if(NOT end EQUAL -1)
    math(EXPR end "${end} + 1")
    string(SUBSTRING "${after}" 0 ${end} lines)
    string(SUBSTRING "${after}" ${end} -1 rest)
    file(WRITE "${OUTPUT}" "${before}.nf\n${lines}.fi\n${rest}")
  endif()
endif()
