#!/usr/bin/env bash
# run.sh [BUILD_DIR]: runs every benchmark pair and prints the table of README.md in Markdown.
# tav_pairs runs RUNS times (default 3), each time ROUNDS alternating rounds per pair (default 9);
# callgrind.sh gives the instruction counts. Raw figures are kept in OUT (default a new temporary
# directory, named on stderr). Build first: scripts/build.sh build-normal -DCMAKE_BUILD_TYPE=RelWithDebInfo
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-build-normal}
runs=${RUNS:-3}
rounds=${ROUNDS:-9}
out=${OUT:-$(mktemp -d -t tav-bench.XXXXXX)}
mkdir -p "$out"
[[ -x $build/benchmarks/tav_pairs ]] || { echo "no $build/benchmarks/tav_pairs: build first" >&2; exit 1; }

files=()
for r in $(seq "$runs"); do
  echo "run.sh: run $r of $runs" >&2
  "$build/benchmarks/tav_pairs" --rounds "$rounds" >"$out/run$r.jsonl" 2>"$out/run$r.log" || { cat "$out/run$r.log" >&2; exit 1; }
  files+=("$out/run$r.jsonl")
done
echo "run.sh: instruction counts under callgrind" >&2
instructions=()
if command -v valgrind >/dev/null; then
  bash "$here/callgrind.sh" "$build" >"$out/instructions.jsonl"
  instructions=(--instructions "$out/instructions.jsonl")
else
  echo "run.sh: valgrind is not installed; no instruction counts" >&2
fi
echo "run.sh: raw figures in $out" >&2

python3 "$here/table.py" "${files[@]}" "${instructions[@]}"
echo
echo "$runs runs of $rounds rounds; $(nproc) cores; load average $(cut -d' ' -f1-3 /proc/loadavg) at the end; $(date -u +%Y-%m-%d)."
