# What the install tests' scripts (cmake -P) share: failing the test with a
# text, and running a command that fails the test with its output when it
# fails, its standard output left in RUN_OUTPUT.

# One quoted argument, so that the semicolons of a command's output stay.
function(fail text)
  message(FATAL_ERROR "${text}")
endfunction()

function(run what)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out
                  ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    fail("${what} failed (${rc}):\n${out}\n${err}")
  endif()
  set(RUN_OUTPUT "${out}" PARENT_SCOPE)
endfunction()
