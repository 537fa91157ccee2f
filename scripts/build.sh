#!/usr/bin/env bash
# Configures and builds vexa. Usage: scripts/build.sh [release|asan|tsan] [extra cmake args...]
# Build trees: build/ (release), build-asan/, build-tsan/. Executables land in <tree>/bin/.
# VEXA_BUILD_TARGETS="db_test model_test" builds only those targets.
set -euo pipefail
cd "$(dirname "$0")/.."
kind="${1:-release}"
shift || true
# Sanitizer builds: -O1 and line tables only (what reports need): much quicker to
# compile than -O2 -g, and the usual level for sanitizer runs.
san=("-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG")
case "$kind" in
  release) dir=build; opts=(-DCMAKE_BUILD_TYPE=Release) ;;
  asan) dir=build-asan; opts=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DVEXA_SANITIZE=address "${san[@]}") ;;
  tsan) dir=build-tsan; opts=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DVEXA_SANITIZE=thread "${san[@]}") ;;
  *) echo "unknown build kind: $kind" >&2; exit 2 ;;
esac
bash scripts/deps.sh
cmake -S . -B "$dir" -G Ninja "${opts[@]}" "$@" >/dev/null
cmake --build "$dir" ${VEXA_BUILD_TARGETS:+--target $VEXA_BUILD_TARGETS}
