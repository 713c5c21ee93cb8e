#!/usr/bin/env python3
"""Prints the benchmark table in Markdown from runs of tav_pairs and callgrind.sh.

    python3 benchmarks/table.py RUN1.jsonl RUN2.jsonl ... [--instructions CALLGRIND.jsonl]

Each file holds the JSON lines of one run: per group, side and metric, one value per round. The
ratio of a run is the median of its per-round ratios (ours / peer of the same round); the table
shows the median of the runs' ratios and, as spread, their lowest and highest (with a single run,
the lowest and highest round). ours and peer are the medians of the runs' per-round medians.
Where the target is on our figure alone (allocations, heap bytes), the spread is that figure's.
"""
import json
import statistics
import sys


def load(path):
    data = {}
    for line in open(path):
        line = line.strip()
        if line.startswith("{"):
            r = json.loads(line)
            data[(r["group"], r["side"], r["metric"])] = r["values"]
    return data


def fmt_time(ns):
    if ns >= 1e6:
        return f"{ns / 1e6:.1f} ms"
    if ns >= 1e3:
        return f"{ns / 1e3:.2f} µs"
    return f"{ns:.0f} ns"


def fmt_count(x):
    return f"{x:.0f}" if abs(x) >= 100 or abs(x - round(x)) < 0.05 else f"{x:.1f}"


def fmt_bytes(x):
    return f"{x:.0f} B"


# (what is measured, group, metric, ours side, peer side, how, value format, scale, target)
#   how: "ratio" ours / peer; "diff" ours - peer; "value": the target is on ours alone (the ratio
#   column still shows ours / peer where there is a peer)
ROWS = [
    ("Encode the collection request into a new buffer: instructions (peer: libprotobuf SerializeToString)",
     "instr_encode", "instructions/op", "ours", "peer", "ratio", fmt_count, 1, "<= 1.0"),
    ("Encode: time", "encode", "ns/op", "ours", "peer", "ratio", fmt_time, 1, ""),
    ("Encode: allocations", "encode", "thread allocs/op", "ours", "peer", "ratio", fmt_count, 1, ""),
    ("Decode it into new messages: instructions (peer: libprotobuf ParseFromString)",
     "instr_decode", "instructions/op", "ours", "peer", "ratio", fmt_count, 1, "<= 1.2"),
    ("Decode: time", "decode", "ns/op", "ours", "peer", "ratio", fmt_time, 1, ""),
    ("Decode: allocations", "decode", "thread allocs/op", "ours", "peer", "ratio", fmt_count, 1, ""),
    ("submitQuery, calling thread: instructions (peer: build and encode the same request)",
     "instr_submit", "instructions/op", "ours", "peer", "ratio", fmt_count, 1, "<= 1.5"),
    ("submitQuery to a dead endpoint, calling-thread time (peer: build and encode)",
     "submit_dead", "ns/op", "ours", "peer", "ratio", fmt_time, 1, "<= 2.0"),
    ("submitQuery with the network thread busy, calling-thread time (peer: build and encode)",
     "submit_busy", "ns/op", "ours", "peer", "ratio", fmt_time, 1, "<= 2.0"),
    ("Allocations per submission, calling thread (ours: the value; peer: build and encode)",
     "submit_dead", "thread allocs/op", "ours", "peer", "value", fmt_count, 1, "<= 6"),
    ("Allocations per submission to a dead endpoint, all threads, until it has ended",
     "submit_dead", "all allocs/op", "ours", "peer", "value", fmt_count, 1, ""),
    ("Allocations per POST off the calling thread, beyond a bare libcurl multi loop's own (ratio column: ours - peer)",
     "sustained", "network allocs/op", "ours", "peer", "diff", fmt_count, 1, "<= 3"),
    ("Wall time per submission, 8 threads / 1 thread (dead endpoint)",
     "threads", "ns/op", "t8", "t1", "ratio", fmt_time, 1, "<= 1.0"),
    ("Wall time per submission, 16 threads / 1 thread (dead endpoint)",
     "threads", "ns/op", "t16", "t1", "ratio", fmt_time, 1, ""),
    ("Live heap per submission in flight, 20,000 waiting (sink that never answers)",
     "heap", "heap bytes/op", "ours", None, "value", fmt_bytes, 1, "<= 1.0 KB"),
    ("2000 sustained POSTs to the sink process, wall time (peer: bare libcurl multi loop)",
     "sustained", "ns/op", "ours", "peer", "ratio", fmt_time, 2000, "<= 1.1"),
    ("Process CPU per POST, all threads (peer: bare libcurl multi loop)",
     "sustained", "cpu ns/op", "ours", "peer", "ratio", fmt_time, 1, "<= 1.2"),
    ("VQDRequester round trip, 128 B, through the work queue and run loop (peer: libsodium seal + two condition-variable hand-offs)",
     "vqd_roundtrip_128", "ns/op", "ours", "peer", "ratio", fmt_time, 1, "<= 1.2"),
    ("VQDRequester round trip, 1 KiB (peer: seal + two hand-offs)",
     "vqd_roundtrip_1024", "ns/op", "ours", "peer", "ratio", fmt_time, 1, "<= 1.2"),
    ("The encoding task alone, 128 B: new handle, seal, copy (peer: bare libsodium seal)",
     "vqd_task_128", "ns/op", "ours", "peer", "ratio", fmt_time, 1, ""),
    ("The encoding task alone, 1 KiB (peer: bare libsodium seal)",
     "vqd_task_1024", "ns/op", "ours", "peer", "ratio", fmt_time, 1, ""),
]


