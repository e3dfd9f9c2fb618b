// The operations page: the devices the driver has seen, one device's recent outcomes and failures,
// and a live tap. Everything comes from the /debug endpoints of the same origin. What devices send
// is shown as text only (textContent, never markup): a datagram or a record is outside input.
'use strict';

const state = {
  token: sessionStorage.getItem('brisklet-debug-token') || '',
  selected: null,      // id of the device whose details are open
  tap: null,           // {controller, paused, held, skipped}
};
const kTapShown = 200;   // outcomes kept in the tap pane
const kTapHeld = 500;    // outcomes held while paused; beyond that they are counted, not kept
const kRefreshMs = 2000;

const $ = (id) => document.getElementById(id);

function el(tag, attrs, ...children) {
  const e = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs || {})) {
    if (k === 'class') e.className = v;
    else if (k === 'text') e.textContent = v;
    else e.setAttribute(k, v);
  }
  for (const c of children) if (c != null) e.append(c);
  return e;
}

function setStatus(text, isError) {
  const s = $('status');
  s.textContent = text;
  s.classList.toggle('error', !!isError);
}

function headers() {
  return state.token ? { Authorization: 'Bearer ' + state.token } : {};
}

async function getJson(path) {
  const res = await fetch(path, { headers: headers(), cache: 'no-store' });
  if (res.status === 401 || res.status === 403) {
    $('token-form').hidden = false;
    throw new Error('the debug endpoints need a token (ops.debugToken)');
  }
  if (res.status === 404) throw new Error('the debug endpoints are off on this listener');
  if (!res.ok) throw new Error(path + ': HTTP ' + res.status);
  return res.json();
}

function when(t) {
  if (t == null || t === '' || t === 0) return '';
  const d = typeof t === 'number' ? new Date(t) : new Date(String(t));
  if (isNaN(d)) return String(t);
  const ago = Math.max(0, Math.round((Date.now() - d.getTime()) / 1000));
  const rel = ago < 60 ? ago + ' s ago' : ago < 3600 ? Math.round(ago / 60) + ' min ago'
            : ago < 86400 ? Math.round(ago / 3600) + ' h ago' : Math.round(ago / 86400) + ' d ago';
  // Today's times by the clock, older ones with their date: the table stays narrow.
  const sameDay = d.toDateString() === new Date().toDateString();
  return (sameDay ? d.toLocaleTimeString() : d.toLocaleString()) + ' (' + rel + ')';
}

function failureText(f) {
  if (f == null) return '';
  if (typeof f === 'string') return f;
  return f.error || f.msg || JSON.stringify(f);
}

// The list answer: {"devices":[...], "unknown":[...]} or rows that say whether they are unknown.
function splitRows(doc) {
  const rows = Array.isArray(doc) ? doc : (doc.devices || []);
  const unknown = Array.isArray(doc.unknown) ? doc.unknown.slice() : [];
  const known = [];
  for (const r of rows) (r.unknown ? unknown : known).push(r);
  return { known, unknown };
}

function sortRows(rows, key) {
  const cmp = {
    lastSeen: (a, b) => String(b.lastSeen || '').localeCompare(String(a.lastSeen || '')) ||
                        (Number(b.lastSeen) || 0) - (Number(a.lastSeen) || 0),
    failures: (a, b) => (b.failures || 0) - (a.failures || 0),
    id: (a, b) => String(a.id || a.sender || '').localeCompare(String(b.id || b.sender || '')),
  }[key];
  return cmp ? rows.sort(cmp) : rows;
}

async function refreshDevices() {
  const q = $('search').value.trim();
  const sort = $('sort').value;
  const params = new URLSearchParams({ sort });
  if (q) params.set('q', q);
  if ($('failed-only').checked) params.set('failed', '1');
  let doc;
  try {
    doc = await getJson('/debug/devices?' + params);
  } catch (e) {
    setStatus(e.message, true);
    return;
  }
  const { known, unknown } = splitRows(doc);
  const needle = q.toLowerCase();
  const match = (r) => !needle || String(r.id || '').toLowerCase().includes(needle) ||
                       String(r.name || '').toLowerCase().includes(needle) ||
                       String(r.sender || '').toLowerCase().includes(needle);
  const failedOnly = $('failed-only').checked;
  const keep = (r) => match(r) && (!failedOnly || (r.failures || 0) > 0);
  renderDevices(sortRows(known.filter(keep), sort));
  renderUnknown(sortRows(unknown.filter(keep), sort === 'id' ? 'id' : sort));
  const seen = known.filter((r) => r.lastSeen).length;
  setStatus(seen + ' of ' + known.length + ' devices seen, ' + unknown.length + ' unknown senders; updated ' +
            new Date().toLocaleTimeString());
  if (state.selected) refreshDevice();
}

