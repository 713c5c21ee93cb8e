#!/usr/bin/env bash
# check-package.sh <build dir>: installs the build into a temporary prefix, checks that the
# installed headers are exactly include/tav/, that each compiles on its own, and that libtav.so
# exports only what they declare, then builds and runs a small host program against the installed
# package, once through find_package(tav) and once through pkg-config.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "$1" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
quiet() {  # quiet <command...>: runs it with its output kept, printed only when it fails
  "$@" >"$work/step.log" 2>&1 || { cat "$work/step.log" >&2; echo "check-package: failed: $*" >&2; exit 1; }
}

quiet cmake --install "$build" --prefix "$work/prefix"
lib=$(ls "$work"/prefix/lib*/libtav.so.[0-9]* | head -n 1)
readelf -d "$lib" | grep -q 'SONAME.*libtav\.so\.[0-9]' || { echo "libtav.so has no SONAME with a version"; exit 1; }
foreign=$(nm -DC --defined-only "$lib" | cut -d' ' -f3- |
  grep -vE '^(tav::|(typeinfo|typeinfo name|vtable|non-virtual thunk|virtual thunk) (for|to) tav::)' || true)
if [ -n "$foreign" ]; then
  echo "libtav.so exports symbols that are not its own:"; echo "$foreign" | head -n 20; exit 1
fi

# The installed headers are the public ones, all of them and nothing else, and each compiles on its
# own against the prefix alone.
headers="$work/prefix/include/tav"
installed=$(cd "$headers" && find . -type f | sed 's|^\./||' | sort)
public=$(cd "$root/include/tav" && find . -type f | sed 's|^\./||' | sort)
if [ "$installed" != "$public" ]; then
  echo "installed headers differ from include/tav:"; diff <(echo "$public") <(echo "$installed") || true; exit 1
fi
for h in $installed; do
  echo "#include <tav/$h>" > "$work/one-header.cpp"
  quiet g++ -std=c++20 -Wall -Wextra -Werror -fsyntax-only -I"$work/prefix/include" "$work/one-header.cpp"
done

# Every exported symbol belongs to a class or function that an installed header declares for
# export: the first name after "tav::" is a TAV_EXPORT class or struct, or the name of a function
# declared with TAV_EXPORT.
undeclared=""
for name in $(nm -DC --defined-only "$lib" | cut -d' ' -f3- |
    sed -E 's/^(typeinfo name|typeinfo|vtable|non-virtual thunk|virtual thunk) (for|to) //; s/^tav::([A-Za-z_0-9]+).*/\1/' | sort -u); do
  grep -qE "(class|struct) TAV_EXPORT $name\b|TAV_EXPORT [^;(]*\b$name\(" "$headers"/*.h || undeclared+="$name "
done
if [ -n "$undeclared" ]; then
  echo "libtav.so exports symbols that no installed header declares: $undeclared"; exit 1
fi

# Preferences of the run: the collection URL is a loopback port on which nothing listens.
mkdir -p "$work/prefs/var/mobile/Library/Preferences"
echo '{"TAVCollectionURL": "http://127.0.0.1:9/vqd/sqc"}' > "$work/prefs/var/mobile/Library/Preferences/com.kestrine.TAV.json"
export TAV_PREFERENCES_ROOT="$work/prefs"

quiet cmake -S "$root/tests/consumer" -B "$work/consumer" -G Ninja -DCMAKE_PREFIX_PATH="$work/prefix"
quiet cmake --build "$work/consumer"
LD_LIBRARY_PATH="$(dirname "$lib")" "$work/consumer/consumer" >/dev/null

export PKG_CONFIG_PATH="$(dirname "$lib")/pkgconfig"
g++ -std=c++20 -pthread "$root/tests/consumer/consumer.cpp" -o "$work/consumer-pc" $(pkg-config --cflags --libs tav)
LD_LIBRARY_PATH="$(dirname "$lib")" "$work/consumer-pc" >/dev/null
echo "package: installed, $(nm -D --defined-only "$lib" | wc -l) exported symbols, consumed through CMake and pkg-config"
