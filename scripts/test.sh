#!/usr/bin/env bash
# The test suite: sets up a fresh machine, then builds and runs every test in the release
# build, under ASan+UBSan and under TSan. Usage: scripts/test.sh [release|asan|tsan ...]
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
presets=("$@")
if [ ${#presets[@]} -eq 0 ]; then presets=(release asan tsan); fi

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:strict_string_checks=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/tests/tsan.supp"

status=0
for preset in "${presets[@]}"; do
  echo "== $preset: build"
  scripts/build.sh "$preset"
  echo "== $preset: test"
  runner=()
  # TSan needs a memory layout without high-entropy ASLR on recent kernels.
  if [ "$preset" = "tsan" ] && command -v setarch >/dev/null; then runner=(setarch "$(uname -m)" -R); fi
  if ! "${runner[@]}" ctest --preset "$preset" -j "$(nproc)"; then status=1; fi
done
exit $status