function renderDevices(rows) {
  const body = $('devices').tBodies[0];
  body.replaceChildren(...rows.map((r) => {
    const tr = el('tr', { 'data-id': r.id, class: (r.failures || 0) > 0 ? 'failed' : '' },
      el('td', { text: r.id }), el('td', { text: r.name || '' }), el('td', { text: r.sender || '' }),
      el('td', { text: when(r.lastSeen) }), el('td', { text: String(r.datagrams ?? '') }),
      el('td', { text: String(r.points ?? '') }), el('td', { text: String(r.failures ?? '') }),
      el('td', { class: 'failure', text: failureText(r.lastFailure) }));
    tr.addEventListener('click', () => openDevice(r.id));
    return tr;
  }));
}

function renderUnknown(rows) {
  const body = $('unknown').tBodies[0];
  body.replaceChildren(...rows.map((r) => {
    const tr = el('tr', { 'data-sender': r.sender || r.id || '' },
      el('td', { text: r.sender || r.id || '' }), el('td', { text: when(r.lastSeen) }),
      el('td', { text: String(r.datagrams ?? '') }), el('td', { text: String(r.failures ?? '') }),
      el('td', { class: 'failure', text: failureText(r.lastFailure) }));
    // An unknown sender has no device page; the tap shows what it sends from now on.
    tr.addEventListener('click', () => {
      $('tap-device').value = '';
      $('tap-sender').value = r.sender || '';
      restartTap();
    });
    return tr;
  }));
}

function openDevice(id) {
  state.selected = id;
  $('device-pane').hidden = false;
  $('device-title').textContent = 'Device ' + id;
  refreshDevice();
}

async function refreshDevice() {
  const id = state.selected;
  let d;
  try {
    d = await getJson('/debug/devices/' + encodeURIComponent(id));
  } catch (e) {
    setStatus(e.message, true);
    return;
  }
  if (state.selected !== id) return;
  const summary = $('device-summary');
  const item = (k, v) => [el('dt', { text: k }), el('dd', { text: v == null ? '' : String(v) })];
  summary.replaceChildren(...[
    ...item('Name', d.name), ...item('Sender', d.sender), ...item('Last seen', when(d.lastSeen)),
    ...item('Datagrams', d.datagrams), ...item('Points', d.points), ...item('Failures', d.failures),
  ]);
  $('device-values').textContent = d.lastValues ? JSON.stringify(d.lastValues, null, 2) : '';
  renderOutcomes($('device-failures'), d.recentFailures || [], 'No failure kept.');
  renderOutcomes($('device-outcomes'), d.outcomes || [], 'No outcome yet.');
}

function renderOutcomes(box, list, empty) {
  if (!list.length) {
    box.replaceChildren(el('p', { class: 'notice', text: empty }));
    return;
  }
  box.replaceChildren(...list.map(outcomeView));  // newest first, as the endpoint lists them
}

function pre(label, value) {
  if (value == null || (Array.isArray(value) && !value.length)) return null;
  const text = typeof value === 'string' ? value : JSON.stringify(value, null, 2);
  return el('div', {}, el('span', { class: 'label', text: label }), el('pre', { text }));
}

function logText(log) {
  if (!Array.isArray(log) || !log.length) return null;
  return log.map((l) => (l.level || '') + (l.module ? ' [' + l.module + ']' : '') + ' ' + (l.msg || '')).join('\n');
}

// One datagram's outcome, in the script tester's shape: what came in, what the handler returned,
// the points, the messages published and the log lines it caused.
function outcomeView(o) {
  const failed = o.ok === false || !!o.error;
  const data = o.data || '';
  const size = o.size != null ? o.size : null;
  const copy = el('button', { type: 'button', class: 'copy', text: 'Copy as test case' });
  copy.addEventListener('click', () => copyCase(o, copy));
  const head = el('div', { class: 'head' },
    el('strong', { text: failed ? 'failed' : 'ok' }),
    el('span', { text: when(o.time || o.received) }),
    el('span', { text: o.sender ? 'from ' + o.sender : '' }),
    el('span', { text: o.device ? 'device ' + o.device : '' }),
    copy);
  return el('div', { class: 'outcome' + (failed ? ' failed' : '') },
    head,
    o.error ? el('div', { class: 'err', text: o.error }) : null,
    pre('datagram' + (size != null ? ' (' + size + ' bytes' + (o.truncated ? ', cut' : '') + ')' : ''), data),
    pre('records', o.records),
    pre('points', o.points),
    pre('published', Array.isArray(o.published) ? o.published : null),
    pre('log', logText(o.log)));
}

// The datagram as the script tester's cases take it: the same object, pretty-printed.
async function copyCase(o, button) {
  const text = JSON.stringify(o, null, 2) + '\n';
  let done = false;
  try {
    await navigator.clipboard.writeText(text);
    done = true;
  } catch (e) {
    const area = el('textarea', {});
    area.value = text;
    document.body.append(area);
    area.select();
    done = document.execCommand('copy');
    area.remove();
  }
  button.textContent = done ? 'Copied' : 'Copy failed';
  button.dataset.copied = text;
  setTimeout(() => { button.textContent = 'Copy as test case'; }, 1500);
}

