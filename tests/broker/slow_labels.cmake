# Read by ctest after the discovered tests: the production-timing recovery
# tests carry the label slow besides broker. Nothing to do when the binary was
# not built (a stage that runs other labels only).
if(broker_recovery_slow_tests)
  set_tests_properties(${broker_recovery_slow_tests} PROPERTIES LABELS "broker;slow")
endif()
