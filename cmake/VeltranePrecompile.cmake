# Precompiled headers for the two heavy headers that most sources include:
# nlohmann/json.hpp (through json/json.h) and, in the tests, gtest/gtest.h.
# Parsing them is most of what a small source costs the compiler, in every
# stage (g++ and clang 14, sanitized or not).
#
# veltrane_use_precompiled_headers(DIR...): gives every library and
#   executable defined in DIR and below it that has at least
#   VELTRANE_PCH_MIN_SOURCES sources a precompiled header of its own: the JSON
#   header when the target links the json library (directly or through
#   another library of the project), GoogleTest's when it links GTest::gtest.
#   A target with fewer sources compiles the headers as usual (its own PCH
#   would cost more than it saves). The headers are then part of every source
#   of the target; code still includes what it uses. Call it after the
#   targets are defined. -DVELTRANE_PCH=OFF turns it off.
option(VELTRANE_PCH "Precompile the JSON and GoogleTest headers" ON)
set(VELTRANE_PCH_MIN_SOURCES 3)

# veltrane_linked_targets(TARGET OUT): OUT lists TARGET and the targets it
# links, directly or through the libraries it links, each by its own name
# (an alias stands for the target it names).
function(veltrane_linked_targets target out)
  set(pending ${target})
  set(seen "")
  set(found "")
  while(pending)
    list(POP_FRONT pending current)
    if(current IN_LIST seen OR NOT TARGET ${current})
      continue()
    endif()
    list(APPEND seen ${current})
    get_target_property(aliased ${current} ALIASED_TARGET)
    if(aliased)
      set(current ${aliased})
    endif()
    list(APPEND found ${current})
    get_target_property(type ${current} TYPE)
    if(NOT type STREQUAL "INTERFACE_LIBRARY")
      get_target_property(direct ${current} LINK_LIBRARIES)
      if(direct)
        list(APPEND pending ${direct})
      endif()
    endif()
    get_target_property(interface ${current} INTERFACE_LINK_LIBRARIES)
    if(interface)
      list(APPEND pending ${interface})
    endif()
  endwhile()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

include(VeltraneTargets)
function(veltrane_use_precompiled_headers)
  if(NOT VELTRANE_PCH)
    return()
  endif()
  veltrane_targets_below(targets ${ARGN})
  foreach(target IN LISTS targets)
    get_target_property(sources ${target} SOURCES)
    list(FILTER sources INCLUDE REGEX "\\.cpp$")
    list(LENGTH sources count)
    if(count LESS VELTRANE_PCH_MIN_SOURCES)
      continue()
    endif()
    set(headers "")
    veltrane_linked_targets(${target} linked)
    if("json" IN_LIST linked)
      list(APPEND headers <nlohmann/json.hpp>)
    endif()
    if("GTest::gtest" IN_LIST linked)
      list(APPEND headers <gtest/gtest.h>)
    endif()
    if(headers)
      target_precompile_headers(${target} PRIVATE ${headers})
    endif()
  endforeach()
endfunction()
