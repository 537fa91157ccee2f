#!/usr/bin/env bash
# Configures and builds vexa. Usage: scripts/build.sh [release|asan|tsan] [extra cmake args...]
# Build trees: build/ (release), build-asan/, build-tsan/. Executables land in <tree>/bin/.
# VEXA_BUILD_TARGETS="db_test model_test" builds only those targets.
set -euo pipefail
cd "$(dirname "$0")/.."
kind="${1:-release}"
shift || true
# Sanitizer builds: clang 16 (it builds them in about half the time g++ takes),
# -O1 and line tables only (what reports need; the tests themselves at -O0, see
# CMakeLists.txt). The ASan+UBSan tree also builds the libFuzzer targets
# (scripts/fuzz.sh), over the same objects as its tests.
san=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++-16
     "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG")
case "$kind" in
  release) dir=build; opts=(-DCMAKE_BUILD_TYPE=Release) ;;
  asan) dir=build-asan; opts=("${san[@]}" -DVEXA_SANITIZE=address -DVEXA_FUZZ=ON) ;;
  tsan) dir=build-tsan; opts=("${san[@]}" -DVEXA_SANITIZE=thread) ;;
  *) echo "unknown build kind: $kind" >&2; exit 2 ;;
esac
bash scripts/deps.sh
# A sanitizer tree configured by an older script with g++ is configured afresh
# (CMake refuses to switch the compiler of a configured tree in place).
if [ "$kind" != release ] && [ -f "$dir/CMakeCache.txt" ] &&
  ! grep -q '^CMAKE_CXX_COMPILER:.*clang++-16$' "$dir/CMakeCache.txt"; then
  rm -rf "$dir/CMakeCache.txt" "$dir/CMakeFiles"
fi
cmake -S . -B "$dir" -G Ninja "${opts[@]}" "$@" >/dev/null
cmake --build "$dir" ${VEXA_BUILD_TARGETS:+--target $VEXA_BUILD_TARGETS}
