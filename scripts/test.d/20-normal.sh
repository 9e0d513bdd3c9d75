# shellcheck shell=bash disable=SC2034,SC2154 # sourced by scripts/test, which defines the variables
# The main build: g++, every target, every test, and the package it makes.
normal_build() {
  stage normal-build
  configure build "${optimised[@]}" && build build
}
normal_tests() {
  stage normal-tests
  run_ctest normal build
}
