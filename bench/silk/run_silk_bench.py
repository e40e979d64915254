#!/usr/bin/env python3
"""Runs our decoder's benchmark and silk-wasm's decode of the same streams, one after the other,
and prints seconds of audio decoded per CPU second for both and their ratio (CPU time, so a
busy machine skews both alike).

Usage: run_silk_bench.py BUILD_DIR   (needs `npm install` in bench/silk first)
"""
import json
import os
import subprocess
import sys

here = os.path.dirname(os.path.abspath(__file__))
build = sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "..", "..", "build-silk-bench")
data = os.path.join(here, "..", "..", "tests", "data", "silk")

native = subprocess.run([os.path.join(build, "bench", "silk", "silk_decode_bench"), "--benchmark_format=json",
                         "--benchmark_min_time=3", "--benchmark_repetitions=3",
                         "--benchmark_report_aggregates_only=true"],
                        check=True, capture_output=True, text=True)
ours = {}
state_bytes = 0
for b in json.loads(native.stdout)["benchmarks"]:
    if b.get("aggregate_name") == "median":
        ours[b["run_name"].replace("BM_Decode_", "")] = b["audio_s_per_s"]
        state_bytes = int(b["state_bytes"])

wasm = {}
out = subprocess.run(["node", os.path.join(here, "wasm_decode_bench.mjs"), data, "5"], check=True,
                     capture_output=True, text=True, cwd=here)
for line in out.stdout.splitlines():
    r = json.loads(line)
    if r["name"] == "check":
        print("silk-wasm output equals the vectors' PCM: %s" % ("yes" if r["mismatches"] == 0 else "NO"))
    else:
        wasm[r["name"]] = r["audio_s_per_s"]

print("decoder state: %d bytes" % state_bytes)
print("%-14s %16s %16s %8s" % ("case", "ours (s/s)", "silk-wasm (s/s)", "ratio"))
for name in ("Wideband60s", "AllVectors"):
    print("%-14s %16.0f %16.0f %8.2f" % (name, ours[name], wasm[name], ours[name] / wasm[name]))
