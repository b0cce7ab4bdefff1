# veltrane_targets_below(OUT DIR...): OUT lists the libraries and executables
# that compile code (static, shared, module and object libraries, and
# executables) defined in each DIR (a directory CMake has processed) and in
# the directories added below it. The project's build settings are applied
# through it, so that a new target gets them without a line of its own.
function(veltrane_targets_below out)
  set(found "")
  foreach(dir IN LISTS ARGN)
    get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
    foreach(target IN LISTS targets)
      get_target_property(type ${target} TYPE)
      if(type MATCHES "^(STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|OBJECT_LIBRARY|EXECUTABLE)$")
        list(APPEND found ${target})
      endif()
    endforeach()
    get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
    if(subdirs)
      veltrane_targets_below(below ${subdirs})
      list(APPEND found ${below})
    endif()
  endforeach()
  set(${out} ${found} PARENT_SCOPE)
endfunction()
