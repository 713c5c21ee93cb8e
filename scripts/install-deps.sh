#!/usr/bin/env bash
# Installs every Debian package that building, testing, fuzzing and benchmarking need; does
# nothing when they are all installed already.
set -euo pipefail
packages=(
  cmake ninja-build g++ pkg-config make
  libcurl4-openssl-dev libsodium-dev uuid-dev nlohmann-json3-dev
  libgtest-dev libgmock-dev libbenchmark-dev libcpp-httplib-dev
  libprotobuf-dev protobuf-compiler
  libssl-dev openssl clang libclang-rt-14-dev ca-certificates valgrind
)
missing=()
for package in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${db:Status-Status}' "$package" 2>/dev/null || true)
  [ "$status" = installed ] || missing+=("$package")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "install-deps: installing ${missing[*]}"
SUDO=""
if [ "$(id -u)" != 0 ]; then SUDO=sudo; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
