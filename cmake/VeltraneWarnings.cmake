# The project's warning flags, on an interface target rather than globally, so
# that code built from outside the project (a fetched library, say) keeps its
# own flags.
#
# veltrane_warnings: -Wall -Wextra -Wpedantic, plus -Werror when
#   VELTRANE_WERROR is on.
# veltrane_use_warnings(DIR...): links veltrane_warnings (PRIVATE) into every
#   library and executable defined in DIR (a directory CMake has processed)
#   and in the directories added below it, so a new target gets the flags
#   without a line of its own. Call it after the targets are defined.
add_library(veltrane_warnings INTERFACE)
target_compile_options(veltrane_warnings INTERFACE -Wall -Wextra -Wpedantic
                       $<$<BOOL:${VELTRANE_WERROR}>:-Werror>)

include(VeltraneTargets)
function(veltrane_use_warnings)
  veltrane_targets_below(targets ${ARGN})
  foreach(target IN LISTS targets)
    target_link_libraries(${target} PRIVATE veltrane_warnings)
  endforeach()
endfunction()