// The live tap: one JSON object per line until the tap ends, the user stops it or the page goes.
async function startTap() {
  stopTap();
  const params = new URLSearchParams({ outcome: $('tap-outcome').value });
  const device = $('tap-device').value.trim();
  const sender = $('tap-sender').value.trim();
  if (device) params.set('device', device);
  if (sender) params.set('sender', sender);
  const tap = { controller: new AbortController(), paused: false, held: [], skipped: 0 };
  state.tap = tap;
  $('tap-toggle').textContent = 'Stop';
  $('tap-pause').disabled = false;
  $('tap-pause').textContent = 'Pause';
  tapState('listening');
  try {
    const res = await fetch('/debug/tap?' + params, {
      headers: { ...headers(), Accept: 'application/x-ndjson' },
      signal: tap.controller.signal,
      cache: 'no-store',
    });
    if (!res.ok) {
      let why = 'HTTP ' + res.status;
      try { why = (await res.json()).error || why; } catch (e) { /* not JSON */ }
      if (res.status === 401 || res.status === 403) $('token-form').hidden = false;
      throw new Error(why);
    }
    const reader = res.body.getReader();
    const decoder = new TextDecoder();
    let buffered = '';
    for (;;) {
      const { value, done } = await reader.read();
      if (done) break;
      buffered += decoder.decode(value, { stream: true });
      let nl;
      while ((nl = buffered.indexOf('\n')) >= 0) {
        const line = buffered.slice(0, nl).trim();
        buffered = buffered.slice(nl + 1);
        if (line) tapLine(tap, line);
      }
    }
    if (state.tap === tap) tapState('ended');
  } catch (e) {
    if (state.tap === tap && e.name !== 'AbortError') tapState('stopped: ' + e.message);
  } finally {
    if (state.tap === tap) {
      state.tap = null;
      $('tap-toggle').textContent = 'Start';
      $('tap-pause').disabled = true;
    }
  }
}

function tapLine(tap, line) {
  let o;
  try {
    o = JSON.parse(line);
  } catch (e) {
    return;
  }
  if (o.dropped != null && o.data === undefined) {
    addTapNode(el('p', { class: 'notice', text: o.dropped + ' datagrams not shown: this tap could not keep up' }));
    return;
  }
  if (o.end || o.ended) {
    tapState('ended: ' + (o.reason || o.end || o.ended));
    return;
  }
  if (tap.paused) {
    if (tap.held.length < kTapHeld) tap.held.push(o); else tap.skipped++;
    tapState('paused, ' + tap.held.length + ' waiting' + (tap.skipped ? ', ' + tap.skipped + ' not kept' : ''));
    return;
  }
  addTapNode(outcomeView(o));
}

function addTapNode(node) {
  const list = $('tap-list');
  list.prepend(node);
  while (list.childElementCount > kTapShown) list.lastElementChild.remove();
}

function tapState(text) { $('tap-state').textContent = text; }

function stopTap() {
  if (!state.tap) return;
  const tap = state.tap;
  state.tap = null;
  tap.controller.abort();
  $('tap-toggle').textContent = 'Start';
  $('tap-pause').disabled = true;
  tapState('stopped');
}

function restartTap() { startTap(); }

function togglePause() {
  const tap = state.tap;
  if (!tap) return;
  tap.paused = !tap.paused;
  $('tap-pause').textContent = tap.paused ? 'Resume' : 'Pause';
  if (!tap.paused) {
    for (const o of tap.held) addTapNode(outcomeView(o));
    if (tap.skipped) addTapNode(el('p', { class: 'notice', text: tap.skipped + ' datagrams not kept while paused' }));
    tap.held = [];
    tap.skipped = 0;
    tapState('listening');
  } else {
    tapState('paused');
  }
}

function init() {
  $('search').addEventListener('input', refreshDevices);
  $('sort').addEventListener('change', refreshDevices);
  $('failed-only').addEventListener('change', refreshDevices);
  $('device-close').addEventListener('click', () => { state.selected = null; $('device-pane').hidden = true; });
  $('tap-toggle').addEventListener('click', () => (state.tap ? stopTap() : startTap()));
  $('tap-pause').addEventListener('click', togglePause);
  $('tap-clear').addEventListener('click', () => $('tap-list').replaceChildren());
  $('token-form').addEventListener('submit', (ev) => {
    ev.preventDefault();
    state.token = $('token').value;
    sessionStorage.setItem('brisklet-debug-token', state.token);
    $('token-form').hidden = true;
    refreshDevices();
  });
  refreshDevices();
  setInterval(() => { if (!document.hidden) refreshDevices(); }, kRefreshMs);
}

document.addEventListener('DOMContentLoaded', init);
