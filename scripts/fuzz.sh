#!/usr/bin/env bash
# Builds the libFuzzer targets (clang 16, ASan+UBSan) and runs each one.
# Usage: scripts/fuzz.sh [SECONDS_PER_TARGET]   (default: about a minute for all
#                                               targets together; CI's smoke run)
#        VEXA_FUZZ_SECONDS=600 scripts/fuzz.sh  (a long run: 10 minutes per target)
# Each target starts from its seed corpus in fuzz/corpus/<target>/ (small real files;
# `VEXA_WRITE_FUZZ_SEEDS=1 build/tests/fuzz_test` remakes the seed-* files)
# and writes new inputs to build-fuzz/corpus/<target>/.
# Any crash, hang or sanitizer report makes the script fail; the input is left in
# build-fuzz/artifacts/. Fix the fault, then copy the input into
# fuzz/corpus/<target>/ (named after what it found): the replay test runs it in
# every test run from then on.
set -euo pipefail
cd "$(dirname "$0")/.."
ntargets=$(ls fuzz/*_fuzz.cc 2>/dev/null | wc -l)
default=$((60 / (ntargets > 0 ? ntargets : 1)))
((default < 5)) && default=5
secs="${1:-${VEXA_FUZZ_SECONDS:-$default}}"
bash scripts/deps.sh
shopt -s nullglob
names=()
targets=()
for src in fuzz/*_fuzz.cc; do  # only current targets, not binaries of removed ones
  names+=("$(basename "$src" .cc)")
  targets+=("build-fuzz/fuzz/$(basename "$src" .cc)")
done
if ((${#targets[@]} == 0)); then
  echo "no fuzz targets"
  exit 0
fi
# Only the fuzz targets, at -O1 with line tables (what reports need; quicker to
# compile than -O2 -g, as for the sanitizer builds).
CXX=clang++-16 cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG" -DVEXA_FUZZ=ON >/dev/null
cmake --build build-fuzz --target "${names[@]}"
mkdir -p build-fuzz/artifacts
for t in "${targets[@]}"; do
  name="$(basename "$t")"
  mkdir -p "build-fuzz/corpus/$name"
  seeds=()
  [ -d "fuzz/corpus/$name" ] && seeds=("fuzz/corpus/$name")
  echo "== $name (${secs}s)"
  "$t" -max_total_time="$secs" -timeout=10 -rss_limit_mb=2048 \
    -artifact_prefix="build-fuzz/artifacts/$name-" "build-fuzz/corpus/$name" "${seeds[@]}" \
    2>"build-fuzz/$name.log" || { tail -40 "build-fuzz/$name.log"; exit 1; }
  tail -1 "build-fuzz/$name.log"
done
