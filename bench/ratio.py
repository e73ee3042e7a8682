#!/usr/bin/env python3
"""Runs the CELT benchmarks of av_bench with interleaved repetitions and prints the
wrapper/raw ratio of the median times for encoding and decoding.

Usage: python3 bench/ratio.py <path to av_bench> [repetitions]
"""
import json
import subprocess
import sys


def main():
    if len(sys.argv) < 2:
        print(__doc__)
        return 2
    reps = sys.argv[2] if len(sys.argv) > 2 else "15"
    out = subprocess.run(
        [sys.argv[1], "--benchmark_filter=BM_Celt", "--benchmark_repetitions=" + reps,
         "--benchmark_enable_random_interleaving=true", "--benchmark_min_time=0.2",
         "--benchmark_report_aggregates_only=true", "--benchmark_format=json"],
        check=True, capture_output=True, text=True).stdout
    medians = {}
    for b in json.loads(out)["benchmarks"]:
        if b.get("aggregate_name") == "median":
            medians[b["run_name"]] = b["real_time"]
    for op in ("Encode", "Decode"):
        wrapper = medians["BM_Celt%sWrapper" % op]
        raw = medians["BM_Celt%sRaw" % op]
        print("%s: wrapper %.0f ns, raw %.0f ns, wrapper/raw %.3f" % (op, wrapper, raw, wrapper / raw))
    return 0


if __name__ == "__main__":
    sys.exit(main())
