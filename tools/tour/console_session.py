"""One console session on loopback: poc-sim and the real ptt-console with the driver plugin.

Used by the headless tour (tour.py), the end-to-end tests (tests/e2e) and their benchmark
(bench/e2e). Everything runs on the session's own 127.x address; every wait is bounded and
reads what arrives (page state, the simulator's /sim/state, the driver's answers).
"""
import array
import ctypes
import json
import os
import shutil
import signal
import socket
import subprocess
import time
import urllib.error
import urllib.request
import wave

# The driver answers the console's monotonic clock; Python's is the same clock.
now_ms = lambda: time.monotonic() * 1000.0  # noqa: E731

TIME_SCALE = float(os.environ.get("PTT_TEST_TIME_SCALE", "1") or "1")

ACCOUNT, PASSWORD, UIN = "dispatcher", "1234", 10001


def _end_with_parent():
    """In the child before exec: SIGTERM when the driving process dies (a killed test must not
    leave the console or poc-sim behind); both end cleanly on it."""
    ctypes.CDLL(None, use_errno=True).prctl(1, signal.SIGTERM)  # PR_SET_PDEATHSIG


def speech_16k(source, path):
    """A 16 kHz copy of a mono 16-bit WAV file (the console's sample rate), so that a file
    microphone starts as fast as a real one instead of resampling the clip at every press."""
    with wave.open(source, "rb") as w:
        rate = w.getframerate()
        data = array.array("h", w.readframes(w.getnframes()))
    n = int(len(data) * 16000 / rate)
    out = array.array("h", bytes(2 * n))
    for i in range(n):
        x = i * rate / 16000.0
        j = int(x)
        k = min(j + 1, len(data) - 1)
        out[i] = int(data[j] + (data[k] - data[j]) * (x - j))
    with wave.open(path, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(16000)
        w.writeframes(out.tobytes())
    return path


def quiet_scenario(source_dir, path, members_talk=False):
    """The default scenario without the members' periodic SOS and, unless members_talk, their own
    talk bursts and status changes: tests and measurements decide those events themselves.
    Returns path."""
    with open(os.path.join(source_dir, "tools/poc_sim/default_scenario.json")) as f:
        scenario = json.load(f)
    for m in scenario.get("members", []):
        for key in ("sos_every_ms", "sos_first_ms", "sos_lat", "sos_lon"):
            m.pop(key, None)
        if not members_talk:
            m.pop("talk_every_ms", None)
            m.pop("status_every_ms", None)
    with open(path, "w") as f:
        json.dump(scenario, f, ensure_ascii=False)
    return path


class SessionError(Exception):
    pass


def scaled(seconds):
    return seconds * TIME_SCALE


class Session:
    """poc-sim on `ip` and ptt-console in `work_dir/console/` with servers.json pointing at it.

    headless: offscreen platform with the driver loaded (commands through `cmd`); otherwise the
    console opens real windows and only the driver's clean end on SIGINT/SIGTERM is loaded.
    """

    def __init__(self, build_dir, work_dir, ip="127.0.0.1", headless=True, audio_in=None,
                 scenario=None):
        self.build = os.path.abspath(build_dir)
        self.dir = os.path.abspath(work_dir)
        self.ip = ip
        self.headless = headless
        self.audio_in = audio_in
        self.scenario = scenario
        self.sim = None
        self.console = None
        self.http_port = 0
        self._listener = None
        self._conn = None
        self._buf = b""
        self._next_id = 0
        self._next_frame = 0
        os.makedirs(self.dir, exist_ok=True)
        self.console_dir = os.path.join(self.dir, "console")
        self.sim_log = os.path.join(self.dir, "poc-sim.log")
        self.console_out = os.path.join(self.dir, "console-output.txt")
        self.heard_wav = os.path.join(self.console_dir, "heard.wav")

    # ------------------------------------------------------------------ processes

    def start_sim(self):
        exe = os.path.join(self.build, "tools/poc_sim/poc-sim")
        args = [exe, "--bind", self.ip, "--http-port", "0"]
        if self.scenario:
            args += ["--scenario", self.scenario]
        err = open(self.sim_log, "wb")
        self.sim = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=err, stdin=subprocess.DEVNULL,
                                    preexec_fn=_end_with_parent)
        err.close()
        deadline = time.monotonic() + scaled(60)
        while time.monotonic() < deadline:
            line = self.sim.stdout.readline()
            if not line:
                break
            try:
                ready = json.loads(line)
            except ValueError:
                continue
            if "http_port" in ready:
                self.http_port = int(ready["http_port"])
                return
        raise SessionError("poc-sim did not start (see %s)" % self.sim_log)

    @property
    def base_url(self):
        return "http://%s:%d" % (self.ip, self.http_port)

    def _write_console_files(self):
        os.makedirs(self.console_dir, exist_ok=True)
        exe = os.path.join(self.console_dir, "ptt-console")
        if not os.path.exists(exe):
            src = os.path.join(self.build, "src/ui/ptt-console")
            try:
                os.link(src, exe)  # the program keeps its files beside its own path
            except OSError:
                shutil.copy2(src, exe)
        shutil.copy(os.path.join(self.build, "src/poc_sdk/lib/sos.wav"), self.console_dir)
        with open(os.path.join(self.console_dir, "ptt_conf.json"), "w") as f:
            json.dump({"version_code": "2.1", "version_name": "default", "last_server_idx": 0,
                       "debug_mode": 0, "enable_log": 1}, f)
        base = self.base_url
        row = lambda name: {"name": name, "address": self.ip,  # noqa: E731
                            "list_url": base + "/phpapi/cGetserverIp.php",
                            "console_url": base + "/home/login/index"}
        servers = {
            "default": {"update_url": base + "/api/getAppUpdate",
                        "rows": [row(n) for n in ("US", "China", "China2", "Singapore", "Germany")] +
                                [{"name": "Papua New Guinea"}]},
            "multi_group": {"update_url": base + "/api/getAppUpdate",
                            "rows": [row("ustest"), row("Singapore")]},
            "debug_rows": [row("local test"), row("server test")],
        }
        with open(os.path.join(self.console_dir, "servers.json"), "w") as f:
            json.dump(servers, f, indent=1)

    def start_console(self, extra_env=None):
        self._write_console_files()
        env = dict(os.environ)
        env.update({
            "QT_PLUGIN_PATH": os.path.join(self.build, "tools/tour/plugins"),
            "QT_QPA_GENERIC_PLUGINS": "pttdriver",
        })
        if self.headless:
            # No sound card either: the microphone is a speech file, the loudspeaker a file.
            if not self.audio_in:
                self.audio_in = speech_16k(os.path.join(self.build, "tools/poc_sim/speech/speech_1.wav"),
                                           os.path.join(self.dir, "microphone.wav"))
            env.update({"POC_AUDIO_IN": "file:" + self.audio_in, "POC_AUDIO_OUT": "file:" + self.heard_wav})
            home = os.path.join(self.dir, "home")
            runtime = os.path.join(self.dir, "runtime")
            os.makedirs(home, exist_ok=True)
            os.makedirs(runtime, mode=0o700, exist_ok=True)
            os.chmod(runtime, 0o700)
            env.update({"QT_QPA_PLATFORM": "offscreen", "QT_QUICK_BACKEND": "software",
                        "HOME": home, "XDG_RUNTIME_DIR": runtime})
            sock_path = os.path.join(self.dir, "driver.sock")
            if os.path.exists(sock_path):
                os.unlink(sock_path)
            self._listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            self._listener.bind(sock_path)
            self._listener.listen(1)
            env["PTT_DRIVER_SOCKET"] = sock_path
        if extra_env:
            env.update(extra_env)
        out = open(self.console_out, "wb")
        self.console = subprocess.Popen([os.path.join(self.console_dir, "ptt-console")], cwd=self.console_dir,
                                        env=env, stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT,
                                        preexec_fn=_end_with_parent)
        out.close()
        if not self.headless:
            return
        self._listener.settimeout(scaled(60))
        try:
            self._conn, _ = self._listener.accept()
        except socket.timeout:
            raise SessionError("the console did not load the driver (exit %s)" % self.console.poll())
        self._conn.settimeout(None)

    def start(self):
        self.start_sim()
        self.start_console()

    def stop_sim(self):
        if self.sim is None or self.sim.poll() is not None:
            return self.sim.returncode if self.sim else None
        self.sim.send_signal(signal.SIGTERM)
        try:
            return self.sim.wait(scaled(20))
        except subprocess.TimeoutExpired:
            self.sim.kill()
            return self.sim.wait()

    def wait_console_exit(self, seconds=30):
        try:
            return self.console.wait(scaled(seconds))
        except subprocess.TimeoutExpired:
            return None

    def kill_all(self):
        for p in (self.console, self.sim):
            if p is not None and p.poll() is None:
                p.kill()
                p.wait()
        if self.sim is not None and self.sim.stdout:
            self.sim.stdout.close()
        if self._conn:
            self._conn.close()
        if self._listener:
            self._listener.close()

    def close(self):
        """The dispatcher's way out: the main window's exit question answered Yes."""
        if self.console is not None and self.console.poll() is None:
            try:
                if self._conn is not None:
                    self.cmd("close", answer="yes", timeout=40)
                elif self.wait_console_exit(10) is None:
                    # Not ended by a Ctrl-C of its own: the driver's clean end on SIGTERM.
                    self.console.send_signal(signal.SIGTERM)
            except SessionError:
                pass
            if self.wait_console_exit(40) is None:
                self.console.kill()
                self.console.wait()
        self.stop_sim()
        self.kill_all()

    # ------------------------------------------------------------------ driver

    def cmd(self, name, timeout=20, **args):
        if self._conn is None:
            raise SessionError("no driver connection")
        self._next_id += 1
        want = self._next_id
        args.update({"cmd": name, "id": want})
        self._conn.sendall(json.dumps(args).encode() + b"\n")
        deadline = time.monotonic() + scaled(timeout)
        while True:
            while b"\n" in self._buf:
                line, self._buf = self._buf.split(b"\n", 1)
                answer = json.loads(line)
                if answer.get("id") == want:
                    if "error" in answer:
                        raise SessionError("%s: %s" % (name, answer["error"]))
                    return answer
            left = deadline - time.monotonic()
            if left <= 0:
                raise SessionError("no answer to %s within %.0f s" % (name, scaled(timeout)))
            self._conn.settimeout(left)
            try:
                data = self._conn.recv(65536)
            except socket.timeout:
                continue
            if not data:
                raise SessionError("the console closed the driver connection (exit %s)" % self.console.poll())
            self._buf += data

    def js(self, code, timeout=20):
        return self.cmd("js", code=code, timeout=timeout).get("result")

    def page(self):
        """window.pageState(), or None before the page has it."""
        text = self.js("typeof pageState === 'function' ? JSON.stringify(pageState()) : ''")
        return json.loads(text) if text else None

    def wait_page(self, pred, seconds=20, what="page state", poll=0.05):
        deadline = time.monotonic() + scaled(seconds)
        last = None
        while True:
            try:
                last = self.page()
            except SessionError:
                if self.console.poll() is not None:
                    raise
                last = None
            if last is not None and pred(last):
                return last
            if time.monotonic() > deadline:
                raise SessionError("timed out waiting for %s; last state: %s" % (what, json.dumps(last)[:1500]))
            time.sleep(poll)

    def wait_info(self, pred, seconds=20, what="windows"):
        deadline = time.monotonic() + scaled(seconds)
        while True:
            info = self.cmd("info")
            if pred(info):
                return info
            if time.monotonic() > deadline:
                raise SessionError("timed out waiting for %s; last: %s" % (what, json.dumps(info)))
            time.sleep(0.05)

    def rect(self, element_id):
        """Centre of an element in page (CSS) pixels, scrolled into view first."""
        r = self.js("(function(){var e=document.getElementById(%s); if(!e) return null;"
                    "e.scrollIntoView({block:'nearest'}); var b=e.getBoundingClientRect();"
                    "return [b.left+b.width/2, b.top+b.height/2, b.width, b.height];})()" % json.dumps(element_id))
        if not r or r[2] <= 0 or r[3] <= 0:
            raise SessionError("element %s is not visible" % element_id)
        return r

    def click(self, element_id, action="click"):
        x, y, _, _ = self.rect(element_id)
        return self.cmd("mouse", x=x, y=y, action=action)

    def click_selector(self, selector):
        """Clicks the first element matching a CSS selector through the page's own handler."""
        ok = self.js("(function(){var e=document.querySelector(%s); if(!e) return false; e.click(); return true;})()"
                     % json.dumps(selector))
        if not ok:
            raise SessionError("nothing matches %s" % selector)

    def shot(self, path):
        """The window as drawn after the page's next two frames (what it shows now)."""
        if self.cmd("info").get("main") and not self.cmd("info").get("modal"):
            self._next_frame += 1
            mark = self._next_frame
            self.js("requestAnimationFrame(function(){requestAnimationFrame(function(){"
                    "window.__drawn=%d;});}); true" % mark)
            deadline = time.monotonic() + scaled(5)
            while self.js("window.__drawn || 0") != mark and time.monotonic() < deadline:
                time.sleep(0.02)
            # The view's compositor hands the frame to the widget a moment later.
            time.sleep(0.15)
        return self.cmd("shot", path=path)

    # ------------------------------------------------------------------ simulator

    def sim_get(self, path):
        with urllib.request.urlopen(self.base_url + path, timeout=scaled(10)) as r:
            return r.read()

    def sim_state(self):
        return json.loads(self.sim_get("/sim/state"))

    def control(self, path, body):
        req = urllib.request.Request(self.base_url + path, data=json.dumps(body).encode(),
                                     headers={"Content-Type": "application/json"}, method="POST")
        try:
            with urllib.request.urlopen(req, timeout=scaled(10)) as r:
                return json.loads(r.read())
        except urllib.error.HTTPError as e:
            raise SessionError("%s %s: %s" % (path, json.dumps(body), e.read().decode(errors="replace")))

    def wait_sim(self, pred, seconds=20, what="simulator state", poll=0.05):
        deadline = time.monotonic() + scaled(seconds)
        while True:
            state = self.sim_state()
            if pred(state):
                return state
            if time.monotonic() > deadline:
                raise SessionError("timed out waiting for %s" % what)
            time.sleep(poll)

    def member(self, state, uin):
        for m in state.get("members", []):
            if m.get("uin") == uin:
                return m
        return {}

    def heard_packets(self, state, member, talker):
        for h in self.member(state, member).get("heard", []):
            if h.get("from") == talker:
                return h.get("packets", 0)
        return 0

    # ------------------------------------------------------------------ steps shared by users

    def login(self, row=0, account=ACCOUNT, password=PASSWORD):
        """OK in the selection window, then the page's login form. Returns the milliseconds from
        pressing OK to the page logged in with its first group entered."""
        self.wait_info(lambda i: i.get("selection") and i.get("rows"), 30, "the selection window")
        pressed = self.cmd("ok", row=row)["pressed"]
        self.wait_info(lambda i: i.get("main"), 30, "the main window")
        self.wait_page(lambda s: s["bridge"] == "ready", 60, "the page's channel", poll=0.01)
        self.js("pageLogin(%s, %s); true" % (json.dumps(account), json.dumps(password)))
        state = self.wait_page(lambda s: s["loggedIn"] and s["currentGroup"] in s["enteredGroups"], 60,
                               "login and the first group", poll=0.01)
        return now_ms() - pressed, state

    def failure_report(self, shot_path):
        """What a failed test prints: the page's screenshot and both logs."""
        lines = []
        try:
            self.shot(shot_path)
            lines.append("screenshot of the console: %s" % shot_path)
        except Exception as e:  # noqa: BLE001 - the report must not fail
            lines.append("no screenshot: %s" % e)
        for title, path in (("console", self.console_log_path()), ("console output", self.console_out),
                            ("poc-sim", self.sim_log)):
            lines.append("----- %s log: %s (last 80 lines)" % (title, path))
            try:
                with open(path, errors="replace") as f:
                    lines.extend(f.read().splitlines()[-80:])
            except OSError as e:
                lines.append(str(e))
        return "\n".join(lines)

    def console_log_path(self):
        log_dir = os.path.join(self.console_dir, "log")
        try:
            files = sorted((os.path.join(log_dir, n) for n in os.listdir(log_dir)), key=os.path.getmtime)
        except OSError:
            return log_dir
        return files[-1] if files else log_dir

    def console_log(self):
        try:
            with open(self.console_log_path(), errors="replace") as f:
                return f.read()
        except OSError:
            return ""
