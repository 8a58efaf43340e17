# Nearly every source parses the JSON library and the same standard headers,
# more than half of a small source's compile. Under clang they are precompiled
# once for each set of targets that share their compile flags, and a target
# with many sources compiles them a few to a unit. Every source keeps its own
# includes: with QUORVANE_PCH and QUORVANE_UNITY_LIBS off each still compiles
# alone.
#
# Not under g++ 12, whose precompiled header costs more than it saves: with
# these headers rbac.cpp took 10.5 s at -O3 rather than 5.9 s.
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  option(QUORVANE_PCH "Precompile the headers that most sources share" ON)
else()
  set(QUORVANE_PCH OFF)
endif()
# Not under the sanitizers: their constructor of a unit holds every global of
# it, so --gc-sections keeps a whole unit in a light program that uses one of
# its files, and with it the large libraries that the others need.
if(QUORVANE_SANITIZE)
  set(unity_libs_default OFF)
else()
  set(unity_libs_default ON)
endif()
option(QUORVANE_UNITY_LIBS "Compile the sources of a library or program a few to a unit" ${unity_libs_default})
# Six: a unit of a large library still compiles in well under a minute.
set(QUORVANE_UNITY_LIBS_BATCH 6 CACHE STRING "Sources per unit of a library or program")

set(QUORVANE_PCH_HEADERS
  <nlohmann/json.hpp>
  <algorithm> <array> <atomic> <chrono> <condition_variable> <deque> <filesystem> <fstream>
  <functional> <map> <memory> <mutex> <optional> <set> <sstream> <string> <string_view>
  <thread> <unordered_map> <utility> <variant> <vector>)

# An object library that only precompiles QUORVANE_PCH_HEADERS with the flags
# of the folder it is made in; PIE for executables (a header precompiled as
# PIC is not taken by a PIE unit, nor the other way round).
function(quorvane_pch_provider name)
  cmake_parse_arguments(P "PIE" "" "" ${ARGN})
  add_library(${name} OBJECT ${PROJECT_SOURCE_DIR}/cmake/pch_provider.cpp)
  target_link_libraries(${name} PRIVATE nlohmann_json::nlohmann_json)
  target_precompile_headers(${name} PRIVATE ${QUORVANE_PCH_HEADERS})
  if(P_PIE)
    set_target_properties(${name} PROPERTIES POSITION_INDEPENDENT_CODE OFF)
    target_compile_options(${name} PRIVATE ${CMAKE_CXX_COMPILE_OPTIONS_PIE})
  endif()
endfunction()

# Every library of folder DIR and the folders below it reuses the headers of
# LIB_PCH and compiles as units of QUORVANE_UNITY_LIBS_BATCH sources (UNITY).
function(quorvane_compile_together dir)
  cmake_parse_arguments(C "UNITY" "LIB_PCH" "" ${ARGN})
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(NOT type MATCHES "^(STATIC|SHARED|OBJECT)_LIBRARY$")
      continue()
    endif()
    if(C_LIB_PCH)
      target_precompile_headers(${target} REUSE_FROM ${C_LIB_PCH})
    endif()
    get_target_property(sources ${target} SOURCES)
    list(LENGTH sources source_count)
    if(C_UNITY AND source_count GREATER 1)
      set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${QUORVANE_UNITY_LIBS_BATCH})
      # g++ takes the files of a unit for headers and would report their
      # file-local types in a class or coroutine frame, which it does not for
      # the same file compiled alone.
      target_compile_options(${target} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>)
    endif()
  endforeach()
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    quorvane_compile_together(${sub} ${ARGN})
  endforeach()
endfunction()
