#!/usr/bin/env bash
# Installs the vexa build tree given as $1 into a temporary prefix, checks that the
# installation holds the public headers and nothing else, then builds the outside
# project beside this script (with headers of its own named like vexa's) and the
# quick start example against that installation, through the CMake package and
# through pkg-config, each with g++ and with clang++-16 (whose C++23 takes the
# package's workaround for libstdc++ 12; $VEXA_CLANG names another clang), warnings
# as errors, and runs what it built. Last, it compiles the small programs under
# diagnostics/ and checks what the compiler says about them.
set -euo pipefail
build_dir="$1"
here="$(cd "$(dirname "$0")" && pwd)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
prefix="$work/prefix"
cmake --install "$build_dir" --prefix "$prefix" >/dev/null

# The installed headers are exactly the public ones.
(cd "$prefix/include" && find . -type f | sort) >"$work/installed"
printf './vexa/%s\n' db.h describe.h error.h model.h table.h vexa.h >"$work/public"
if ! diff -u "$work/public" "$work/installed" >&2; then
  echo "the installed headers are not exactly the public ones (diff above)" >&2
  exit 1
fi

compilers=(g++)
clang="${VEXA_CLANG:-clang++-16}"
if command -v "$clang" >/dev/null; then
  compilers+=("$clang")
else
  echo "note: $clang not found: the package is tried with g++ only" >&2
fi
examples="$(cd "$here/../../examples" && pwd)"
pc="$(find "$prefix" -name vexa.pc)"
export PKG_CONFIG_PATH="$(dirname "$pc")"
cflags="$(pkg-config --cflags vexa)"
libs="$(pkg-config --libs vexa)"
for cxx in "${compilers[@]}"; do
  # The CMake package.
  out="$work/$(basename "$cxx")"
  if ! cmake -S "$here" -B "$out/build" -G Ninja -DCMAKE_CXX_COMPILER="$cxx" \
    -DCMAKE_PREFIX_PATH="$prefix" -DVEXA_EXAMPLES_DIR="$examples" >"$out.log" 2>&1 ||
    ! cmake --build "$out/build" >>"$out.log" 2>&1; then
    cat "$out.log" >&2
    echo "the CMake package does not build with $cxx" >&2
    exit 1
  fi
  mkdir "$out/run" "$out/run_pc"
  (cd "$out/run" && "$out/build/consumer" && "$out/build/quickstart")

  # The pkg-config file, the application's include directory ahead of vexa's.
  # shellcheck disable=SC2086
  "$cxx" -Wall -Wextra -Werror -o "$out/consumer_pc" -I"$here/app_include" $cflags \
    "$here/main.cc" $libs
  # shellcheck disable=SC2086
  "$cxx" -Wall -Wextra -Werror -o "$out/quickstart_pc" $cflags "$examples/quickstart.cc" $libs
  (cd "$out/run_pc" && "$out/consumer_pc" && "$out/quickstart_pc")
done

# expect FILE STD OUTCOME PATTERN...: compiles diagnostics/FILE with the package's
# flags as -std=STD and -Wall -Wextra; OUTCOME "fails" wants the compilation to fail,
# "warns" wants it to succeed with warnings. Every PATTERN (an extended regular
# expression) must be in the compiler's messages, and the messages must stay short:
# a mistake in a record description once cost 4,000 lines of them.
expect() {
  local file="$1" std="$2" outcome="$3" rc=0
  shift 3
  # shellcheck disable=SC2086
  c++ -fsyntax-only -Wall -Wextra $cflags -std="$std" "$here/diagnostics/$file" \
    >"$work/messages" 2>&1 || rc=$?
  if [[ "$outcome" == fails && $rc -eq 0 ]] || [[ "$outcome" == warns && $rc -ne 0 ]]; then
    echo "diagnostics/$file ($std): expected it to $outcome, compiler exit status $rc" >&2
    cat "$work/messages" >&2
    exit 1
  fi
  for pattern in "$@"; do
    if ! grep -Eq -- "$pattern" "$work/messages"; then
      echo "diagnostics/$file ($std): no message matching: $pattern" >&2
      cat "$work/messages" >&2
      exit 1
    fi
  done
  if (($(wc -l <"$work/messages") > 80)); then
    echo "diagnostics/$file ($std): $(wc -l <"$work/messages") lines of messages" >&2
    exit 1
  fi
}
expect ignored_result.cc c++23 warns \
  "warning: ignoring return value of .*Table<T>::Insert.*nodiscard" \
  "warning: ignoring return value of .*DB::Commit.*nodiscard"
expect undescribed.cc c++23 fails \
  "error: static assertion failed: vexa::UseTable<T>: .*has no description.*VEXA_MODEL" \
  "kDescribedRecord<Undescribed>. evaluates to false"
expect misspelt_member.cc c++23 fails \
  "error: static assertion failed: VEXA_MODEL: the record has no accessible data member named Agee"
expect non_literal_annotation.cc c++23 fails \
  "error: static assertion failed: VEXA_MODEL: a field's annotation must be a string literal"
# An older language: one message naming C++23, and the compilation stops there.
expect ignored_result.cc c++20 fails "error: #error \"vexa needs C\+\+23"
if (($(grep -c "error:" "$work/messages") != 2)) || ! grep -q "compilation terminated" "$work/messages"; then
  echo "diagnostics/ignored_result.cc (c++20): more than the one message" >&2
  cat "$work/messages" >&2
  exit 1
fi
