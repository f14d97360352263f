# Every ctest name is short and says what it runs: no value printed into it
# (a parameter without a printer shows as a dump of its bytes, and ctest pads
# every line of its output to the longest name), and every value-parameterised
# case named by its instantiation's name generator rather than by an index.
# Run with -DCTEST=<ctest> -DBUILD=<build folder>.
execute_process(COMMAND ${CTEST} --test-dir ${BUILD} -N
                OUTPUT_VARIABLE listing RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "ctest -N failed (${status}):\n${listing}")
endif()
string(REGEX MATCHALL "Test +#[0-9]+: [^\n]*" lines "${listing}")
list(LENGTH lines count)
if(count EQUAL 0)
  message(FATAL_ERROR "ctest -N listed no test:\n${listing}")
endif()
set(limit 120)
set(bad "")
foreach(line IN LISTS lines)
  string(REGEX REPLACE "^Test +#[0-9]+: " "" name "${line}")
  string(LENGTH "${name}" width)
  if(width GREATER limit)
    string(APPEND bad "  longer than ${limit} characters (${width}): ${name}\n")
  elseif(name MATCHES "#|GetParam")
    string(APPEND bad "  holds a printed value: ${name}\n")
  elseif(name MATCHES "/[0-9]+$")
    string(APPEND bad "  named by an index, its instantiation has no name generator: ${name}\n")
  endif()
endforeach()
if(bad)
  message(FATAL_ERROR "of ${count} test names, these are not short and readable:\n${bad}")
endif()
message(STATUS "${count} test names, none over ${limit} characters")
