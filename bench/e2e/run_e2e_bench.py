#!/usr/bin/env python3
"""The console's end-to-end latencies, through the real ptt-console (offscreen) and poc-sim.

Usage: run_e2e_bench.py BUILD_DIR [--runs 5] [--talks 5] [--ip 127.0.42.1]

Per run a fresh poc-sim and console (cold start), then:
  login      OK pressed in the selection window (the driver's click time) to the page logged in
             with its first group entered (page state polled every 10 ms)
  talk       the talk button pressed with the mouse (the press as delivered to the web view) to
             a member of the group having received the console's first voice packet (the
             simulator's state polled every 5 ms: an upper bound)
  indicator  a member told to talk (control call) to the page's group row showing the talker
             (a MutationObserver in the page stamps the change); the member's TALK_START leaves
             at once, its first voice packet 20 ms later
Prints medians, ranges and the goals, and one JSON line with every sample.
Everything stays on loopback; every loop is bounded.
"""
import argparse
import json
import os
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tools", "tour"))
from console_session import UIN, Session, SessionError, now_ms, quiet_scenario  # noqa: E402

LISTENER, TALKER, GROUP = 20002, 20003, 1

OBSERVER = """(function(){
  window.__indicatorAt = 0;
  var list = document.getElementById('group-list');
  new MutationObserver(function(){
    if (window.__indicatorAt) return;
    if (document.querySelector('#group-%d[data-talking="true"]'))
      window.__indicatorAt = performance.timeOrigin + performance.now();
  }).observe(list, {attributes: true, subtree: true, childList: true});
  return true;
})()""" % GROUP


def pct(values, p):
    v = sorted(values)
    return v[min(len(v) - 1, int(round(p * (len(v) - 1))))] if v else float("nan")


def one_run(build, work, ip, talks, samples):
    os.makedirs(work)
    scenario = quiet_scenario(os.path.join(HERE, "..", ".."), os.path.join(work, "scenario.json"))
    s = Session(build, work, ip=ip, scenario=scenario)
    try:
        s.start()
        ms, _ = s.login()
        samples["login"].append(ms)
        for _ in range(talks):
            # The console talks.
            s.wait_page(lambda p: not p["talkers"] and p["talk"]["state"] == "idle", 30, "a quiet group")
            before = s.heard_packets(s.sim_state(), LISTENER, UIN)
            sent = s.click("ptt", action="press")["sent"]
            s.wait_sim(lambda st: s.heard_packets(st, LISTENER, UIN) > before, 20, "the member hearing", poll=0.005)
            samples["talk"].append(now_ms() - sent)
            s.wait_page(lambda p: p["talking"], 10, "talking")
            s.click("ptt", action="release")
            s.wait_page(lambda p: p["talk"]["state"] == "idle", 10, "idle")
            s.wait_sim(lambda st: not any(m.get("talking") for m in st["members"]), 10, "quiet")
            # A member talks.
            s.js(OBSERVER)
            t0 = time.time() * 1000.0
            s.control("/sim/talk", {"member": TALKER, "group": GROUP, "length_ms": 1000})
            at = 0
            deadline = time.monotonic() + 20
            while not at and time.monotonic() < deadline:
                at = s.js("window.__indicatorAt") or 0
                time.sleep(0.02)
            if not at:
                raise SessionError("the talker was never shown")
            samples["indicator"].append(at - t0)
            s.wait_page(lambda p: not p["talkers"], 30, "the burst to end")
    finally:
        s.close()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--talks", type=int, default=5)
    ap.add_argument("--ip", default="127.0.42.1")
    args = ap.parse_args()
    samples = {"login": [], "talk": [], "indicator": []}
    failures = 0
    with tempfile.TemporaryDirectory(prefix="ptt_e2e_bench_") as root:
        for i in range(max(1, args.runs)):
            try:
                one_run(args.build, os.path.join(root, "run%d" % i), args.ip, args.talks, samples)
            except SessionError as e:
                failures += 1
                print("run %d failed: %s" % (i, e), file=sys.stderr)
    goals = {"login": 1500, "talk": 150, "indicator": 200}
    names = {"login": "OK -> page logged in", "talk": "talk button -> member's first audio",
             "indicator": "member talks -> page indicator"}
    for key in ("login", "talk", "indicator"):
        v = samples[key]
        if not v:
            print("%-38s no result" % names[key])
            continue
        print("%-38s p50 %7.1f ms  p90 %7.1f  (min %.1f, max %.1f, %d samples; goal < %d ms)" % (
            names[key], pct(v, 0.5), pct(v, 0.9), min(v), max(v), len(v), goals[key]))
    print(json.dumps({"samples": {k: [round(x, 1) for x in v] for k, v in samples.items()}, "failed_runs": failures}))
    return 0 if failures == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
