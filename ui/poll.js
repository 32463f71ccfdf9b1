'use strict';
// Fetches for the window off its main thread: the open chat, and lists the window only shows (`plain`
// asks, sent back as they came). Each turn of a chat is compared, as JSON, with the last reply for the
// same chat; when the window's view is that reply (same chat and revision), the turns that did not
// change go back as 0 and the window keeps its own copies.
let last = null;

onmessage = async function (e) {
  const m = e.data;
  let status = 0;
  let body;
  try {
    const r = await fetch(m.path);
    status = r.status;
    if (status >= 200 && status <= 299) body = await r.json();
  } catch (x) {
    postMessage({ seq: m.seq, status: 0 });
    return;
  }
  if (m.plain) {
    postMessage({ seq: m.seq, status: status, body: body, diffed: false });
    return;
  }
  const c = body && typeof body === 'object' ? body.chat : null;
  let diffed = false;
  if (c && typeof c === 'object' && Array.isArray(c.turns)) {
    const keys = c.turns.map(function (turn) { return JSON.stringify(turn); });
    const prev = last && m.base && m.base.id === last.id && m.base.rev === last.rev && c.id === last.id ? last.keys : null;
    last = { id: c.id, rev: c.rev, keys: keys };
    if (prev) {
      c.turns = c.turns.map(function (turn, i) { return prev[i] === keys[i] ? 0 : turn; });
      diffed = true;
    }
  } else {
    last = null;
  }
  postMessage({ seq: m.seq, status: status, body: body, diffed: diffed });
};
