#!/usr/bin/env bash
# Builds the libFuzzer targets (in the ASan+UBSan tree, build-asan/) and runs each one.
# Usage: scripts/fuzz.sh [SECONDS_PER_TARGET]   (default: about a minute for all
#                                               targets together; CI's smoke run)
#        VEXA_FUZZ_SECONDS=600 scripts/fuzz.sh  (a long run: 10 minutes per target)
# Each target starts from its seed corpus in fuzz/corpus/<target>/ (small real files;
# `VEXA_WRITE_FUZZ_SEEDS=1 build/tests/fuzz_test` remakes the seed-* files)
# and writes new inputs to build-asan/fuzz/corpus/<target>/.
# Any crash, hang or sanitizer report makes the script fail; the input is left in
# build-asan/fuzz/artifacts/. Fix the fault, then copy the input into
# fuzz/corpus/<target>/ (named after what it found): the replay test runs it in
# every test run from then on.
set -euo pipefail
cd "$(dirname "$0")/.."
ntargets=$(ls fuzz/*_fuzz.cc 2>/dev/null | wc -l)
default=$((60 / (ntargets > 0 ? ntargets : 1)))
((default < 5)) && default=5
secs="${1:-${VEXA_FUZZ_SECONDS:-$default}}"
shopt -s nullglob
names=()
for src in fuzz/*_fuzz.cc; do  # only current targets, not binaries of removed ones
  names+=("$(basename "$src" .cc)")
done
if ((${#names[@]} == 0)); then
  echo "no fuzz targets"
  exit 0
fi
VEXA_BUILD_TARGETS="${names[*]}" bash scripts/build.sh asan
out=build-asan/fuzz
mkdir -p "$out/artifacts"
for name in "${names[@]}"; do
  mkdir -p "$out/corpus/$name"
  seeds=()
  [ -d "fuzz/corpus/$name" ] && seeds=("fuzz/corpus/$name")
  echo "== $name (${secs}s)"
  "$out/$name" -max_total_time="$secs" -timeout=10 -rss_limit_mb=2048 \
    -artifact_prefix="$out/artifacts/$name-" "$out/corpus/$name" "${seeds[@]}" \
    2>"$out/$name.log" || { tail -40 "$out/$name.log"; exit 1; }
  tail -1 "$out/$name.log"
done
