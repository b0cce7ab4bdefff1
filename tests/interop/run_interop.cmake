# Runs the SDK interop test (cmake -DNODE=... -DDIR=... -P run_interop.cmake),
# after checking that node runs and that DIR/node_modules was installed from
# the current package-lock.json. Any missing piece fails the test with the
# command that supplies it.
set(fix "run `npm ci` in ${DIR} (scripts/test.sh does this)")
execute_process(COMMAND ${NODE} --version RESULT_VARIABLE node_status OUTPUT_QUIET ERROR_QUIET)
if(NOT node_status EQUAL 0)
  message(FATAL_ERROR "interop test: cannot run node (${NODE}); install Node.js "
                      "(scripts/setup.sh --tests)")
endif()
# npm ci leaves node_modules/.package-lock.json behind; it is older than the
# lock file when the lock file changed since.
set(installed ${DIR}/node_modules/.package-lock.json)
if(NOT EXISTS ${installed})
  message(FATAL_ERROR "interop test: the SDK packages are not installed: ${fix}")
endif()
if(${DIR}/package-lock.json IS_NEWER_THAN ${installed})
  message(FATAL_ERROR "interop test: package-lock.json changed since the packages were installed: ${fix}")
endif()
execute_process(COMMAND ${NODE} --test ${DIR}/interop.test.mjs
                WORKING_DIRECTORY ${DIR} RESULT_VARIABLE test_status)
if(NOT test_status EQUAL 0)
  message(FATAL_ERROR "interop test failed (node exit status ${test_status})")
endif()
