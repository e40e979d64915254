#!/usr/bin/env python3
"""The README's run command after the build: poc-sim with its default scenario and the console.

With a display the console opens its windows: choose the first row, press OK and log in
(dispatcher / 1234); members talk by themselves and an SOS arrives every few minutes. Without
one (or with --headless) the same session runs on the offscreen platform and a scripted tour
works through the page, writing a screenshot of each step and a summary. Ctrl-C ends both
processes cleanly (the console through its own exit question).

Usage: tour.py --build BUILD_DIR --out DIR [--ip 127.0.0.1] [--headless] [--quiet]
"""
import argparse
import json
import os
import shutil
import sys
import time
import traceback

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from console_session import UIN, Session, SessionError, now_ms, quiet_scenario  # noqa: E402

TALKER, TALK_GROUP, LISTENER, CALLER, SOS_SENDER, VOICE_GROUP = 20003, 2, 20001, 20004, 20006, 1


class Tour:
    def __init__(self, session, out):
        self.s = session
        self.out = out
        self.steps = []
        self.numbers = {}

    def step(self, name, title, action):
        started = time.monotonic()
        entry = {"step": name, "title": title}
        try:
            note = action()
            entry["result"] = "ok"
            if note:
                entry["note"] = note
        except Exception as e:  # noqa: BLE001 - a failed step is reported and the tour goes on
            entry["result"] = "failed"
            entry["error"] = str(e) or e.__class__.__name__
            if not isinstance(e, SessionError):
                entry["trace"] = traceback.format_exc()
        entry["seconds"] = round(time.monotonic() - started, 2)
        shot = "%02d-%s.png" % (len(self.steps) + 1, name)
        try:
            self.s.shot(os.path.join(self.out, shot))
            entry["screenshot"] = shot
        except Exception as e:  # noqa: BLE001
            entry["screenshot_error"] = str(e)
        self.steps.append(entry)
        mark = "ok    " if entry["result"] == "ok" else "FAILED"
        print("  %s %-34s %s" % (mark, title, entry.get("note") or entry.get("error") or ""), flush=True)
        return entry["result"] == "ok"

    # ------------------------------------------------------------------ the steps

    def selection(self):
        info = self.s.wait_info(lambda i: i.get("selection") and i.get("rows"), 60, "the selection window")
        return "servers: " + ", ".join(info["rows"])

    def login(self):
        ms, state = self.s.login(row=0)
        self.numbers["ok_to_logged_in_ms"] = round(ms)
        return "OK to logged in: %.0f ms, listening to group %d" % (ms, state["currentGroup"])

    def enter_group(self):
        # As a dispatcher does: pick the group in the list, then Enter.
        self.s.click_selector("#group-%d .group-main" % TALK_GROUP)
        self.s.wait_page(lambda p: p["selectedGroup"] == TALK_GROUP, 10, "the group selected")
        self.s.click("btn-group-enter")
        state = self.s.wait_page(lambda p: TALK_GROUP in p["enteredGroups"], 20, "entering the group")
        return "entered groups %s" % state["enteredGroups"]

    def hear_member(self):
        t0 = now_ms()
        self.s.control("/sim/talk", {"member": TALKER, "group": TALK_GROUP, "length_ms": 4000})
        self.s.wait_page(lambda p: p["talkers"].get(str(TALK_GROUP)) == TALKER, 20, "the member's talk shown",
                         poll=0.01)
        shown = now_ms() - t0
        self.numbers["member_talk_to_indicator_ms"] = round(shown)
        return "member %d talking, shown after %.0f ms" % (TALKER, shown)

    def talk(self):
        # The member's burst ends first: the floor is free again.
        self.s.wait_page(lambda p: not p["talkers"], 30, "the member's burst to end")
        before = self.s.heard_packets(self.s.sim_state(), TALKER, UIN)
        sent = self.s.click("ptt", action="press")["sent"]
        self.s.wait_sim(lambda st: self.s.heard_packets(st, TALKER, UIN) > before, 20, "a member hearing the console",
                        poll=0.005)
        first_audio = now_ms() - sent
        self.numbers["talk_button_to_member_audio_ms"] = round(first_audio)
        self.s.wait_page(lambda p: p["talking"], 10, "the talk button's talking state")
        time.sleep(1.5)  # a short sentence from the console's microphone file
        self.pending_release = True
        return "member %d heard the console after %.0f ms" % (TALKER, first_audio)

    def release(self):
        if getattr(self, "pending_release", False):
            self.s.click("ptt", action="release")
            self.pending_release = False
        self.s.wait_page(lambda p: p["talk"]["state"] == "idle", 10, "the talk to end")

    def incoming_call(self):
        self.release()
        self.s.control("/sim/call", {"member": CALLER, "console": UIN})
        self.s.wait_page(lambda p: p["callBannerShown"] and p["call"]["peer"] == CALLER, 20, "the call banner")
        return "member %d calls" % CALLER

    def take_call(self):
        self.s.click("btn-call-take")
        self.s.wait_page(lambda p: not p["callBannerShown"] and p["call"]["state"] == "connected", 10, "the call taken")
        self.s.control("/sim/talk", {"member": CALLER, "length_ms": 2500})
        self.s.wait_page(lambda p: p["callTalker"] == CALLER, 20, "the caller talking")
        return "in a call with %d, the caller speaks" % CALLER

    def hang_up(self):
        self.s.wait_page(lambda p: p["callTalker"] == 0, 30, "the caller to finish")
        self.s.click("btn-hangup")
        self.s.wait_page(lambda p: p["call"]["state"] == "idle", 20, "the call to end")
        self.s.wait_sim(lambda st: not st.get("calls"), 20, "the service to end the call")
        return "call ended"

    def sos(self):
        self.s.control("/sim/sos", {"member": SOS_SENDER, "console": UIN, "lat": 22543096, "lon": 114057865})
        state = self.s.wait_page(lambda p: p["sos"]["shown"] and p["sos"]["alarm"], 20, "the SOS banner")
        return "SOS from %d, alarm playing" % state["sos"]["current"]["uin"]

    def sos_ack(self):
        self.s.click("btn-sos-stop-alarm")
        self.s.wait_page(lambda p: not p["sos"]["alarm"], 10, "the alarm to stop")
        self.s.click("btn-sos-close")
        self.s.wait_page(lambda p: not p["sos"]["shown"], 10, "the banner to close")
        return "alarm stopped, banner closed"

    def voice_download(self):
        self.s.click_selector("#group-%d .group-main" % VOICE_GROUP)
        state = self.s.wait_page(lambda p: p["voice"]["group"] == VOICE_GROUP and not p["voice"]["loading"]
                                 and p["voice"]["count"] > 0, 20, "the group's voice messages")
        self.s.click("voice-select-all")
        self.s.wait_page(lambda p: len(p["voice"]["selected"]) == state["voice"]["count"], 10, "all selected")
        self.s.click("btn-voice-download")
        done = self.s.wait_page(lambda p: p["download"]["state"] in ("done", "failed"), 60, "the download")
        if done["download"]["state"] != "done":
            raise SessionError("download failed: %s" % done["lastError"])
        folder = os.path.join(self.s.console_dir, "download")
        mp3 = sorted(n for _, _, names in os.walk(folder) for n in names if n.endswith(".mp3"))
        return "%d messages, MP3 files: %s" % (state["voice"]["count"], ", ".join(mp3) or "none")

    def voice_play(self):
        self.s.click_selector("#voice-list li[data-mid] .play")
        state = self.s.wait_page(lambda p: p["playing"] is not None, 20, "the voice message to play")
        return "playing %s" % state["playing"]

    def voice_stop(self):
        self.s.click_selector("#voice-list li[data-mid] .play")
        self.s.wait_page(lambda p: p["playing"] is None, 20, "the playback to stop")
        return "stopped"

    def run(self):
        steps = [
            ("selection", "Selection window", self.selection),
            ("logged-in", "OK and login", self.login),
            ("group-entered", "Enter a group", self.enter_group),
            ("member-talking", "Hear a member", self.hear_member),
            ("console-talking", "Talk (hold the button)", self.talk),
            ("incoming-call", "Incoming call", self.incoming_call),
            ("in-call", "Take the call", self.take_call),
            ("call-ended", "Hang up", self.hang_up),
            ("sos", "SOS alarm", self.sos),
            ("sos-handled", "Stop the alarm, close the SOS", self.sos_ack),
            ("voice-downloaded", "Download voice messages", self.voice_download),
            ("voice-playing", "Play a voice message", self.voice_play),
            ("voice-stopped", "Stop the voice message", self.voice_stop),
        ]
        for name, title, action in steps:
            ok = self.step(name, title, action)
            if not ok and name == "logged-in":
                break  # nothing else works without a session

    def write_summary(self, closing):
        failed = [s for s in self.steps if s["result"] != "ok"]
        data = {"steps": self.steps, "numbers": self.numbers, "closing": closing,
                "console_folder": self.s.console_dir, "console_log": self.s.console_log_path(),
                "simulator_log": self.s.sim_log, "console_heard": self.s.heard_wav}
        with open(os.path.join(self.out, "summary.json"), "w") as f:
            json.dump(data, f, indent=1, ensure_ascii=False)
        lines = ["# Headless tour of the dispatch console", "",
                 "%d of %d steps passed." % (len(self.steps) - len(failed), len(self.steps)), "",
                 "| # | step | result | what happened | screenshot |", "|---|---|---|---|---|"]
        for i, s in enumerate(self.steps, 1):
            what = (s.get("note") or s.get("error") or "").replace("|", "\\|")
            lines.append("| %d | %s | %s | %s | %s |" % (i, s["title"], s["result"], what, s.get("screenshot", "")))
        lines += ["", "Measured on this run:", ""]
        labels = {"ok_to_logged_in_ms": "OK pressed to page logged in",
                  "talk_button_to_member_audio_ms": "talk button to the member's first audio",
                  "member_talk_to_indicator_ms": "member starts talking to the page's indicator"}
        for key, label in labels.items():
            if key in self.numbers:
                lines.append("- %s: %d ms" % (label, self.numbers[key]))
        lines += ["", "Closing: %s" % closing, "",
                  "Logs: console `%s`, simulator `%s`; what the console played: `%s`." %
                  (self.s.console_log_path(), self.s.sim_log, self.s.heard_wav)]
        with open(os.path.join(self.out, "summary.md"), "w") as f:
            f.write("\n".join(lines) + "\n")
        return not failed


