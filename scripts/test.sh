#!/usr/bin/env bash
# Builds and runs the whole suite twice: the normal build, then with ASan and UBSan.
set -uo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/install-deps.sh" || exit 1
jobs=$(nproc)
status=0
run_suite() {
  local dir=$1; shift
  cmake -S "$top" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" || return 1
  cmake --build "$dir" -j "$jobs" || return 1
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    ctest --test-dir "$dir" -j "$jobs" --output-on-failure --timeout 600
}
echo "=== normal build ==="
run_suite "$top/build" || status=1
echo "=== sanitizer build (AddressSanitizer + UndefinedBehaviorSanitizer) ==="
run_suite "$top/build-asan" -DTUL_SANITIZE=ON || status=1
exit $status
