# Fails when a file of a room includes a header of a room above its own.
# The rooms, lowest first: session, terminal, files; remote_link.hpp (the
# face) stands above all three and no room includes it.
#   cmake -DSRC=<folder of the rooms' sources> -DINCLUDE=<include roots> -P room_includes.cmake
# SRC holds session/, terminal/ and files/; INCLUDE holds one root per room
# (session/, terminal/, files/) and face/.
if(NOT SRC OR NOT INCLUDE)
  message(FATAL_ERROR "room_includes.cmake needs SRC and INCLUDE")
endif()

set(rooms session terminal files)

# The room (or "face") of a header as written in an include, or "" when it
# is none of the rooms' (the standard library, other libraries).
function(header_room header out)
  set(room "")
  if(header MATCHES "^(\\.\\./)*(session|terminal|files)/")
    set(room "${CMAKE_MATCH_2}")
  elseif(header MATCHES "^quorvane/remote_link/")
    foreach(candidate IN ITEMS session terminal files face)
      if(EXISTS "${INCLUDE}/${candidate}/${header}")
        set(room "${candidate}")
      endif()
    endforeach()
    if(room STREQUAL "")
      set(room "unknown")
    endif()
  endif()
  set(${out} "${room}" PARENT_SCOPE)
endfunction()

set(faults "")
foreach(room IN LISTS rooms)
  list(FIND rooms "${room}" rank)
  file(GLOB_RECURSE files "${SRC}/${room}/*.cpp" "${SRC}/${room}/*.hpp" "${SRC}/${room}/*.in"
                          "${INCLUDE}/${room}/*.hpp")
  foreach(file IN LISTS files)
    file(STRINGS "${file}" lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
    foreach(line IN LISTS lines)
      string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]*)\".*" "\\1" header "${line}")
      header_room("${header}" above)
      if(above STREQUAL "")
        continue()
      endif()
      if(above STREQUAL "face" OR above STREQUAL "unknown")
        list(APPEND faults "${file}: ${header} (${above}) from the ${room}")
        continue()
      endif()
      list(FIND rooms "${above}" above_rank)
      if(above_rank GREATER rank)
        list(APPEND faults "${file}: ${header} of the ${above} from the ${room}")
      endif()
    endforeach()
  endforeach()
endforeach()

if(faults)
  list(JOIN faults "\n  " text)
  message(FATAL_ERROR "a room of the remote link includes upward:\n  ${text}")
endif()
