# shellcheck shell=bash disable=SC2034,SC2154 # sourced by scripts/test, which defines the variables
# The main build: g++, every target, every test, and the package it makes.
# The tests labelled `cluster` run here only, on a private three-node cluster
# that starts in the background while the build runs and stops once the
# tests are done; run_ctest runs them beside the timers round.
cluster_variables=(PELORIX_TEST_CLUSTER_URLS PELORIX_TEST_CLUSTER_VHOST PELORIX_TEST_CLUSTER_NODES
  PELORIX_TEST_CLUSTER_RABBITMQCTL PELORIX_TEST_CLUSTER_DIR)

normal_build() {
  stage normal-build
  configure build "${optimised[@]}" && build build
}

# Run by scripts/test in the background; the nodes keep its priority.
cluster_start() {
  PELORIX_CLUSTER_NICE=0 scripts/rabbitmq-cluster start "$PELORIX_TEST_TMP/cluster" >"$PELORIX_TEST_TMP/cluster.exports"
}
cluster_stop() {
  scripts/rabbitmq-cluster stop "$PELORIX_TEST_TMP/cluster"
}

normal_tests() {
  if ! wanted cluster; then
    stage normal-tests
    run_ctest normal build cluster
    return 0
  fi
  stage cluster-wait
  # Without the cluster its tests skip, and this stage fails.
  # shellcheck source=/dev/null
  if await cluster && source "$PELORIX_TEST_TMP/cluster.exports"; then
    # The nodes started at low priority beside the build. The tests measure
    # gaps of a second while the other builds run in the background: from
    # now on the nodes run at the tests' own priority.
    local pidfile
    for pidfile in "$PELORIX_TEST_TMP"/cluster/n*/pid; do
      renice -n 0 -g "$(cat "$pidfile")" >/dev/null || echo "note: the cluster keeps its low priority"
    done
  fi
  stage normal-tests
  run_ctest normal build
  unset "${cluster_variables[@]}"
  # Three idle nodes take processor time that the later stages need.
  background cluster-stop cluster_stop
}
