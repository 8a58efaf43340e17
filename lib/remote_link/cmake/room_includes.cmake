# Fails when a file of a room includes a header of a room above its own, or
# a program a room's private header other than the command words'. The
# rooms, lowest first: session, terminal, files; remote_link.hpp (the face)
# stands above all three and no room includes it. Includes in quotes and in
# angle brackets count alike.
#   cmake -DSRC=<folder of the rooms' sources> -DINCLUDE=<include roots>
#         [-DPROGRAMS=<folder of the programs>] -P room_includes.cmake
# SRC holds session/, terminal/ and files/; INCLUDE holds one root per room
# (session/, terminal/, files/) and face/.
cmake_policy(SET CMP0057 NEW)
if(NOT SRC OR NOT INCLUDE)
  message(FATAL_ERROR "room_includes.cmake needs SRC and INCLUDE")
endif()

set(rooms session terminal files)
# The private headers that a program may include: the command words', which
# are a library of their own below the terminal.
set(command_words_headers terminal/shell_words.hpp terminal/sudo_options.hpp)
set(include_line "^[ \t]*#[ \t]*include[ \t]*[\"<]")
set(included_header "^[ \t]*#[ \t]*include[ \t]*[\"<]([^\">]*)[\">].*")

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
    file(STRINGS "${file}" lines REGEX "${include_line}")
    foreach(line IN LISTS lines)
      string(REGEX REPLACE "${included_header}" "\\1" header "${line}")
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

if(PROGRAMS)
  file(GLOB_RECURSE files "${PROGRAMS}/*.cpp" "${PROGRAMS}/*.hpp")
  foreach(file IN LISTS files)
    file(STRINGS "${file}" lines REGEX "${include_line}")
    foreach(line IN LISTS lines)
      string(REGEX REPLACE "${included_header}" "\\1" header "${line}")
      if(header MATCHES "^(\\.\\./)*(session|terminal|files)/" AND NOT header IN_LIST command_words_headers)
        list(APPEND faults "${file}: ${header} of the ${CMAKE_MATCH_2} from a program")
      endif()
    endforeach()
  endforeach()
endif()

if(faults)
  list(JOIN faults "\n  " text)
  message(FATAL_ERROR "a room of the remote link includes upward, or a program reaches into a room:\n  ${text}")
endif()