def combine(how, a, b):
    if how == "diff":
        return a - b
    return a / b if b else float("nan")


def row(runs, group, metric, ours, peer, how):
    """(ours, peer, central, low, high) over the runs that have the row, or None."""
    ours_medians, peer_medians, run_figures, rounds = [], [], [], []
    for data in runs:
        o = data.get((group, ours, metric))
        if not o:
            continue
        ours_medians.append(statistics.median(o))
        p = data.get((group, peer, metric)) if peer else None
        if p:
            peer_medians.append(statistics.median(p))
        if how == "value":  # the figure is ours alone
            run_figures.append(statistics.median(o))
            rounds += o
            continue
        if not p:
            continue
        per_round = [combine(how, x, y) for x, y in zip(o, p)]
        rounds += per_round
        run_figures.append(statistics.median(per_round))
    if not run_figures:
        return None
    spread_of = run_figures if len(run_figures) > 1 else rounds
    return (statistics.median(ours_medians), statistics.median(peer_medians) if peer_medians else None,
            statistics.median(run_figures), min(spread_of), max(spread_of))


def main(argv):
    files, instructions = [], []
    i = 0
    while i < len(argv):
        if argv[i] == "--instructions":
            instructions.append(load(argv[i + 1]))
            i += 2
        else:
            files.append(load(argv[i]))
            i += 1
    print("| measured | ours | peer | ratio (median) | spread | target |")
    print("|---|---|---|---|---|---|")
    for what, group, metric, ours, peer, how, f, scale, target in ROWS:
        runs = instructions if group.startswith("instr_") else files
        r = row(runs, group, metric, ours, peer, how)
        if r is None:
            continue
        o, p, central, low, high = r
        peer_text = f(p * scale) if p is not None else "—"
        if how == "value":
            figure_text = f"{o / p:.2f}" if p else "—"
            spread = f"{f(low * scale)} – {f(high * scale)} (ours)"
        elif how == "diff":
            figure_text = f"{central:+.1f}"
            spread = f"{low:+.1f} – {high:+.1f}"
        else:
            figure_text = f"{central:.2f}"
            spread = f"{low:.2f} – {high:.2f}"
        print(f"| {what} | {f(o * scale)} | {peer_text} | {figure_text} | {spread} | {target or '—'} |")


if __name__ == "__main__":
    main(sys.argv[1:])
