#!/usr/bin/env bash
# callgrind.sh [BUILD_DIR]: instructions per operation, counted by callgrind, for the codec pairs
# and the calling-thread pair of submitQuery. Each operation runs inside tav_instructions's
# measuredLoop at two counts, N1 and N2; only that function on the calling thread is counted
# (--toggle-collect, --separate-threads), and (count(N2) - count(N1)) / (N2 - N1) is the cost of
# one operation, free of set-up and first-call work. Each figure is taken REPEAT times (default 3).
# Prints JSON lines in the form of tav_pairs, one value per repetition.
set -euo pipefail
build=${1:-build-normal}
program=$build/benchmarks/tav_instructions
[[ -x $program ]] || { echo "no $program: build first" >&2; exit 1; }
command -v valgrind >/dev/null || { echo "valgrind is not installed" >&2; exit 1; }
n1=${N1:-1000}
n2=${N2:-3000}
repeat=${REPEAT:-3}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

count() {  # count OPERATION N TAG: the calling thread's instructions in measuredLoop
  local out=$work/$3
  valgrind --tool=callgrind --separate-threads=yes --collect-atstart=no --toggle-collect=measuredLoop \
    --callgrind-out-file="$out.%p" "$program" "$1" "$2" >/dev/null 2>"$out.log" || { cat "$out.log" >&2; exit 1; }
  awk '/^summary:/ { print $2 }' "$out".*-01 >"$out.count"
}

ops=(encode_ours encode_peer decode_ours decode_peer submit_ours submit_peer)
for op in "${ops[@]}"; do
  for r in $(seq "$repeat"); do
    count "$op" "$n1" "$op-$r-a" &
    count "$op" "$n2" "$op-$r-b" &
  done
done
wait

for op in "${ops[@]}"; do
  values=()
  for r in $(seq "$repeat"); do
    a=$(cat "$work/$op-$r-a.count")
    b=$(cat "$work/$op-$r-b.count")
    values+=("$(awk -v a="$a" -v b="$b" -v n1="$n1" -v n2="$n2" 'BEGIN { printf "%.1f", (b - a) / (n2 - n1) }')")
  done
  joined=$(IFS=,; echo "${values[*]}" | sed 's/,/, /g')
  echo "{\"group\": \"instr_${op%_*}\", \"side\": \"${op##*_}\", \"metric\": \"instructions/op\", \"values\": [$joined]}"
done
