#!/bin/sh
# Builds the libFuzzer targets with clang (sanitizers on, library instrumented for coverage)
# in build-fuzz and runs each for the given number of seconds (default 60). Further
# arguments go to libFuzzer, e.g. scripts/fuzz.sh 600 -workers=6 -jobs=6.
# New inputs go to build-fuzz/corpus/<target>; crashes to build-fuzz/artifacts/.
set -eu
seconds=${1:-60}
[ $# -gt 0 ] && shift
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build-fuzz"

CC=clang CXX=clang++ cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTUL_FUZZ=ON -DTUL_SANITIZE=ON -DTUL_TESTS=OFF -DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link
mkdir -p "$build/artifacts"
for src in "$root"/fuzz/*_fuzz.cpp; do
  name=$(basename "$src" .cpp)
  cmake --build "$build" --target "$name"
  mkdir -p "$build/corpus/$name"
  echo "fuzzing $name for $seconds s"
  "$build/$name" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2048 -malloc_limit_mb=1024 \
    -artifact_prefix="$build/artifacts/$name-" "$@" "$build/corpus/$name" "$root/fuzz/corpus/$name"
done
