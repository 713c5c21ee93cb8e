#!/usr/bin/env bash
# Installs the dependencies, builds, and runs the example of the main job: a host program that
# submits map queries through the shared collector to a collection receiver on loopback and
# prints what the receiver got. Builds only the example and the library it links.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/install-deps.sh
bash scripts/build.sh build-example -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTAV_BUILD_EXAMPLES=ON -DTAV_BUILD_TESTS=OFF -DTAV_BUILD_BENCHMARKS=OFF --target collect_queries
exec ./build-example/examples/collect_queries
