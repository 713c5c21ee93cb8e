#!/usr/bin/env bash
# Builds the message fuzzer with clang in build-fuzz and runs it for a bounded time over a corpus
# seeded with known encodings. FUZZ_SECONDS sets the time (60 by default). Exits non-zero when
# the fuzzer finds a crash, a leak or a round-trip mismatch; the input is kept in
# build-fuzz/artifacts/.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build-fuzz"
seconds=${FUZZ_SECONDS:-60}

CC=clang CXX=clang++ cmake -S "$root" -B "$build" -G Ninja -DTAV_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$(nproc)" --target tav_message_fuzzer

corpus="$root/fuzz/corpus-messages"
mkdir -p "$corpus" "$build/artifacts"
seed() {  # seed <name> <printf format of the bytes>
  [ -e "$corpus/seed-$1" ] || printf "$2" >"$corpus/seed-$1"
}
zeros8='\x00\x00\x00\x00\x00\x00\x00\x00'
seed pair "\x09\x00\x00\x00\x00\x00\x00\xf8\x3f\x11\x00\x00\x00\x00\x00\x00\x02\xc0"
seed session "\x08\x01\x10\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01"
seed region "\x09\x00\x00\x00\x00\x00\x00\x00\x40\x21${zeros8}"
seed location-empty "\x0a\x00"
seed location "\x0a\x12\x09${zeros8}\x11${zeros8}\x10\xff\xff\xff\xff\x0f\x19${zeros8}\x20\x05"
seed query "\x0a\x03abc\x10\x03\x18\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01\x38\x00\x40\xff\xff\xff\xff\x0f"
seed query-nested "\x0a\x00\x10\x00\x6a\x00\x72\x02\x0a\x00\x7a\x04\x08\x00\x10\x00"
seed request "\x12\x05\x0a\x01a\x10\x01\x12\x06\x0a\x02bc\x10\x02\x12\x04\x0a\x00\x10\x00"
seed request-deep "\x12\x11\x0a\x00\x10\x00\x72\x0b\x0a\x09\x09\x00\x00\x00\x00\x00\x00\xf0\x3f"
seed unknown "\x00\x01\x1b\x08\x01\x1c\x80\x01\x05\x0c\x11"

"$build/fuzz/tav_message_fuzzer" -max_total_time="$seconds" -max_len=4096 -rss_limit_mb=2048 \
  -artifact_prefix="$build/artifacts/" -print_final_stats=1 "$corpus"
