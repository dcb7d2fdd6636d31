# Read by ctest as it starts (the test list's include file): one entry per
# suite of the unit-test executable, which runs that suite's tests in one
# process. A process of the sanitizer build costs about 0.3 s to start,
# and a suite's tests share it; `qel_tests --gtest_filter=Suite.Test`
# still runs one test alone.
#
# Expects QEL_UNIT_TESTS (the executable), QEL_RUN_SUITE (cmake/run_suite.sh)
# and QEL_UNIT_TIMEOUT (seconds).
if(NOT EXISTS "${QEL_UNIT_TESTS}")
  add_test(unit-tests.not-built "${QEL_UNIT_TESTS}")
  return()
endif()
execute_process(COMMAND "${QEL_UNIT_TESTS}" --gtest_list_tests
  OUTPUT_VARIABLE listing RESULT_VARIABLE status TIMEOUT 120)
if(NOT status EQUAL 0)
  add_test(unit-tests.listing-failed "${QEL_UNIT_TESTS}" --gtest_list_tests)
  return()
endif()
string(REPLACE "\n" ";" lines "${listing}")
set(suite "")
set(count 0)
macro(qel_add_suite)
  if(suite)
    add_test("${suite}" sh "${QEL_RUN_SUITE}" "${QEL_UNIT_TESTS}" "--gtest_filter=${suite}.*")
    # Larger suites first; all of them after the tests that drive the
    # executable and the browser (COST 10 and more), whose gaps they fill.
    if(count GREATER 9)
      set(count 9)
    endif()
    # A suite whose every test skipped itself (nothing to run on this
    # machine) is reported as skipped (run_suite.sh exits 77); a failed
    # one as failed.
    set_tests_properties("${suite}" PROPERTIES TIMEOUT ${QEL_UNIT_TIMEOUT} COST ${count}
      SKIP_RETURN_CODE 77)
  endif()
endmacro()
foreach(line IN LISTS lines)
  if(line MATCHES "^([^ #][^ ]*)\\.")
    qel_add_suite()
    set(suite "${CMAKE_MATCH_1}")
    set(count 0)
  elseif(line MATCHES "^  [^ ]")
    math(EXPR count "${count} + 1")
  endif()
endforeach()
qel_add_suite()
