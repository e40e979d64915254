#!/usr/bin/env python3
"""Load on poc-sim from many headless consoles (pttcli with null audio), all on loopback.

Usage: run_sim_bench.py BUILD_DIR [--consoles 50] [--groups 10] [--talk-seconds 20]
                        [--soak-seconds 180] [--ip 127.0.15.1]

1. sessions: every console logs in with an account of its own and enters its group (one talker
   per group); reported: how many entered and how many heard their group's talker start.
2. relay CPU: poc-sim's CPU time over a quiet stretch and over a stretch with every group's
   member talking; (talking - quiet) / talkers is the CPU per active talker.
3. soak: every group talks in back-to-back bursts, statuses and SOS alarms are pushed, and a few
   consoles log out and in again every few seconds, for --soak-seconds; poc-sim's resident memory
   is sampled throughout. Every loop here is bounded by a count or a deadline.
"""
import argparse
import json
import os
import random
import selectors
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import urllib.request

TICKS = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


class Console:
    def __init__(self, build, root, index, ip, uin, gid):
        self.dir = os.path.join(root, f"console{index}")
        os.makedirs(self.dir, exist_ok=True)
        exe = os.path.join(self.dir, "pttcli")
        shutil.copy(os.path.join(build, "tools/pttcli/pttcli"), exe)
        shutil.copy(os.path.join(build, "src/poc_sdk/lib/sos.wav"), self.dir)
        with open(os.path.join(self.dir, "ptt_conf.json"), "w") as f:
            f.write('{"version_code":"2.1","version_name":"default","last_server_idx":0,'
                    '"debug_mode":0,"enable_log":0}')
        self.exe, self.ip, self.uin, self.gid = exe, ip, uin, gid
        self.entered = False
        self.heard = set()
        self.proc = None
        self.buf = b""

    def start(self, sel):
        env = dict(os.environ, POC_AUDIO_IN="null", POC_AUDIO_OUT="null")
        self.proc = subprocess.Popen([self.exe], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL, env=env)
        os.set_blocking(self.proc.stdout.fileno(), False)
        sel.register(self.proc.stdout, selectors.EVENT_READ, self)
        self.send(f"init {self.ip} {self.uin} {self.gid}")

    def send(self, line):
        try:
            self.proc.stdin.write((line + "\n").encode())
            self.proc.stdin.flush()
        except BrokenPipeError:
            pass

    def on_readable(self):
        data = self.proc.stdout.read() or b""
        self.buf += data
        while b"\n" in self.buf:
            line, self.buf = self.buf.split(b"\n", 1)
            try:
                ev = json.loads(line)
            except ValueError:
                continue
            if ev.get("event") == "enter_group_result" and ev.get("group_id") == self.gid:
                self.entered = True
            if ev.get("event") == "speaker_status" and ev.get("status") == 1:
                self.heard.add(ev.get("uid"))
        return bool(data)

    def stop(self, sel):
        if self.proc is None:
            return
        sel.unregister(self.proc.stdout)
        self.send("quit")
        try:
            self.proc.stdin.close()
            self.proc.wait(timeout=20)
        except (subprocess.TimeoutExpired, BrokenPipeError):
            self.proc.kill()
            self.proc.wait()
        self.proc = None


def pump(sel, seconds):
    deadline = time.monotonic() + seconds
    while True:
        left = deadline - time.monotonic()
        if left <= 0:
            return
        for key, _ in sel.select(timeout=min(left, 0.5)):
            if not key.data.on_readable():
                sel.unregister(key.fileobj)


def wait_for(sel, pred, seconds):
    deadline = time.monotonic() + seconds
    while not pred() and time.monotonic() < deadline:
        pump(sel, 0.2)
    return pred()


