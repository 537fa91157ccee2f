#!/usr/bin/env bash
# Installs the vexa build tree given as $1 into a temporary prefix, then builds the
# outside project beside this script and the quick start example against that
# installation, once through the CMake package and once through pkg-config, and runs
# what it built.
set -euo pipefail
build_dir="$1"
here="$(cd "$(dirname "$0")" && pwd)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
prefix="$work/prefix"
cmake --install "$build_dir" --prefix "$prefix" >/dev/null

# Only the public headers are installed.
(cd "$prefix/include" && find . -name '*.h' | sort) >"$work/installed"
if leaked="$(grep '/DB/core/' "$work/installed" | grep -v '/DB/core/util/error\.h$')"; then
  echo "internal headers installed:" >&2
  echo "$leaked" >&2
  exit 1
fi

# The CMake package.
examples="$(cd "$here/../../examples" && pwd)"
cmake -S "$here" -B "$work/build" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" \
  -DVEXA_EXAMPLES_DIR="$examples" >/dev/null
cmake --build "$work/build" >/dev/null
mkdir "$work/run" "$work/run_pc"
(cd "$work/run" && "$work/build/consumer" && "$work/build/quickstart")

# The pkg-config file.
pc="$(find "$prefix" -name vexa.pc)"
export PKG_CONFIG_PATH="$(dirname "$pc")"
# shellcheck disable=SC2046
c++ -o "$work/consumer_pc" "$here/main.cc" $(pkg-config --cflags --libs vexa)
# shellcheck disable=SC2046
c++ -o "$work/quickstart_pc" "$examples/quickstart.cc" $(pkg-config --cflags --libs vexa)
(cd "$work/run_pc" && "$work/consumer_pc" && "$work/quickstart_pc")
