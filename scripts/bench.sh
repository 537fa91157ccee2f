#!/usr/bin/env bash
# Builds vexa and runs the dirty-threshold benchmark in the current directory.
set -euo pipefail
here="$(pwd)"
root="$(cd "$(dirname "$0")/.." && pwd)"
bash "$root/scripts/build.sh" release
cd "$here"
exec "$root/build/bin/dirty_threshold_test"
