#!/usr/bin/env bash
# Fresh Debian 12 machine: install packages, build tul, run a demo.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/install-deps.sh"
cmake -S "$top" -B "$top/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$top/build" --target tul
"$top/scripts/demo.sh" "$top/build/tul"
