#!/usr/bin/env bash
# Installs every Debian package that building, testing and benchmarking need.
set -euo pipefail
SUDO=""
if [ "$(id -u)" != 0 ]; then SUDO=sudo; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends \
  cmake ninja-build g++ pkg-config make \
  libcurl4-openssl-dev libsodium-dev uuid-dev nlohmann-json3-dev \
  libgtest-dev libgmock-dev libbenchmark-dev libcpp-httplib-dev \
  libprotobuf-dev protobuf-compiler \
  clang libclang-rt-14-dev ca-certificates >/dev/null