def post(base, path, body):
    req = urllib.request.Request(base + path, data=json.dumps(body).encode(),
                                 headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(req, timeout=10) as r:
        return json.loads(r.read())


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("--consoles", type=int, default=50)
    ap.add_argument("--groups", type=int, default=10)
    ap.add_argument("--talk-seconds", type=float, default=20)
    ap.add_argument("--soak-seconds", type=float, default=180)
    ap.add_argument("--ip", default="127.0.15.1")
    args = ap.parse_args()
    build = os.path.abspath(args.build)
    root = tempfile.mkdtemp(prefix="sim_bench_")
    groups = list(range(1, args.groups + 1))
    scenario = {
        "bind": args.ip, "seed": 3,
        "accounts": [{"account": f"c{i}", "password": "x", "uin": 10001 + i,
                      "name": f"Console {i}", "groups": [groups[i % len(groups)]]}
                     for i in range(args.consoles)],
        "groups": [{"id": g, "name": f"Group {g}", "members": [20000 + g]} for g in groups],
        "members": [{"uin": 20000 + g, "name": f"Talker {g}", "speech": "speech_1.wav"}
                    for g in groups],
    }
    with open(os.path.join(root, "scenario.json"), "w") as f:
        json.dump(scenario, f)
    sim = subprocess.Popen([os.path.join(build, "tools/poc_sim/poc-sim"), "--scenario",
                            os.path.join(root, "scenario.json"), "--http-port", "0",
                            "--run-for", str(args.talk_seconds + args.soak_seconds + 600)],
                           stdout=subprocess.PIPE, stderr=open(os.path.join(root, "sim.log"), "w"))
    ready = json.loads(sim.stdout.readline())
    base = f"http://{args.ip}:{ready['http_port']}"
    sel = selectors.DefaultSelector()
    results = {"consoles": args.consoles, "groups": args.groups}
    consoles = []
    try:
        t0 = time.monotonic()
        for i in range(args.consoles):
            c = Console(build, root, i, args.ip, 10001 + i, groups[i % len(groups)])
            c.start(sel)
            consoles.append(c)
        wait_for(sel, lambda: all(c.entered for c in consoles), 120)
        results["entered"] = sum(c.entered for c in consoles)
        results["enter_all_s"] = round(time.monotonic() - t0, 1)

        pump(sel, 2)
        c0, w0 = cpu_seconds(sim.pid), time.monotonic()
        pump(sel, 5)
        idle = (cpu_seconds(sim.pid) - c0) / (time.monotonic() - w0)
        state0 = json.loads(urllib.request.urlopen(base + "/sim/state", timeout=10).read())
        for g in groups:
            post(base, "/sim/talk", {"member": 20000 + g, "group": g,
                                     "length_ms": int(args.talk_seconds * 1000) + 2000})
        pump(sel, 1)
        c1, w1 = cpu_seconds(sim.pid), time.monotonic()
        pump(sel, args.talk_seconds)
        busy = (cpu_seconds(sim.pid) - c1) / (time.monotonic() - w1)
        state1 = json.loads(urllib.request.urlopen(base + "/sim/state", timeout=10).read())
        results["heard_talker"] = sum((20000 + c.gid) in c.heard for c in consoles)
        results["cpu_idle_pct"] = round(100 * idle, 2)
        results["cpu_talking_pct"] = round(100 * busy, 2)
        results["cpu_per_talker_pct"] = round(100 * (busy - idle) / len(groups), 3)
        relayed = state1["counters"]["bytes_relayed"] - state0["counters"]["bytes_relayed"]
        results["relayed_kib_per_s"] = round(relayed / 1024 / (args.talk_seconds + 1), 1)

        # Soak: back-to-back bursts in every group, pushes, and console churn.
        rng = random.Random(9)
        samples = []
        end = time.monotonic() + args.soak_seconds
        next_sample = 0.0
        rounds = 0
        while time.monotonic() < end:
            rounds += 1
            for g in groups:
                post(base, "/sim/talk", {"member": 20000 + g, "group": g, "length_ms": 1500})
            post(base, "/sim/status", {"member": 20000 + rng.choice(groups), "status": rng.choice([1, 2])})
            if rounds % 5 == 0:
                post(base, "/sim/sos", {"member": 20000 + rng.choice(groups)})
                for c in rng.sample(consoles, min(3, len(consoles))):
                    c.stop(sel)
                    c.start(sel)
            pump(sel, 1.5)
            if time.monotonic() >= next_sample:
                samples.append((round(time.monotonic() - (end - args.soak_seconds)), rss_kib(sim.pid)))
                next_sample = time.monotonic() + 10
        samples.append((round(args.soak_seconds), rss_kib(sim.pid)))
        results["soak_rounds"] = rounds
        results["rss_kib_samples"] = samples
        warm = samples[min(2, len(samples) - 1)][1]
        results["rss_growth_after_warmup_kib"] = samples[-1][1] - warm
        state2 = json.loads(urllib.request.urlopen(base + "/sim/state", timeout=10).read())
        results["sessions_at_end"] = len(state2["sessions"])
        results["media_addresses_at_end"] = len(state2["media"])
    finally:
        for c in consoles:
            c.stop(sel)
        sim.send_signal(signal.SIGTERM)
        sim.wait(timeout=30)
        with open(os.path.join(root, "sim.log")) as f:
            last = [l for l in f.read().splitlines() if "PocSim: stopped" in l]
        results["last_line"] = last[-1].split("] ", 2)[-1] if last else ""
        shutil.rmtree(root, ignore_errors=True)
    json.dump(results, sys.stdout, indent=1)
    print()


if __name__ == "__main__":
    main()
