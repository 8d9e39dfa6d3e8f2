# Every test of the build takes part in one fixture, "replayer_run": its
# setup makes a private temporary folder for the run, and its cleanup runs
# once every selected test has ended and fails when the run left anything
# on the machine: a process, a file in its temporary folder or home, a new
# entry in /tmp or /dev/shm, a System V object (scripts/check-leftovers.sh;
# it then ends those processes and removes those entries). Tests get that
# folder as TMPDIR, a home of the run's as HOME and the run's marker
# (REPLAYER_TEST_RUN) in their environment. CTest adds both ends to any
# selection, so `ctest -R x` checks too.
#
# Each directory's tests join the fixture at the end of that directory
# (a deferred call scheduled by the target helpers of Targets.cmake), after
# its own set_tests_properties calls; the top directory then checks that no
# test was missed.
set(REPLAYER_TEST_TMP ${CMAKE_BINARY_DIR}/test-tmp)
# The build folder as the end check names it (symbolic links resolved).
file(REAL_PATH ${CMAKE_BINARY_DIR} REPLAYER_TEST_RUN_MARK)
# The run's home: what a program or library keeps under HOME (program
# data, settings, caches) stays in the run, where the end check sees it.
set(REPLAYER_TEST_HOME ${CMAKE_BINARY_DIR}/test-home)
set(REPLAYER_TEST_PULSE_RUNTIME ${CMAKE_BINARY_DIR}/test-pulse-runtime)
set(REPLAYER_RUN_CHECKS run_begin run_end)

macro(replayer_join_run_at_directory_end)
  get_property(_scheduled DIRECTORY PROPERTY REPLAYER_RUN_SCHEDULED)
  if(NOT _scheduled)
    set_property(DIRECTORY PROPERTY REPLAYER_RUN_SCHEDULED TRUE)
    cmake_language(DEFER CALL replayer_join_run)
  endif()
endmacro()

function(replayer_join_run)
  get_property(tests DIRECTORY PROPERTY TESTS)
  foreach(test IN LISTS tests)
    if(test IN_LIST REPLAYER_RUN_CHECKS)
      continue()
    endif()
    set_property(TEST ${test} APPEND PROPERTY FIXTURES_REQUIRED replayer_run)
    # The services outlive single tests (they are stopped by their own
    # cleanup, before the check): their files are not the tests' to leave.
    if(NOT test MATCHES "^service_")
      set_property(TEST ${test} APPEND PROPERTY ENVIRONMENT "TMPDIR=${REPLAYER_TEST_TMP}")
      set_property(TEST ${test} APPEND PROPERTY ENVIRONMENT "HOME=${REPLAYER_TEST_HOME}"
        "XDG_CONFIG_HOME=${REPLAYER_TEST_HOME}/.config" "XDG_DATA_HOME=${REPLAYER_TEST_HOME}/.local/share"
        "XDG_CACHE_HOME=${REPLAYER_TEST_HOME}/.cache")
      # The run's marker, inherited by every process the test starts: the
      # end check finds what is left of the run by it, whatever the program.
      set_property(TEST ${test} APPEND PROPERTY ENVIRONMENT "REPLAYER_TEST_RUN=${REPLAYER_TEST_RUN_MARK}")
      # A sound client without a session's runtime folder keeps its own in
      # TMPDIR, found again through a link in HOME: a run would leave it
      # there, or follow a link that an earlier run left dangling.
      set_property(TEST ${test} APPEND PROPERTY ENVIRONMENT "PULSE_RUNTIME_PATH=${REPLAYER_TEST_PULSE_RUNTIME}")
      # The programs' runtime folder (instance locks, sockets, the names
      # of shared sections) is the run's own: under /tmp it would be shared
      # with every other run on the machine, whose end check takes what
      # this run made there for its own leftovers.
      set_property(TEST ${test} APPEND PROPERTY ENVIRONMENT "REPLAYER_RUNTIME_DIR=${REPLAYER_TEST_TMP}/runtime")
    endif()
    set_property(GLOBAL APPEND PROPERTY REPLAYER_RUN_JOINED ${test})
  endforeach()
endfunction()

add_test(NAME run_begin COMMAND ${CMAKE_SOURCE_DIR}/scripts/check-leftovers.sh begin ${CMAKE_BINARY_DIR}
  ${REPLAYER_TEST_TMP})
add_test(NAME run_end COMMAND ${CMAKE_SOURCE_DIR}/scripts/check-leftovers.sh end ${CMAKE_BINARY_DIR}
  ${REPLAYER_TEST_TMP})
set_tests_properties(run_begin PROPERTIES FIXTURES_SETUP replayer_run TIMEOUT 60 LABELS "services")
set_tests_properties(run_end PROPERTIES FIXTURES_CLEANUP replayer_run TIMEOUT 60 LABELS "services"
  DEPENDS run_begin)
replayer_join_run_at_directory_end()

# At the end of the top directory (after every other directory's deferred
# call): a test that did not join would run beside the check.
function(replayer_check_run_joined)
  set(missed "")
  set(pending ${CMAKE_SOURCE_DIR})
  get_property(joined GLOBAL PROPERTY REPLAYER_RUN_JOINED)
  while(pending)
    list(POP_FRONT pending dir)
    get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
    list(APPEND pending ${subdirs})
    get_property(tests DIRECTORY ${dir} PROPERTY TESTS)
    foreach(test IN LISTS tests)
      if(NOT test IN_LIST joined AND NOT test IN_LIST REPLAYER_RUN_CHECKS)
        list(APPEND missed ${test})
      endif()
    endforeach()
  endwhile()
  if(missed)
    message(FATAL_ERROR "tests outside the run fixture (their directory calls no helper of Targets.cmake): ${missed}")
  endif()
endfunction()
cmake_language(DEFER CALL replayer_check_run_joined)
