#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Prints the change string ratios from a Google Benchmark JSON report, all
from the medians of the same run: reference / ours, ours / floor (the floor
is the table built from the pairs already split and unescaped, the best any
parser returning the same table can reach) and ours / memcpy."""
import json
import sys


def medians(report):
    times = {}
    for run in report["benchmarks"]:
        if run.get("aggregate_name", "median") == "median":
            times[run["run_name"]] = run["real_time"]
    return times


def main(path):
    with open(path, encoding="utf-8") as file:
        times = medians(json.load(file))
    print(f"{'':8} {'input':12} {'reference/ours':>15} {'ours/floor':>11} {'ours/memcpy':>12}")
    for side in ("writer", "parser"):
        for shape in ("typical", "large", "long_value", "worst_case"):
            def time(kind):
                return times.get(f"{side}/{kind}/{shape}")
            ours, reference, floor, copy = time("ours"), time("reference"), time("floor"), time("memcpy")
            if ours is None or reference is None:
                continue
            above_floor = f"{ours / floor:.2f}x" if floor else ""
            bytes_ratio = f"{ours / copy:.2f}x" if copy else ""
            print(f"{side:8} {shape:12} {reference / ours:>14.2f}x {above_floor:>11} {bytes_ratio:>12}")


if __name__ == "__main__":
    main(sys.argv[1])
