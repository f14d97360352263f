# Installs the build into a fresh prefix and checks that the installed tree
# stands by itself: its files, the SONAME, the exports, the command, a host
# built against it through find_package(kvalt) and through pkg-config, hosts
# of kit.h alone in C11 and C++11 that inherit no C++20, and the example
# host closing and re-opening the demo's period through the kit.

# Run with cmake -P and -D BUILD, SOURCE, WORK, GENERATOR, CXX, LIBDIR,
# INCLUDEDIR, BINDIR, DATADIR, DOCDIR, VERSION, SOVERSION, PKG_CONFIG,
# READELF, NM, SQLITE3, CC, HOST_CXX_FLAGS, HOST_C_FLAGS and HOST_LINK_FLAGS
# (the build's own, which the hosts are built with too); the pkg-config half
# is skipped, saying so, without pkg-config, and the comparison of the loans
# without the sqlite3 shell.

cmake_minimum_required(VERSION 3.25)

include(${CMAKE_CURRENT_LIST_DIR}/run_command.cmake)

set(prefix ${WORK}/prefix)
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})
run("cmake --install" ${CMAKE_COMMAND} --install ${BUILD} --prefix ${prefix})

set(lib ${prefix}/${LIBDIR})
foreach(f ${BINDIR}/kvalt
          ${LIBDIR}/libkvalt.so ${LIBDIR}/libkvalt.so.${SOVERSION} ${LIBDIR}/libkvalt.so.${VERSION}
          ${INCLUDEDIR}/kvalt/kvalt.h ${INCLUDEDIR}/kvalt/host.h ${INCLUDEDIR}/kvalt/records.h
          ${INCLUDEDIR}/kvalt/kit.h ${DOCDIR}/examples/close_period.c ${DOCDIR}/examples/CMakeLists.txt
          ${INCLUDEDIR}/kvalt/fields.h ${INCLUDEDIR}/kvalt/columns.inc
          ${INCLUDEDIR}/kvalt/counters.inc ${INCLUDEDIR}/kvalt/version.h
          ${LIBDIR}/cmake/kvalt/kvaltConfig.cmake ${LIBDIR}/cmake/kvalt/kvaltConfigVersion.cmake
          ${LIBDIR}/cmake/kvalt/kvaltTargets.cmake ${LIBDIR}/pkgconfig/kvalt.pc
          ${DATADIR}/bash-completion/completions/kvalt ${DOCDIR}/LICENSE ${DOCDIR}/CHANGELOG.md)
  if(NOT EXISTS ${prefix}/${f})
    fail("not installed: ${f}")
  endif()
