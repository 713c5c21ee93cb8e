#!/usr/bin/env bash
# build.sh <dir> [cmake options...] [--target <name>]...: configures and builds one configuration
# (every target, or only the ones named with --target). CMake's configure output goes to
# <dir>/configure.log and is printed when the configure step fails, so that a missing package is
# named.
set -euo pipefail
dir=$1; shift
options=() targets=()
while [ $# -gt 0 ]; do
  if [ "$1" = --target ]; then
    targets+=(--target "$2"); shift 2
  else
    options+=("$1"); shift
  fi
done
mkdir -p "$dir"
if ! cmake -S "$(dirname "$0")/.." -B "$dir" -G Ninja "${options[@]}" >"$dir/configure.log" 2>&1; then
  cat "$dir/configure.log" >&2
  echo "build.sh: configuring $dir failed (the output above is kept in $dir/configure.log)" >&2
  exit 1
fi
cmake --build "$dir" -j "$(nproc)" "${targets[@]}"
