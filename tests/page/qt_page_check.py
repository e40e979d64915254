#!/usr/bin/python3
"""Runs the dispatch page in Qt WebEngine 5.15 (the console's Chrome 87 engine), headless.

1. The page test suites (fake bridge) in that engine: what headless Chromium accepts but the
   console's older engine would not (newer JavaScript or DOM calls) fails here.
2. The real web channel: a "webobj" with the console's 21 slot signatures, published through
   QWebChannel, with qwebchannel.js either injected at document creation (as the console
   does) or loaded by the page itself from qrc. A short session drives it: login starts the
   engine, an enter-group script, talk press and release, leaving a group.

Needs Debian's python3-pyqt5.qtwebengine and python3-pyqt5.qtwebchannel; run with the
system python3. Exit status 0 when everything passed.
"""
import json
import os
import sys

os.environ.setdefault('QT_QPA_PLATFORM', 'offscreen')
os.environ.setdefault('QT_QUICK_BACKEND', 'software')
if os.geteuid() == 0:
    os.environ.setdefault('QTWEBENGINE_DISABLE_SANDBOX', '1')

from PyQt5.QtCore import QCoreApplication, QEvent, QFile, QIODevice, QObject, QTimer, QUrl, pyqtSlot  # noqa: E402
from PyQt5.QtWebChannel import QWebChannel  # noqa: E402
from PyQt5.QtWebEngineWidgets import QWebEngineScript, QWebEngineView  # noqa: E402
from PyQt5.QtWidgets import QApplication  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import fixture_server  # noqa: E402

SCALE = float(os.environ.get('PTT_TEST_TIME_SCALE', '1'))


class WebObj(QObject):
    """The console's slot signatures; records calls, answers like the engine would."""

    def __init__(self):
        super().__init__()
        self.calls = []
        self.edition = 'multi_group'

    def _rec(self, name, *args):
        self.calls.append([name] + list(args))

    @pyqtSlot(int, int, result=str)
    def I_InitializeOcx(self, uin, gid): self._rec('I_InitializeOcx', uin, gid); return self.edition
    @pyqtSlot(str)
    def m_select_language(self, lang): self._rec('m_select_language', lang)
    @pyqtSlot(int, int, result=str)
    def m_group_in(self, uin, gid): self._rec('m_group_in', uin, gid); return '1'
    @pyqtSlot(int, int)
    def m_group_out(self, uin, gid): self._rec('m_group_out', uin, gid)
    @pyqtSlot(int, int)
    def m_record_inone(self, me, other): self._rec('m_record_inone', me, other)
    @pyqtSlot(int, int)
    def m_hang(self, a, b): self._rec('m_hang', a, b)
    @pyqtSlot(result=str)
    def m_record_insome(self): self._rec('m_record_insome'); return '1'
    @pyqtSlot()
    def m_record_out(self): self._rec('m_record_out')
    @pyqtSlot(int, result=str)
    def m_record_insome_2(self, gid): self._rec('m_record_insome_2', gid); return '1'
    @pyqtSlot(int)
    def m_record_out_2(self, gid): self._rec('m_record_out_2', gid)
    @pyqtSlot(int, str)
    def m_temp_group_call(self, uin, ids): self._rec('m_temp_group_call', uin, ids)
    @pyqtSlot(int)
    def m_temp_group_close(self, uin): self._rec('m_temp_group_close', uin)
    @pyqtSlot(int, result=str)
    def m_CHeckVideoStatus(self, a): self._rec('m_CHeckVideoStatus', a); return '1'
    @pyqtSlot(int, result=str)
    def m_canSpeak(self, a): self._rec('m_canSpeak', a); return '0'
    @pyqtSlot(str, str)
    def m_broad_play(self, url, kind): self._rec('m_broad_play', url, kind)
    @pyqtSlot()
    def m_StopPlayWarn(self): self._rec('m_StopPlayWarn')
    @pyqtSlot(str)
    def m_broad_play_stop(self, s): self._rec('m_broad_play_stop', s)
    @pyqtSlot(int, int)
    def m_getOcxDirectory(self, uin, kind): self._rec('m_getOcxDirectory', uin, kind)
    @pyqtSlot()
    def logout(self): self._rec('logout')
    @pyqtSlot(str, str, str)
    def m_download_file(self, urls, names, group): self._rec('m_download_file', urls, names, group)
    @pyqtSlot()
    def m_open_file_manager(self): self._rec('m_open_file_manager')


