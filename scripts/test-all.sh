#!/usr/bin/env bash
# Installs the dependencies when some are missing, then builds and runs every test: the normal
# build, the package check, address+undefined sanitizers, thread sanitizer, then the fuzz targets
# for a bounded time.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/install-deps.sh
jobs=$(nproc)

run_suite() {  # run_suite <name> <cmake options...>
  local name=$1; shift
  echo "== $name"
  bash scripts/build.sh "build-$name" "$@"
  (cd "build-$name" && ctest -j "$jobs" --output-on-failure --timeout 600)
}

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1

run_suite normal -DCMAKE_BUILD_TYPE=RelWithDebInfo
echo "== package"
bash scripts/check-package.sh build-normal
run_suite asan -DCMAKE_BUILD_TYPE=Debug -DTAV_SANITIZE=address -DTAV_BUILD_BENCHMARKS=OFF
run_suite tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAV_SANITIZE=thread -DTAV_BUILD_BENCHMARKS=OFF

if [ -f fuzz/run.sh ]; then
  echo "== fuzz"
  bash fuzz/run.sh
fi
