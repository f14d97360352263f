# Installs the build into a fresh prefix and checks that the installed tree
# stands by itself: its files, the SONAME, the exports, the command, and a host
# built against it through find_package(kvalt) and through pkg-config.

# Run with cmake -P and -D BUILD, SOURCE, WORK, GENERATOR, CXX, LIBDIR,
# INCLUDEDIR, BINDIR, DATADIR, DOCDIR, VERSION, SOVERSION, PKG_CONFIG,
# READELF, NM, HOST_CXX_FLAGS and HOST_LINK_FLAGS (the build's own, which the
# host is built with too); the pkg-config half is skipped, saying so, without
# pkg-config.

cmake_minimum_required(VERSION 3.25)

# One quoted argument, so that the semicolons of a command's output stay.
function(fail text)
  message(FATAL_ERROR "${text}")
endfunction()

# Runs a command, failing the test with its output when it fails.
function(run what)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out
                  ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    fail("${what} failed (${rc}):\n${out}\n${err}")
  endif()
  set(RUN_OUTPUT "${out}" PARENT_SCOPE)
endfunction()

set(prefix ${WORK}/prefix)
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})
run("cmake --install" ${CMAKE_COMMAND} --install ${BUILD} --prefix ${prefix})

set(lib ${prefix}/${LIBDIR})
foreach(f ${BINDIR}/kvalt
          ${LIBDIR}/libkvalt.so ${LIBDIR}/libkvalt.so.${SOVERSION} ${LIBDIR}/libkvalt.so.${VERSION}
          ${INCLUDEDIR}/kvalt/kvalt.h ${INCLUDEDIR}/kvalt/host.h ${INCLUDEDIR}/kvalt/records.h
          ${INCLUDEDIR}/kvalt/fields.h ${INCLUDEDIR}/kvalt/columns.inc
          ${LIBDIR}/cmake/kvalt/kvaltConfig.cmake ${LIBDIR}/cmake/kvalt/kvaltConfigVersion.cmake
          ${LIBDIR}/cmake/kvalt/kvaltTargets.cmake ${LIBDIR}/pkgconfig/kvalt.pc
          ${DATADIR}/bash-completion/completions/kvalt ${DOCDIR}/LICENSE ${DOCDIR}/CHANGELOG.md)
  if(NOT EXISTS ${prefix}/${f})
    fail("not installed: ${f}")
  endif()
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
endif()
if(NM)
  run("nm -D" ${NM} -D --defined-only ${lib}/libkvalt.so)
  foreach(sym KVALT kvalt_attach kvalt_detach)
    if(NOT RUN_OUTPUT MATCHES " T ${sym}\n")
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
