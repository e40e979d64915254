// Demo dispatch page. Plain script for the console's web view (Chrome 87 engine):
// no modules, no build step. Sections: helpers, state, service API, bridge, actions,
// the console's script functions, rendering, input, start-up.
'use strict';

(function () {

// ---------------------------------------------------------------- helpers

const $ = (id) => document.getElementById(id);

// Builds an element; every service text goes in through textContent only.
function el(tag, cls, text) {
  const e = document.createElement(tag);
  if (cls) e.className = cls;
  if (text !== undefined && text !== null) e.textContent = String(text);
  return e;
}

function icon(name, cls) {
  const ns = 'http://www.w3.org/2000/svg';
  const svg = document.createElementNS(ns, 'svg');
  svg.setAttribute('class', 'icon' + (cls ? ' ' + cls : ''));
  svg.setAttribute('aria-hidden', 'true');
  const use = document.createElementNS(ns, 'use');
  use.setAttribute('href', '#i-' + name);
  svg.appendChild(use);
  return svg;
}

function pad2(n) { return n < 10 ? '0' + n : String(n); }
function clockText(d) { return pad2(d.getHours()) + ':' + pad2(d.getMinutes()) + ':' + pad2(d.getSeconds()); }
function dateTimeText(d) {
  return d.getFullYear() + '-' + pad2(d.getMonth() + 1) + '-' + pad2(d.getDate()) + ' ' + clockText(d);
}
function secondsText(ms) { return (ms / 1000).toFixed(ms < 10000 ? 1 : 0) + ' s'; }

// Ids cross the bridge as signed 32-bit ints; the service sends them unsigned.
function toInt32(n) { return Number(n) | 0; }
function toUint32(n) { return Number(n) >>> 0; }

// Keeps a list's children in step with items, reusing nodes by key so that
// focus and hover survive the frequent status pushes.
function reconcile(list, items, keyOf, create, update) {
  const old = new Map();
  for (const child of Array.from(list.children)) old.set(child.dataset.key, child);
  let prev = null;
  for (const item of items) {
    const key = String(keyOf(item));
    let node = old.get(key);
    if (node) old.delete(key); else { node = create(item); node.dataset.key = key; }
    update(node, item);
    const want = prev ? prev.nextSibling : list.firstChild;
    if (want !== node) list.insertBefore(node, want);
    prev = node;
  }
  for (const node of old.values()) node.remove();
}

// A file or folder name the engine writes under its download folder: the
// service's texts may hold separators, ".." or the ";" that splits the lists.
function safeFileName(text, fallback) {
  let s = String(text || '').replace(/[\u0000-\u001f\u007f/\\:*?"<>|;]/g, '_').trim();
  s = s.replace(/^[.\s]+/, '').replace(/[.\s]+$/, '');
  if (!s || /^_+$/.test(s)) s = fallback;
  return s.slice(0, 120);
}

// ---------------------------------------------------------------- state

const TALK_LIMIT_MS = 60000;
const HISTORY_MAX = 60;

const S = {
  bridge: 'connecting',      // connecting | ready | missing
  loggedIn: false,
  loggingIn: false,
  multiLogin: false,
  me: { uin: 0, name: '', account: '' },
  edition: '',               // the value I_InitializeOcx returned
  groups: new Map(),         // id -> { id, name, members: [uin] }
  users: new Map(),          // uin -> { uin, name, status, online }
  groupOrder: [],
  entered: new Set(),        // groups the engine confirmed
  pending: new Map(),        // group id -> 'in' while its entry is awaited
  speakGroup: 0,             // multi-group edition: where the talk button speaks
  selectedGroup: 0,
  listMode: 'members',       // members | users
  talkers: new Map(),        // group id -> { uin, since }
  callTalker: null,          // { uin, since } inside a call
  talk: { state: 'idle', target: null, since: 0, released: false, reason: '' },
  call: { state: 'idle', kind: '', peer: 0, members: [], incoming: false, since: 0 },
  tempPick: [],              // uins picked for a temporary group call
  sos: { shown: false, list: [], current: null, alarm: false },
  callBanner: false,
  voice: { group: 0, loading: false, messages: [], selected: new Set(), error: '' },
  download: { state: 'idle', count: 0, group: '', folder: '' },
  playing: null,             // { id, url, until }
  history: [],               // newest first
  openBursts: new Map(),     // uin -> history entry still running
  lastError: '',
};

const isMulti = () => S.edition === 'multi_group';
const hasTalkLimit = () => S.edition !== 'varozi';
const inCall = () => S.call.state !== 'idle';

function userName(uin) {
  uin = toUint32(uin);
  if (uin === S.me.uin && uin !== 0) return 'You';
  const u = S.users.get(uin);
  return u && u.name ? u.name : 'User ' + uin;
}
function groupName(id) {
  const g = S.groups.get(toUint32(id));
  return g ? g.name : 'Group ' + id;
}

// Status numbers as the service pushes them; unknown non-zero values count as online.
function statusInfo(status, online) {
  if (status === 0 || online === false) return { key: 'offline', text: 'Offline', icon: 'x' };
  if (status === 2) return { key: 'busy', text: 'Busy', icon: 'phone' };
  if (status === 3) return { key: 'away', text: 'Away', icon: 'stop' };
  return { key: 'online', text: 'Online', icon: 'check' };
}

// ---------------------------------------------------------------- change notification

let renderQueued = false;
function changed() {
  if (renderQueued) return;
  renderQueued = true;
  // A microtask, not a frame: the view may be hidden (no frames) while events arrive.
  Promise.resolve().then(() => {
    renderQueued = false;
    render();
    window.dispatchEvent(new CustomEvent('pagestate'));
  });
}

function fail(text) {
  S.lastError = text;
  toast(text, 'error');
  changed();
}

function toast(text, kind) {
  const box = $('toasts');
  const t = el('div', 'toast ' + (kind || 'info'));
  t.appendChild(icon(kind === 'error' ? 'x' : kind === 'ok' ? 'check' : 'alert'));
  t.appendChild(el('span', '', text));
  box.appendChild(t);
  while (box.children.length > 4) box.firstChild.remove();
  setTimeout(() => t.remove(), kind === 'error' ? 6000 : 3500);
}

// ---------------------------------------------------------------- service API

async function api(method, path, body) {
  const opts = { method, headers: {} };
  if (body !== undefined) {
    opts.headers['Content-Type'] = 'application/json';
    opts.body = JSON.stringify(body);
  }
  let res;
  try {
    res = await fetch(path, opts);
  } catch (e) {
    throw new Error('The service does not answer (' + path.split('?')[0] + ')');
  }
  let data = null;
  try { data = await res.json(); } catch (e) { data = null; }
  if (!res.ok) {
    const msg = data && typeof data.error === 'string' ? data.error : 'HTTP ' + res.status;
    const err = new Error(msg);
    err.status = res.status;
    throw err;
  }
  if (!data || typeof data !== 'object') throw new Error('Malformed answer from ' + path.split('?')[0]);
  return data;
}

function rememberUser(u) {
  if (!u || typeof u.uin !== 'number') return;
  const uin = toUint32(u.uin);
  const old = S.users.get(uin) || {};
  const status = typeof u.status === 'number' ? u.status : (old.status || 0);
  S.users.set(uin, {
    uin,
    name: typeof u.name === 'string' ? u.name : (old.name || ''),
    status,
    online: typeof u.online === 'boolean' ? u.online : status !== 0,
  });
}

async function loadGroups() {
  const data = await api('GET', '/api/groups?uin=' + S.me.uin);
  const order = [];
  for (const g of Array.isArray(data.groups) ? data.groups : []) {
    const id = toUint32(g.id);
    const members = [];
    for (const m of Array.isArray(g.members) ? g.members : []) {
      rememberUser(m);
      if (toUint32(m.uin) !== S.me.uin) members.push(toUint32(m.uin));
    }
    S.groups.set(id, { id, name: typeof g.name === 'string' ? g.name : '', members });
    order.push(id);
  }
  S.groupOrder = order;
  if (!S.groups.has(S.selectedGroup) && order.length) S.selectedGroup = order[0];
  changed();
}

async function loadUsers() {
  const data = await api('GET', '/api/users?uin=' + S.me.uin);
  for (const u of Array.isArray(data.users) ? data.users : []) rememberUser(u);
  changed();
}

// Status pushes change one number; a quiet reload afterwards picks up renames and new members.
let refreshTimer = 0;
function refreshListsSoon() {
  if (refreshTimer || !S.loggedIn) return;
  refreshTimer = setTimeout(() => {
    refreshTimer = 0;
    if (!S.loggedIn) return;
    Promise.all([loadGroups(), loadUsers()]).catch(() => {});
  }, 1500);
}

async function loadVoice(groupId) {
  if (!groupId) return;
  S.voice.group = groupId;
  S.voice.loading = true;
  S.voice.error = '';
  changed();
  try {
    const data = await api('GET', '/api/voice?group=' + groupId);
    if (S.voice.group !== groupId) return;
    S.voice.messages = (Array.isArray(data.messages) ? data.messages : []).filter(
      (m) => m && typeof m.url === 'string' && typeof m.id === 'string');
    const ids = new Set(S.voice.messages.map((m) => m.id));
    for (const id of Array.from(S.voice.selected)) if (!ids.has(id)) S.voice.selected.delete(id);
  } catch (e) {
    if (S.voice.group === groupId) { S.voice.messages = []; S.voice.error = e.message; }
  } finally {
    if (S.voice.group === groupId) S.voice.loading = false;
    changed();
  }
}

// ---------------------------------------------------------------- bridge

let webobj = null;
const bridgeWaiters = [];

// Calls a slot of the console's bridge object; resolves with its result ("1"/"0"/text or undefined).
function slot(name, ...args) {
  return new Promise((resolve, reject) => {
    if (!webobj || typeof webobj[name] !== 'function') {
      reject(new Error('The console bridge is not available (' + name + ')'));
      return;
    }
    try {
      webobj[name](...args, resolve);
    } catch (e) {
      reject(e);
    }
  });
}

// Fire-and-forget slot call whose failure still shows.
function send(name, ...args) {
  slot(name, ...args).catch((e) => fail(e.message));
}

function bridgeReady() {
  return new Promise((resolve) => { if (webobj) resolve(); else bridgeWaiters.push(resolve); });
}

function bridgeMissing(detail) {
  S.bridge = 'missing';
  $('no-bridge-detail').textContent = detail;
  $('no-bridge').hidden = false;
  changed();
}

function connectBridge() {
  if (typeof qt === 'undefined' || !qt || !qt.webChannelTransport) {
    bridgeMissing('No console bridge found in this browser.');
    return;
  }
  const open = () => {
    try {
      new QWebChannel(qt.webChannelTransport, (channel) => {
        webobj = channel.objects.webobj || null;
        if (!webobj) { bridgeMissing('The console published no "webobj" object.'); return; }
        S.bridge = 'ready';
        bridgeWaiters.splice(0).forEach((f) => f());
        changed();
      });
    } catch (e) {
      bridgeMissing('The console channel failed: ' + e.message);
    }
  };
  // The channel answers within moments; a console that never does is reported, not waited for.
  setTimeout(() => { if (S.bridge === 'connecting') bridgeMissing('The console did not answer on its channel.'); }, 10000);
  if (typeof QWebChannel !== 'undefined') { open(); return; }
  // The console normally injects the channel script; load Qt's built-in copy otherwise.
  const s = document.createElement('script');
  s.src = 'qrc:///qtwebchannel/qwebchannel.js';
  s.onload = () => (typeof QWebChannel !== 'undefined' ? open() : bridgeMissing('qwebchannel.js did not define QWebChannel.'));
  s.onerror = () => bridgeMissing('qwebchannel.js could not be loaded.');
  document.head.appendChild(s);
}

// ---------------------------------------------------------------- actions: session

async function login(account, password) {
  if (S.loggingIn) return;
  S.loggingIn = true;
  S.lastError = '';
  showLoginError('');
  changed();
  try {
    if (S.bridge === 'missing') throw new Error('Open this page in the dispatch console to log in.');
    await bridgeReady();
    const who = await api('POST', '/api/login', { account, password });
    const uin = toUint32(who.uin);
    if (!uin) throw new Error('The service answered without a user id.');
    resetSession();
    S.me = { uin, name: typeof who.name === 'string' ? who.name : '', account };
    const firstGroups = Array.isArray(who.groups) ? who.groups : [];
    for (const g of firstGroups) {
      const id = toUint32(g.id);
      S.groups.set(id, { id, name: typeof g.name === 'string' ? g.name : '', members: [] });
      S.groupOrder.push(id);
    }
    const first = firstGroups.length ? toUint32(firstGroups[0].id) : 0;
    S.selectedGroup = first;
    if (first) expectEntry(first);
    // The lists load while the engine connects; both are needed before the console is usable.
    const lists = Promise.all([loadGroups(), loadUsers()]);
    const edition = await slot('I_InitializeOcx', toInt32(uin), toInt32(first));
    S.edition = typeof edition === 'string' ? edition : '';
    S.speakGroup = 0;
    await lists;
    S.loggedIn = true;
    S.multiLogin = false;
    loadVoice(S.selectedGroup);
    changed();
  } catch (e) {
    S.lastError = e.message;
    showLoginError(e.status === 401 ? 'Wrong account or password.' : e.message);
    if (!S.loggedIn) resetSession();
  } finally {
    S.loggingIn = false;
    changed();
  }
}

function showLoginError(text) {
  const p = $('login-error');
  p.textContent = text;
  p.hidden = !text;
}

function resetSession() {
  stopTalkTimer();
  $('toasts').replaceChildren();
  S.loggedIn = false;
  S.me = { uin: 0, name: '', account: '' };
  S.edition = '';
  S.groups = new Map();
  S.users = new Map();
  S.groupOrder = [];
  S.entered = new Set();
  S.pending = new Map();
  S.speakGroup = 0;
  S.selectedGroup = 0;
  S.talkers = new Map();
  S.callTalker = null;
  S.talk = { state: 'idle', target: null, since: 0, released: false, reason: '' };
  S.call = { state: 'idle', kind: '', peer: 0, members: [], incoming: false, since: 0 };
  S.tempPick = [];
  S.callBanner = false;
  S.voice = { group: 0, loading: false, messages: [], selected: new Set(), error: '' };
  S.download = { state: 'idle', count: 0, group: '', folder: '' };
  S.playing = null;
  S.openBursts = new Map();
  lastClosed.clear();
  changed();
}

function logout() {
  if (S.talk.state === 'talking' || S.talk.state === 'requesting') pttUp();
  send('logout');
  resetSession();
  S.sos.shown = false;
  S.sos.alarm = false;
  changed();
  setTimeout(() => $('login-submit').focus(), 0);
}

// ---------------------------------------------------------------- actions: groups

// The engine answers an entry with againGroup; without an answer the row must not
// say "Joining…" for ever.
const JOIN_PATIENCE_MS = 10000;
const entryWaits = new Map();  // group id -> token of the latest wait
function expectEntry(id) {
  S.pending.set(id, 'in');
  const token = {};
  entryWaits.set(id, token);
  setTimeout(() => {
    if (entryWaits.get(id) !== token) return;
    entryWaits.delete(id);
    if (S.pending.get(id) !== 'in') return;
    S.pending.delete(id);
    fail('No answer from the service for ' + groupName(id) + '.');
  }, JOIN_PATIENCE_MS);
}

function enterGroup(id) {
  if (!id || S.entered.has(id) && isMulti()) return;
  expectEntry(id);
  changed();
  send('m_group_in', toInt32(S.me.uin), toInt32(id));
}

// Leaving has no event of its own and the engine leaves at once: the row changes now.
function leaveGroup(id) {
  if (!id) return;
  S.pending.delete(id);
  entryWaits.delete(id);
  S.entered.delete(id);
  const t = S.talkers.get(id);
  if (t) closeBurst(t.uin);
  S.talkers.delete(id);
  if (S.speakGroup === id) S.speakGroup = 0;
  changed();
  send('m_group_out', toInt32(S.me.uin), toInt32(id));
}

function selectGroup(id) {
  if (S.selectedGroup === id) return;
  S.selectedGroup = id;
  S.listMode = 'members';
  loadVoice(id);
  changed();
}

// The group the talk button speaks into outside calls.
function talkGroup() {
  if (isMulti()) {
    if (S.speakGroup && S.entered.has(S.speakGroup)) return S.speakGroup;
    const ids = Array.from(S.entered).sort((a, b) => a - b);
    return ids.length ? ids[0] : 0;
  }
  const ids = Array.from(S.entered);
  return ids.length ? ids[ids.length - 1] : 0;
}

// ---------------------------------------------------------------- actions: talking

let talkTimer = 0;

function pttDown() {
  if (!S.loggedIn || S.multiLogin) return;
  if (S.talk.state === 'requesting' || S.talk.state === 'talking') return;
  let target;
  let request;
  if (inCall()) {
    target = { kind: 'call' };
    request = slot('m_record_insome');
  } else {
    const gid = talkGroup();
    if (!gid) {
      setRefused('Enter a group first.');
      return;
    }
    target = { kind: 'group', id: gid };
    request = slot('m_record_insome_2', toInt32(gid));
  }
  S.talk = { state: 'requesting', target, since: 0, released: false, reason: '' };
  changed();
  request.then((res) => {
    if (S.talk.state !== 'requesting') return;
    if (res === '1') {
      S.talk.state = 'talking';
      S.talk.since = Date.now();
      startTalkTimer();
      // Released before the floor was granted: close the stream just opened.
      if (S.talk.released) { endTalk(true); return; }
    } else {
      setRefused(refusalReason(target));
      return;
    }
    changed();
  }, (e) => { S.talk.state = 'idle'; fail(e.message); });
}

function refusalReason(target) {
  if (target.kind === 'group') {
    const t = S.talkers.get(target.id);
    if (t && t.uin !== S.me.uin) return 'Floor taken: ' + userName(t.uin) + ' is talking.';
    if (!S.entered.has(target.id)) return 'Not in ' + groupName(target.id) + ' any more.';
    return 'Talk refused: the floor is taken or the group is not active.';
  }
  if (S.callTalker && S.callTalker.uin !== S.me.uin) return 'Floor taken: ' + userName(S.callTalker.uin) + ' is talking.';
  return 'Talk refused: the call is not connected yet.';
}

let refusedTimer = 0;
function setRefused(reason) {
  // Shown on the button itself, which is where the dispatcher looks.
  S.talk = { state: 'refused', target: S.talk.target, since: 0, released: true, reason };
  clearTimeout(refusedTimer);
  refusedTimer = setTimeout(() => {
    if (S.talk.state === 'refused') { S.talk.state = 'idle'; S.talk.reason = ''; changed(); }
  }, 2500);
  changed();
}

function pttUp() {
  if (S.talk.state === 'requesting') { S.talk.released = true; changed(); return; }
  if (S.talk.state === 'talking') endTalk(true);
}

// Ends the local talk state; tell=true sends the stop to the engine.
function endTalk(tell, note) {
  const target = S.talk.target;
  stopTalkTimer();
  S.talk = { state: 'idle', target: null, since: 0, released: false, reason: '' };
  if (tell) {
    if (target && target.kind === 'group') send('m_record_out_2', toInt32(target.id));
    else send('m_record_out');
  }
  if (note) toast(note, 'info');
  changed();
}

function startTalkTimer() {
  stopTalkTimer();
  talkTimer = setInterval(() => {
    if (S.talk.state !== 'talking') { stopTalkTimer(); return; }
    if (hasTalkLimit() && Date.now() - S.talk.since >= TALK_LIMIT_MS) {
      // The engine stops by itself at the limit; the stop here keeps both sides in step.
      endTalk(true, 'Talk time limit reached (60 s).');
      return;
    }
    renderTalk();
  }, 200);
}

function stopTalkTimer() {
  if (talkTimer) clearInterval(talkTimer);
  talkTimer = 0;
}

// ---------------------------------------------------------------- actions: calls

function callUser(uin) {
  uin = toUint32(uin);
  if (!uin || uin === S.me.uin) return;
  if (S.talk.state === 'talking') endTalk(true);
  S.call = { state: 'calling', kind: 'single', peer: uin, members: [], incoming: false, since: Date.now() };
  S.callBanner = false;
  quietGroups();
  clearRefusal();
  S.callTalker = null;
  changed();
  send('m_record_inone', toInt32(S.me.uin), toInt32(uin));
}

function hangUp() {
  if (S.call.kind === 'temp') { closeTempGroup(); return; }
  const peer = S.call.peer;
  if (S.talk.state === 'talking') endTalk(false);
  callEnded();
  send('m_hang', toInt32(S.me.uin), toInt32(peer));
}

// A call stops every group listen: nothing is heard from the groups meanwhile.
function quietGroups() {
  for (const t of S.talkers.values()) closeBurst(t.uin);
  S.talkers.clear();
}

function clearRefusal() {
  if (S.talk.state === 'refused') S.talk = { state: 'idle', target: null, since: 0, released: false, reason: '' };
}

function callEnded(note) {
  clearRefusal();
  S.call = { state: 'idle', kind: '', peer: 0, members: [], incoming: false, since: 0 };
  S.callBanner = false;
  if (S.callTalker) closeBurst(S.callTalker.uin);
  S.callTalker = null;
  if (S.talk.state !== 'idle' && S.talk.target && S.talk.target.kind === 'call') {
    stopTalkTimer();
    S.talk = { state: 'idle', target: null, since: 0, released: false, reason: '' };
  }
  if (note) toast(note, 'info');
  changed();
}

function togglePick(uin) {
  uin = toUint32(uin);
  const i = S.tempPick.indexOf(uin);
  if (i >= 0) S.tempPick.splice(i, 1); else if (uin !== S.me.uin) S.tempPick.push(uin);
  changed();
}

function startTempGroup() {
  if (!S.tempPick.length || inCall()) return;
  if (S.talk.state === 'talking') endTalk(true);
  const members = S.tempPick.slice();
  S.call = { state: 'connected', kind: 'temp', peer: 0, members, incoming: false, since: Date.now() };
  S.tempPick = [];
  S.callTalker = null;
  quietGroups();
  clearRefusal();
  changed();
  send('m_temp_group_call', toInt32(S.me.uin), members.join(';'));
}

function closeTempGroup() {
  if (S.talk.state === 'talking') endTalk(true);
  callEnded();
  send('m_temp_group_close', toInt32(S.me.uin));
}

// ---------------------------------------------------------------- actions: voice messages

function downloadVoice() {
  if (S.download.state === 'running') return;
  const msgs = S.voice.messages.filter((m) => S.voice.selected.size === 0 || S.voice.selected.has(m.id));
  if (!msgs.length) { toast('No voice messages to download.', 'info'); return; }
  const gid = S.voice.group;
  const folder = safeFileName(groupName(gid), 'group-' + gid);
  const used = new Set();
  const names = msgs.map((m, i) => {
    let n = safeFileName(m.name, 'voice-' + (i + 1) + '.mp3');
    if (!/\.mp3$/i.test(n)) n += '.mp3';
    while (used.has(n)) n = n.replace(/(\.mp3)$/i, '-' + i + '$1');
    used.add(n);
    return n;
  });
  // A ";" would split one url in two on the native side.
  const urls = msgs.map((m) => m.url.replace(/;/g, '%3B'));
  S.download = { state: 'running', count: msgs.length, group: groupName(gid), folder };
  changed();
  slot('m_download_file', urls.join(';'), names.join(';'), folder).catch((e) => {
    S.download.state = 'failed';
    fail(e.message);
  });
}

function playVoice(m) {
  if (S.playing && S.playing.id === m.id) { stopPlay(); return; }
  const dur = typeof m.duration_ms === 'number' && m.duration_ms > 0 ? m.duration_ms : 10000;
  // No event marks the end of playback: the message's length plus the fetch time does.
  S.playing = { id: m.id, url: m.url, until: Date.now() + dur + 2000 };
  changed();
  send('m_broad_play', m.url, 'voice');
  const mine = S.playing;
  setTimeout(() => { if (S.playing === mine) { S.playing = null; changed(); } }, dur + 2000);
}

function stopPlay() {
  const p = S.playing;
  S.playing = null;
  changed();
  send('m_broad_play_stop', p ? p.url : '');
}

// ---------------------------------------------------------------- history

// A call connecting flicks the talk state on/off/on within a few tens of ms: a burst
// this short that the same talker resumes at once is the same burst, not a new one.
const BURST_MERGE_MS = 300;
const lastClosed = new Map();  // uin -> history entry closed most recently

function openBurst(uin, where) {
  uin = toUint32(uin);
  if (S.openBursts.has(uin)) return;
  const prev = lastClosed.get(uin);
  lastClosed.delete(uin);
  const now = Date.now();
  if (prev && prev.end - prev.start < BURST_MERGE_MS && now - prev.end < BURST_MERGE_MS && S.history.includes(prev)) {
    prev.end = 0;
    prev.where = where;
    S.openBursts.set(uin, prev);
    return;
  }
  const entry = { kind: 'talk', uin, where, start: Date.now(), end: 0 };
  S.openBursts.set(uin, entry);
  pushHistory(entry);
}

function closeBurst(uin) {
  uin = toUint32(uin);
  const entry = S.openBursts.get(uin);
  if (!entry) return;
  entry.end = Date.now();
  S.openBursts.delete(uin);
  lastClosed.set(uin, entry);
  // The service records bursts as voice messages: show new ones of the group in view.
  if (entry.where && entry.where.kind === 'group' && entry.where.id === S.voice.group) reloadVoiceSoon();
}

let voiceTimer = 0;
function reloadVoiceSoon() {
  if (voiceTimer) return;
  voiceTimer = setTimeout(() => { voiceTimer = 0; if (S.loggedIn && S.voice.group) loadVoice(S.voice.group); }, 2000);
}

let historySeq = 0;
function pushHistory(entry) {
  entry.seq = ++historySeq;
  S.history.unshift(entry);
  if (S.history.length > HISTORY_MAX) S.history.length = HISTORY_MAX;
}

// ---------------------------------------------------------------- the console's script functions
// The console runs these by name; each must exist globally and accept exactly the
// argument lists the console sends.

let lastVoiceGroup = null;   // set by receive_vioce just before its uschatStaus

window.multiLogined = function () {
  S.multiLogin = true;
  S.loggedIn = false;
  stopTalkTimer();
  S.talk = { state: 'idle', target: null, since: 0, released: false, reason: '' };
  S.call = { state: 'idle', kind: '', peer: 0, members: [], incoming: false, since: 0 };
  S.callBanner = false;
  S.entered = new Set();
  S.pending = new Map();
  S.talkers = new Map();
  S.callTalker = null;
  pushHistory({ kind: 'note', text: 'Logged in elsewhere: signed out', start: Date.now() });
  changed();
  setTimeout(() => $('btn-relogin').focus(), 0);
};

window.againGroup = function (name, id) {
  id = toUint32(id);
  name = name === undefined || name === null ? '' : String(name);
  S.pending.delete(id);
  if (!name) {
    S.entered.delete(id);
    fail('Could not enter ' + groupName(id) + '.');
    return;
  }
  const g = S.groups.get(id);
  if (g) g.name = name; else { S.groups.set(id, { id, name, members: [] }); S.groupOrder.push(id); }
  if (!isMulti()) {
    // One group at a time: entering here left the previous one.
    for (const other of Array.from(S.entered)) if (other !== id) { S.entered.delete(other); S.talkers.delete(other); }
  }
  S.entered.add(id);
  if (isMulti() && (!S.speakGroup || !S.entered.has(S.speakGroup))) S.speakGroup = id;
  changed();
};

window.receive_vioce = function (gid, uin) {
  gid = toUint32(gid);
  uin = toUint32(uin);
  lastVoiceGroup = { gid, uin };
  if (!uin) return;
  S.talkers.set(gid, { uin, since: Date.now() });
  changed();
};

window.receive_vioce_stop = function (gid) {
  gid = toUint32(gid);
  lastVoiceGroup = { gid, uin: 0, stop: true };
  const t = S.talkers.get(gid);
  if (t) closeBurst(t.uin);
  S.talkers.delete(gid);
  changed();
};

window.uschatStaus = function (uin, kind, state) {
  uin = toUint32(uin);
  const talking = Number(state) !== 0;
  const ctx = lastVoiceGroup;
  lastVoiceGroup = null;

  if (uin === S.me.uin && uin !== 0) {
    // The engine confirms or ends our own speaking (time limit, hang-up, call start).
    if (!talking && S.talk.state === 'talking') {
      const limit = hasTalkLimit() && Date.now() - S.talk.since >= TALK_LIMIT_MS - 1500;
      endTalk(false, limit ? 'Talk time limit reached (60 s).' : 'Talking stopped.');
    }
    if (talking) {
      const where = ctx && ctx.gid ? { kind: 'group', id: ctx.gid } : inCall() ? { kind: 'call' } : S.talk.target;
      openBurst(uin, where || { kind: 'group', id: talkGroup() });
    } else {
      closeBurst(uin);
    }
    changed();
    return;
  }

  if (!talking) {
    if (uin === 0) {
      // "Nobody talks" without a name: a fresh group entry, or a listen that went quiet.
      if (inCall()) {
        if (S.callTalker) closeBurst(S.callTalker.uin);
        S.callTalker = null;
      } else if (!isMulti()) {
        const g = talkGroup();
        const t = g ? S.talkers.get(g) : null;
        if (t) closeBurst(t.uin);
        if (g) S.talkers.delete(g);
      }
    } else {
      closeBurst(uin);
      for (const [g, t] of Array.from(S.talkers)) if (t.uin === uin) S.talkers.delete(g);
      if (S.callTalker && S.callTalker.uin === uin) S.callTalker = null;
    }
    changed();
    return;
  }

  let where;
  if (ctx && ctx.gid && ctx.uin === uin) {
    where = { kind: 'group', id: ctx.gid };
  } else if (inCall()) {
    S.callTalker = { uin, since: Date.now() };
    where = { kind: 'call' };
  } else {
    const g = isMulti() ? 0 : talkGroup();
    if (g) S.talkers.set(g, { uin, since: Date.now() });
    where = g ? { kind: 'group', id: g } : { kind: 'unknown' };
  }
  openBurst(uin, where);
  changed();
};

window.usingroupStaus = function (id, kind, status) {
  id = toUint32(id);
  kind = Number(kind);
  status = Number(status);
  if (kind === 3) {
    const u = S.users.get(id);
    if (u) { u.status = status; u.online = status !== 0; } else rememberUser({ uin: id, status, online: status !== 0 });
    refreshListsSoon();
    changed();
    return;
  }
  if (kind !== 2) return;
  if (S.call.kind !== 'single' || S.call.peer !== id) return;  // an older call's late news
  if (status === 2) {
    S.call.state = 'connected';
    S.call.since = Date.now();
    toast(userName(id) + ' answered.', 'ok');
  } else if (status === 1) {
    const wasConnected = S.call.state === 'connected';
    pushHistory({ kind: 'note', text: (wasConnected ? 'Call ended by ' : 'Call not answered: ') + userName(id), start: Date.now() });
    callEnded(wasConnected ? userName(id) + ' hung up.' : userName(id) + ' did not take the call.');
    // The engine keeps the ended call open and the groups left until a hang-up;
    // sending it returns the console to its groups.
    send('m_hang', toInt32(S.me.uin), toInt32(id));
  }
  changed();
};

window.client2PC = function (uin) {
  uin = toUint32(uin);
  if (!S.loggedIn) {
    // The engine accepts calls at once, also after a logout: nobody is here to take it.
    send('m_hang', 0, toInt32(uin));
    return;
  }
  if (S.talk.state === 'talking' && S.talk.target && S.talk.target.kind === 'group') endTalk(false);
  S.call = { state: 'connected', kind: 'single', peer: uin, members: [], incoming: true, since: Date.now() };
  S.callBanner = true;
  S.callTalker = null;
  quietGroups();
  clearRefusal();
  pushHistory({ kind: 'note', text: 'Incoming call: ' + userName(uin), start: Date.now() });
  changed();
};

window.js_download_file_done = function (ok) {
  const good = String(ok) === '1' || ok === true;
  const d = S.download;
  S.download = { state: good ? 'done' : 'failed', count: d.count, group: d.group, folder: d.folder };
  toast(good ? 'Voice messages saved as MP3.' : 'Download failed.', good ? 'ok' : 'error');
  if (!good) S.lastError = 'Voice message download failed';
  changed();
};

function sosEvent(time, uin, lat, lon, show) {
  time = Number(time) | 0;
  uin = toUint32(uin);
  const key = time + ':' + uin;
  let sos = S.sos.list.find((s) => s.key === key);
  if (!sos) {
    sos = { key, time, uin, lat: Number(lat) | 0, lon: Number(lon) | 0, received: Date.now(), acked: false };
    S.sos.list.unshift(sos);
    if (S.sos.list.length > 20) S.sos.list.length = 20;
    pushHistory({ kind: 'sos', uin, text: 'SOS from ' + userName(uin), start: Date.now() });
  }
  if (show) {
    S.sos.current = sos;
    S.sos.shown = true;
    S.sos.alarm = !inCall();  // the console plays no alarm during a call
  }
  changed();
}

window.sosrecv = function (zero, time, uin, lat, lon) { sosEvent(time, uin, lat, lon, true); };
window.Open_SOS = function (zero, time, uin, lat, lon) { sosEvent(time, uin, lat, lon, true); };
window.sosCall = function (uin) {
  if (S.sos.current && S.sos.current.uin === toUint32(uin)) S.sos.current.callable = true;
  changed();
};

// Positions arrive as integers: millionths of a degree when large.
function positionText(lat, lon) {
  if (!lat && !lon) return 'position unknown';
  const scale = (v) => (Math.abs(v) > 1000 ? v / 1e6 : v);
  const la = scale(lat);
  const lo = scale(lon);
  return Math.abs(la).toFixed(5) + '°' + (la < 0 ? 'S' : 'N') + ', ' + Math.abs(lo).toFixed(5) + '°' + (lo < 0 ? 'W' : 'E');
}

function stopAlarm() {
  S.sos.alarm = false;
  changed();
  send('m_StopPlayWarn');
}

// Acknowledging one alarm shows the next open one, if any.
function ackSos() {
  if (S.sos.current) S.sos.current.acked = true;
  if (S.sos.alarm) stopAlarm();
  const next = S.sos.list.find((x) => !x.acked);
  S.sos.current = next || S.sos.current;
  S.sos.shown = !!next;
  changed();
}

// ---------------------------------------------------------------- rendering

function render() {
  renderChrome();
  if (!S.loggedIn) return;
  renderGroups();
  renderGroupHead();
  renderTalk();
  renderMembers();
  renderCall();
  renderVoice();
  renderHistory();
  renderBanners();
}

function renderChrome() {
  const logged = S.loggedIn;
  $('login-view').hidden = logged;
  $('console-view').hidden = !logged;
  $('btn-logout').hidden = !logged;
  $('user-box').hidden = !logged;
  $('multi-login').hidden = !S.multiLogin;
  $('login-submit').disabled = S.loggingIn || S.bridge === 'missing';
  $('login-submit').textContent = S.loggingIn ? 'Logging in…' : 'Log in';
  const cs = $('conn-state');
  let state;
  let text;
  if (S.bridge === 'missing') { state = 'error'; text = 'No console bridge'; }
  else if (S.multiLogin) { state = 'error'; text = 'Logged in elsewhere'; }
  else if (S.bridge === 'connecting') { state = 'starting'; text = 'Connecting to console…'; }
  else if (logged) { state = 'ok'; text = 'Online'; }
  else { state = 'idle'; text = S.loggingIn ? 'Logging in…' : 'Not logged in'; }
  cs.dataset.state = state;
  $('conn-text').textContent = text;
  $('user-name').textContent = S.me.name || S.me.account;
  $('user-uin').textContent = S.me.uin ? '#' + S.me.uin : '';
  const ed = $('edition-badge');
  ed.hidden = !logged;
  ed.textContent = isMulti() ? 'Multi-group' : S.edition === 'varozi' ? 'Vehicle' : 'Single group';
  document.body.dataset.edition = S.edition;
  const sosOpen = S.sos.list.filter((s) => !s.acked).length;
  $('sos-indicator').hidden = !sosOpen;
  $('sos-indicator-text').textContent = sosOpen > 1 ? sosOpen + ' SOS' : 'SOS';
  if (!logged) renderBanners();
}

function groupStateOf(id) {
  if (S.pending.get(id) === 'in') return { key: 'joining', text: 'Joining…' };
  if (S.entered.has(id)) {
    if (inCall()) return { key: 'paused', text: 'Paused (call)' };
    return { key: 'in', text: 'Listening' };
  }
  return { key: 'out', text: 'Not joined' };
}

function renderGroups() {
  const list = $('group-list');
  $('groups-count').textContent = S.entered.size + ' of ' + S.groupOrder.length + ' joined';
  $('groups-hint').textContent = isMulti()
    ? 'Join several groups; the starred one is where you speak.'
    : 'One group at a time: joining another leaves the current one.';
  reconcile(list, S.groupOrder.map((id) => S.groups.get(id)).filter(Boolean), (g) => g.id, (g) => {
    const li = el('li', 'group-row');
    const sel = el('button', 'group-main');
    sel.type = 'button';
    sel.addEventListener('click', () => selectGroup(toUint32(li.dataset.key)));
    const top = el('div', 'row-top');
    top.appendChild(el('span', 'gstate-icon'));
    top.appendChild(el('span', 'name ellipsis'));
    top.appendChild(el('span', 'speak-mark'));
    const sub = el('div', 'row-sub');
    sub.appendChild(el('span', 'gstate-text'));
    sub.appendChild(el('span', 'count'));
    const talker = el('div', 'row-talker');
    sel.append(top, sub, talker);
    const tog = el('button', 'btn small join');
    tog.type = 'button';
    tog.addEventListener('click', () => {
      const id = toUint32(li.dataset.key);
      if (S.entered.has(id)) { leaveGroup(id); return; }
      // The middle panel must show the group the talk button will speak to.
      selectGroup(id);
      enterGroup(id);
    });
    li.append(sel, tog);
    return li;
  }, (li, g) => {
    const st = groupStateOf(g.id);
    const t = S.talkers.get(g.id);
    li.dataset.state = st.key;
    li.dataset.selected = String(S.selectedGroup === g.id);
    li.dataset.speak = String(isMulti() && talkGroup() === g.id && S.entered.has(g.id));
    li.dataset.talking = t ? (t.uin === S.me.uin ? 'me' : 'true') : 'false';
    li.id = 'group-' + g.id;
    const sel = li.querySelector('.group-main');
    sel.setAttribute('aria-pressed', String(S.selectedGroup === g.id));
    li.querySelector('.name').textContent = g.name;
    sel.title = g.name;
    li.querySelector('.gstate-icon').replaceChildren(icon(st.key === 'in' ? 'check' : st.key === 'out' ? 'x' : 'refresh'));
    li.querySelector('.gstate-text').textContent = st.text;
    const online = g.members.filter((u) => { const x = S.users.get(u); return x && x.online; }).length;
    li.querySelector('.count').textContent = online + '/' + g.members.length + ' online';
    const mark = li.querySelector('.speak-mark');
    mark.replaceChildren();
    if (li.dataset.speak === 'true') { mark.appendChild(icon('star')); mark.appendChild(el('span', '', 'Speak')); }
    const tl = li.querySelector('.row-talker');
    tl.replaceChildren();
    if (t) { tl.appendChild(icon('wave', 'pulse')); tl.appendChild(el('span', 'ellipsis', t.uin === S.me.uin ? 'You are on the air' : userName(t.uin) + ' talking')); }
    const tog = li.querySelector('.join');
    const entered = S.entered.has(g.id);
    tog.textContent = entered ? 'Leave' : 'Join';
    tog.disabled = S.pending.has(g.id) || (!entered && !isMulti() && inCall());
    tog.setAttribute('aria-label', (entered ? 'Leave ' : 'Join ') + g.name);
    tog.id = 'group-toggle-' + g.id;
  });
}

function renderGroupHead() {
  const id = S.selectedGroup;
  const g = S.groups.get(id);
  $('group-title').textContent = g ? g.name : 'No group';
  const st = g ? groupStateOf(id) : { key: 'out', text: '' };
  const gs = $('group-state');
  gs.dataset.state = st.key;
  gs.replaceChildren(icon(st.key === 'in' ? 'check' : st.key === 'out' ? 'x' : 'refresh'), el('span', '', st.text + (g ? ' · #' + id : '')));
  const entered = S.entered.has(id);
  $('btn-group-enter').hidden = !g || entered;
  $('btn-group-enter').disabled = S.pending.has(id) || (!isMulti() && inCall());
  $('btn-group-leave').hidden = !g || !entered;
  $('btn-group-leave').disabled = S.pending.has(id);
  const sp = $('btn-set-speak');
  sp.hidden = !isMulti() || !entered;
  const isSpeak = talkGroup() === id;
  sp.disabled = isSpeak;
  sp.dataset.on = String(isSpeak);
  sp.lastChild.textContent = isSpeak ? 'Speaking group' : 'Speak here';
}

function renderTalk() {
  const area = $('talk-area');
  const btn = $('ptt');
  const t = S.talk;
  const tg = talkGroup();
  // Who is on the air where the dispatcher is looking.
  let talker = null;
  let where = '';
  if (inCall()) { talker = S.callTalker; where = 'call'; }
  else {
    const own = S.talkers.get(S.selectedGroup);
    if (own) { talker = own; where = groupName(S.selectedGroup); }
  }
  const banner = $('talker-banner');
  if (t.state === 'talking') {
    banner.dataset.state = 'me';
    $('talker-text').textContent = 'You are on the air';
  } else if (talker && talker.uin !== S.me.uin) {
    banner.dataset.state = 'talking';
    $('talker-text').textContent = userName(talker.uin) + ' is talking' + (where === 'call' ? ' (call)' : '');
  } else {
    banner.dataset.state = 'quiet';
    $('talker-text').textContent = inCall() ? 'Call line quiet' : 'Channel quiet';
  }

  btn.dataset.state = t.state;
  area.dataset.state = t.state;
  let label = 'Hold to talk';
  let timer = '';
  let frac = 0;
  if (t.state === 'requesting') label = 'Requesting the floor…';
  else if (t.state === 'talking') {
    const elapsed = Date.now() - t.since;
    if (hasTalkLimit()) {
      const left = Math.max(0, TALK_LIMIT_MS - elapsed);
      timer = String(Math.ceil(left / 1000));
      frac = left / TALK_LIMIT_MS;
      label = left <= 10000 ? 'Talking — ' + Math.ceil(left / 1000) + ' s left' : 'Talking — release to stop';
      btn.dataset.warn = String(left <= 10000);
    } else {
      timer = String(Math.floor(elapsed / 1000));
      frac = 1;
      label = 'Talking — release to stop';
    }
  } else if (t.state === 'refused') label = t.reason || 'Talk refused';
  if (t.state !== 'talking') btn.dataset.warn = 'false';
  $('ptt-label').textContent = label;
  $('ptt-timer').textContent = timer;
  const ring = $('ptt-ring');
  const c = 2 * Math.PI * 46;
  ring.style.strokeDasharray = c.toFixed(1);
  ring.style.strokeDashoffset = (c * (1 - frac)).toFixed(1);

  let targetText;
  if (inCall()) targetText = S.call.kind === 'temp' ? 'To: temporary group (' + S.call.members.length + ')' : 'To: call with ' + userName(S.call.peer);
  else targetText = tg ? 'To: ' + groupName(tg) : 'Join a group to talk';
  $('talk-target').textContent = targetText;
  btn.disabled = !S.loggedIn;
  btn.setAttribute('aria-label', 'Push to talk. ' + targetText + '. ' + label);
  btn.setAttribute('aria-pressed', String(t.state === 'talking' || t.state === 'requesting'));
}

function talkingUins() {
  const set = new Set(S.openBursts.keys());
  for (const t of S.talkers.values()) set.add(t.uin);
  if (S.callTalker) set.add(S.callTalker.uin);
  return set;
}

function renderMembers() {
  const mode = S.listMode;
  $('tab-members').setAttribute('aria-selected', String(mode === 'members'));
  $('tab-users').setAttribute('aria-selected', String(mode === 'users'));
  let uins;
  if (mode === 'members') {
    const g = S.groups.get(S.selectedGroup);
    uins = g ? g.members.slice() : [];
  } else {
    uins = Array.from(S.users.keys()).filter((u) => u !== S.me.uin);
  }
  const talking = talkingUins();
  const rows = uins.map((u) => S.users.get(u) || { uin: u, name: '', status: 0, online: false });
  // Online first, then by name; the order stays put while statuses are unchanged.
  rows.sort((a, b) => (b.online - a.online) || userName(a.uin).localeCompare(userName(b.uin)) || a.uin - b.uin);
  const online = rows.filter((r) => r.online).length;
  $('member-count').textContent = online + ' of ' + rows.length + ' online';
  const list = $('member-list');
  reconcile(list, rows, (u) => u.uin, () => {
    const li = el('li', 'member-row');
    const st = el('span', 'mstatus');
    const name = el('span', 'mname');
    name.append(el('span', 'name ellipsis'), el('span', 'uin muted small'));
    const talk = el('span', 'mtalk');
    const pick = el('label', 'check pick');
    const cb = el('input');
    cb.type = 'checkbox';
    cb.addEventListener('change', () => togglePick(li.dataset.key));
    pick.append(cb, el('span', '', 'Temp'));
    const call = el('button', 'btn small call');
    call.type = 'button';
    call.append(icon('phone'), el('span', '', 'Call'));
    call.addEventListener('click', () => callUser(li.dataset.key));
    li.append(st, name, talk, pick, call);
    return li;
  }, (li, u) => {
    const info = statusInfo(u.status, u.online);
    const isTalking = talking.has(u.uin);
    li.id = 'member-' + u.uin;
    li.dataset.status = info.key;
    li.dataset.talking = String(isTalking);
    const st = li.querySelector('.mstatus');
    if (st.dataset.k !== info.key) {
      st.dataset.k = info.key;
      st.replaceChildren(icon(info.icon), el('span', '', info.text));
    }
    li.querySelector('.name').textContent = userName(u.uin);
    li.querySelector('.uin').textContent = '#' + u.uin;
    const tk = li.querySelector('.mtalk');
    if (tk.dataset.on !== String(isTalking)) {
      tk.dataset.on = String(isTalking);
      tk.replaceChildren();
      if (isTalking) tk.append(icon('wave', 'pulse'), el('span', '', 'Talking'));
    }
    const cb = li.querySelector('input');
    cb.checked = S.tempPick.includes(u.uin);
    cb.disabled = inCall();
    cb.setAttribute('aria-label', 'Pick ' + userName(u.uin) + ' for a temporary group call');
    const call = li.querySelector('.call');
    call.disabled = inCall() || !u.online;
    call.setAttribute('aria-label', 'Call ' + userName(u.uin));
  });
  if (!rows.length && !list.querySelector('.empty')) list.appendChild(emptyRow(mode === 'members' ? 'No members in this group.' : 'No users.'));
}

function emptyRow(text) {
  const li = el('li', 'empty muted', text);
  li.dataset.key = '__empty';
  return li;
}

function durationText(ms) {
  const s = Math.max(0, Math.floor(ms / 1000));
  return Math.floor(s / 60) + ':' + pad2(s % 60);
}

function callStateText() {
  const c = S.call;
  if (c.state === 'idle') return 'No call';
  const d = ' ' + durationText(Date.now() - c.since);
  if (c.kind === 'temp') return 'Temporary group call' + d;
  if (c.state === 'calling') return 'Calling…' + d;
  return (c.incoming ? 'Incoming call' : 'Connected') + d;
}

// The call's clock ticks only while a call is up.
let callClock = 0;
function tickCallClock() {
  if (inCall() && !callClock) callClock = setInterval(() => { if (inCall()) renderCall(); else tickCallClock(); }, 1000);
  if (!inCall() && callClock) { clearInterval(callClock); callClock = 0; }
}

function renderCall() {
  tickCallClock();
  const c = S.call;
  const panel = $('call-panel');
  panel.dataset.state = c.state;
  panel.dataset.kind = c.kind;
  const cs = $('call-state');
  cs.dataset.state = c.state;
  cs.replaceChildren(icon(c.state === 'idle' ? 'x' : c.state === 'calling' ? 'refresh' : 'phone'), el('span', '', callStateText()));
  const peer = $('call-peer');
  peer.replaceChildren();
  if (c.kind === 'single') {
    peer.appendChild(el('div', 'call-name', userName(c.peer)));
    peer.appendChild(el('div', 'muted small', '#' + c.peer + (c.state === 'connected' ? ' · since ' + clockText(new Date(c.since)) : '')));
  } else if (c.kind === 'temp') {
    peer.appendChild(el('div', 'call-name', c.members.length + ' members'));
    peer.appendChild(el('div', 'muted small ellipsis', c.members.map(userName).join(', ')));
  } else {
    peer.appendChild(el('div', 'muted small', 'Call a member from the list, or pick members for a temporary group call.'));
  }
  $('btn-hangup').hidden = c.kind !== 'single';
  $('btn-temp-close').hidden = c.kind !== 'temp';
  $('temp-box').hidden = inCall();
  const chips = $('temp-selection');
  reconcile(chips, S.tempPick, (u) => u, () => {
    const chip = el('button', 'chip');
    chip.type = 'button';
    chip.append(el('span', 'ellipsis'), icon('x'));
    chip.addEventListener('click', () => togglePick(chip.dataset.key));
    return chip;
  }, (chip, u) => {
    chip.firstChild.textContent = userName(u);
    chip.setAttribute('aria-label', 'Remove ' + userName(u));
  });
  $('temp-count').textContent = S.tempPick.length ? S.tempPick.length + ' picked' : 'tick "Temp" beside members';
  $('btn-temp-start').disabled = !S.tempPick.length || inCall();
  $('btn-temp-clear').disabled = !S.tempPick.length;
}

function renderVoice() {
  const v = S.voice;
  $('voice-group').textContent = v.group ? groupName(v.group) : '';
  const list = $('voice-list');
  const rows = v.messages;
  reconcile(list, rows, (m) => 'v' + m.id, () => {
    const li = el('li', 'voice-row');
    const cb = el('input');
    cb.type = 'checkbox';
    cb.addEventListener('change', () => {
      const id = li.dataset.mid;
      if (cb.checked) v.selected.add(id); else v.selected.delete(id);
      changed();
    });
    const text = el('div', 'vtext');
    text.append(el('div', 'name ellipsis'), el('div', 'muted small'));
    const play = el('button', 'btn icon-only play');
    play.type = 'button';
    play.addEventListener('click', () => {
      const m = S.voice.messages.find((x) => x.id === li.dataset.mid);
      if (m) playVoice(m);
    });
    li.append(cb, text, play);
    return li;
  }, (li, m) => {
    li.dataset.mid = m.id;
    const playing = !!(S.playing && S.playing.id === m.id);
    li.dataset.playing = String(playing);
    const cb = li.querySelector('input');
    cb.checked = S.voice.selected.has(m.id);
    const sender = typeof m.sender_name === 'string' && m.sender_name ? m.sender_name : userName(m.sender);
    cb.setAttribute('aria-label', 'Select message from ' + sender);
    li.querySelector('.name').textContent = sender;
    const when = typeof m.time === 'number' ? dateTimeText(new Date(m.time * 1000)) : '';
    li.querySelector('.vtext .small').textContent = when + (typeof m.duration_ms === 'number' ? ' · ' + secondsText(m.duration_ms) : '');
    const play = li.querySelector('.play');
    if (play.dataset.playing !== String(playing)) {
      play.dataset.playing = String(playing);
      play.replaceChildren(icon(playing ? 'stop' : 'play'));
    }
    play.setAttribute('aria-label', (playing ? 'Stop message from ' : 'Play message from ') + sender);
    play.title = playing ? 'Stop' : 'Play';
  });
  if (!rows.length) {
    list.replaceChildren(emptyRow(v.loading ? 'Loading…' : v.error ? 'Could not load: ' + v.error : 'No voice messages in this group.'));
  }
  const all = $('voice-select-all');
  all.checked = rows.length > 0 && v.selected.size === rows.length;
  all.indeterminate = v.selected.size > 0 && v.selected.size < rows.length;
  all.disabled = !rows.length;
  const n = v.selected.size;
  $('btn-voice-download-text').textContent = n ? 'Download ' + n + ' as MP3' : 'Download all as MP3';
  $('btn-voice-download').disabled = !rows.length || S.download.state === 'running';
  const d = S.download;
  const ds = $('download-state');
  ds.dataset.state = d.state;
  let dtext = '';
  let dicon = '';
  if (d.state === 'running') { dtext = 'Downloading ' + d.count + ' message' + (d.count === 1 ? '' : 's') + '…'; dicon = 'download'; }
  else if (d.state === 'done') { dtext = 'Saved ' + d.count + ' MP3 file' + (d.count === 1 ? '' : 's') + ' in folder "' + d.folder + '"'; dicon = 'check'; }
  else if (d.state === 'failed') { dtext = 'Download failed (' + d.count + ' requested). Some files may be missing.'; dicon = 'x'; }
  ds.replaceChildren();
  if (dtext) ds.append(icon(dicon), el('span', '', dtext));
}

function renderHistory() {
  const list = $('history-list');
  reconcile(list, S.history, (h) => 'h' + h.seq, () => {
    const li = el('li', 'history-row');
    li.append(el('span', 'htime muted small'), el('span', 'hicon'), el('span', 'htext'), el('span', 'hdur muted small'));
    return li;
  }, (li, h) => {
    li.dataset.kind = h.kind;
    li.querySelector('.htime').textContent = clockText(new Date(h.start));
    const hi = li.querySelector('.hicon');
    const want = h.kind === 'sos' ? 'alert' : h.kind === 'talk' ? 'wave' : 'phone';
    if (hi.dataset.i !== want) { hi.dataset.i = want; hi.replaceChildren(icon(want)); }
    let text = h.text || '';
    if (h.kind === 'talk') {
      const w = h.where || {};
      const place = w.kind === 'group' ? groupName(w.id) : w.kind === 'call' ? 'call' : '';
      text = place ? userName(h.uin) + ' → ' + place : userName(h.uin) + ' talked';
    }
    li.querySelector('.htext').textContent = text;
    li.title = text;
    li.querySelector('.hdur').textContent = h.kind === 'talk' ? (h.end ? secondsText(h.end - h.start) : 'live') : '';
    li.dataset.live = String(h.kind === 'talk' && !h.end);
  });
  if (!S.history.length) list.replaceChildren(emptyRow('Talk bursts, calls and alarms appear here.'));
}

function renderBanners() {
  const sb = $('sos-banner');
  const sos = S.sos.current;
  sb.hidden = !(S.sos.shown && sos);
  if (sos) {
    $('sos-sender').textContent = userName(sos.uin) + ' (#' + sos.uin + ')';
    $('sos-time').textContent = sos.time ? dateTimeText(new Date(sos.time * 1000)) : clockText(new Date(sos.received));
    $('sos-pos').textContent = positionText(sos.lat, sos.lon);
    const others = S.sos.list.filter((s) => !s.acked && s !== sos).length;
    $('sos-more').textContent = others ? '+' + others + ' more' : '';
    $('btn-sos-stop-alarm').hidden = !S.sos.alarm;
    $('btn-sos-call').disabled = inCall() || !S.loggedIn;
  }
  const cb = $('call-banner');
  cb.hidden = !(S.callBanner && S.call.state !== 'idle' && S.loggedIn);
  if (!cb.hidden) $('call-banner-text').textContent = 'Incoming call from ' + userName(S.call.peer);
}

// ---------------------------------------------------------------- input

function isTextField(t) {
  if (!t || !t.tagName) return false;
  if (t.isContentEditable) return true;
  if (t.tagName === 'TEXTAREA' || t.tagName === 'SELECT') return true;
  if (t.tagName !== 'INPUT') return false;
  return !['checkbox', 'radio', 'button', 'submit', 'reset'].includes(t.type);
}

let spaceHeld = false;

function wireInput() {
  $('login-form').addEventListener('submit', (e) => {
    e.preventDefault();
    login($('login-account').value.trim(), $('login-password').value);
  });
  $('btn-logout').addEventListener('click', logout);
  $('btn-relogin').addEventListener('click', () => {
    S.multiLogin = false;
    resetSession();
    setTimeout(() => $('login-password').focus(), 0);
  });

  const ptt = $('ptt');
  ptt.addEventListener('pointerdown', (e) => {
    if (e.button !== 0) return;
    e.preventDefault();
    try { ptt.setPointerCapture(e.pointerId); } catch (err) { /* capture is a nicety */ }
    pttDown();
  });
  const up = () => pttUp();
  ptt.addEventListener('pointerup', up);
  ptt.addEventListener('pointercancel', up);
  ptt.addEventListener('lostpointercapture', up);
  ptt.addEventListener('contextmenu', (e) => e.preventDefault());
  // Enter on the focused button works as a toggle-free hold as well.
  ptt.addEventListener('keydown', (e) => { if (e.key === 'Enter' && !e.repeat) { e.preventDefault(); pttDown(); } });
  ptt.addEventListener('keyup', (e) => { if (e.key === 'Enter') { e.preventDefault(); pttUp(); } });

  document.addEventListener('keydown', (e) => {
    if (e.code !== 'Space' && e.key !== ' ') return;
    if (isTextField(e.target) || !S.loggedIn || S.multiLogin) return;
    e.preventDefault();   // no scrolling, no button click
    if (e.repeat || spaceHeld) return;
    spaceHeld = true;
    pttDown();
  }, true);
  document.addEventListener('keyup', (e) => {
    if (e.code !== 'Space' && e.key !== ' ') return;
    if (!spaceHeld) return;
    e.preventDefault();
    spaceHeld = false;
    pttUp();
  }, true);
  // A key or button released outside the page must not leave the microphone open.
  window.addEventListener('blur', () => { spaceHeld = false; pttUp(); });
  document.addEventListener('visibilitychange', () => { if (document.hidden) { spaceHeld = false; pttUp(); } });

  $('btn-group-enter').addEventListener('click', () => enterGroup(S.selectedGroup));
  $('btn-group-leave').addEventListener('click', () => leaveGroup(S.selectedGroup));
  $('btn-set-speak').addEventListener('click', () => { S.speakGroup = S.selectedGroup; changed(); });
  $('tab-members').addEventListener('click', () => { S.listMode = 'members'; changed(); });
  $('tab-users').addEventListener('click', () => { S.listMode = 'users'; changed(); });

  $('btn-hangup').addEventListener('click', hangUp);
  $('btn-temp-close').addEventListener('click', closeTempGroup);
  $('btn-temp-start').addEventListener('click', startTempGroup);
  $('btn-temp-clear').addEventListener('click', () => { S.tempPick = []; changed(); });

  $('voice-select-all').addEventListener('change', (e) => {
    if (e.target.checked) S.voice.messages.forEach((m) => S.voice.selected.add(m.id)); else S.voice.selected.clear();
    changed();
  });
  $('btn-voice-refresh').addEventListener('click', () => loadVoice(S.selectedGroup));
  $('btn-voice-download').addEventListener('click', downloadVoice);
  $('btn-open-folder').addEventListener('click', () => send('m_open_file_manager'));

  $('btn-sos-stop-alarm').addEventListener('click', stopAlarm);
  $('btn-sos-call').addEventListener('click', () => {
    const s = S.sos.current;
    if (s) { ackSos(); callUser(s.uin); }
  });
  $('btn-sos-close').addEventListener('click', ackSos);
  // The top-bar mark takes keyboard users to the open alarm.
  $('sos-indicator').addEventListener('click', () => {
    const open = S.sos.list.find((x) => !x.acked);
    if (!open) return;
    if (!S.sos.shown) { S.sos.current = open; S.sos.shown = true; renderBanners(); changed(); }
    $('btn-sos-close').focus();
  });
  $('btn-call-take').addEventListener('click', () => { S.callBanner = false; changed(); $('ptt').focus(); });
  $('btn-call-hang').addEventListener('click', hangUp);
}

// ---------------------------------------------------------------- test hooks

// A JSON snapshot for end-to-end tests (read with runJavaScript).
window.pageState = function () {
  const talkers = {};
  for (const [g, t] of S.talkers) talkers[g] = t.uin;
  return {
    bridge: S.bridge,
    loggedIn: S.loggedIn,
    loggingIn: S.loggingIn,
    multiLogin: S.multiLogin,
    uin: S.me.uin,
    name: S.me.name,
    edition: S.edition,
    multiGroup: isMulti(),
    groups: S.groupOrder.slice(),
    selectedGroup: S.selectedGroup,
    currentGroup: S.loggedIn ? talkGroup() : 0,
    enteredGroups: Array.from(S.entered).sort((a, b) => a - b),
    pendingGroups: Array.from(S.pending.keys()).sort((a, b) => a - b),
    talk: {
      state: S.talk.state,
      target: S.talk.target ? Object.assign({}, S.talk.target) : null,
      remainingMs: S.talk.state === 'talking' && hasTalkLimit() ? Math.max(0, TALK_LIMIT_MS - (Date.now() - S.talk.since)) : null,
      reason: S.talk.reason,
    },
    talking: S.talk.state === 'talking',
    talkers,
    callTalker: S.callTalker ? S.callTalker.uin : 0,
    call: { state: S.call.state, kind: S.call.kind, peer: S.call.peer, members: S.call.members.slice(), incoming: S.call.incoming },
    callBannerShown: !$('call-banner').hidden,
    tempPick: S.tempPick.slice(),
    sos: {
      shown: !$('sos-banner').hidden,
      alarm: S.sos.alarm,
      count: S.sos.list.length,
      current: S.sos.current ? { uin: S.sos.current.uin, time: S.sos.current.time, lat: S.sos.current.lat, lon: S.sos.current.lon } : null,
    },
    voice: { group: S.voice.group, loading: S.voice.loading, count: S.voice.messages.length, selected: Array.from(S.voice.selected) },
    download: Object.assign({}, S.download),
    playing: S.playing ? S.playing.id : null,
    history: S.history.slice(0, 20).map((h) => ({ kind: h.kind, uin: h.uin || 0, where: h.where || null, live: h.kind === 'talk' && !h.end, text: h.text || '' })),
    lastError: S.lastError,
  };
};

// Logs in as a script would (the form's own path).
window.pageLogin = function (account, password) {
  $('login-account').value = account;
  $('login-password').value = password;
  return login(account, password);
};

// ---------------------------------------------------------------- start

wireInput();
connectBridge();
changed();
setTimeout(() => { if (!S.loggedIn) $('login-submit').focus(); }, 0);

})();
