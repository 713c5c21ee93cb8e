#!/usr/bin/env bash
# build.sh <dir> [cmake options...]: configures and builds one configuration.
set -euo pipefail
dir=$1; shift
cmake -S "$(dirname "$0")/.." -B "$dir" -G Ninja "$@" >/dev/null
cmake --build "$dir" -j "$(nproc)"
