#!/usr/bin/env bash
# Builds the libFuzzer targets with clang in build-fuzz and runs them side by side for a bounded
# time, each over its own corpus in build-fuzz/corpus/<target>, seeded with known inputs and
# guided by fuzz/<target>.dict where there is one. FUZZ_SECONDS sets every target's time; by
# default the message readers get 60 s and each other target 20 s. Exits non-zero when a target
# finds a crash, a leak or a broken property; the input is kept in build-fuzz/artifacts/ and the
# target's log is printed.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build-fuzz"
targets=(messages os_release machine_id locale url preferences vqd)

mkdir -p "$build"
if ! CC=clang CXX=clang++ cmake -S "$root" -B "$build" -G Ninja -DTAV_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    >"$build/configure.log" 2>&1; then
  cat "$build/configure.log" >&2
  exit 1
fi
cmake --build "$build" -j "$(nproc)" $(printf -- '--target tav_%s_fuzzer ' "${targets[@]}")
mkdir -p "$build/artifacts" "$build/logs"

seed() {  # seed <target> <name> <printf format of the bytes>
  local dir="$build/corpus/$1"
  mkdir -p "$dir"
  [ -e "$dir/seed-$2" ] || printf "$3" >"$dir/seed-$2"
}
zeros8='\x00\x00\x00\x00\x00\x00\x00\x00'
seed messages pair "\x09\x00\x00\x00\x00\x00\x00\xf8\x3f\x11\x00\x00\x00\x00\x00\x00\x02\xc0"
seed messages session "\x08\x01\x10\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01"
seed messages region "\x09\x00\x00\x00\x00\x00\x00\x00\x40\x21${zeros8}"
seed messages location-empty "\x0a\x00"
seed messages location "\x0a\x12\x09${zeros8}\x11${zeros8}\x10\xff\xff\xff\xff\x0f\x19${zeros8}\x20\x05"
seed messages query "\x0a\x03abc\x10\x03\x18\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01\x38\x00\x40\xff\xff\xff\xff\x0f"
seed messages query-nested "\x0a\x00\x10\x00\x6a\x00\x72\x02\x0a\x00\x7a\x04\x08\x00\x10\x00"
seed messages request "\x12\x05\x0a\x01a\x10\x01\x12\x06\x0a\x02bc\x10\x02\x12\x04\x0a\x00\x10\x00"
seed messages request-deep "\x12\x11\x0a\x00\x10\x00\x72\x0b\x0a\x09\x09\x00\x00\x00\x00\x00\x00\xf0\x3f"
seed messages unknown "\x00\x01\x1b\x08\x01\x1c\x80\x01\x05\x0c\x11"
seed os_release plain 'PRETTY_NAME="Debian GNU/Linux 12 (bookworm)"\nNAME="Debian GNU/Linux"\nVERSION_ID="12"\nVERSION="12 (bookworm)"\nID=debian\n'
seed os_release quoting "# comment\nNAME='It''s'\nVERSION_ID=1.0\\\\ beta\nBUILD_ID=\"a\\\\\"b\"\r\n"
seed machine_id plain '0123456789abcdef0123456789ABCDEF\n'
seed locale all '\x0fen_GB.UTF-8@euro:fr:zh-Hant\000de_DE.UTF-8\000C\000nb_NO'
seed locale lang '\x08zh_Hant_TW.UTF-8'
seed url plain 'http://127.0.0.1:8080/vqd/sqc'
seed url full 'https://user:pw@[::1]:8443/vqd/sqc?q=1#f'
seed preferences plain '{"TAVCollectionURL": "http://127.0.0.1:8080/vqd/sqc", "DeviceName": "My Box"}'
seed preferences escapes '{"DeviceName": "caf\\u00e9 \\ud83d\\ude00", "TAVCollectionURL": 1, "x": [null, true, 1e5]}'
seed vqd response "\x01\x10$(printf '\\x%02x' $(seq 1 16))\x01$(printf '\\x%02x' $(seq 0 40))"

pids=() logs=()
for target in "${targets[@]}"; do
  seconds=${FUZZ_SECONDS:-$([ "$target" = messages ] && echo 60 || echo 20)}
  dict=()
  [ -f "$root/fuzz/$target.dict" ] && dict=(-dict="$root/fuzz/$target.dict")
  log="$build/logs/$target.log"
  "$build/fuzz/tav_${target}_fuzzer" -max_total_time="$seconds" -max_len=4096 -rss_limit_mb=1024 \
    -artifact_prefix="$build/artifacts/$target-" -print_final_stats=1 "${dict[@]}" "$build/corpus/$target" \
    >"$log" 2>&1 &
  pids+=($!) logs+=("$log")
done

failed=0
for i in "${!targets[@]}"; do
  if wait "${pids[$i]}"; then
    runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "${logs[$i]}" | grep -o '[0-9]*$' || echo '?')
    echo "fuzz ${targets[$i]}: $runs runs, no failure, corpus of $(ls "$build/corpus/${targets[$i]}" | wc -l) inputs"
  else
    echo "fuzz ${targets[$i]}: FAILED; its log (${logs[$i]}):" >&2
    tail -n 80 "${logs[$i]}" >&2
    failed=1
  fi
done
exit $failed
