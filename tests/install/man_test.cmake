# The man page, made as the build makes it, holds every command with its
# options, the examples, the exit statuses, the environment, the files and
# where to read more; rendered by groff (when there) without a warning, so
# no help text is taken as a roff request, and within 80 columns.
foreach(var KVALT HELP2MAN VERSION WORK SCRIPT)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "man_test.cmake needs -D${var}=...")
  endif()
endforeach()
file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}")
execute_process(COMMAND ${CMAKE_COMMAND} -DKVALT=${KVALT} -DHELP2MAN=${HELP2MAN}
                        -DVERSION=${VERSION} -DOUTPUT=${WORK}/kvalt.1 -P ${SCRIPT}
                RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the man page was not made")
endif()
file(READ "${WORK}/kvalt.1" page)

set(missing "")
# The commands the help lists, each with its section: read from the help
# as the page's maker reads them, so a command the maker passed over is
# missed here too only if the help does not list it.
include(${CMAKE_CURRENT_LIST_DIR}/../../cmake/kvalt_commands.cmake)
kvalt_commands(${KVALT} commands)
foreach(command IN LISTS commands)
  if(NOT page MATCHES "\\.SS \"kvalt ${command}\"")
    list(APPEND missing "the section of kvalt ${command}")
  endif()
endforeach()
# Options of the close, as roff spells them (a minus escaped or not).
foreach(option db process again on-error dry-run report)
  string(REPLACE "-" "\\\\?-" pattern "--${option}")
  if(NOT page MATCHES "${pattern}")
    list(APPEND missing "--${option}")
  endif()
endforeach()
foreach(section "EXIT STATUS" ENVIRONMENT FILES EXAMPLES "SEE ALSO")
  if(NOT page MATCHES "\n\\.SH \"?${section}\"?\n")
    list(APPEND missing "the section ${section}")
  endif()
endforeach()
# Each command's own statuses, and kvalt's in EXIT STATUS.
string(REGEX MATCHALL "\nExit status:\n" statuses "${page}")
list(LENGTH statuses count)
list(LENGTH commands sections)
if(count LESS sections)
  list(APPEND missing "the exit statuses of each command (${count} found)")
endif()
foreach(text "${VERSION}" ".B 130" "KVALT_PAGER" "PAGER" "COLUMNS" "PGHOST" "PGPASSWORD"
             "kvalt\\-runs" "kvalt help close" "sqlite3")
  string(FIND "${page}" "${text}" at)
  if(at EQUAL -1)
    list(APPEND missing "\"${text}\"")
  endif()
endforeach()
if(missing)
  message(FATAL_ERROR "the man page lacks: ${missing}")
endif()

find_program(GROFF groff)
if(GROFF)
  execute_process(COMMAND ${GROFF} -man -Tutf8 -ww -z ${WORK}/kvalt.1
                  ERROR_VARIABLE warnings RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0 OR NOT warnings STREQUAL "")
    message(FATAL_ERROR "groff reads the man page with warnings:\n${warnings}")
  endif()
  # As man shows it on a terminal of 80 columns.
  execute_process(COMMAND ${GROFF} -man -Tascii -rLL=80n -P-c -P-b -P-u ${WORK}/kvalt.1
                  OUTPUT_VARIABLE shown RESULT_VARIABLE rc)
  string(REPLACE ";" "," shown "${shown}")
  string(REGEX MATCHALL "[^\n]*\n" lines "${shown}")
  set(wide "")
  foreach(line IN LISTS lines)
    string(LENGTH "${line}" length)
    if(length GREATER 81)
      string(APPEND wide "${line}")
    endif()
  endforeach()
  if(NOT rc EQUAL 0 OR NOT wide STREQUAL "")
    message(FATAL_ERROR "the man page is wider than 80 columns:\n${wide}")
  endif()
endif()
