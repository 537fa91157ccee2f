#!/usr/bin/env bash
# Configures and builds vexa. Usage: scripts/build.sh [release|asan|tsan] [extra cmake args...]
# Build trees: build/ (release), build-asan/, build-tsan/. Executables land in <tree>/bin/.
set -euo pipefail
cd "$(dirname "$0")/.."
kind="${1:-release}"
shift || true
case "$kind" in
  release) dir=build; opts=(-DCMAKE_BUILD_TYPE=Release) ;;
  asan) dir=build-asan; opts=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DVEXA_SANITIZE=address) ;;
  tsan) dir=build-tsan; opts=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DVEXA_SANITIZE=thread) ;;
  *) echo "unknown build kind: $kind" >&2; exit 2 ;;
esac
bash scripts/deps.sh
cmake -S . -B "$dir" -G Ninja "${opts[@]}" "$@" >/dev/null
cmake --build "$dir"