class Session:
    def __init__(self, app, base):
        self.app = app
        self.base = base
        self.failures = []

    def wait(self, pred, what, ms=15000):
        """Runs the event loop until pred() holds; bounded."""
        deadline = QTimer()
        deadline.setSingleShot(True)
        deadline.start(int(ms * SCALE))
        while not pred():
            if not deadline.isActive():
                raise AssertionError('timed out waiting for ' + what)
            self.app.processEvents(QEventLoopFlags.WaitForMoreEvents, 50)
        return True

    def js(self, view, expr, what='script'):
        box = {}
        view.page().runJavaScript(expr, lambda v: box.setdefault('v', v))
        self.wait(lambda: 'v' in box, what)
        return box['v']

    def state(self, view):
        # Before the page has loaded there is no pageState yet: an empty state.
        v = self.js(view, 'window.pageState ? JSON.stringify(window.pageState()) : null', 'pageState')
        return json.loads(v) if isinstance(v, str) else {}

    def until_state(self, view, pred, what):
        # The page changes on its own events; re-read its state as the loop turns.
        self.wait(lambda: pred(self.state(view)), what)

    def view(self, inject):
        view = QWebEngineView()
        view.resize(1600, 900)
        view.setZoomFactor(1.3)
        obj = WebObj()
        channel = QWebChannel(view)
        channel.registerObject('webobj', obj)
        if inject:
            f = QFile(':/qtwebchannel/qwebchannel.js')
            f.open(QIODevice.ReadOnly)
            script = QWebEngineScript()
            script.setSourceCode(bytes(f.readAll()).decode('utf-8'))
            script.setInjectionPoint(QWebEngineScript.DocumentCreation)
            script.setWorldId(QWebEngineScript.MainWorld)
            script.setRunsOnSubFrames(False)
            view.page().scripts().insert(script)
        view.page().setWebChannel(channel)
        view.show()
        return view, obj, channel


def dispose(view):
    # Pages go before the profile, or the engine warns at exit.
    view.close()
    view.deleteLater()
    QCoreApplication.sendPostedEvents(None, QEvent.DeferredDelete)


def run_suites(app, s, fx, port):
    for suite, query in [('main', 'test=main'), ('multi', 'test=multi&edition=multi_group'), ('vehicle', 'test=vehicle'),
                         ('nobridge', 'test=nobridge&bridge=none')]:
        view = QWebEngineView()
        view.resize(1600, 900)
        view.setZoomFactor(1.3)
        view.show()
        view.load(QUrl('http://127.0.0.1:%d/home/login/index?%s' % (port, query)))
        try:
            s.wait(lambda: suite in fx.results, 'suite ' + suite, 90000)
            r = fx.results[suite]
            for name in r.get('passed', []):
                print('PASS [qt %s] %s' % (suite, name))
            for f in r.get('failed', []):
                print('FAIL [qt %s] %s\n    %s' % (suite, f['name'], f['error']))
                s.failures.append(suite + ': ' + f['name'])
        except AssertionError as e:
            print('FAIL [qt %s] %s' % (suite, e))
            s.failures.append(suite)
        dispose(view)


def run_channel(app, s, port, inject):
    tag = 'channel, ' + ('injected' if inject else 'page loads qrc')
    view, obj, _channel = s.view(inject)
    view.load(QUrl('http://127.0.0.1:%d/home/login/index?bridge=none' % port))
    try:
        s.until_state(view, lambda st: st.get('bridge') == 'ready', 'bridge ready')
        s.js(view, "window.pageLogin('dispatcher', '1234'); 1")
        s.wait(lambda: ['I_InitializeOcx', 10001, 1] in obj.calls, 'I_InitializeOcx(10001, 1)')
        s.until_state(view, lambda st: st['loggedIn'] and st['edition'] == 'multi_group', 'logged in, edition from the slot')
        s.js(view, "againGroup('North \\'patrol\\' <i>', 1); 1")
        s.until_state(view, lambda st: st['enteredGroups'] == [1], 'group entered')
        name = s.js(view, "document.querySelector('#group-1 .name').textContent")
        assert name == "North 'patrol' <i>", 'name as text: %r' % name
        s.js(view, "document.getElementById('ptt').dispatchEvent(new PointerEvent('pointerdown', {bubbles: true, button: 0, pointerId: 3})); 1")
        s.until_state(view, lambda st: st['talking'], 'talking after the "1" result')
        assert ['m_record_insome_2', 1] in obj.calls
        s.js(view, "document.getElementById('ptt').dispatchEvent(new PointerEvent('pointerup', {bubbles: true, button: 0, pointerId: 3})); 1")
        s.wait(lambda: ['m_record_out_2', 1] in obj.calls, 'm_record_out_2(1)')
        s.js(view, "document.getElementById('group-toggle-1').click(); 1")
        s.wait(lambda: ['m_group_out', 10001, 1] in obj.calls, 'm_group_out(10001, 1)')
        s.until_state(view, lambda st: st['enteredGroups'] == [], 'group left')
        print('PASS [qt %s] login, enter, talk, leave through the real channel' % tag)
    except AssertionError as e:
        print('FAIL [qt %s] %s; calls %s' % (tag, e, json.dumps(obj.calls)))
        s.failures.append(tag)
    dispose(view)


if __name__ == '__main__':
    from PyQt5.QtCore import QEventLoop as QEventLoopFlags  # noqa: E402
    app = QApplication(sys.argv[:1])
    server, fx = fixture_server.start(0)
    port = server.server_address[1]
    s = Session(app, 'http://127.0.0.1:%d' % port)
    try:
        run_suites(app, s, fx, port)
        run_channel(app, s, port, inject=True)
        run_channel(app, s, port, inject=False)
    finally:
        server.shutdown()
    print('%s: %d failed' % ('FAILED' if s.failures else 'OK', len(s.failures)))
    sys.exit(1 if s.failures else 0)
