#!/usr/bin/env bash
# Installs the dependencies, builds, and runs the example of the main job: a host program that
# submits map queries through the shared collector to a collection receiver on loopback and
# prints what the receiver got.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/install-deps.sh
bash scripts/build.sh build -DTAV_BUILD_EXAMPLES=ON
exec ./build/examples/collect_queries
