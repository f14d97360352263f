# The shared library exports exactly what the public headers declare: the
# functions its version script lists under KVALT_0 are the ones the headers
# declare, and the ones `nm -D --defined-only` shows there in the built
# library. Beside them it exports, under KVALT_PRIVATE, exactly the functions
# the kvalt command imports from it, and nothing under any other name.
# Run with cmake -P and -D LIB (the built libkvalt.so), COMMAND (the built
# kvalt), NM, MAP (the version script) and INCLUDE (the folder of the public
# headers, include/kvalt).
cmake_minimum_required(VERSION 3.20)

function(fail text)
  message(FATAL_ERROR "${text}")
endfunction()

# The version script's names: C names as written, C++ names by their
# qualified name without the parameters.
file(READ ${MAP} map)
string(REGEX REPLACE "#[^\n]*" "" map "${map}")
# The public node is the one before the command's.
string(FIND "${map}" "KVALT_PRIVATE {" private_at)
if(private_at EQUAL -1)
  fail("the version script ${MAP} has no node KVALT_PRIVATE")
endif()
string(SUBSTRING "${map}" 0 ${private_at} map)
set(listed "")
string(REGEX MATCHALL "\"kvalt::[A-Za-z_0-9]+\\(" cxx "${map}")
foreach(m IN LISTS cxx)
  string(REGEX REPLACE "^\"(.*)\\($" "\\1" m "${m}")
  list(APPEND listed "${m}")
endforeach()
string(REGEX REPLACE "extern \"C\\+\\+\" *{[^}]*}" "" c_part "${map}")
string(REGEX MATCH "global:([^}]*)local:" c_part "${c_part}")
string(REGEX MATCHALL "[A-Za-z_][A-Za-z_0-9]*;" c_names "${CMAKE_MATCH_1}")
foreach(m IN LISTS c_names)
  string(REPLACE ";" "" m "${m}")
  list(APPEND listed "${m}")
endforeach()
list(LENGTH listed n_listed)
if(n_listed LESS 3)
  fail("the version script ${MAP} lists ${n_listed} names; it was not read")
endif()

# The functions the headers declare: every declaration at the start of a
# line (a header's own functions; class members are indented), its name
# qualified with kvalt:: where the header is C++ and the name is not C's.
file(GLOB headers ${INCLUDE}/*.h)
set(declared "")
foreach(h IN LISTS headers)
  file(STRINGS ${h} lines)
  set(in_c OFF)
  foreach(line IN LISTS lines)
    if(line MATCHES "^extern \"C\"")
      set(in_c ON)
    endif()
    if(line MATCHES "^(typedef|#|template|inline|constexpr|static|struct|class|enum|//|/\\*| )")
      continue()
    endif()
    # A definition (a template's, an inline one's) needs nothing linked.
    if(line MATCHES "\\) *(const *)?{")
      continue()
    endif()
    if(NOT line MATCHES "^[A-Za-z_][A-Za-z_0-9:<>,&* ]*[ *&]([A-Za-z_][A-Za-z_0-9]*)\\(")
      continue()
    endif()
    set(name ${CMAKE_MATCH_1})
    if(NOT in_c AND NOT h MATCHES "/kit\\.h$")
      set(name "kvalt::${name}")
    endif()
    list(APPEND declared "${name}")
  endforeach()
endforeach()

# The library's defined dynamic functions, demangled, without versions.
execute_process(COMMAND ${NM} -D --defined-only -C ${LIB} RESULT_VARIABLE rc
                OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  fail("nm -D ${LIB} failed: ${err}")
endif()
string(REPLACE "\n" ";" rows "${out}")
set(exported "")
set(private "")
foreach(row IN LISTS rows)
  if(row STREQUAL "")
    continue()
  endif()
  if(NOT row MATCHES "^[0-9a-f]+ ([A-Za-z]) (.*)$")
    fail("nm printed a line it was not read for: ${row}")
  endif()
  set(type ${CMAKE_MATCH_1})
  set(sym ${CMAKE_MATCH_2})
  # The version node itself.
  if(type STREQUAL "A")
    continue()
  endif()
  if(sym MATCHES "^(.*)@@KVALT_PRIVATE$")
    list(APPEND private "${CMAKE_MATCH_1}")
    continue()
  endif()
  if(NOT sym MATCHES "@@KVALT_0$")
    fail("the library exports ${sym} outside the nodes KVALT_0 and KVALT_PRIVATE")
  endif()
  string(REGEX REPLACE "@.*$" "" sym "${sym}")
  string(REGEX REPLACE "\\(.*$" "" sym "${sym}")
  list(APPEND exported "${sym}")
endforeach()

# What the command imports from the library's private node, with the
# parameters: a function exported there that the command does not call is
# reachable from any host for nothing.
execute_process(COMMAND ${NM} -D --undefined-only -C ${COMMAND} RESULT_VARIABLE rc
                OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  fail("nm -D ${COMMAND} failed: ${err}")
endif()
string(REPLACE "\n" ";" rows "${out}")
set(imported "")
foreach(row IN LISTS rows)
  if(row MATCHES "^ *U (.*)@KVALT_PRIVATE$")
    list(APPEND imported "${CMAKE_MATCH_1}")
  endif()
endforeach()

if(NOT imported)
  fail("${COMMAND} imports nothing from the library's node KVALT_PRIVATE:\n${out}")
endif()
foreach(set_name declared listed exported private imported)
  list(REMOVE_DUPLICATES ${set_name})
  list(SORT ${set_name})
endforeach()
foreach(pair "declared;listed;the headers declare;the version script lists"
             "listed;exported;the version script lists;the library exports"
             "private;imported;the library exports for the command;the command imports")
  list(GET pair 0 a)
  list(GET pair 1 b)
  list(GET pair 2 a_words)
  list(GET pair 3 b_words)
  set(only_a ${${a}})
  list(REMOVE_ITEM only_a ${${b}})
  set(only_b ${${b}})
  list(REMOVE_ITEM only_b ${${a}})
  if(only_a OR only_b)
    fail("what ${a_words} and what ${b_words} differ:\n  only ${a_words}: ${only_a}\n  only ${b_words}: ${only_b}")
  endif()
endforeach()
list(LENGTH exported n)
list(LENGTH private n_private)
message(STATUS "libkvalt.so exports the ${n} functions the headers declare, and the command's ${n_private}")
