#!/usr/bin/env python3
"""End-to-end: the real ptt-console (offscreen window, real web view and page) against poc-sim.

Each test starts its own poc-sim on an address of its own (the signalling port is fixed) and the
console with the driver plugin, works the selection window and the page as a dispatcher would,
and checks what the service and the console's audio files saw. A failure prints the console's
screenshot and both logs.

Usage: e2e_test.py --build BUILD_DIR --work DIR [unittest arguments, e.g. E2E.test_calls]
"""
import argparse
import array
import contextlib
import json
import os
import shutil
import sys
import time
import unittest
import wave

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tools", "tour"))
from console_session import UIN, Session, quiet_scenario, scaled  # noqa: E402

ARGS = None
# One loopback address per test: parallel runs never share the signalling port.
ADDRESSES = {
    "test_selection_login_and_groups": "127.0.41.1",
    "test_talk_both_ways": "127.0.41.2",
    "test_calls": "127.0.41.3",
    "test_sos_and_voice_messages": "127.0.41.4",
    "test_multi_login": "127.0.41.5",
    "test_logout_exit_question_and_clean_end": "127.0.41.6",
}


def wav_samples(path, from_sample=0):
    """16-bit mono samples of a WAV file from `from_sample` on (what is there so far)."""
    with wave.open(path, "rb") as w:
        w.setpos(min(from_sample, w.getnframes()))
        data = array.array("h", w.readframes(w.getnframes()))
    return data


def wav_length(path):
    try:
        with wave.open(path, "rb") as w:
            return w.getnframes()
    except (OSError, EOFError, wave.Error):
        return 0


def loud_ms(samples, threshold=500):
    """Milliseconds of 20 ms frames (16 kHz) whose RMS is above threshold."""
    frames = 0
    for at in range(0, len(samples) - 319, 320):
        chunk = samples[at:at + 320]
        if (sum(s * s for s in chunk) / 320.0) ** 0.5 > threshold:
            frames += 1
    return frames * 20


def children_of(pid):
    kids = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(fields[1]) == pid:
            kids.append(int(entry))
    return kids