def headless(args):
    out = os.path.abspath(args.out)
    shots = os.path.join(out, "tour")
    shutil.rmtree(out, ignore_errors=True)
    os.makedirs(shots)
    # The tour raises its own SOS at its step: the scenario's periodic one would cover other steps.
    os.makedirs(os.path.join(out, "session"))
    scenario = quiet_scenario(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."),
                              os.path.join(out, "session", "scenario.json"), members_talk=not args.quiet)
    session = Session(args.build, os.path.join(out, "session"), ip=args.ip, headless=True, scenario=scenario)
    tour = Tour(session, shots)
    closing = "not reached"
    ok = False
    try:
        print("run: starting poc-sim on %s and the console (offscreen, no display)" % args.ip, flush=True)
        session.start()
        print("run: service at %s; the tour:" % session.base_url, flush=True)
        tour.run()
        answer = session.cmd("close", answer="yes", timeout=40)
        code = session.wait_console_exit(40)
        closing = "exit question \"%s\" answered Yes; console exit status %s" % (
            (answer.get("question") or "").strip(), code)
        ok = code == 0
    except KeyboardInterrupt:
        closing = "interrupted (Ctrl-C)"
        print("\nrun: interrupted, ending the console and poc-sim", flush=True)
    except SessionError as e:
        closing = "stopped: %s" % e
        print("run: %s" % e, flush=True)
    finally:
        session.close()
    interrupted = closing.startswith("interrupted")
    if interrupted and session.console is not None:
        closing += "; console exit status %s" % session.console.returncode
    closing += "; poc-sim exit status %s" % (session.sim.returncode if session.sim else None)
    ok = tour.write_summary(closing) and ok
    verdict = "tour interrupted" if interrupted else "tour complete" if ok else "tour finished with failures"
    if not ok and not interrupted:
        for title, path in (("console log", session.console_log_path()), ("poc-sim log", session.sim_log)):
            print("----- %s %s (last 40 lines)" % (title, path))
            try:
                with open(path, errors="replace") as f:
                    print("\n".join(f.read().splitlines()[-40:]))
            except OSError as e:
                print(e)
    print("run: %s. Screenshots and summary: %s/ (summary.md); logs: %s, %s" % (
        verdict, shots, session.console_log_path(), session.sim_log))
    return 0 if ok else 1


