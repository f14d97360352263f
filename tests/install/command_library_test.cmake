# The kvalt command is linked against libkvalt.so, not built with the
# library inside it: in the build tree it needs the library beside it and
# holds none of its functions; installed, it finds the prefix's library by a
# run path relative to itself, and a demo and its close run from there.
# Run with cmake -P and -D COMMAND (the built kvalt), LIB (the built
# libkvalt.so), BUILD, WORK, BINDIR, LIBDIR, SOVERSION, READELF and NM.
cmake_minimum_required(VERSION 3.25)

include(${CMAKE_CURRENT_LIST_DIR}/run_command.cmake)

# The names a binary defines, demangled, without their versions.
function(defined binary out)
  run("nm --defined-only ${binary}" ${NM} --defined-only -C ${binary})
  string(REGEX REPLACE "@[^\n]*" "" text "${RUN_OUTPUT}")
  string(REGEX REPLACE "(^|\n)[0-9a-f]* *[A-Za-z] " "\\1" text "${text}")
  string(REPLACE "\n" ";" names "${text}")
  set(${out} "${names}" PARENT_SCOPE)
endfunction()

function(check_needs binary)
  run("readelf -d ${binary}" ${READELF} -d ${binary})
  if(NOT RUN_OUTPUT MATCHES "NEEDED\\)[^\n]*\\[libkvalt\\.so\\.${SOVERSION}\\]")
    fail("${binary} does not link libkvalt.so.${SOVERSION}:\n${RUN_OUTPUT}")
  endif()
  # The database libraries are the library's: the command reaches them
  # only through it.
  foreach(needed libsqlite3 libpq)
    if(RUN_OUTPUT MATCHES "NEEDED\\)[^\n]*\\[${needed}\\.so")
      fail("${binary} links ${needed} itself, as a command with the library inside would:\n${RUN_OUTPUT}")
    endif()
  endforeach()
  set(RUN_OUTPUT "${RUN_OUTPUT}" PARENT_SCOPE)
endfunction()

# Built: linked against the library, and none of what the library exports
# is compiled into the command as well (a second copy would keep state of
# its own).
check_needs(${COMMAND})
run("nm -D --defined-only ${LIB}" ${NM} -D --defined-only -C ${LIB})
string(REGEX MATCHALL " T [^\n@]+" exports "${RUN_OUTPUT}")
list(TRANSFORM exports REPLACE "^ T " "")
list(LENGTH exports n)
if(n LESS 10)
  fail("the library exports ${n} functions; nm was not read:\n${RUN_OUTPUT}")
endif()
defined(${COMMAND} own)
set(both ${exports})
list(REMOVE_ITEM both ${own})
set(inside ${exports})
list(REMOVE_ITEM inside ${both})
if(inside)
  list(JOIN inside "\n  " inside)
  fail("${COMMAND} defines functions libkvalt.so exports:\n  ${inside}")
endif()
run("the built kvalt --version" ${COMMAND} --version)

# Installed into a fresh prefix: its run path names the library folder
# relative to the command, never the build tree, and the loader takes the
# prefix's library.
set(prefix ${WORK}/prefix)
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})
run("cmake --install" ${CMAKE_COMMAND} --install ${BUILD} --prefix ${prefix})
set(installed ${prefix}/${BINDIR}/kvalt)
check_needs(${installed})
file(RELATIVE_PATH to_lib ${prefix}/${BINDIR} ${prefix}/${LIBDIR})
if(NOT RUN_OUTPUT MATCHES "R(UN)?PATH\\)[^\n]*\\[\\$ORIGIN/${to_lib}\\]")
  fail("the installed kvalt does not find its library by \$ORIGIN/${to_lib}:\n${RUN_OUTPUT}")
endif()
if(RUN_OUTPUT MATCHES "${BUILD}")
  fail("the installed kvalt names the build tree:\n${RUN_OUTPUT}")
endif()
run("loading the installed kvalt" ${CMAKE_COMMAND} -E env LD_TRACE_LOADED_OBJECTS=1 ${installed})
file(REAL_PATH ${prefix}/${LIBDIR} lib)
if(NOT RUN_OUTPUT MATCHES "libkvalt\\.so\\.${SOVERSION} => ([^ \n]+)")
  fail("the loader did not find libkvalt.so.${SOVERSION} for the installed kvalt:\n${RUN_OUTPUT}")
endif()
get_filename_component(found ${CMAKE_MATCH_1} DIRECTORY)
file(REAL_PATH ${found} found)
if(NOT found STREQUAL lib)
  fail("the installed kvalt loads libkvalt.so.${SOVERSION} from ${found}, not from ${lib}")
endif()

# And it works from there: a demo database, its close and its reversal.
set(db ${WORK}/demo.db)
run("the installed kvalt demo" ${installed} demo --db ${db} --loans 50 --seed 2)
set(period --process CIERRE01 --payroll-type 01 --payroll-class 01 --year 2026 --month 12
           --period 1 --user ana)
run("the installed kvalt close" ${installed} close --db ${db} ${period})
run("the installed kvalt journal" ${installed} journal --db ${db})
if(NOT RUN_OUTPUT MATCHES "\n[1-9][0-9]* entr")
  fail("the installed kvalt's close wrote no journal entry:\n${RUN_OUTPUT}")
endif()
run("the installed kvalt reverse" ${installed} reverse --db ${db} ${period})