def alive(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


class E2E(unittest.TestCase):
    @contextlib.contextmanager
    def session(self, login=True):
        name = self._testMethodName
        work = os.path.join(ARGS.work, name)
        shutil.rmtree(work, ignore_errors=True)
        os.makedirs(work)
        scenario = quiet_scenario(os.path.join(HERE, "..", ".."), os.path.join(work, "scenario.json"))
        s = Session(ARGS.build, work, ip=ADDRESSES[name], scenario=scenario)
        try:
            s.start()
            if login:
                s.login()
            yield s
        except BaseException:
            print("\n===== %s failed; what the console showed and logged:" % name)
            print(s.failure_report(os.path.join(work, "failure.png")))
            raise
        finally:
            s.close()

    def wait_heard_loud(self, s, from_sample, ms, seconds=20):
        """Waits until the console's playback file holds `ms` of sound after from_sample."""
        deadline = time.monotonic() + scaled(seconds)
        got = 0
        while time.monotonic() < deadline:
            got = loud_ms(wav_samples(s.heard_wav, from_sample)) if os.path.exists(s.heard_wav) else 0
            if got >= ms:
                return got
            time.sleep(0.2)
        self.fail("the console played %d ms of sound, expected %d ms" % (got, ms))

    # ---------------------------------------------------------------------------------------

    def test_selection_login_and_groups(self):
        with self.session(login=False) as s:
            info = s.wait_info(lambda i: i.get("selection") and i.get("rows"), 60, "the selection window")
            self.assertEqual(info["rows"], ["US", "China", "China2", "Singapore", "Germany", "Papua New Guinea"])
            self.assertTrue(info["ok_enabled"])
            ms, state = s.login(row=3)  # Singapore
            # OK asked the service for its addresses and opened the page of the chosen row.
            log = s.console_log()
            self.assertIn("IpView: ip_list : %s" % s.ip, log)
            self.assertIn("udpIp:%s" % s.ip, log)
            self.assertEqual(s.cmd("info")["url"], s.base_url + "/home/login/index")
            self.assertFalse(s.cmd("info")["selection"], "the selection window closes")
            with open(os.path.join(s.console_dir, "ptt_conf.json")) as f:
                self.assertEqual(json.load(f)["last_server_idx"], 3)
            # The page's login reached the engine: a signalling session in the first group.
            self.assertEqual(state["uin"], UIN)
            self.assertEqual(state["enteredGroups"], [1])
            sim = s.wait_sim(lambda st: any(x.get("uin") == UIN for x in st.get("sessions", [])), 20, "the session")
            session = [x for x in sim["sessions"] if x.get("uin") == UIN][0]
            self.assertIn(1, session.get("groups", []), session)
            # Entering another group (single-group edition: the first one is left).
            s.click_selector("#group-2 .group-main")
            s.wait_page(lambda p: p["selectedGroup"] == 2, 10, "group 2 selected")
            s.click("btn-group-enter")
            state = s.wait_page(lambda p: p["enteredGroups"] == [2], 20, "group 2 entered")
            self.assertEqual(state["currentGroup"], 2)
            self.assertEqual(s.js("document.getElementById('group-2').dataset.state"), "in")
            s.wait_sim(lambda st: any(x.get("uin") == UIN and x.get("groups") == [2] for x in st.get("sessions", [])),
                       20, "the service to see the console in group 2 only")

    def test_talk_both_ways(self):
        with self.session() as s:
            # A member talks: the page shows it and the console's loudspeaker file plays it.
            start = wav_length(s.heard_wav)
            s.control("/sim/talk", {"member": 20002, "group": 1, "length_ms": 3000})
            s.wait_page(lambda p: p["talkers"].get("1") == 20002, 20, "the talker shown", poll=0.02)
            self.assertEqual(s.js("document.getElementById('member-20002').dataset.talking"), "true")
            s.wait_page(lambda p: not p["talkers"], 30, "the burst to end")
            self.wait_heard_loud(s, start, 1500)
            history = s.page()["history"]
            self.assertTrue(any(h["kind"] == "talk" and h["uin"] == 20002 for h in history), history)

            # The console talks (its microphone is a speech file): a member of the group hears it.
            before = s.heard_packets(s.sim_state(), 20001, UIN)
            s.click("ptt", action="press")
            s.wait_page(lambda p: p["talking"], 20, "the talk granted")
            st = s.wait_sim(lambda st: s.heard_packets(st, 20001, UIN) >= before + 50, 30,
                            "a second of the console's speech at member 20001")
            heard = [h for h in s.member(st, 20001)["heard"] if h["from"] == UIN][0]
            self.assertGreater(heard["rms"], 300, heard)
            s.click("ptt", action="release")
            s.wait_page(lambda p: p["talk"]["state"] == "idle", 20, "the talk ended")
            s.wait_sim(lambda st: not s.member(st, 20001).get("talking") and
                       all(m.get("talk_target", 0) == 0 for m in st["members"]), 10, "quiet")

            # The space bar holds the talk too.
            before = s.heard_packets(s.sim_state(), 20001, UIN)
            s.cmd("key", key="space", action="press")
            s.wait_page(lambda p: p["talking"], 20, "the talk granted by the space bar")
            s.wait_sim(lambda st: s.heard_packets(st, 20001, UIN) > before, 20, "the member hearing it")
            s.cmd("key", key="space", action="release")
            s.wait_page(lambda p: p["talk"]["state"] == "idle", 20, "the talk ended with the key")

    def test_calls(self):
        with self.session() as s:
            # A member calls: the banner, the call connected on both sides, the caller heard.
            s.control("/sim/call", {"member": 20004, "console": UIN})
            state = s.wait_page(lambda p: p["callBannerShown"], 20, "the call banner")
            self.assertEqual(state["call"]["peer"], 20004)
            self.assertTrue(state["call"]["incoming"])
            s.click("btn-call-take")
            s.wait_page(lambda p: not p["callBannerShown"] and p["call"]["state"] == "connected", 10, "taken")
            s.wait_sim(lambda st: any(c["connected"] for c in st.get("calls", [])), 20, "the call connected")
            start = wav_length(s.heard_wav)
            s.control("/sim/talk", {"member": 20004, "length_ms": 2000})
            s.wait_page(lambda p: p["callTalker"] == 20004, 20, "the caller talking")
            self.wait_heard_loud(s, start, 1000)
            s.wait_page(lambda p: p["callTalker"] == 0, 30, "the caller finished")
            s.click("btn-hangup")
            s.wait_page(lambda p: p["call"]["state"] == "idle", 20, "the call ended in the page")
            s.wait_sim(lambda st: not st.get("calls"), 20, "the call ended at the service")

            # A temporary group call with two members picked from the list.
            for uin in (20001, 20002):
                s.click_selector("#member-%d input[type=checkbox]" % uin)
            s.wait_page(lambda p: sorted(p["tempPick"]) == [20001, 20002], 10, "two members picked")
            s.click("btn-temp-start")
            state = s.wait_page(lambda p: p["call"]["kind"] == "temp", 10, "the temporary call")
            self.assertEqual(sorted(state["call"]["members"]), [20001, 20002])
            st = s.wait_sim(lambda st: len(st.get("temp_groups", [])) == 1, 20, "the temporary group at the service")
            temp = st["temp_groups"][0]
            self.assertEqual(temp["caller"], UIN)
            self.assertTrue({20001, 20002} <= set(temp["uins"]), temp)
            s.click("btn-temp-close")
            s.wait_page(lambda p: p["call"]["state"] == "idle", 10, "the temporary call closed")
            s.wait_sim(lambda st: not st.get("temp_groups"), 20, "the temporary group closed at the service")
            # Back in the group afterwards.
            s.wait_page(lambda p: p["enteredGroups"] == [1], 20, "the group again")

    def test_sos_and_voice_messages(self):
        with self.session() as s:
            start = wav_length(s.heard_wav)
            s.control("/sim/sos", {"member": 20006, "console": UIN, "lat": 22543096, "lon": 114057865})
            state = s.wait_page(lambda p: p["sos"]["shown"] and p["sos"]["alarm"], 20, "the SOS banner")
            self.assertEqual(state["sos"]["current"]["uin"], 20006)
            self.assertIn("#20006", s.js("document.getElementById('sos-sender').textContent"))
            self.assertTrue(s.js("document.getElementById('sos-pos').textContent.indexOf('22.5') >= 0"))
            # The alarm sound plays through the console's loudspeaker.
            self.wait_heard_loud(s, start, 300)
            s.click("btn-sos-stop-alarm")
            s.wait_page(lambda p: not p["sos"]["alarm"], 10, "the alarm stopped")
            s.click("btn-sos-close")
            s.wait_page(lambda p: not p["sos"]["shown"], 10, "the banner closed")

            # The group's voice messages downloaded as a batch and turned into MP3 files.
            state = s.wait_page(lambda p: p["voice"]["group"] == 1 and not p["voice"]["loading"] and
                                p["voice"]["count"] > 0, 20, "the voice list")
            count = state["voice"]["count"]
            s.click("voice-select-all")
            s.wait_page(lambda p: len(p["voice"]["selected"]) == count, 10, "all selected")
            s.click("btn-voice-download")
            done = s.wait_page(lambda p: p["download"]["state"] in ("done", "failed"), 60, "the download")
            self.assertEqual(done["download"]["state"], "done", done)
            mp3 = [os.path.join(d, n) for d, _, names in os.walk(os.path.join(s.console_dir, "download"))
                   for n in names if n.endswith(".mp3")]
            self.assertEqual(len(mp3), count, mp3)
            for path in mp3:
                with open(path, "rb") as f:
                    head = f.read(4)
                self.assertTrue(head[:3] == b"ID3" or (head[0] == 0xFF and head[1] & 0xE0 == 0xE0), path)
                self.assertGreater(os.path.getsize(path), 2000, path)
            # One plays and stops.
            s.click_selector("#voice-list li[data-mid] .play")
            s.wait_page(lambda p: p["playing"] is not None, 20, "playing")
            s.click_selector("#voice-list li[data-mid] .play")
            s.wait_page(lambda p: p["playing"] is None, 20, "stopped")

    def test_multi_login(self):
        with self.session() as s:
            s.control("/sim/multi-login", {"uin": UIN})
            state = s.wait_page(lambda p: p["multiLogin"], 20, "logged in elsewhere")
            self.assertFalse(state["loggedIn"])
            self.assertFalse(s.js("document.getElementById('multi-login').hidden"))
            s.click("btn-relogin")
            s.wait_page(lambda p: not p["multiLogin"], 10, "back at the login form")

    def test_logout_exit_question_and_clean_end(self):
        with self.session() as s:
            s.click("btn-logout")
            s.wait_page(lambda p: not p["loggedIn"] and not p["enteredGroups"], 20, "logged out")
            # The engine's logout leaves its groups; the session itself ends with the program.
            s.wait_sim(lambda st: not any(x.get("uin") == UIN and x.get("groups")
                                          for x in st.get("sessions", [])), 20, "the console out of every group")
            # No: the window stays.
            answer = s.cmd("close", answer="no", timeout=40)
            self.assertEqual(answer["question"].strip(), "Do you want to exit?")
            self.assertTrue(s.cmd("info")["main"])
            # Yes: the program ends by itself with its browser processes, without a crash report.
            helpers = children_of(s.console.pid)
            self.assertTrue(helpers, "the web view runs in helper processes")
            answer = s.cmd("close", answer="yes", timeout=40)
            self.assertEqual(answer["question"].strip(), "Do you want to exit?")
            code = s.wait_console_exit(60)
            self.assertEqual(code, 0, "console exit status")
            deadline = time.monotonic() + scaled(20)
            while any(alive(p) for p in helpers) and time.monotonic() < deadline:
                time.sleep(0.1)
            self.assertFalse([p for p in helpers if alive(p)], "browser processes left behind")
            self.assertFalse(os.path.exists(os.path.join(s.console_dir, "crash.dmp")))
            self.assertEqual(s.stop_sim(), 0)
            self.assertIn("PocSim: stopped", open(s.sim_log, errors="replace").read())


def main():
    global ARGS
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True)
    ap.add_argument("--work", required=True)
    ARGS, rest = ap.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
