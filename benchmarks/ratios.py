#!/usr/bin/env python3
"""Prints the ours/peer ratio table of a benchmark run.

    ./build/benchmarks/tav_benchmarks --benchmark_repetitions=5 --benchmark_report_aggregates_only=true \\
        --benchmark_format=json > bench.json
    python3 benchmarks/ratios.py bench.json
"""
import json
import sys

# (what is measured, our benchmark, the peer's benchmark, target)
PAIRS = [
    ("Encode the collection request into a new buffer (peer: protobuf generated code)", "BM_Encode_ours", "BM_Encode_peer", "<= 1.0"),
    ("Decode it into new messages (peer: protobuf generated code)", "BM_Decode_ours", "BM_Decode_peer", "<= 1.5"),
    ("submitQuery to a dead endpoint (peer: build and encode the request)", "BM_Submit_deadEndpoint_ours/iterations:20000", "BM_Submit_peer/iterations:20000", "<= 2"),
    ("submitQuery with the network thread busy (peer: build and encode)", "BM_Submit_busyNetwork_ours/iterations:20000", "BM_Submit_peer/iterations:20000", "<= 2"),
    ("2000 sustained submissions to a loopback sink (peer: bare libcurl multi loop)", "BM_Sustained_ours/min_time:2.000/real_time", "BM_Sustained_peer/min_time:2.000/real_time", "<= 1.25"),
    ("VQDRequester encoding, 128 B, through the work queue and run loop (peer: bare libsodium)", "BM_VQDEncode_ours/128", "BM_VQDEncode_peer/128", "<= 1.2"),
    ("VQDRequester encoding, 1 KiB, through the work queue and run loop (peer: bare libsodium)", "BM_VQDEncode_ours/1024", "BM_VQDEncode_peer/1024", "<= 1.2"),
    ("The encoding task alone, 128 B: new handle, seal, copy (peer: bare libsodium)", "BM_VQDEncodeComponent_ours/128", "BM_VQDEncode_peer/128", "<= 1.2"),
    ("The encoding task alone, 1 KiB (peer: bare libsodium)", "BM_VQDEncodeComponent_ours/1024", "BM_VQDEncode_peer/1024", "<= 1.2"),
]


def fmt(ns):
    if ns >= 1e6:
        return f"{ns / 1e6:.1f} ms"
    if ns >= 1e3:
        return f"{ns / 1e3:.2f} µs"
    return f"{ns:.0f} ns"


def main(path):
    runs = json.load(open(path))["benchmarks"]
    medians, allocs = {}, {}
    scale = {"ns": 1, "us": 1e3, "ms": 1e6, "s": 1e9}
    for b in runs:
        if b.get("aggregate_name", "median") != "median":
            continue
        name = b["run_name"]
        medians[name] = b["real_time"] * scale[b.get("time_unit", "ns")]
        if "allocs/op" in b:
            allocs[name] = b["allocs/op"]
    print("| measured | ours | peer | ratio | target |")
    print("|---|---|---|---|---|")
    for what, ours, peer, target in PAIRS:
        if ours not in medians or peer not in medians:
            continue
        extra = ""
        if ours in allocs and peer in allocs:
            extra = f" ({allocs[ours]:.0f} vs {allocs[peer]:.0f} allocations)"
        print(f"| {what}{extra} | {fmt(medians[ours])} | {fmt(medians[peer])} | {medians[ours] / medians[peer]:.2f} | {target} |")


if __name__ == "__main__":
    main(sys.argv[1])