def interactive(args):
    out = os.path.abspath(args.out)
    session = Session(args.build, os.path.join(out, "session"), ip=args.ip, headless=False)
    try:
        session.start_sim()
        session.start_console()
        print("run: poc-sim serves %s (log %s)" % (session.base_url, session.sim_log))
        print("run: in the console choose the first row and press OK, then log in as dispatcher / 1234.")
        print("run: members talk by themselves; the scenario sends an SOS every few minutes. Ctrl-C ends both.",
              flush=True)
        while session.console.poll() is None and session.sim.poll() is None:
            time.sleep(0.5)
    except KeyboardInterrupt:
        print("\nrun: ending the console and poc-sim", flush=True)
    finally:
        session.close()
    print("run: console exit status %s, poc-sim exit status %s; logs in %s" % (
        session.console.returncode if session.console else None, session.sim.returncode if session.sim else None,
        session.dir))
    return 0


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--build", required=True)
    ap.add_argument("--out", required=True)
    ap.add_argument("--ip", default="127.0.0.1")
    ap.add_argument("--headless", action="store_true", help="the scripted tour even with a display")
    ap.add_argument("--quiet", action="store_true", help="members talk only when the tour asks (tests)")
    args = ap.parse_args()
    has_display = bool(os.environ.get("DISPLAY") or os.environ.get("WAYLAND_DISPLAY"))
    return headless(args) if args.headless or not has_display else interactive(args)


if __name__ == "__main__":
    sys.exit(main())
