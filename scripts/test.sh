#!/usr/bin/env bash
# Sets up, builds and runs the tests.
#   scripts/test.sh            release build (build/)
#   scripts/test.sh asan       address and undefined-behaviour sanitizers (build-asan/)
#   scripts/test.sh tsan       thread sanitizer, concurrency tests only (build-tsan/)
set -euo pipefail
cd "$(dirname "$0")/.."

variant=${1:-release}
bash scripts/setup-debian.sh

case "$variant" in
  release) dir=build; flags=(-DCMAKE_BUILD_TYPE=Release); filter=() ;;
  asan) dir=build-asan; flags=(-DCMAKE_BUILD_TYPE=Debug -DVORTALY_SANITIZE=address,undefined); filter=() ;;
  tsan) dir=build-tsan; flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DVORTALY_SANITIZE=thread)
        filter=(-L concurrency) ;;
  *) echo "unknown variant: $variant" >&2; exit 2 ;;
esac

# CI sets VORTALY_WERROR=ON so that every warning fails the run; a user's
# build only shows them.
cmake -S . -B "$dir" -G Ninja "${flags[@]}" -DVORTALY_WERROR="${VORTALY_WERROR:-OFF}"
cmake --build "$dir"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}
ctest --test-dir "$dir" --output-on-failure -j "$(nproc)" "${filter[@]}"
