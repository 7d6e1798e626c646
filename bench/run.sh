#!/usr/bin/env bash
# Installs what the benchmarks need (when missing), builds tul with the microbenchmarks in
# build-bench and runs every benchmark. Extra arguments go to the microbenchmark programs
# (e.g. --benchmark_filter=rdft). Environment: BUILD (build directory), and those of the
# scripts it runs (REPS, MINUTES, ... in formats_bench.sh).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
build=${BUILD:-$root/build-bench}

# The project's own packages first, then the benchmarks' own.
bash "$root/scripts/install-deps.sh"
mapfile -t pkgs < <(grep -v '^\s*#' "$here/packages.txt" | grep -v '^\s*$')
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update
  $sudo apt-get install -y --no-install-recommends "${missing[@]}"
fi

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTUL_BENCH=ON \
  -DTUL_TESTS=OFF >/dev/null
cmake --build "$build" -j"$(nproc)"

status=0
for b in "$build"/*_bench; do
  [ -x "$b" ] || continue
  echo "== $(basename "$b")"
  "$b" "$@" || status=1
done
for s in "$here"/*_bench.sh; do
  [ -f "$s" ] || continue
  echo "== $(basename "$s")"
  TUL="$build/tul" bash "$s" "$build/tul" || status=1
done
exit $status
