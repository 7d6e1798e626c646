#!/usr/bin/env bash
# Shows the main job working with the freshly built program.
set -euo pipefail
tul=${1:-build/tul}
"$tul" --version
