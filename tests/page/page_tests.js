// Page tests, run inside the page by run_page_tests.py (headless Chromium) against the fake
// bridge (fake_channel.js) and the canned service (fixture_server.py). ?test=SUITE picks the
// suite; the result goes to POST /test/result. Waits are on the page's own events
// ("pagestate" after each render, "fakecall" after each answered slot call), bounded.
'use strict';
(function () {
  const SUITE = new URLSearchParams(location.search).get('test');
  const tests = [];
  const test = (name, fn) => tests.push({ name, fn });
  const fb = window.fakeBridge;
  const st = () => window.pageState();
  const $ = (sel) => document.querySelector(sel);
  const ME = 10001;

  function waitFor(cond, what, ms) {
    return new Promise((resolve, reject) => {
      let done = false;
      const check = () => {
        if (done) return;
        let v;
        try { v = cond(); } catch (e) { v = false; }
        if (v) { done = true; cleanup(); resolve(v); }
      };
      const timer = setTimeout(() => { if (!done) { done = true; cleanup(); reject(new Error('timed out waiting for ' + what + '; state ' + JSON.stringify(st()))); } }, ms || 5000);
      function cleanup() {
        clearTimeout(timer);
        window.removeEventListener('pagestate', check);
        window.removeEventListener('fakecall', check);
      }
      window.addEventListener('pagestate', check);
      window.addEventListener('fakecall', check);
      check();
    });
  }
  // Yields once to the event loop: the page handles scripts and clicks synchronously and
  // renders in a microtask, so anything they changed has been applied afterwards.
  const settled = () => new Promise((r) => setTimeout(r, 0));
  const calledWith = (name, args) => waitFor(() => fb.names(name).some((a) => JSON.stringify(a) === JSON.stringify(args)), name + JSON.stringify(args));

  function eq(actual, expected, what) {
    const a = JSON.stringify(actual);
    const e = JSON.stringify(expected);
    if (a !== e) throw new Error(what + ': expected ' + e + ', got ' + a);
  }
  function ok(v, what) { if (!v) throw new Error(what); }
  const visible = (sel) => { const e = $(sel); return !!e && !e.closest('[hidden]') && e.getClientRects().length > 0; };

  function pointer(type, target) {
    target.dispatchEvent(new PointerEvent(type, { bubbles: true, cancelable: true, button: 0, pointerId: 7, isPrimary: true }));
  }
  function key(type, target) {
    target.dispatchEvent(new KeyboardEvent(type, { bubbles: true, cancelable: true, key: ' ', code: 'Space' }));
  }
  async function pressTalk() { pointer('pointerdown', $('#ptt')); await waitFor(() => st().talk.state !== 'requesting', 'talk answer'); }
  async function releaseTalk() { pointer('pointerup', $('#ptt')); await waitFor(() => st().talk.state === 'idle', 'talk idle'); }

  async function login(edition) {
    fb.edition = edition || '';
    window.pageLogin('dispatcher', '1234');
    await waitFor(() => st().loggedIn, 'login');
    await calledWith('I_InitializeOcx', [ME, 1]);
    window.againGroup('North patrol', 1);
    await waitFor(() => st().enteredGroups.includes(1), 'first group entered');
  }

  // ---------------------------------------------------------------- both editions

  test('defines every script function the console calls', async () => {
    for (const f of ['multiLogined', 'againGroup', 'receive_vioce', 'receive_vioce_stop', 'uschatStaus', 'usingroupStaus',
      'client2PC', 'js_download_file_done', 'sosrecv', 'Open_SOS', 'sosCall']) eq(typeof window[f], 'function', f);
    eq(typeof window.pageState, 'function', 'pageState');
    JSON.parse(JSON.stringify(st()));
  });

  if (SUITE === 'nobridge') {
    test('an ordinary browser gets the "open in the console" notice', async () => {
      await waitFor(() => st().bridge === 'missing', 'bridge missing');
      ok(visible('#no-bridge'), 'notice shown');
      ok(/console/i.test($('#no-bridge h1').textContent), 'notice names the console');
      ok($('#login-submit').disabled, 'login disabled');
      window.againGroup('x', 1);  // scripts must not throw before a login
    });
  }

  if (SUITE === 'main') {
    test('a wrong password is shown and starts nothing', async () => {
      window.pageLogin('dispatcher', 'nope');
      await waitFor(() => !st().loggingIn && st().lastError, 'login error');
      ok(visible('#login-error'), 'error visible');
      ok(/wrong/i.test($('#login-error').textContent), 'says wrong');
      eq(fb.names('I_InitializeOcx').length, 0, 'engine not started');
    });

    test('login starts the engine with the first group; service names stay text', async () => {
      await login('');
      eq(st().edition, '', 'edition');
      eq(st().uin, ME, 'uin');
      await waitFor(() => $('#group-3 .name'), 'group rows');
      eq($('#group-3 .name').textContent, 'Quote\'s "crew" <b>bold</b>', 'hostile group name as text');
      $('#tab-users').click();
      await waitFor(() => $('#member-20005'), 'all users');
      eq($('#member-20005 .name').textContent, '<img src=x onerror=alert(1)>', 'hostile user name as text');
      eq(document.querySelectorAll('#console-view img, #console-view b').length, 0, 'no markup from the service');
      $('#tab-members').click();
      ok(visible('#ptt') && visible('#btn-group-leave'), 'console controls shown');
    });

    test('enter-group results: single edition keeps one group; an empty name is a failure', async () => {
      eq(st().selectedGroup, 1, 'group 1 in view');
      $('#group-toggle-3').click();
      await calledWith('m_group_in', [ME, 3]);
      eq(st().pendingGroups, [3], 'joining shown');
      eq(st().selectedGroup, 3, 'joining from the list shows that group');
      ok(/^Joining…/.test($('#group-state').textContent), 'middle panel follows: ' + $('#group-state').textContent);
      window.againGroup('Quote\'s "crew" <b>bold</b>', 3);
      await waitFor(() => st().enteredGroups.includes(3), 'entered 3');
      eq(st().enteredGroups, [3], 'previous group left');
      eq(st().currentGroup, 3, 'talks into 3');
      window.againGroup('', 2);
      await waitFor(() => /enter/i.test(st().lastError), 'failure shown');
      eq(st().enteredGroups, [3], 'failure enters nothing');
      $('#group-toggle-3').click();
      await calledWith('m_group_out', [ME, 3]);
      await waitFor(() => st().enteredGroups.length === 0, 'left 3');
      $('#group-toggle-1').click();
      window.againGroup('North patrol', 1);
      await waitFor(() => st().enteredGroups.includes(1), 'back in 1');
    });

    test('talk button: press speaks into the group, countdown runs, release stops', async () => {
      fb.clear();
      await pressTalk();
      eq(fb.names('m_record_insome_2'), [[1]], 'start slot');
      eq(st().talk.state, 'talking', 'talking');
      const left = st().talk.remainingMs;
      ok(left > 50000 && left <= 60000, 'countdown starts near 60 s: ' + left);
      ok(/^(60|59)$/.test($('#ptt-timer').textContent), 'timer shows seconds: ' + $('#ptt-timer').textContent);
      await releaseTalk();
      eq(fb.names('m_record_out_2'), [[1]], 'stop slot');
      // The engine ends the turn itself (time limit, hang-up): the button follows.
      fb.clear();
      await pressTalk();
      window.uschatStaus(ME, 1, 1);
      window.uschatStaus(ME, 1, 0);
      await waitFor(() => st().talk.state === 'idle', 'stopped by the engine');
      pointer('pointerup', $('#ptt'));
      await settled();
      eq(fb.names('m_record_out_2').length, 0, 'no second stop');
      const mine = st().history.find((h) => h.kind === 'talk' && h.uin === ME);
      eq([mine.where, mine.live], [{ kind: 'group', id: 1 }, false], 'own turn in the activity');
    });

    test('a refused talk is shown with the talker who holds the floor', async () => {
      fb.clear();
      window.uschatStaus(20001, 1, 1);
      fb.results.m_record_insome_2 = '0';
      try {
        await pressTalk();
        eq(st().talk.state, 'refused', 'refused state');
        ok(/Anna Weber/.test($('#ptt-label').textContent), 'label names the talker: ' + $('#ptt-label').textContent);
        eq($('#ptt').dataset.state, 'refused', 'button shows refusal');
        pointer('pointerup', $('#ptt'));
        await settled();
        eq(fb.names('m_record_out_2').length, 0, 'nothing to stop');
      } finally {
        delete fb.results.m_record_insome_2;
        window.uschatStaus(20001, 1, 0);
      }
      await waitFor(() => st().talk.state === 'idle', 'refusal clears');
    });

    test('released before the floor answer: the opened stream is closed', async () => {
      fb.clear();
      let grant;
      fb.results.m_record_insome_2 = () => new Promise((r) => { grant = r; });
      try {
        pointer('pointerdown', $('#ptt'));
        await waitFor(() => grant, 'request sent');
        pointer('pointerup', $('#ptt'));
        grant('1');
        await calledWith('m_record_out_2', [1]);
        await waitFor(() => st().talk.state === 'idle', 'idle');
      } finally { delete fb.results.m_record_insome_2; }
    });

    test('space bar talks while focus is on a control, not while typing', async () => {
      fb.clear();
      const box = $('#member-20001 input');
      const before = box.checked;
      box.focus();
      key('keydown', box);
      await waitFor(() => st().talking, 'talking on space');
      key('keydown', box);  // auto-repeat must not start a second request
      key('keyup', box);
      await waitFor(() => st().talk.state === 'idle', 'released on space up');
      eq(fb.names('m_record_insome_2').length, 1, 'one start');
      eq(fb.names('m_record_out_2').length, 1, 'one stop');
      eq(box.checked, before, 'space did not tick the box');
      const field = document.createElement('input');
      field.type = 'text';
      document.body.appendChild(field);
      field.focus();
      key('keydown', field);
      key('keyup', field);
      await Promise.resolve();
      field.remove();
      eq(fb.names('m_record_insome_2').length, 1, 'typing a space does not talk');
    });

    test('talk-state scripts show who talks where and end in the history', async () => {
      window.uschatStaus(20002, 1, 1);
      await waitFor(() => st().talkers[1] === 20002, 'talker in group 1');
      ok(/Ben O'Neil/.test($('#talker-text').textContent), 'banner names the talker');
      eq($('#member-20002').dataset.talking, 'true', 'member marked talking');
      ok(/talking/.test($('#group-1 .row-talker').textContent), 'group row shows the talker');
      window.uschatStaus(20002, 1, 0);
      await waitFor(() => !st().talkers[1], 'talk ended');
      const h = st().history.find((x) => x.kind === 'talk' && x.uin === 20002);
      eq([h.where, h.live], [{ kind: 'group', id: 1 }, false], 'history entry');
      // A fresh group entry reports "nobody" (uin 0).
      window.uschatStaus(20001, 1, 1);
      window.uschatStaus(0, 1, 0);
      await waitFor(() => !st().talkers[1], 'cleared by entry reset');
    });

    test('a talk state flicking off and on within 300 ms is one burst, not a phantom one', async () => {
      const realNow = Date.now;
      let now = realNow();
      Date.now = () => now;
      const talks = () => st().history.filter((h) => h.kind === 'talk');
      try {
        const before = talks().length;
        // [uin, state, ms later]: the flick on call connect, then a real pause, then another talker.
        const steps = [[20003, 1, 0], [20003, 0, 60], [20003, 1, 30], [20003, 0, 2000], [20003, 1, 400], [20003, 0, 100], [20004, 1, 50], [20004, 0, 1000]];
        for (const [uin, state, later] of steps) { now += later; window.uschatStaus(uin, 1, state); }
        await settled();
        const added = talks().slice(0, talks().length - before);
        eq(added.map((h) => [h.uin, h.live]), [[20004, false], [20003, false], [20003, false]], 'bursts listed');
        eq(Array.from(document.querySelectorAll('#history-list .hdur')).slice(0, 3).map((e) => e.textContent), ['1.0 s', '0.1 s', '2.1 s'], 'durations');
      } finally {
        Date.now = realNow;
      }
    });

    test('calls: place, connect, talk into the call, hang up', async () => {
      fb.clear();
      $('#member-20002 .call').click();
      await calledWith('m_record_inone', [ME, 20002]);
      eq(st().call.state, 'calling', 'calling');
      window.usingroupStaus(20002, 2, 2);
      await waitFor(() => st().call.state === 'connected', 'connected');
      window.uschatStaus(20002, 1, 1);
      await waitFor(() => st().callTalker === 20002, 'peer talks in the call');
      ok(/Ben O'Neil is talking \(call\)/.test($('#talker-text').textContent), 'banner shows the call talker');
      window.uschatStaus(0, 1, 0);
      await waitFor(() => st().callTalker === 0, 'quiet again');
      await pressTalk();
      eq(fb.names('m_record_insome'), [[]], 'talk into the call');
      await releaseTalk();
      eq(fb.names('m_record_out'), [[]], 'stop in the call');
      $('#btn-hangup').click();
      await calledWith('m_hang', [ME, 20002]);
      eq(st().call.state, 'idle', 'idle after hang-up');
    });

    test('calls the peer ends or refuses return the console to its groups', async () => {
      for (const connected of [true, false]) {
        fb.clear();
        $('#member-20001 .call').click();
        await calledWith('m_record_inone', [ME, 20001]);
        if (connected) { window.usingroupStaus(20001, 2, 2); await waitFor(() => st().call.state === 'connected', 'connected'); }
        window.usingroupStaus(20099, 2, 1);  // another, older call: no effect
        await settled();
        ok(st().call.state !== 'idle', 'unrelated status ignored');
        window.usingroupStaus(20001, 2, 1);
        await waitFor(() => st().call.state === 'idle', 'call over');
        await calledWith('m_hang', [ME, 20001]);
      }
    });

    test('incoming call banner: answer keeps the call, hang up ends it', async () => {
      fb.clear();
      window.client2PC(20006);
      await waitFor(() => st().callBannerShown, 'banner');
      ok(/Dmitri Ivanov/.test($('#call-banner-text').textContent), 'banner names the caller');
      eq([st().call.state, st().call.incoming, st().call.peer], ['connected', true, 20006], 'call state');
      $('#btn-call-take').click();
      await waitFor(() => !st().callBannerShown, 'banner closed');
      eq(st().call.state, 'connected', 'still connected');
      $('#btn-hangup').click();
      await calledWith('m_hang', [ME, 20006]);
    });

    test('temporary group call with picked members', async () => {
      fb.clear();
      $('#member-20001 input').click();
      $('#member-20002 input').click();
      await waitFor(() => st().tempPick.length === 2, 'two picked');
      $('#btn-temp-start').click();
      await calledWith('m_temp_group_call', [ME, '20001;20002']);
      eq([st().call.kind, st().call.members], ['temp', [20001, 20002]], 'temp call shown');
      $('#btn-temp-close').click();
      await calledWith('m_temp_group_close', [ME]);
      eq(st().call.state, 'idle', 'closed');
    });

    test('SOS: one banner for the three scripts, alarm stop, call back', async () => {
      fb.clear();
      window.sosrecv(0, 1765600900, 20006, 39904200, 116407390);
      window.Open_SOS(0, 1765600900, 20006, 39904200, 116407390);
      window.sosCall(20006);
      await waitFor(() => st().sos.shown, 'banner');
      eq([st().sos.count, st().sos.alarm, st().sos.current.uin], [1, true, 20006], 'one alarm');
      ok(/Dmitri Ivanov/.test($('#sos-sender').textContent), 'sender');
      eq($('#sos-pos').textContent, '39.90420°N, 116.40739°E', 'position');
      ok(/\d{4}-\d\d-\d\d \d\d:\d\d:\d\d/.test($('#sos-time').textContent), 'time');
      ok(visible('#sos-indicator'), 'top bar indicator');
      $('#btn-sos-stop-alarm').click();
      await calledWith('m_StopPlayWarn', []);
      $('#btn-sos-call').click();
      await calledWith('m_record_inone', [ME, 20006]);
      ok(!st().sos.shown, 'banner acknowledged');
      $('#btn-hangup').click();
      await calledWith('m_hang', [ME, 20006]);
      // During a call the console plays no alarm, so there is nothing to stop.
      window.client2PC(20002);
      window.sosrecv(0, 1765601000, 20008, 0, 0);
      await waitFor(() => st().sos.count === 2, 'second alarm');
      eq(st().sos.alarm, false, 'no alarm during a call');
      eq($('#sos-pos').textContent, 'position unknown', 'no position');
      $('#btn-sos-close').click();
      $('#btn-hangup').click();
      await waitFor(() => !st().sos.shown && st().call.state === 'idle', 'cleared');
    });

    test('several open alarms: acknowledging one shows the next', async () => {
      window.sosrecv(0, 1765601100, 20001, 0, 0);
      window.sosrecv(0, 1765601200, 20002, 0, 0);
      await waitFor(() => st().sos.current && st().sos.current.uin === 20002, 'newest shown');
      ok(/\+1 more/.test($('#sos-more').textContent), 'the other one is counted');
      ok(/2 SOS/.test($('#sos-indicator').textContent), 'top bar counts open alarms');
      $('#sos-indicator').click();
      eq(document.activeElement && document.activeElement.id, 'btn-sos-close', 'the mark leads to the alarm');
      $('#btn-sos-close').click();
      await waitFor(() => st().sos.shown && st().sos.current.uin === 20001, 'the older one next');
      $('#btn-sos-close').click();
      await waitFor(() => !st().sos.shown, 'all acknowledged');
      ok(!visible('#sos-indicator'), 'mark gone');
    });

    test('voice messages: list, download with safe names, result, play, stop, folder', async () => {
      fb.clear();
      $('#group-2 .group-main').click();
      await waitFor(() => st().voice.group === 2 && st().voice.count === 1, 'group 2 messages');
      $('#btn-voice-download').click();
      await waitFor(() => fb.last('m_download_file'), 'download slot');
      const [urls, names, folder] = fb.last('m_download_file');
      ok(/^http:\/\/127\.0\.0\.1:\d+\/voice\/c-0001\.silk$/.test(urls), 'url list: ' + urls);
      eq([names, folder], ['diaodu_.._x.mp3', '调度一组'], 'names and folder');
      eq(st().download.state, 'running', 'running');
      window.js_download_file_done(1);
      await waitFor(() => st().download.state === 'done', 'done');
      ok(/Saved 1 MP3/.test($('#download-state').textContent), 'result shown');

      $('#group-1 .group-main').click();
      await waitFor(() => st().voice.group === 1 && st().voice.count === 3, 'group 1 messages');
      $('#voice-list li[data-mid="v13"] input').click();
      $('#voice-list li[data-mid="v11"] input').click();
      await waitFor(() => st().voice.selected.length === 2, 'two selected');
      $('#btn-voice-download').click();
      await waitFor(() => fb.names('m_download_file').length === 2, 'second download');
      const [urls2, names2, folder2] = fb.last('m_download_file');
      eq([urls2.split(';').length, names2, folder2], [2, 'north-patrol-0003.mp3;north-patrol-0001.mp3', 'North patrol'], 'selected only, list order');
      window.js_download_file_done(0);
      await waitFor(() => st().download.state === 'failed', 'failed');
      ok(/failed/i.test($('#download-state').textContent), 'failure shown');

      const url = st().voice && $('#voice-list li[data-mid="v12"]') && urls2.split(';')[0].replace('n-0003', 'n-0002');
      $('#voice-list li[data-mid="v12"] .play').click();
      await calledWith('m_broad_play', [url, 'voice']);
      eq(st().playing, 'v12', 'playing');
      $('#voice-list li[data-mid="v12"] .play').click();
      await calledWith('m_broad_play_stop', [url]);
      eq(st().playing, null, 'stopped');
      $('#btn-open-folder').click();
      await calledWith('m_open_file_manager', []);
    });

    test('folder names from the service cannot leave the download folder', async () => {
      fb.clear();
      $('#group-3 .group-main').click();
      await waitFor(() => st().voice.group === 3 && !st().voice.loading, 'group 3');
      ok($('#btn-voice-download').disabled, 'nothing to download in an empty group');
      window.againGroup('../..', 4);  // a renamed group
      $('#group-4 .group-main').click();
      await waitFor(() => st().voice.group === 4 && st().voice.count === 1, 'group 4');
      $('#btn-voice-download').click();
      await waitFor(() => fb.last('m_download_file'), 'download');
      eq(fb.last('m_download_file')[2], 'group-4', 'dots only: fallback name');
      window.js_download_file_done(1);
      await waitFor(() => st().download.state === 'done', 'done');
    });

    test('logged in elsewhere is shown and leads back to the login', async () => {
      window.multiLogined();
      await waitFor(() => st().multiLogin, 'multi-login');
      ok(visible('#multi-login'), 'notice visible');
      eq(st().loggedIn, false, 'signed out');
      eq($('#conn-text').textContent, 'Logged in elsewhere', 'top bar says so');
      $('#btn-relogin').click();
      await waitFor(() => !st().multiLogin, 'notice closed');
      ok(visible('#login-form'), 'login form');
    });

    test('logout calls the engine and returns to the login', async () => {
      fb.clear();
      await login('');
      $('#btn-logout').click();
      await calledWith('logout', []);
      await waitFor(() => !st().loggedIn, 'logged out');
      ok(visible('#login-form'), 'login form');
      eq(st().enteredGroups, [], 'no groups');
      // Logged out, the engine still accepts a call: the page ends it; an SOS still shows.
      window.client2PC(20002);
      await calledWith('m_hang', [0, 20002]);
      eq(st().call.state, 'idle', 'no call while logged out');
      window.sosrecv(0, 1765602000, 20001, 0, 0);
      await waitFor(() => st().sos.shown, 'SOS on the login screen');
      $('#btn-sos-stop-alarm').click();
      await calledWith('m_StopPlayWarn', []);
      $('#btn-sos-close').click();
      await waitFor(() => !st().sos.shown, 'acknowledged');
    });
  }

  if (SUITE === 'vehicle') {
    test('vehicle edition: no talk limit, the talk time counts up', async () => {
      await login('varozi');
      eq(st().edition, 'varozi', 'edition');
      ok(/Vehicle/.test($('#edition-badge').textContent), 'edition shown');
      await pressTalk();
      eq([st().talk.state, st().talk.remainingMs], ['talking', null], 'no countdown');
      eq($('#ptt-timer').textContent, '0', 'elapsed seconds');
      await releaseTalk();
    });
  }

  if (SUITE === 'multi') {
    test('multi-group edition: several groups, one speaking group', async () => {
      await login('multi_group');
      eq(st().multiGroup, true, 'multi edition');
      ok(visible('#btn-set-speak'), 'speak-here control');
      $('#group-toggle-2').click();
      await calledWith('m_group_in', [ME, 2]);
      window.againGroup('调度一组', 2);
      await waitFor(() => st().enteredGroups.length === 2, 'two groups');
      eq([st().currentGroup, st().selectedGroup], [1, 2], 'joined group shown; first group stays the speaking group');
      eq($('#group-1').dataset.speak, 'true', 'speaking mark stays');
      $('#btn-set-speak').click();
      await waitFor(() => st().currentGroup === 2, 'speaking group 2');
      fb.clear();
      await pressTalk();
      eq(fb.names('m_record_insome_2'), [[2]], 'talks into the speaking group');
      await releaseTalk();
      eq(fb.names('m_record_out_2'), [[2]], 'stops there');
    });

    test('multi-group edition: talk states per group', async () => {
      window.receive_vioce(2, 20003);
      window.uschatStaus(20003, 1, 1);
      window.receive_vioce(1, 20001);
      window.uschatStaus(20001, 1, 1);
      await waitFor(() => st().talkers[2] === 20003 && st().talkers[1] === 20001, 'two talkers');
      ok(/李伟/.test($('#group-2 .row-talker').textContent), 'row of group 2');
      window.receive_vioce_stop(2);
      window.uschatStaus(20003, 1, 0);
      window.receive_vioce_stop(1);
      window.uschatStaus(0, 1, 0);
      await waitFor(() => !st().talkers[2] && !st().talkers[1], 'both quiet');
      const h = st().history.filter((x) => x.kind === 'talk');
      eq(h.slice(0, 2).map((x) => [x.uin, x.where.id]), [[20001, 1], [20003, 2]], 'history per group');
      eq(h.some((x) => x.live && x.uin === 20003), false, 'burst closed');
    });

    test('multi-group edition: leaving the speaking group falls back to another', async () => {
      fb.clear();
      $('#btn-group-leave').click();
      await calledWith('m_group_out', [ME, 2]);
      await waitFor(() => st().enteredGroups.length === 1, 'left');
      eq(st().currentGroup, 1, 'speaks in the remaining group');
      await pressTalk();
      eq(fb.names('m_record_insome_2'), [[1]], 'talks into 1');
      await releaseTalk();
    });
  }

  async function runAll() {
    const failed = [];
    const passed = [];
    for (const t of tests) {
      try {
        let timer;
        const guard = new Promise((resolve, reject) => { timer = setTimeout(() => reject(new Error('test did not finish')), 20000); });
        await Promise.race([t.fn(), guard]).finally(() => clearTimeout(timer));
        passed.push(t.name);
      } catch (e) {
        failed.push({ name: t.name, error: String(e && e.message || e) });
      }
    }
    await fetch('/test/result', { method: 'POST', headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ suite: SUITE, passed, failed }) });
  }
  window.addEventListener('error', (e) => {
    fetch('/test/result', { method: 'POST', headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ suite: SUITE, passed: [], failed: [{ name: 'page script error', error: e.message }] }) });
  });
  // Start once the page's own start-up has run.
  if (document.readyState === 'complete') runAll(); else window.addEventListener('load', runAll);
})();
