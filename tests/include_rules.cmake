# The rooms rule: each room's files include only the rooms it may use, as
# ARCHITECTURE.md's table says. Run as a test (cmake -DROOT=<source> -P);
# every include of our own headers ("...") is checked, system and library
# headers (<...>) are not.
cmake_minimum_required(VERSION 3.20)

# Room (a folder, relative to the source root) and the regular expressions
# an include of it may match; the first room whose folder holds a file is
# its room, so deeper folders come first.
set(rooms
  "include/kvalt|^kvalt/"
  "src/data|^kvalt/,^data/"
  "src/run|^kvalt/,^data/,^run/"
  "src/journal|^kvalt/,^data/,^run/,^journal/"
  "src/close|^kvalt/,^data/,^run/,^journal/,^close/"
  "src/host/db|^kvalt/,^data/,^host/db/"
  "src/host/sqlite|^kvalt/,^data/,^host/db/,^host/sqlite/"
  "src/host/postgres|^kvalt/,^data/,^host/db/,^host/postgres/"
  "src/host|^kvalt/,^data/,^host/"
  "src/admin|^kvalt/,^data/,^host/db/,^host/[a-z_]+\\.h$,^admin/"
  "src/kit|^kvalt/,^data/,^host/db/,^host/[a-z_]+\\.h$,^admin/"
  "app|^kvalt/,^host/[a-z_]+\\.h$,^host/db/,^admin/")

file(GLOB_RECURSE files RELATIVE "${ROOT}" "${ROOT}/include/*" "${ROOT}/src/*" "${ROOT}/app/*")
set(broken 0)
foreach(f IN LISTS files)
  if(NOT f MATCHES "\\.(h|cc|inc)$")
    continue()
  endif()
  set(room "")
  foreach(r IN LISTS rooms)
    string(REPLACE "|" ";" parts "${r}")
    list(GET parts 1 alternatives)
    string(REPLACE "," ";" alternatives "${alternatives}")
    list(GET parts 0 folder)
    if(f MATCHES "^${folder}/")
      set(room "${folder}")
      set(allowed "${alternatives}")
      break()
    endif()
  endforeach()
  if(room STREQUAL "")
    message(SEND_ERROR "${f} lies in no room")
    math(EXPR broken "${broken} + 1")
    continue()
  endif()
  file(STRINGS "${ROOT}/${f}" lines REGEX "^[ \t]*#[ \t]*include[ \t]+\"")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]+\"([^\"]+)\".*$" "\\1" inc "${line}")
    # A header beside the file, named without its folder.
    if(NOT inc MATCHES "/")
      continue()
    endif()
    set(ok FALSE)
    foreach(a IN LISTS allowed)
      if(inc MATCHES "${a}")
        set(ok TRUE)
        break()
      endif()
    endforeach()
    if(NOT ok)
      message(SEND_ERROR "${f} includes \"${inc}\", which ${room} may not use")
      math(EXPR broken "${broken} + 1")
    endif()
  endforeach()
endforeach()
list(LENGTH files n)
if(broken GREATER 0)
  message(FATAL_ERROR "${broken} includes break the rooms rule")
endif()
message(STATUS "${n} files keep the rooms rule")
