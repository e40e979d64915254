#!/usr/bin/env python3
"""Runs our decoder's benchmark and silk-wasm's decode of the same streams, one after the other,
and prints seconds of audio decoded per CPU second and per wall second for both and their ratios,
per vector and on the 60 s wideband stream. The two sides take turns, one repetition each, so both
see the same spells of load; each keeps its best repetition, the one least disturbed.

Usage: run_silk_bench.py [BUILD_DIR] [--seconds S] [--reps N] [--bench-bin OUR_BENCH_BINARY]
silk-wasm is installed with npm (from package-lock.json) into a cache folder outside the tree,
$SILK_BENCH_CACHE or ~/.cache/ptt-silk-bench, the first time.
"""
import argparse
import json
import os
import shutil
import subprocess

here = os.path.dirname(os.path.abspath(__file__))
root = os.path.join(here, "..", "..")
data = os.path.join(root, "tests", "data", "silk")


def wasm_dir():
    cache = os.environ.get("SILK_BENCH_CACHE", os.path.join(os.path.expanduser("~"), ".cache", "ptt-silk-bench"))
    os.makedirs(cache, exist_ok=True)
    for f in ("package.json", "package-lock.json", "wasm_decode_bench.mjs"):
        shutil.copyfile(os.path.join(here, f), os.path.join(cache, f))
    if not os.path.isdir(os.path.join(cache, "node_modules", "silk-wasm")):
        subprocess.run(["npm", "ci", "--no-audit", "--no-fund"], cwd=cache, check=True)
    return cache


def ours(binary, seconds, rates):
    out = subprocess.run([binary, "--benchmark_format=json",
                          "--benchmark_min_time=%g" % seconds],
                         check=True, capture_output=True, text=True)
    state_bytes = 0
    for b in json.loads(out.stdout)["benchmarks"]:
        if b.get("run_type") != "iteration":
            continue
        name = b["run_name"].replace("BM_Decode_", "")
        scale = {"ms": 1e-3, "us": 1e-6, "ns": 1e-9, "s": 1.0}[b["time_unit"]]
        audio = b["audio_s"]
        cpu = audio / (b["cpu_time"] * scale)
        wall = audio / (b["real_time"] * scale)
        best = rates.setdefault(name, [0.0, 0.0])
        best[0] = max(best[0], cpu)
        best[1] = max(best[1], wall)
        state_bytes = int(b["state_bytes"])
    return state_bytes


def wasm(cache, seconds, rates):
    out = subprocess.run(["node", os.path.join(cache, "wasm_decode_bench.mjs"), data, str(seconds), "1"],
                         check=True, capture_output=True, text=True, cwd=cache)
    check = ""
    for line in out.stdout.splitlines():
        r = json.loads(line)
        if r["name"] == "check":
            check = "yes" if r["mismatches"] == 0 else "NO"
        else:
            best = rates.setdefault(r["name"], [0.0, 0.0])
            best[0] = max(best[0], r["audio_s_per_s"])
            best[1] = max(best[1], r["audio_s_per_wall_s"])
    return check


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build", nargs="?", default=os.path.join(root, "build"))
    ap.add_argument("--seconds", type=float, default=0.5, help="minimum time of one repetition")
    ap.add_argument("--reps", type=int, default=5)
    ap.add_argument("--bench-bin", help="our benchmark binary, if not the one in BUILD_DIR (say, an older build)")
    a = ap.parse_args()
    binary = a.bench_bin or os.path.join(a.build, "bench", "silk", "silk_decode_bench")
    cache = wasm_dir()
    mine, theirs = {}, {}
    checks = set()
    for _ in range(a.reps):
        state_bytes = ours(binary, a.seconds, mine)
        checks.add(wasm(cache, a.seconds, theirs))
    check = "yes" if checks == {"yes"} else "NO"
    print("silk-wasm output equals the vectors' PCM: %s" % check)
    print("decoder state: %d bytes" % state_bytes)
    print("%-26s %10s %10s %6s %10s %10s %6s" % ("case (audio s per s)", "ours cpu", "wasm cpu", "ratio",
                                                 "ours wall", "wasm wall", "ratio"))
    worst = None
    for name in theirs:
        o, w = mine[name], theirs[name]
        rc, rw = o[0] / w[0], o[1] / w[1]
        worst = min(rc, rw) if worst is None else min(worst, rc, rw)
        print("%-26s %10.0f %10.0f %6.2f %10.0f %10.0f %6.2f" % (name, o[0], w[0], rc, o[1], w[1], rw))
    print("lowest ratio: %.2f" % worst)


if __name__ == "__main__":
    main()