endforeach()
# The documentation is installed with the files its links point at: every
# relative link of the installed README and pages names an installed file,
# but for ARCHITECTURE.md's links to the READMEs beside the code, which the
# source tree alone holds (DocsLayout holds them to it).
file(GLOB_RECURSE pages RELATIVE ${prefix}/${DOCDIR} ${prefix}/${DOCDIR}/*.md)
if(NOT "docs/command.md" IN_LIST pages)
  fail("the pages of docs/ are not installed under ${DOCDIR}: ${pages}")
endif()
foreach(page ${pages})
  file(READ ${prefix}/${DOCDIR}/${page} text)
  get_filename_component(dir ${prefix}/${DOCDIR}/${page} DIRECTORY)
  # A bracket in a list element would hold the list's separators inside it.
  string(REPLACE "](" "<link>(" text "${text}")
  string(REGEX MATCHALL "<link>\\([^)# ]+" links "${text}")
  foreach(link ${links})
    string(REGEX REPLACE "^<link>\\(" "" target "${link}")
    if(page STREQUAL "ARCHITECTURE.md" AND target MATCHES "^(src|tests)/.*README\\.md$")
      continue()
    endif()
    if(NOT target MATCHES "^[a-z]+:" AND NOT EXISTS ${dir}/${target})
      fail("${DOCDIR}/${page} links to ${target}, which is not installed")
    endif()
  endforeach()
endforeach()
# Every header the installed ones include is installed beside them.
file(GLOB headers ${prefix}/${INCLUDEDIR}/kvalt/*)
foreach(h ${headers})
  file(STRINGS ${h} includes REGEX "^#include \"")
  foreach(line ${includes})
    string(REGEX REPLACE "^#include \"([^\"]+)\".*" "\\1" name "${line}")
    if(NOT EXISTS ${prefix}/${INCLUDEDIR}/${name})
      fail("${h} includes ${name}, which is not installed")
    endif()
  endforeach()
endforeach()

if(READELF)
  run("readelf -d" ${READELF} -d ${lib}/libkvalt.so.${VERSION})
  if(NOT RUN_OUTPUT MATCHES "soname: \\[libkvalt\\.so\\.${SOVERSION}\\]")
    fail("libkvalt.so.${VERSION} does not carry the SONAME libkvalt.so.${SOVERSION}:\n${RUN_OUTPUT}")
  endif()
  # The database libraries are the library's own dependencies: a host links
  # kvalt alone.
  foreach(needed libsqlite3 libpq)
    if(NOT RUN_OUTPUT MATCHES "NEEDED\\)[^\n]*\\[${needed}\\.so")
      fail("libkvalt.so.${VERSION} does not depend on ${needed} itself:\n${RUN_OUTPUT}")
    endif()
  endforeach()
endif()
if(NM)
  run("nm -D" ${NM} -D --defined-only ${lib}/libkvalt.so)
  foreach(sym KVALT kvalt_attach kvalt_detach kvalt_db_open kvalt_run kvalt_result_free)
    if(NOT RUN_OUTPUT MATCHES " T ${sym}@@KVALT_0\n")
      fail("the installed library does not export ${sym}:\n${RUN_OUTPUT}")
    endif()
  endforeach()
endif()

# The installed command runs from the prefix alone.
run("the installed kvalt --help" ${prefix}/${BINDIR}/kvalt --help)
if(NOT RUN_OUTPUT MATCHES "Subcommands:")
  fail("the installed kvalt --help lists no commands:\n${RUN_OUTPUT}")
endif()

# A host through find_package(kvalt), found by CMAKE_PREFIX_PATH.
set(host ${WORK}/host-cmake)
run("configuring the host against the prefix"
    ${CMAKE_COMMAND} -S ${SOURCE}/host -B ${host} -G ${GENERATOR}
    -DCMAKE_CXX_COMPILER=${CXX} -DCMAKE_PREFIX_PATH=${prefix}
    "-DCMAKE_CXX_FLAGS=${HOST_CXX_FLAGS}" "-DCMAKE_EXE_LINKER_FLAGS=${HOST_LINK_FLAGS}")
file(STRINGS ${host}/CMakeCache.txt found REGEX "^kvalt_DIR:")
if(NOT found MATCHES "=${lib}/cmake/kvalt$")
  fail("find_package(kvalt) took another installation: ${found}")
endif()
run("building the host" ${CMAKE_COMMAND} --build ${host})
run("the host built by CMake" ${host}/host_check)
if(NOT RUN_OUTPUT MATCHES "linked and called")
  fail("the host built by CMake said: ${RUN_OUTPUT}")
endif()

# Hosts of kit.h alone, in C11 and C++11, through find_package(kvalt): the
# imported target must not carry the library's C++20 to them (each checks
# the standard it was built as).
set(kit_hosts ${WORK}/kit-hosts)
run("configuring the C and C++11 hosts against the prefix"
    ${CMAKE_COMMAND} -S ${SOURCE}/kit_hosts -B ${kit_hosts} -G ${GENERATOR}
    -DCMAKE_C_COMPILER=${CC} -DCMAKE_CXX_COMPILER=${CXX} -DCMAKE_PREFIX_PATH=${prefix}
    "-DCMAKE_C_FLAGS=${HOST_C_FLAGS}" "-DCMAKE_CXX_FLAGS=${HOST_CXX_FLAGS}"
    "-DCMAKE_EXE_LINKER_FLAGS=${HOST_LINK_FLAGS}")
run("building the C and C++11 hosts" ${CMAKE_COMMAND} --build ${kit_hosts} --verbose)
if(RUN_OUTPUT MATCHES "(c|gnu)\\+\\+2[0a]")
  fail("a host of kit.h alone was built with C++20:\n${RUN_OUTPUT}")
endif()
foreach(h kit_host_c kit_host_cxx11)
  run("the ${h} host" ${kit_hosts}/${h} ${WORK}/kit-host-missing.db)
  if(NOT RUN_OUTPUT MATCHES "linked and called")
    fail("the ${h} host said: ${RUN_OUTPUT}")
  endif()
endforeach()

# The example host, built from the installed tree's copy, closes the demo's
# period on a demo database and re-opens it: the journal fills and empties,
# the loans change and come back.
set(example ${WORK}/example)
run("configuring the example against the prefix"
    ${CMAKE_COMMAND} -S ${prefix}/${DOCDIR}/examples -B ${example} -G ${GENERATOR}
    -DCMAKE_C_COMPILER=${CC} -DCMAKE_PREFIX_PATH=${prefix}
    "-DCMAKE_C_FLAGS=${HOST_C_FLAGS}" "-DCMAKE_EXE_LINKER_FLAGS=${HOST_LINK_FLAGS}")
run("building the example" ${CMAKE_COMMAND} --build ${example})
set(demo ${WORK}/demo.db)
run("kvalt demo" ${prefix}/${BINDIR}/kvalt demo --db ${demo} --loans 200 --seed 3)
set(period CIERRE01 01 01 2026 12 1 ana)
function(journal_entries out)
  run("kvalt journal" ${prefix}/${BINDIR}/kvalt journal --db ${demo})
  if(NOT RUN_OUTPUT MATCHES "\n([0-9]+) entr")
    fail("kvalt journal ended in no count:\n${RUN_OUTPUT}")
  endif()
  set(${out} ${CMAKE_MATCH_1} PARENT_SCOPE)
endfunction()
function(loans out)
  set(${out} "" PARENT_SCOPE)
  if(SQLITE3)
    run("reading the loans" ${SQLITE3} ${demo} "SELECT * FROM MSP ORDER BY EMPLEADO, N_PRESTAMO")
    set(${out} "${RUN_OUTPUT}" PARENT_SCOPE)
  endif()
endfunction()
loans(loans_before)
run("the example's close" ${example}/close_period ${demo} ${period})
if(NOT RUN_OUTPUT MATCHES "status: 0" OR NOT RUN_OUTPUT MATCHES "journal entries written: ")
  fail("the example's close said:\n${RUN_OUTPUT}")
endif()
journal_entries(written)
if(written EQUAL 0)
  fail("the example's close wrote no journal entries:\n${RUN_OUTPUT}")
endif()
if(NOT RUN_OUTPUT MATCHES "counter journal_entries = ${written}\n")
  fail("the example's close counted other than the ${written} entries of the journal:\n${RUN_OUTPUT}")
endif()
loans(loans_closed)
if(SQLITE3 AND loans_closed STREQUAL loans_before)
  fail("the example's close left every loan as it was")
endif()
run("the example's reversal" ${example}/close_period --reverse ${demo} ${period})
if(NOT RUN_OUTPUT MATCHES "status: 0")
  fail("the example's reversal said:\n${RUN_OUTPUT}")
endif()
journal_entries(left)
if(NOT left EQUAL 0)
  fail("the example's reversal left ${left} journal entries")
endif()
loans(loans_after)
if(NOT loans_after STREQUAL loans_before)
  fail("the example's reversal did not bring the loans back as they were")
endif()
if(NOT SQLITE3)
  message(STATUS "the sqlite3 shell is not installed: the loans were not compared")
endif()
# A run refused (an unknown process) exits 2, told on standard error.
execute_process(COMMAND ${example}/close_period ${demo} CIERRE99 01 01 2026 12 1 ana
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 2 OR NOT err MATCHES "kvalt: ")
  fail("the example's close under an unknown process exited ${rc}:\n${out}\n${err}")
endif()

# The same host through pkg-config, which reads only the prefix's kvalt.pc.
if(NOT PKG_CONFIG)
  message(STATUS "pkg-config is not installed: the pkg-config half is skipped")
  return()
endif()
set(ENV{PKG_CONFIG_LIBDIR} ${lib}/pkgconfig)
unset(ENV{PKG_CONFIG_PATH})
run("pkg-config --modversion kvalt" ${PKG_CONFIG} --modversion kvalt)
string(STRIP "${RUN_OUTPUT}" pc_version)
if(NOT pc_version STREQUAL VERSION)
  fail("kvalt.pc says version '${pc_version}', the build is ${VERSION}")
endif()
run("pkg-config --cflags --libs kvalt" ${PKG_CONFIG} --cflags --libs kvalt)
separate_arguments(flags UNIX_COMMAND "${RUN_OUTPUT}")
# pkg-config may write the prefix through ".."; compare the real folders.
file(REAL_PATH "${prefix}/${INCLUDEDIR}" want_include)
file(REAL_PATH "${lib}" want_lib)
set(seen_include OFF)
set(seen_lib OFF)
foreach(f ${flags})
  if(f MATCHES "^-I(.*)")
    file(REAL_PATH "${CMAKE_MATCH_1}" p)
    if(p STREQUAL want_include)
      set(seen_include ON)
    endif()
  elseif(f MATCHES "^-L(.*)")
    file(REAL_PATH "${CMAKE_MATCH_1}" p)
    if(p STREQUAL want_lib)
      set(seen_lib ON)
    endif()
  endif()
endforeach()
if(NOT seen_include OR NOT seen_lib)
  fail("pkg-config does not point into the prefix: ${flags}")
endif()
# The build's own flags too: a library built with sanitizers wants a host
# whose runtime loads first.
separate_arguments(host_cxx UNIX_COMMAND "${HOST_CXX_FLAGS}")
separate_arguments(host_link UNIX_COMMAND "${HOST_LINK_FLAGS}")
run("building the host with pkg-config's flags"
    ${CXX} -std=c++20 ${host_cxx} ${SOURCE}/host/host_check.cc ${flags} ${host_link}
    -Wl,-rpath,${lib} -o ${WORK}/host_pc)
run("the host built with pkg-config's flags" ${WORK}/host_pc)
if(NOT RUN_OUTPUT MATCHES "linked and called")
  fail("the host built with pkg-config's flags said: ${RUN_OUTPUT}")
endif()
# pkg-config's flags carry no standard either: kit.h alone builds as strict
# C11 and as C++11.
separate_arguments(host_c UNIX_COMMAND "${HOST_C_FLAGS}")
run("building the C11 host with pkg-config's flags"
    ${CC} -std=c11 -pedantic-errors ${host_c} ${SOURCE}/kit_hosts/kit_host.c ${flags} ${host_link}
    -Wl,-rpath,${lib} -o ${WORK}/kit_host_c_pc)
run("building the C++11 host with pkg-config's flags"
    ${CXX} -std=c++11 -pedantic-errors ${host_cxx} ${SOURCE}/kit_hosts/kit_host.cc ${flags}
    ${host_link} -Wl,-rpath,${lib} -o ${WORK}/kit_host_cxx11_pc)
foreach(h kit_host_c_pc kit_host_cxx11_pc)
  run("the ${h} host" ${WORK}/${h} ${WORK}/kit-host-missing.db)
  if(NOT RUN_OUTPUT MATCHES "linked and called")
    fail("the ${h} host said: ${RUN_OUTPUT}")
  endif()
endforeach()
