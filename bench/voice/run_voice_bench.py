#!/usr/bin/env python3
"""Compares the whole SILK-to-MP3 conversion (the silk2mp3 program: read, decode, resample,
encode, write) with the ffmpeg command-line tool encoding the same audio, already decoded to
8000 Hz PCM, into a 16000 Hz mono MP3 with the same encoder. Runs them in turn, A B A B ...,
and prints the median wall time, the ratio pair by pair and the peak memory (max RSS) of each;
then the in-process figures of voice_transcode_bench.

Usage: run_voice_bench.py BUILD_DIR [RUNS]   (BUILD_DIR configured with -DPTT_BUILD_BENCH=ON)
"""
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build-voice-bench")
runs = int(sys.argv[2]) if len(sys.argv) > 2 else 9
bench = os.path.join(build, "bench", "voice", "voice_transcode_bench")
silk2mp3 = os.path.join(build, "tools", "silk2mp3", "silk2mp3")


def run(cmd):
    """Wall seconds, CPU seconds (user + system) and peak resident memory (MiB) of one process."""
    start = time.perf_counter()
    proc = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    _, status, usage = os.wait4(proc.pid, 0)
    wall = time.perf_counter() - start
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit("failed: %s" % " ".join(cmd))
    return wall, usage.ru_utime + usage.ru_stime, usage.ru_maxrss / 1024.0


with tempfile.TemporaryDirectory(prefix="ptt_voice_bench_") as tmp:
    subprocess.run([bench, "--make-fixture", tmp], check=True, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)
    silk = os.path.join(tmp, "voice60.silk")
    pcm = os.path.join(tmp, "voice60.pcm")
    audio_s = os.path.getsize(pcm) / 2 / 8000
    ours_cmd = [silk2mp3, silk, os.path.join(tmp, "ours.mp3")]
    ffmpeg_cmd = ["ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y",
                  "-f", "s16le", "-ar", "8000", "-ac", "1", "-i", pcm,
                  "-ar", "16000", "-ac", "1", "-c:a", "libmp3lame", os.path.join(tmp, "ffmpeg.mp3")]
    run(ours_cmd)  # warm-up: files in the page cache, libraries loaded once
    run(ffmpeg_cmd)
    ours, theirs = [], []
    for _ in range(runs):
        ours.append(run(ours_cmd))
        theirs.append(run(ffmpeg_cmd))
    print("audio: %.1f s (SILK %d bytes, PCM %d bytes); %d runs each, alternating"
          % (audio_s, os.path.getsize(silk), os.path.getsize(pcm), runs))
    print("%-40s %9s %9s %12s %11s" % ("process (medians)", "wall (s)", "cpu (s)", "x real time",
                                       "peak (MiB)"))
    for name, rows in (("silk2mp3 (SILK -> MP3, decode included)", ours),
                       ("ffmpeg (PCM -> MP3)", theirs)):
        wall = statistics.median(r[0] for r in rows)
        cpu = statistics.median(r[1] for r in rows)
        print("%-40s %9.3f %9.3f %12.0f %11.1f" % (name, wall, cpu, audio_s / wall,
                                                 max(r[2] for r in rows)))
    for i, what in ((0, "wall"), (1, "cpu")):
        ratios = [a[i] / b[i] for a, b in zip(ours, theirs)]
        print("ratio silk2mp3 / ffmpeg, %s time, pair by pair: median %.2f (min %.2f, max %.2f)"
              % (what, statistics.median(ratios), min(ratios), max(ratios)))

out = subprocess.run([bench, "--benchmark_format=json", "--benchmark_repetitions=5",
                      "--benchmark_report_aggregates_only=true"],
                     check=True, capture_output=True, text=True)
for b in json.loads(out.stdout)["benchmarks"]:
    if b.get("aggregate_name") == "median":
        print("in process, %-28s %8.1f ms  %6.0f x real time"
              % (b["run_name"], b["real_time"], b["audio_s_per_s"]))
