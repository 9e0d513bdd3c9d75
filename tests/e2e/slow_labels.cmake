# Read by ctest after the discovered tests: the production-timing tests carry
# the label slow besides e2e (a label list cannot pass through
# gtest_discover_tests). Nothing to do when the binary was not built.
if(enrolment_e2e_slow_tests)
  set_tests_properties(${enrolment_e2e_slow_tests} PROPERTIES LABELS "e2e;slow")
endif()
