#!/usr/bin/env bash
# Installs the vexa build tree given as $1 into a temporary prefix, then configures,
# builds and runs the outside project beside this script against that installation.
set -euo pipefail
build_dir="$1"
here="$(cd "$(dirname "$0")" && pwd)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
cmake --install "$build_dir" --prefix "$work/prefix" >/dev/null
cmake -S "$here" -B "$work/build" -G Ninja -DCMAKE_PREFIX_PATH="$work/prefix" >/dev/null
cmake --build "$work/build" >/dev/null
"$work/build/consumer"
test -f "$work/prefix/lib/pkgconfig/vexa.pc"
