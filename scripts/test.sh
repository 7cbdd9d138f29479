#!/usr/bin/env bash
# Checks the C++ formatting (scripts/check-format.sh), then builds and runs the test suite:
# once with warnings as errors, once under AddressSanitizer and UndefinedBehaviorSanitizer.
# Pass a preset name ("ci" or "asan") to run only that build. Unformatted C++ code fails
# the run before anything is built.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh
echo "== format"
scripts/check-format.sh

presets=("$@")
[ ${#presets[@]} -gt 0 ] || presets=(ci asan)

export LSAN_OPTIONS="suppressions=$PWD/tests/support/lsan.supp:print_suppressions=0"
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"

for preset in "${presets[@]}"; do
    echo "== $preset: configure and build"
    cmake --preset "$preset" >/dev/null
    cmake --build --preset "$preset"
    echo "== $preset: tests"
    ctest --preset "$preset" -j2
done
