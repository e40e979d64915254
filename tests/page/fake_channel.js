// Stands in for the console: a QWebChannel whose "webobj" records every slot call and
// answers through the call's last argument, as the real channel does. With ?auto=1 in the
// page address it also plays the engine's part (group entries, own talk state, calls,
// downloads) so the page can be looked at without the console.
'use strict';
(function () {
  const SLOTS = ['I_InitializeOcx', 'm_select_language', 'm_group_in', 'm_group_out', 'm_record_inone', 'm_hang',
    'm_record_insome', 'm_record_out', 'm_record_insome_2', 'm_record_out_2', 'm_temp_group_call',
    'm_temp_group_close', 'm_CHeckVideoStatus', 'm_canSpeak', 'm_broad_play', 'm_StopPlayWarn',
    'm_broad_play_stop', 'm_getOcxDirectory', 'logout', 'm_download_file', 'm_open_file_manager'];
  const params = new URLSearchParams(location.search);

  const fb = {
    calls: [],
    edition: params.get('edition') || '',
    // name -> result value, or function(args) returning a value or a Promise
    results: {},
    auto: params.get('auto') === '1',
    names(name) { return this.calls.filter((c) => c.name === name).map((c) => c.args); },
    last(name) { const a = this.names(name); return a.length ? a[a.length - 1] : null; },
    clear() { this.calls.length = 0; },
  };
  const defaults = {
    I_InitializeOcx: () => fb.edition,
    m_group_in: '1', m_record_insome: '1', m_record_insome_2: '1', m_CHeckVideoStatus: '1', m_canSpeak: '0',
  };

  const webobj = {};
  for (const name of SLOTS) {
    webobj[name] = function () {
      const args = Array.prototype.slice.call(arguments);
      const cb = typeof args[args.length - 1] === 'function' ? args.pop() : null;
      fb.calls.push({ name, args });
      let r = Object.prototype.hasOwnProperty.call(fb.results, name) ? fb.results[name] : defaults[name];
      if (typeof r === 'function') r = r(args);
      // The channel answers asynchronously, never inside the call.
      Promise.resolve(r).then((v) => setTimeout(() => {
        if (cb) cb(v);
        if (fb.auto) engine(name, args, v);
        window.dispatchEvent(new CustomEvent('fakecall', { detail: { name, args } }));
      }, 0));
    };
  }

  // ------------------------------------------------------------ engine stand-in (auto mode)
  let me = 0;
  let groupNames = {};
  const later = (ms, f) => setTimeout(f, ms);
  function nameOf(gid) { return groupNames[gid] || 'Group ' + gid; }
  function loadNames() {
    return fetch('/api/groups?uin=' + me).then((r) => r.json()).then((d) => {
      for (const g of d.groups) groupNames[g.id] = g.name;
    });
  }
  function engine(name, a, result) {
    const multi = fb.edition === 'multi_group';
    if (name === 'I_InitializeOcx') { me = a[0]; loadNames().then(() => { if (a[1]) later(120, () => window.againGroup(nameOf(a[1]), a[1])); }); }
    if (name === 'm_group_in') later(150, () => window.againGroup(nameOf(a[1]), a[1]));
    if ((name === 'm_record_insome_2' || name === 'm_record_insome') && result === '1') {
      if (multi && a[0]) window.receive_vioce(a[0], me);
      window.uschatStaus(me, 1, 1);
    }
    if (name === 'm_record_out_2' || name === 'm_record_out') window.uschatStaus(me, 1, 0);
    if (name === 'm_record_inone') later(700, () => window.usingroupStaus(a[1], 2, 2));
    if (name === 'm_download_file') later(900, () => window.js_download_file_done(1));
  }

  window.fakeBridge = fb;
  window.qt = { webChannelTransport: { send() {}, onmessage: null } };
  window.QWebChannel = function (transport, ready) {
    setTimeout(() => ready({ objects: { webobj } }), 0);
  };
})();
