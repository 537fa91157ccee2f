#!/usr/bin/env bash
# Builds vexa and runs every test through CTest. Usage: scripts/test.sh [release|asan|tsan]
set -euo pipefail
cd "$(dirname "$0")/.."
kind="${1:-release}"
bash scripts/build.sh "$kind"
case "$kind" in
  release) dir=build ;;
  asan) dir=build-asan ;;
  tsan) dir=build-tsan ;;
esac
ctest --test-dir "$dir" --output-on-failure -j "$(nproc)"
