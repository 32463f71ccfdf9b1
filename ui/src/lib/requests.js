// Requests to the program, and the worker that polls a running chat.

async function api(path, body, method) {
  const opt = { method: method || (body !== undefined && body !== null ? 'POST' : 'GET'), headers: {} };
  if (body !== undefined && body !== null) {
    if (body instanceof FormData) {
      opt.body = body;
    } else {
      opt.body = JSON.stringify(body);
      opt.headers['Content-Type'] = 'application/json';
    }
  }
  let r;
  try {
    r = await fetch(path, opt);
  } catch (e) {
    return answerOf(0);
  }
  if (r.status < 200 || r.status > 299) return answerOf(r.status);
  try {
    return answerOf(r.status, await r.json());
  } catch (e) {
    return answerOf(0);  // the reply broke off: the program went away while answering
  }
}

// What a request gives the page: status 0 when no reply came (or it broke off).
function answerOf(status, j) {
  if (!status)
    return { ok: false, gone: true,
      message: t('The app is not running. Open it again from the Start menu.',
        'โปรแกรมไม่ได้ทำงานอยู่ เปิดใหม่จากเมนู Start') };
  if (status === 403)
    return { ok: false, refused: true, message: t('This window is no longer connected to the app. Open the app again.',
      'หน้าต่างนี้ไม่ได้เชื่อมกับโปรแกรมแล้ว กรุณาเปิดโปรแกรมใหม่') };
  if (status < 200 || status > 299) return { ok: false, message: 'HTTP ' + status };
  return j && typeof j === 'object' ? j : { ok: false, message: 'HTTP ' + status };
}

// A running chat is polled by a worker (poll.js): reading and parsing a long chat's reply on this
// thread cost more than drawing it. The worker sends the turns unchanged since the view named as
// `base` as 0; they are taken from that view. Without the worker the page asks as any other call.
let poller = null;
let pollerSeq = 0;
const pollerWait = new Map();

function chatPoller() {
  if (poller !== null) return poller;
  poller = false;
  try {
    const w = new Worker('/poll.js');
    w.onmessage = function (e) {
      const done = pollerWait.get(e.data.seq);
      pollerWait.delete(e.data.seq);
      if (done) done(e.data);
    };
    // A worker that cannot run leaves the asking to the page.
    w.onerror = function () {
      poller = false;
      for (const done of pollerWait.values()) done({ fallback: true });
      pollerWait.clear();
    };
    poller = w;
  } catch (e) {
    poller = false;
  }
  return poller;
}

// One ask of the worker: its reply message, or { fallback: true } when the worker cannot run.
function pollerAsk(w, m) {
  return new Promise(function (done) {
    m.seq = ++pollerSeq;
    pollerWait.set(m.seq, done);
    w.postMessage(m);
  });
}

// A GET whose reply only goes on screen (a long list): fetched and parsed by the worker, so the page's
// thread only takes the finished object.
async function apiAside(path) {
  const w = chatPoller();
  if (!w) return api(path);
  const m = await pollerAsk(w, { path: path, plain: true });
  if (m.fallback) return api(path);
  return answerOf(m.status, m.body);
}

async function getChat(id) {
  const path = '/api/chat?id=' + encodeURIComponent(id);
  const w = chatPoller();
  if (!w) return api(path);
  const view = chat && chat.id === id && Array.isArray(chat.turns) ? chat : null;
  const base = view ? { id: view.id, rev: view.rev } : null;
  const m = await pollerAsk(w, { path: path, base: base });
  if (m.fallback) return api(path);
  const r = answerOf(m.status, m.body);
  if (!m.diffed) return r;
  // The view the worker compared with must still be the one shown; else ask again in full.
  if (chat !== view || !r.chat || !Array.isArray(r.chat.turns)) return api(path);
  r.chat.turns = r.chat.turns.map(function (turn, i) { return turn === 0 ? view.turns[i] : turn; });
  return r;
}
