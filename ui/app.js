'use strict';
// The window's shell and the Assistant, Files, Settings and Help pages. Loaded after more.js, whose
// globals it shares, and starts everything.

// ---- shared state -------------------------------------------------------------------------------

let S = null;
let page = 'ask';
const busy = {};
let lastClinicKey = '';
let moreKey = '';

// ---- helpers ------------------------------------------------------------------------------------

function $(sel, el) {
  return (el || document).querySelector(sel);
}

const ESC = { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' };
function escChar(c) {
  return ESC[c];
}
// Called for every line of every answer drawn: most have nothing to escape and are returned as they are.
function esc(v) {
  if (v === null || v === undefined) return '';
  const s = String(v);
  return /[&<>"']/.test(s) ? s.replace(/[&<>"']/g, escChar) : s;
}

// The language of the last state seen, for what is drawn before the first state arrives.
const lastLang = localStorage.getItem('lang') || '';

function isEn() {
  return S ? !!(S.settings && S.settings.lang === 'en') : lastLang === 'en';
}

function t(en, th) {
  return isEn() ? en : th;
}

function loc() {
  return isEn() ? 'en-GB' : 'th-TH';
}

// Written out by hand in the forms en-GB and th-TH give (the Thai year Buddhist): the first Intl
// formatter of a fresh window costs ~40 ms, which held up the first drawing of the chat list.
const MONTHS = {
  en: ['Jan', 'Feb', 'Mar', 'Apr', 'May', 'Jun', 'Jul', 'Aug', 'Sept', 'Oct', 'Nov', 'Dec'],
  th: ['ม.ค.', 'ก.พ.', 'มี.ค.', 'เม.ย.', 'พ.ค.', 'มิ.ย.', 'ก.ค.', 'ส.ค.', 'ก.ย.', 'ต.ค.', 'พ.ย.', 'ธ.ค.'],
};
function two(n) {
  return (n < 10 ? '0' : '') + n;
}
function when(v) {
  if (!v) return '';
  const d = new Date(v);
  if (isNaN(d.getTime())) return '';
  if (d.toDateString() === new Date().toDateString()) return two(d.getHours()) + ':' + two(d.getMinutes());
  const en = isEn();
  const y = d.getFullYear() + (en ? 0 : 543);
  return d.getDate() + ' ' + MONTHS[en ? 'en' : 'th'][d.getMonth()] + ' ' + two(((y % 100) + 100) % 100);
}

function size(b) {
  b = Number(b) || 0;
  if (b > 1048576) return (b / 1048576).toFixed(1) + ' MB';
  return Math.max(1, Math.round(b / 1024)) + ' KB';
}

function folderOf(p) {
  p = String(p || '');
  return p.slice(0, Math.max(p.lastIndexOf('/'), p.lastIndexOf('\\'), 0));
}

function sleep(ms) {
  return new Promise(function (r) { setTimeout(r, ms); });
}

// ---- icons --------------------------------------------------------------------------------------

const P = {
  chat: '<path d="M4 5h16v11H9l-5 4z"/>',
  plug: '<path d="M9 3v5M15 3v5M6 8h12v3a6 6 0 0 1-12 0zM12 17v4"/>',
  bolt: '<path d="M13 2 4 14h7l-1 8 9-12h-7z"/>',
  folder: '<path d="M3 6h6l2 2h10v11H3z"/>',
  gear: '<circle cx="12" cy="12" r="3"/><path d="M12 2.5v3M12 18.5v3M2.5 12h3M18.5 12h3M5.3 5.3l2.1 2.1M16.6 16.6l2.1 2.1M5.3 18.7l2.1-2.1M16.6 7.4l2.1-2.1"/><circle cx="12" cy="12" r="6.5"/>',
  help: '<circle cx="12" cy="12" r="9"/><path d="M9.5 9.5a2.5 2.5 0 1 1 3.5 2.3c-.7.3-1 .8-1 1.5v.7M12 17h.01"/>',
  plus: '<path d="M12 5v14M5 12h14"/>',
  send: '<path d="M21 3 3 10.5l7 2.5 2.5 7z"/><path d="M10 13 21 3"/>',
  stop: '<rect x="6" y="6" width="12" height="12" rx="2.5"/>',
  clip: '<path d="M20 11.5 12 19.5a5 5 0 0 1-7-7l8.5-8.5a3.3 3.3 0 0 1 4.7 4.7L9.6 17.3a1.7 1.7 0 0 1-2.4-2.4L15 7"/>',
  globe: '<circle cx="12" cy="12" r="9"/><path d="M3 12h18M12 3c2.5 2.7 3.8 5.7 3.8 9s-1.3 6.3-3.8 9c-2.5-2.7-3.8-5.7-3.8-9S9.5 5.7 12 3z"/>',
  calc: '<rect x="5" y="3" width="14" height="18" rx="2"/><path d="M8 7h8M8 11h.01M12 11h.01M16 11h.01M8 15h.01M12 15h.01M16 15v3M8 18h4"/>',
  file: '<path d="M6 3h8l5 5v13H6z"/><path d="M14 3v5h5"/>',
  newfile: '<path d="M6 3h8l5 5v13H6z"/><path d="M14 3v5h5M12.5 11v6M9.5 14h6"/>',
  check: '<path d="m5 12.5 4.5 4.5L19 7.5"/>',
  clinic: '<path d="M3 11 12 4l9 7M5 9.5V20h14V9.5"/><path d="M12 11v6M9 14h6"/>',
  read: '<path d="M3 5h6a3 3 0 0 1 3 3v12a2.5 2.5 0 0 0-2.5-2.5H3zM21 5h-6a3 3 0 0 0-3 3v12a2.5 2.5 0 0 1 2.5-2.5H21z"/>',
  up: '<path d="M7 10v11H3V10zM7 10l4-7a2 2 0 0 1 3 2l-1 4h6a2 2 0 0 1 2 2.3l-1.3 7A2 2 0 0 1 17.7 21H7"/>',
  down: '<path d="M7 14V3H3v11zM7 14l4 7a2 2 0 0 0 3-2l-1-4h6a2 2 0 0 0 2-2.3l-1.3-7A2 2 0 0 0 17.7 3H7"/>',
  retry: '<path d="M20 12a8 8 0 1 1-2.3-5.7M20 4v5h-5"/>',
  copy: '<rect x="9" y="9" width="11" height="11" rx="2"/><path d="M5 15H4V4h11v1"/>',
  more: '<circle cx="5" cy="12" r="1.2"/><circle cx="12" cy="12" r="1.2"/><circle cx="19" cy="12" r="1.2"/>',
  search: '<circle cx="11" cy="11" r="7"/><path d="m20 20-4-4"/>',
  lock: '<rect x="5" y="11" width="14" height="10" rx="2"/><path d="M8 11V7a4 4 0 0 1 8 0v4"/>',
  mail: '<rect x="3" y="5" width="18" height="14" rx="2"/><path d="m3 7 9 6 9-6"/>',
  pin: '<path d="M12 21s-7-6.3-7-12a7 7 0 0 1 14 0c0 5.7-7 12-7 12z"/><circle cx="12" cy="9" r="2.5"/>',
  clock: '<circle cx="12" cy="12" r="9"/><path d="M12 7v5l3 2"/>',
  cpu: '<rect x="6" y="6" width="12" height="12" rx="2"/><rect x="9.5" y="9.5" width="5" height="5"/><path d="M9 2v4M15 2v4M9 18v4M15 18v4M2 9h4M2 15h4M18 9h4M18 15h4"/>',
  brain: '<path d="M12 5a3 3 0 0 0-5.5-1.5A3 3 0 0 0 4 8a3 3 0 0 0 0 6 3 3 0 0 0 3 4 3 3 0 0 0 5 1zM12 5a3 3 0 0 1 5.5-1.5A3 3 0 0 1 20 8a3 3 0 0 1 0 6 3 3 0 0 1-3 4 3 3 0 0 1-5 1z"/>',
  down2: '<path d="M12 4v11M7 10l5 5 5-5M5 20h14"/>',
  up2: '<path d="M12 20V9M7 14l5-5 5 5M5 4h14"/>',
  x: '<path d="M6 6l12 12M18 6 6 18"/>',
  mic: '<rect x="9" y="3" width="6" height="11" rx="3"/><path d="M5 11a7 7 0 0 0 14 0M12 18v3"/>',
  cal: '<rect x="3" y="5" width="18" height="16" rx="2"/><path d="M3 10h18M8 3v4M16 3v4"/>',
  cloud: '<path d="M7 18a4 4 0 0 1-.5-8A6 6 0 0 1 18 9a4.5 4.5 0 0 1 0 9z"/>',
};
P.paperclip = P.clip;

function ic(name) {
  const d = Object.prototype.hasOwnProperty.call(P, name) ? P[name] : P.file;
  return '<svg class="ic" viewBox="0 0 24 24" aria-hidden="true">' + d + '</svg>';
}

// ---- requests -----------------------------------------------------------------------------------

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
      message: t('The app is not running. Open it again from the Start menu.', 'โปรแกรมไม่ได้ทำงานอยู่ เปิดใหม่จากเมนู Start') };
  if (status === 403)
    return { ok: false, message: t('This window is no longer connected to the app. Open the app again.',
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

async function getChat(id) {
  const path = '/api/chat?id=' + encodeURIComponent(id);
  const w = chatPoller();
  if (!w) return api(path);
  const view = chat && chat.id === id && Array.isArray(chat.turns) ? chat : null;
  const base = view ? { id: view.id, rev: view.rev } : null;
  const m = await new Promise(function (done) {
    const seq = ++pollerSeq;
    pollerWait.set(seq, done);
    w.postMessage({ seq: seq, path: path, base: base });
  });
  if (m.fallback) return api(path);
  const r = answerOf(m.status, m.body);
  if (!m.diffed) return r;
  // The view the worker compared with must still be the one shown; else ask again in full.
  if (chat !== view || !r.chat || !Array.isArray(r.chat.turns)) return api(path);
  r.chat.turns = r.chat.turns.map(function (turn, i) { return turn === 0 ? view.turns[i] : turn; });
  return r;
}

// ---- toast and sheet ----------------------------------------------------------------------------

let toastTimer = 0;
function toast(msg) {
  const el = $('#toast');
  if (!el) return;
  el.textContent = msg === null || msg === undefined ? '' : String(msg);
  el.hidden = false;
  clearTimeout(toastTimer);
  toastTimer = setTimeout(function () { el.hidden = true; }, 3200);
}

function modal(html) {
  const m = $('#modal');
  m.innerHTML = '<div class="sheet">' + html + '</div>';
  m.hidden = false;
}

function closeModal() {
  const m = $('#modal');
  if (!m) return;
  m.hidden = true;
  m.innerHTML = '';
}

function sheetOpen() {
  const m = $('#modal');
  return !!(m && !m.hidden);
}

// ---- actions ------------------------------------------------------------------------------------

async function setSetting(key, value) {
  const body = {};
  body[key] = value;
  const r = await api('/api/settings', body);
  if (!r.ok) toast(r.message);
  await refreshState();
  return r;
}

// Redraws the page shown from what it already has.
function redraw() {
  if (page === 'files') viewFiles();
  else if (page === 'settings') viewSettings();
  else if (page === 'help') viewHelp();
  else if (page === 'ask') renderAsk();
  else renderPage();
}

const act = {
  nav: function (el) { go(el.dataset.page); },
  closeModal: function () { closeModal(); },
  openURL: function (el) {
    if (el.dataset.url) api('/api/open', { url: el.dataset.url });
  },
  openFile: async function (el) {
    const r = await api('/api/files/open', { name: el.dataset.name || '' });
    if (!r.ok) toast(r.message);
  },
  toggle: async function (el) {
    const k = el.dataset.key;
    await setSetting(k, !(S && S.settings && S.settings[k]));
    if (page !== 'ask') redraw();
  },
  swLocal: function (el) { el.classList.toggle('on'); },
  lang: async function (el) {
    const before = S && S.settings ? S.settings.lang : '';
    await setSetting('lang', el.dataset.lang === 'en' ? 'en' : 'th');
    // A changed language has already redrawn the whole page through the state refresh.
    if (S && S.settings && S.settings.lang === before) renderPage();
  },
  quit: async function () {
    await api('/api/quit', {});
    document.body.innerHTML = '<div class="center"><b>' + esc(t('Tessarine AI has quit.', 'ปิด Tessarine AI แล้ว')) +
      '</b><p>' + esc(t('You can close this window.', 'ปิดหน้าต่างนี้ได้เลย')) + '</p></div>';
    stopTimers();
    window.close();
  },
  updateCheck: async function () {
    const r = await api('/api/update/check', {});
    if (!r.ok) toast(r.message);
    await refreshState();
    if (page === 'settings') viewSettings();
    if (r.ok && r.update && r.update.state === 'uptodate') toast(t('You have the latest version.', 'เป็นรุ่นล่าสุดแล้ว'));
  },
  updateInstall: async function () {
    busy.update = true;
    renderBanners();
    if (page === 'settings') viewSettings();
    const r = await api('/api/update/install', {});
    busy.update = false;
    if (!r.ok) {
      toast(r.message);
      await refreshState();
      if (page === 'settings') viewSettings();
      return;
    }
    stopTimers();
    document.body.innerHTML = '<div class="center" id="updating"><b>' + esc(t('Updating Tessarine AI…', 'กำลังอัปเดต Tessarine AI…')) +
      '</b><p>' + esc(t('The app will open again by itself in a moment. You can close this window.',
        'โปรแกรมจะเปิดขึ้นใหม่เองในอีกสักครู่ ปิดหน้าต่างนี้ได้')) + '</p></div>';
    setTimeout(function () { window.close(); }, 2500);
  },
};
const change = {};

// ---- pages and router ---------------------------------------------------------------------------

const PAGES = [
  ['ask', 'chat', 'Assistant', 'ผู้ช่วย AI'],
  ['mail', 'mail', 'Mail', 'อีเมล'],
  ['meetings', 'mic', 'Meetings', 'การประชุม'],
  ['browser', 'globe', 'Browser', 'เบราว์เซอร์'],
  ['hooks', 'bolt', 'Automations', 'อัตโนมัติ'],
  ['sources', 'plug', 'Sources', 'แหล่งข้อมูล'],
  ['files', 'folder', 'Files', 'ไฟล์'],
  ['settings', 'gear', 'Settings', 'ตั้งค่า'],
  ['help', 'help', 'Help & contact', 'ช่วยเหลือ / ติดต่อ'],
];

function go(p) {
  if (p !== 'meetings') clearMeeting();
  page = p;
  // #page is the one scroller of every page: a page opens at its top, not where the last one was left.
  const pg = $('#page');
  if (pg) pg.scrollTop = 0;
  renderSide();
  renderBanners();
  renderPage();
}

async function renderPage() {
  const p = page;
  if (p === 'ask') {
    await loadChats();
    if (page === p) renderAsk();
  } else if (p === 'files') {
    viewFiles();
    const r = await api('/api/files');
    if (r.ok) files = r;
    if (page === p) viewFiles();
  } else if (p === 'settings') {
    const r = await api('/api/memory');
    memory = r.ok && Array.isArray(r.items) ? r.items : [];
    if (page === p) viewSettings();
  } else if (p === 'help') {
    viewHelp();
  } else if (MORE.pages[p]) {
    // Mail, meetings, browser, automations and sources load and draw themselves (more.js).
    MORE.pages[p](false);
  }
}

function renderSide() {
  const side = $('#side');
  if (!side || !S) return;
  side.innerHTML = '<div class="brand"><img src="appicon.png" alt=""><div class="bname"><b>' + esc(S.brand) +
    '</b><small>Windows</small></div></div><nav>' +
    PAGES.map(function (x) {
      return '<button id="nav-' + x[0] + '" class="nav' + (page === x[0] ? ' on' : '') + '" data-act="nav" data-page="' +
        x[0] + '" title="' + esc(t(x[2], x[3])) + '">' + ic(x[1]) + '<span>' + esc(t(x[2], x[3])) + '</span></button>';
    }).join('') + '</nav><div class="ver">' + esc(S.brand) + ' ' + esc(S.version) + '</div>';
}

function renderBanners() {
  const box = $('#banners');
  if (!box || !S) return;
  let h = '';
  const u = S.update || {};
  if (u.state === 'available' || u.state === 'downloading' || u.state === 'ready') {
    h += '<div class="banner">' + ic('down2') + '<div class="grow"><b>' + esc(t('A new version is ready', 'รุ่นใหม่พร้อมแล้ว')) +
      '</b> · ' + esc(u.version) + (u.notes ? ' — ' + esc(u.notes) : '') + '</div><button class="btn primary" data-act="updateInstall"' +
      (busy.update ? ' disabled>' + esc(t('Updating…', 'กำลังอัปเดต…')) : '>' + esc(t('Update now', 'อัปเดตเลย'))) + '</button></div>';
  }
  const bro = (S.links && S.links.browser) || {};
  if (bro.ask) {
    h += '<div class="banner warn">' + ic('help') + '<div class="grow"><b>' +
      esc(t('The assistant asks before going on in the browser:', 'ผู้ช่วยขอยืนยันก่อนทำต่อในเบราว์เซอร์:')) + '</b> ' + esc(bro.ask) +
      '</div><button class="btn primary" data-act="broYes">' + esc(t('Yes', 'ใช่')) + '</button><button class="btn" data-act="broNo">' +
      esc(t('No', 'ไม่')) + '</button></div>';
  }
  const rec = recInfo();
  if (rec && page !== 'meetings') {
    h += '<div class="banner"><span class="recdot"></span><div class="grow"><b>' + esc(t('Recording the meeting', 'กำลังอัดการประชุม')) +
      '</b> · <span class="rec-clock">' + esc(hhmm(rec.seconds)) + '</span></div><button class="btn" data-act="nav" data-page="meetings">' +
      esc(t('Show', 'ดู')) + '</button><button class="btn danger" data-act="recStop">' + esc(t('Stop', 'หยุด')) + '</button></div>';
  }
  box.innerHTML = h;
}

function moreStateChanged() {
  const l = S.links || {};
  const b = l.browser || {};
  const k = JSON.stringify([l.drive, l.calendar, l.mail, b.ask, b.busy, l.routines_running, !!recInfo()]);
  const changed = k !== moreKey;
  moreKey = k;
  return changed;
}

async function refreshState(first) {
  const r = await api('/api/state');
  if (!r || r.ok === false) {
    if (!first && r && r.gone) {
      const box = $('#banners');
      if (box) box.innerHTML = '<div class="banner bad">' + ic('x') + '<b>' + esc(r.message) + '</b></div>';
    }
    return false;
  }
  const langChanged = !!(S && S.settings && r.settings && S.settings.lang !== r.settings.lang);
  S = r;
  const lang = (S.settings && S.settings.lang) || '';
  if (lang !== localStorage.getItem('lang')) localStorage.setItem('lang', lang);
  document.documentElement.lang = (S.settings && S.settings.lang) || 'th';
  renderSide();
  renderBanners();
  const c = S.clinic || {};
  const o = S.ollama || {};
  const srcKey = JSON.stringify([c.status, c.message, c.shop, o.running, o.chosen]);
  const moreChanged = moreStateChanged();
  if (langChanged) renderPage();
  else if (page === 'sources' && !sheetOpen() && (srcKey !== lastClinicKey || moreChanged) && MORE.pages.sources)
    MORE.pages.sources(true);
  lastClinicKey = srcKey;
  autoMeeting();
  return true;
}

// ---- Markdown -----------------------------------------------------------------------------------

function inl(s) {
  let h = esc(s);
  if (h.indexOf('**') >= 0) h = h.replace(/\*\*(.+?)\*\*/g, '<b>$1</b>');
  if (h.indexOf('`') >= 0) h = h.replace(/`([^`]+)`/g, '<code>$1</code>');
  if (h.indexOf('[') >= 0) h = h.replace(/\[(\d{1,2})\]/g, '<sup>[$1]</sup>');
  return h;
}

function md(text) {
  return mdBlocks(text).join('');
}

// The answer as its top-level blocks, one element's HTML each, so a redraw can keep the blocks that
// did not change.
function mdBlocks(text) {
  if (text === null || text === undefined) return [];
  const lines = String(text).replace(/\r/g, '').split('\n');
  const out = [];
  let list = '';
  let items = '';
  let para = [];
  let rows = [];
  let code = null;
  const flushPara = function () {
    if (para.length) out.push('<p>' + para.map(inl).join('<br>') + '</p>');
    para = [];
  };
  const flushList = function () {
    if (list) out.push('<' + list + '>' + items + '</' + list + '>');
    list = '';
    items = '';
  };
  const flushTable = function () {
    if (rows.length) {
      out.push('<table>' + rows.map(function (r, i) {
        const tag = i ? 'td' : 'th';
        return '<tr>' + r.map(function (c) { return '<' + tag + '>' + inl(c) + '</' + tag + '>'; }).join('') + '</tr>';
      }).join('') + '</table>');
    }
    rows = [];
  };
  const openList = function (kind) {
    if (list !== kind) {
      flushList();
      list = kind;
    }
  };
  for (const raw of lines) {
    if (code !== null) {
      if (raw.trim().startsWith('```')) {
        out.push('<pre>' + esc(code) + '</pre>');
        code = null;
      } else {
        code += raw + '\n';
      }
      continue;
    }
    const line = raw.trim();
    if (line.startsWith('```')) {
      flushPara();
      flushList();
      flushTable();
      code = '';
      continue;
    }
    if (line.startsWith('|')) {
      flushPara();
      flushList();
      let s = line.slice(1);
      if (s.endsWith('|')) s = s.slice(0, -1);
      const cells = s.split('|').map(function (c) { return c.trim(); });
      const rule = cells.every(function (c) { return c !== '' && /^[-: ]+$/.test(c); });
      if (!rule) rows.push(cells);
      continue;
    }
    flushTable();
    if (!line) {
      flushPara();
      flushList();
      continue;
    }
    let m;
    if ((m = /^#{1,6}\s+(.+)$/.exec(line))) {
      flushPara();
      flushList();
      out.push('<h3>' + inl(m[1]) + '</h3>');
    } else if ((m = /^[-*•]\s+(.+)$/.exec(line))) {
      flushPara();
      openList('ul');
      items += '<li>' + inl(m[1]) + '</li>';
    } else if ((m = /^\d+[.)]\s+(.+)$/.exec(line))) {
      flushPara();
      openList('ol');
      items += '<li>' + inl(m[1]) + '</li>';
    } else {
      flushList();
      para.push(line);
    }
  }
  if (code !== null) out.push('<pre>' + esc(code) + '</pre>');
  flushPara();
  flushList();
  flushTable();
  return out;
}

// ---- Assistant page -----------------------------------------------------------------------------

let chats = [];
let chatID = localStorage.getItem('chat') || '';
let chat = null;
let chatQuery = '';
let attachments = [];
let draft = '';
let pollTimer = 0;
let chatLoads = 0;  // loads of the open chat on their way
let searchTimer = 0;
// Answers already turned into HTML blocks, by turn id: a streaming answer re-renders only its own turn.
const mdMemo = new Map();
const CARET = '<span class="caret"></span>';

// The answer's blocks, and the blinking bar while the turn runs.
function answerBlocks(turn) {
  const hit = mdMemo.get(turn.id);
  let b = hit && hit[0] === turn.answer ? hit[1] : null;
  if (!b) {
    b = mdBlocks(turn.answer);
    mdMemo.set(turn.id, [turn.answer, b]);
  }
  return turn.done ? b : b.concat(CARET);
}

async function loadChats() {
  const r = await api('/api/chats' + (chatQuery ? '?q=' + encodeURIComponent(chatQuery) : ''));
  chats = r.ok && Array.isArray(r.chats) ? r.chats : [];
}

// Loads the open chat; a reply older than the view already shown is dropped. True when the shown
// chat changed. Polls go through the worker; a first load does not wait for it to start.
async function loadChat(polled) {
  chatLoads++;
  try {
    return await loadChatNow(polled);
  } finally {
    chatLoads--;
  }
}

async function loadChatNow(polled) {
  if (!chatID) {
    const had = chat !== null;
    chat = null;
    return had;
  }
  const id = chatID;
  const r = polled ? await getChat(id) : await api('/api/chat?id=' + encodeURIComponent(id));
  if (id !== chatID) return false;
  if (!r.ok || !r.chat) {
    chat = null;
    chatID = '';
    localStorage.removeItem('chat');
    return true;
  }
  if (chat && chat.id === r.chat.id && Number(r.chat.rev) < Number(chat.rev)) return false;
  const changed = !chat || chat.id !== r.chat.id || chat.rev !== r.chat.rev || chat.running !== r.chat.running;
  if (!chat || chat.id !== r.chat.id) mdMemo.clear();
  chat = r.chat;
  return changed;
}

function chatListHTML() {
  if (!chats.length)
    return '<div class="small muted pad">' + esc(chatQuery ? t('No chat matches.', 'ไม่พบแชทที่ตรงกัน')
      : t('Your conversations appear here.', 'ประวัติการสนทนาจะอยู่ตรงนี้')) + '</div>';
  return chats.map(function (c) {
    return '<div class="chatitem' + (c.id === chatID ? ' on' : '') + '" data-act="openChat" data-id="' + esc(c.id) + '">' +
      (c.running ? '<span class="dot"></span>' : '') + '<div class="grow"><div class="ctitle">' + esc(c.title) +
      '</div><div class="ctime">' + esc(when(c.updated_at)) + '</div></div><button class="btn ghost icon cmore" data-act="chatMenu" data-id="' +
      esc(c.id) + '" title="' + esc(t('More', 'เพิ่มเติม')) + '">' + ic('more') + '</button></div>';
  }).join('');
}

function turnHTML(tu, last) {
  return turnParts(tu, last).parts.join('');
}

// A turn's drawing as its top-level elements, one element's HTML each; ans is the index of the answer
// block (whose own blocks are in blocks), or -1.
function turnParts(tu, last) {
  const steps = tu.steps || [];
  const parts = ['<div class="qrow"><div class="q">' + esc(tu.question) + '</div></div>'];
  let ans = -1;
  let blocks = [];
  const sizes = [];  // elements per part where it is not one
  if (tu.attached && tu.attached.length)
    parts.push('<div class="atts">' + tu.attached.map(function (n) { return '<span class="tag">' + ic('clip') + esc(n) + '</span>'; }).join('') + '</div>');
  if (steps.length)
    parts.push('<ul class="steps">' + steps.map(function (s) { return '<li>' + ic(s.icon) + '<span>' + esc(s.text) + '</span></li>'; }).join('') + '</ul>');
  if (!tu.done && !tu.answer)
    parts.push('<div class="thinking small muted">' + esc(steps.length ? t('Working', 'กำลังทำงาน') : t('Thinking', 'กำลังคิด')) + ' ' + CARET + '</div>');
  if (tu.answer) {
    blocks = answerBlocks(tu);
    ans = parts.length;
    parts.push('<div class="ans">' + blocks.join('') + '</div>');
  }
  if (tu.error) parts.push('<div class="err">' + esc(tu.error) + '</div>');
  (tu.files || []).forEach(function (f, i) {
    parts.push('<div class="filecard"><div class="badge">' + ic('file') + '</div><div class="grow"><b>' + esc(f.name) +
      '</b><div class="small muted mono ell">' + esc(folderOf(f.path)) + '</div></div><button class="btn" data-act="openMade" data-turn="' +
      esc(tu.id) + '" data-index="' + i + '">' + esc(t('Open', 'เปิด')) + '</button><button class="btn ghost" data-act="openMade" data-turn="' +
      esc(tu.id) + '" data-index="' + i + '" data-folder="1">' + esc(t('Folder', 'โฟลเดอร์')) + '</button></div>');
  });
  const drafts = draftsHTML(tu);
  if (drafts) {
    parts.push(drafts);
    sizes[parts.length - 1] = tu.drafts.length;
  }
  if (tu.done && tu.sources && tu.sources.length)
    parts.push('<div class="srcs">' + tu.sources.map(function (s, i) {
      return '<button class="tag src" data-act="openURL" data-url="' + esc(s.url) + '" title="' + esc(s.url) + '">[' + (i + 1) + '] ' + esc(s.title) + '</button>';
    }).join('') + '</div>');
  if (tu.done && (tu.answer || tu.error)) {
    const tid = esc(tu.id);
    parts.push('<div class="tools"><button class="btn ghost icon' + (tu.rating === 1 ? ' on' : '') + '" data-act="rate" data-turn="' + tid +
      '" data-value="1" title="' + esc(t('Good answer', 'คำตอบดี')) + '">' + ic('up') + '</button><button class="btn ghost icon' +
      (tu.rating === -1 ? ' on' : '') + '" data-act="rate" data-turn="' + tid + '" data-value="-1" title="' + esc(t('Not helpful', 'ยังไม่ตรง')) +
      '">' + ic('down') + '</button><button class="btn ghost icon" data-act="copy" data-turn="' + tid + '" title="' + esc(t('Copy', 'คัดลอก')) +
      '">' + ic('copy') + '</button>' + (last && !chat.running ? '<button class="btn ghost" data-act="retry" data-turn="' + tid + '">' + ic('retry') +
      esc(t('Try again differently', 'ลองตอบใหม่อีกแบบ')) + '</button>' : '') + (tu.model ? '<span class="model">' + esc(tu.model) + '</span>' : '') + '</div>');
  }
  return { parts: parts, ans: ans, blocks: blocks, sizes: sizes };
}

function helloHTML() {
  const clinicReady = !!(S && S.clinic && S.clinic.ready);
  const hasMail = !!(S && S.links && S.links.mail > 0);
  const sug = [
    clinicReady ? t('How many patients are in the queue today?', 'วันนี้ที่คลินิกมีคิวกี่คน') : t('Summarise today’s top technology news', 'สรุปข่าวเทคโนโลยีเด่นวันนี้'),
    t('Calculate 7% VAT on 12,500 baht and the total', 'คำนวณ VAT 7% ของ 12,500 บาท และยอดรวม'),
    hasMail ? t('Summarise my unread email', 'สรุปอีเมลที่ยังไม่ได้อ่านให้หน่อย') : t('Make an Excel table of a weekly cleaning roster', 'ทำตาราง Excel เวรทำความสะอาดรายสัปดาห์'),
  ];
  let h = '<div class="hello"><img src="appicon.png" alt=""><h1>' + esc(t('What can I help with?', 'ให้ช่วยอะไรดีครับ')) + '</h1><p class="muted">' +
    esc(t('Ask anything — I can search the web, find and read your files, read your mail and calendar, work on websites, do exact arithmetic, write Word / Excel files, and do jobs for you every day.',
      'ถามได้ทุกเรื่อง — ค้นเว็บ ค้นและอ่านไฟล์ในเครื่อง อ่านอีเมลและปฏิทิน ทำงานบนเว็บไซต์ คำนวณตัวเลขแม่นยำ สร้างไฟล์ Word / Excel และทำงานประจำให้ทุกวัน')) + ' ' +
    esc(t('I can also look into your clinic.', 'และดูข้อมูลคลินิกของคุณได้')) + '</p><div class="sugs">' +
    sug.map(function (s) { return '<button class="btn" data-act="suggest">' + esc(s) + '</button>'; }).join('') + '</div>';
  const o = (S && S.ollama) || {};
  const model = (S && S.default_model) || '';
  const cmd = esc(t('Open “Command Prompt” and run', 'เปิด “Command Prompt” แล้วรัน')) + ' <code class="mono">ollama pull ' + esc(model) + '</code>';
  if (S && !o.running) {
    h += '<div class="notice"><b>' + esc(t('The AI engine is not installed on this PC yet.', 'ยังไม่พบตัวประมวลผล AI ในเครื่องนี้')) + '</b><p>' +
      esc(t('Tessarine AI answers with a model that runs on your own PC (Ollama) — nothing is sent to a cloud AI.',
        'Tessarine AI ตอบด้วยโมเดลที่ทำงานในเครื่องคุณเอง (Ollama) ไม่ส่งข้อมูลไปที่ AI บนคลาวด์')) + '</p><ol><li>' +
      esc(t('Install Ollama from', 'ติดตั้ง Ollama จาก')) + ' <a href="#" data-act="openURL" data-url="https://ollama.com/download">ollama.com/download</a></li><li>' +
      cmd + '</li><li>' + esc(t('Come back here and ask.', 'กลับมาที่หน้านี้แล้วถามได้เลย')) + '</li></ol></div>';
  } else if (S && !o.chosen) {
    h += '<div class="notice"><b>' + esc(t('No AI model is downloaded yet.', 'ยังไม่มีโมเดล AI ในเครื่อง')) + '</b><p>' + cmd + '</p></div>';
  }
  return h + '</div>';
}

function renderChips() {
  const box = $('#chips');
  if (!box) return;
  box.innerHTML = attachments.map(function (a, i) {
    return '<span class="tag chip">' + ic('clip') + '<span class="ell">' + esc(a.name) + '</span><button class="x" data-act="dropAtt" data-index="' + i + '">✕</button></span>';
  }).join('');
}

function sendButton() {
  const b = $('#send');
  if (!b) return;
  const running = !!(chat && chat.running);
  const title = running ? t('Stop', 'หยุด') : t('Send', 'ส่ง');
  // Left alone when nothing changed: a poll would otherwise rebuild its icon every time.
  if (b.dataset.act === (running ? 'stop' : 'send') && b.title === title) return;
  b.dataset.act = running ? 'stop' : 'send';
  b.title = title;
  b.innerHTML = ic(running ? 'stop' : 'send');
}

// Replaces only the children of el that differ between two drawings of it (lists of HTML pieces, each
// of one element unless sizes says otherwise): what both share at the start and at the end keeps its
// nodes, so a streaming answer's finished blocks, its blinking bar and any selection in them stay.
// False when el did not hold old or the new pieces did not parse as counted; the caller then draws el
// whole.
function patchChildren(el, old, now, oldSizes, nowSizes) {
  if (el.children.length !== pieceCount(oldSizes, 0, old.length)) return false;
  const max = Math.min(old.length, now.length);
  let a = 0;
  while (a < max && old[a] === now[a]) a++;
  let b = 0;
  while (b < max - a && old[old.length - 1 - b] === now[now.length - 1 - b]) b++;
  const first = pieceCount(oldSizes, 0, a);
  if (old.length - b - a === 1 && now.length - b - a === 1 && grow(el.children[first], old[a], now[a])) return true;
  for (let i = first + pieceCount(oldSizes, a, old.length - b) - 1; i >= first; i--) el.children[i].remove();
  const mid = now.slice(a, now.length - b).join('');
  if (mid) {
    if (b) el.children[first].insertAdjacentHTML('beforebegin', mid);
    else el.insertAdjacentHTML('beforeend', mid);
  }
  return el.children.length === pieceCount(nowSizes, 0, now.length);
}

// A paragraph, heading or code block whose text only grew gets the new text added to its end: the
// line it is on is laid out again, not the whole block. old must not be empty inside, since a parse of
// the whole block would drop a newline at the start of a code block.
function grow(node, old, now) {
  const m = /^<(p|pre|h3)>/.exec(old);
  if (!m || !node || node.tagName !== m[1].toUpperCase()) return false;
  const close = '</' + m[1] + '>';
  const head = old.length - close.length;
  if (head <= m[0].length || !old.endsWith(close) || !now.endsWith(close) || now.length <= old.length || !now.startsWith(old.slice(0, head)))
    return false;
  node.insertAdjacentHTML('beforeend', now.slice(head, now.length - close.length));
  return true;
}

// Elements in the pieces from to to.
function pieceCount(sizes, from, to) {
  let k = 0;
  for (let i = from; i < to; i++) k += sizes && sizes[i] !== undefined ? sizes[i] : 1;
  return k;
}

// A turn drawn before as o, now as d: an answer that only grew is patched block by block inside its
// own element.
function patchTurn(el, o, d) {
  if (el.children.length !== pieceCount(o.sizes, 0, o.parts.length)) return false;
  let old = o.parts;
  if (o.ans >= 0 && o.ans === d.ans && old[o.ans] !== d.parts[d.ans]) {
    if (!patchChildren(el.children[pieceCount(o.sizes, 0, o.ans)], o.blocks, d.blocks)) return false;
    old = old.slice();
    old[o.ans] = d.parts[d.ans];
  }
  return patchChildren(el, old, d.parts, o.sizes, d.sizes);
}

function renderTurns(stick) {
  const box = $('#turns');
  if (!box) return;
  const atBottom = !stick && box.scrollHeight - box.scrollTop - box.clientHeight <= 80;
  if (!chat || !chat.turns || !chat.turns.length) {
    box.innerHTML = helloHTML();
    box.dataset.chat = '';
  } else {
    if (box.dataset.chat !== chat.id) {
      box.innerHTML = '';
      box.dataset.chat = chat.id;
    }
    // Only turns whose drawing changed are replaced, so a selection in older turns survives. A turn
    // the poll kept as it was (the same object) is not even drawn again.
    const n = chat.turns.length;
    const key = (isEn() ? 'en' : 'th') + (chat.running ? '1' : '0');
    if (!box.children.length) {
      // An empty box is filled by one parse: a parse per turn costs several times as much on a long chat.
      const draws = chat.turns.map(function (tu, i) { return turnParts(tu, i === n - 1); });
      box.innerHTML = draws.map(function (d, i) {
        return '<div class="turn" data-turn="' + esc(chat.turns[i].id) + '">' + d.parts.join('') + '</div>';
      }).join('');
      // Each turn must have parsed into its own element; anything else is drawn turn by turn below.
      if (box.children.length !== n) box.innerHTML = '';
      else chat.turns.forEach(function (tu, i) {
        const el = box.children[i];
        if (el.dataset.turn !== tu.id) return;
        el._draw = draws[i];
        el._turn = tu;
        el._key = key;
        el._last = i === n - 1;
      });
    }
    chat.turns.forEach(function (tu, i) {
      const last = i === n - 1;
      let el = box.children[i];
      if (el && el._turn === tu && el._key === key && el._last === last) return;
      const d = turnParts(tu, last);
      if (!el) {
        el = document.createElement('div');
        el.className = 'turn';
        box.appendChild(el);
      }
      // Another turn's element, or one the patch could not follow, is drawn whole.
      if (el.dataset.turn !== tu.id || !el._draw || !patchTurn(el, el._draw, d)) {
        el.dataset.turn = tu.id;
        el.innerHTML = d.parts.join('');
      }
      el._draw = d;
      el._turn = tu;
      el._key = key;
      el._last = last;
    });
    while (box.children.length > n) box.lastElementChild.remove();
  }
  sendButton();
  if (stick || atBottom) box.scrollTop = box.scrollHeight;
}

function webOn() {
  return !(S && S.settings && S.settings.ask_uses_web === false);
}

function cbarHTML() {
  const model = (S && S.ollama && S.ollama.chosen) || '';
  return '<button class="btn ghost icon" data-act="attach" title="' + esc(t('Attach files', 'แนบไฟล์')) + '">' +
    ic('clip') + '</button><button class="btn ghost" data-act="toggleWeb" title="' + esc(t('Let the assistant search the web', 'ให้ผู้ช่วยค้นเว็บได้')) + '">' +
    ic('globe') + esc(t('Web search', 'ค้นเว็บ')) + ': <b>' + esc(webOn() ? t('on', 'เปิด') : t('off', 'ปิด')) + '</b></button><span class="grow"></span>' +
    '<span class="small faint">' + esc(model) + '</span><button id="send" class="btn primary round" data-act="send"></button>';
}

// have: the open chat is loaded already and is drawn as it is.
async function renderAsk(have) {
  const pg = $('#page');
  if (!pg) return;
  if (chat && chat.id !== chatID) chat = null;
  pg.innerHTML = '<div class="ask"><div class="chatlist"><button class="btn primary wide" data-act="newChat">' + ic('plus') +
    esc(t('New chat', 'แชทใหม่')) + '</button><input type="search" id="chat-search" placeholder="' + esc(t('Search chats', 'ค้นหาแชท')) +
    '" value="' + esc(chatQuery) + '"><div id="chat-items">' + chatListHTML() + '</div></div><div class="conv"><div id="turns"></div>' +
    '<div class="composer"><div class="cbox"><div id="chips"></div><textarea id="q" rows="1" placeholder="' + esc(t('Ask Tessarine AI…', 'ถาม Tessarine AI…')) +
    '">' + esc(draft) + '</textarea><div class="cbar">' + cbarHTML() + '</div></div></div></div></div>';
  growBox();
  renderChips();
  renderTurns(true);
  if (!have) {
    await loadChat();
    if (page !== 'ask') return;
    renderTurns(true);
  }
  watchChat();
}

// The chat list and the open chat, asked for together with the first state: a slow model status
// does not hold them up. Drawn at once when there is a chat with turns to show (the greeting needs the
// state) and the state has not come yet: true. When the state came first the replies are kept for
// the first full drawing, so it needs no second round trip: "kept".
async function earlyAsk() {
  const id = chatID;
  if (!id) return false;
  const both = await Promise.all([api('/api/chats'), api('/api/chat?id=' + encodeURIComponent(id))]);
  const l = both[0], r = both[1];
  if (page !== 'ask' || id !== chatID || chat || !l.ok || !r.ok || !r.chat || !Array.isArray(r.chat.turns) || !r.chat.turns.length)
    return false;
  chats = Array.isArray(l.chats) ? l.chats : [];
  chat = r.chat;
  if (S) return 'kept';
  renderAsk(true);
  return true;
}

function growBox() {
  const q = $('#q');
  if (!q) return;
  // Empty, the box keeps its one-row height, measured by nothing: a forced layout here would lay out
  // the whole page once more before its first drawing.
  if (!q.value) {
    q.style.height = '';
    return;
  }
  q.style.height = 'auto';
  q.style.height = Math.min(q.scrollHeight, 180) + 'px';
}

function redrawChatList() {
  const box = $('#chat-items');
  if (box) box.innerHTML = chatListHTML();
}

// Polls the open chat every 450 ms while it runs; a poll never starts while the previous one is open.
function watchChat() {
  clearInterval(pollTimer);
  let open = false;
  pollTimer = setInterval(async function () {
    // A poll waits for a load already on its way (the first drawing's, a rating's) instead of adding a second.
    if (open || chatLoads || page !== 'ask' || !chatID || !chat || !chat.running) return;
    open = true;
    try {
      const changed = await loadChat(true);
      if (page !== 'ask') return;
      if (changed) renderTurns(false);
      if (!chat || !chat.running) {
        await loadChats();
        redrawChatList();
        await refreshState();
      }
    } finally {
      open = false;
    }
  }, 450);
}

async function send(text) {
  const box = $('#q');
  const q = String(text !== undefined ? text : box ? box.value : draft).trim();
  if (!q) return;
  const r = await api('/api/chat/send', { chat: chatID, text: q, attachments: attachments });
  if (!r.ok) {
    toast(r.message);
    return;
  }
  chatID = r.chat;
  localStorage.setItem('chat', chatID);
  draft = '';
  attachments = [];
  const b = $('#q');
  if (b) b.value = '';
  growBox();
  renderChips();
  await loadChat();
  await loadChats();
  if (page !== 'ask') return;
  redrawChatList();
  renderTurns(true);
  watchChat();
}

async function uploadFiles(list) {
  for (const f of list) {
    if (attachments.length >= 5) {
      toast(t('Up to 5 files per question.', 'แนบได้ไม่เกิน 5 ไฟล์ต่อคำถาม'));
      break;
    }
    const fd = new FormData();
    fd.append('file', f, f.name);
    const r = await api('/api/upload', fd);
    if (r.ok) attachments.push({ id: r.id, name: r.name });
    else toast(r.message);
  }
  renderChips();
}

function turnOf(id) {
  return chat && chat.turns ? chat.turns.find(function (x) { return x.id === id; }) : null;
}

Object.assign(act, {
  newChat: function () {
    chatID = '';
    chat = null;
    localStorage.removeItem('chat');
    renderAsk();
  },
  openChat: function (el) {
    chatID = el.dataset.id;
    localStorage.setItem('chat', chatID);
    renderAsk();
  },
  chatMenu: function (el) {
    const id = el.dataset.id;
    const c = chats.find(function (x) { return x.id === id; }) || (chat && chat.id === id ? chat : {});
    modal('<h3>' + esc(t('Chat', 'แชท')) + '</h3><label class="f">' + esc(t('Title', 'ชื่อแชท')) + '<input type="text" id="chat-title" value="' +
      esc(c.title) + '"></label><div class="foot"><button class="btn danger" data-act="chatDelete" data-id="' + esc(id) + '">' +
      esc(t('Delete chat', 'ลบแชท')) + '</button><span class="grow"></span><button class="btn" data-act="closeModal">' + esc(t('Cancel', 'ยกเลิก')) +
      '</button><button class="btn primary" data-act="chatRename" data-id="' + esc(id) + '">' + esc(t('Save', 'บันทึก')) + '</button></div>');
  },
  chatRename: async function (el) {
    const f = $('#chat-title');
    const r = await api('/api/chat/rename?id=' + encodeURIComponent(el.dataset.id), { title: f ? f.value : '' });
    closeModal();
    if (!r.ok) toast(r.message);
    await loadChats();
    redrawChatList();
  },
  chatDelete: async function (el) {
    const id = el.dataset.id;
    const r = await api('/api/chat?id=' + encodeURIComponent(id), undefined, 'DELETE');
    closeModal();
    if (!r.ok) return toast(r.message);
    if (id === chatID) {
      chatID = '';
      chat = null;
      localStorage.removeItem('chat');
    }
    renderPage();
  },
  send: function () { send(); },
  suggest: function (el) { send(el.textContent); },
  stop: function () {
    if (chatID) api('/api/chat/stop?id=' + encodeURIComponent(chatID), {});
  },
  attach: function () { $('#filepick').click(); },
  dropAtt: function (el) {
    attachments.splice(Number(el.dataset.index), 1);
    renderChips();
  },
  toggleWeb: async function () {
    const q = $('#q');
    if (q) draft = q.value;
    await setSetting('ask_uses_web', !webOn());
    if (page === 'ask') renderAsk();
  },
  rate: async function (el) {
    await api('/api/chat/rate?id=' + encodeURIComponent(chatID), { turn: el.dataset.turn, value: Number(el.dataset.value) });
    await loadChat();
    renderTurns(false);
  },
  retry: async function (el) {
    const r = await api('/api/chat/retry?id=' + encodeURIComponent(chatID), { turn: el.dataset.turn });
    if (!r.ok) {
      toast(r.message);
      return;
    }
    await loadChat();
    renderTurns(true);
    watchChat();
  },
  copy: function (el) {
    const tu = turnOf(el.dataset.turn);
    if (!tu || !navigator.clipboard) return;
    navigator.clipboard.writeText(tu.answer || '').then(function () { toast(t('Copied', 'คัดลอกแล้ว')); }, function () {});
  },
  openMade: async function (el) {
    const r = await api('/api/files/open', { chat: chatID, turn: el.dataset.turn, index: Number(el.dataset.index), folder: el.dataset.folder === '1' });
    if (!r.ok) toast(r.message);
  },
});

// ---- Files, Settings and Help -------------------------------------------------------------------

let files = null;
let memory = [];

function viewFiles() {
  const pg = $('#page');
  if (!pg) return;
  const list = (files && Array.isArray(files.files)) ? files.files : [];
  const folder = files && files.folder ? files.folder : (S && S.docs_dir) || '';
  let rows = list.map(function (f) {
    return '<div class="row frow"><div class="badge">' + ic('file') + '</div><div class="grow"><b class="ell">' + esc(f.name) +
      '</b><div class="small muted">' + esc(size(f.size)) + ' · ' + esc(when(f.modified)) + '</div></div><button class="btn" data-act="openFile" data-name="' +
      esc(f.name) + '">' + esc(t('Open', 'เปิด')) + '</button></div>';
  }).join('');
  if (!list.length)
    rows = '<div class="empty"><div class="badge big">' + ic('folder') + '</div><b>' + esc(t('No files yet', 'ยังไม่มีไฟล์')) + '</b><div>' +
      esc(t('Ask the assistant: “make an Excel table of …” or “write a Word report about …”.', 'ลองสั่งผู้ช่วย: “ทำตาราง Excel …” หรือ “ทำรายงาน Word เรื่อง …”')) + '</div></div>';
  pg.innerHTML = '<div class="wrap"><div class="row"><h1 class="grow">' + esc(t('Files', 'ไฟล์')) + '</h1><button class="btn" data-act="openFile" data-name="">' +
    ic('folder') + esc(t('Open folder', 'เปิดโฟลเดอร์')) + '</button></div><p class="sub">' +
    esc(t('Word, Excel and text files the assistant made for you, and files you put in the folder for it to read.',
      'ไฟล์ Word, Excel และข้อความที่ผู้ช่วยสร้างให้ และไฟล์ที่คุณวางไว้ให้ผู้ช่วยอ่าน')) + ' <span class="mono">' + esc(folder) + '</span></p><div class="card">' + rows + '</div></div>';
}

function sw(key, extraClass) {
  const on = !!(S && S.settings && S.settings[key]);
  return '<button class="sw' + (on ? ' on' : '') + (extraClass || '') + '" role="switch" aria-checked="' + on + '" data-act="toggle" data-key="' + key + '"></button>';
}

function swRow(title, small, key) {
  return '<div class="set row"><div class="grow"><div>' + esc(title) + '</div><div class="small muted">' + esc(small) + '</div></div>' + sw(key) + '</div>';
}

function updText(u) {
  switch (u.state) {
    case 'dev': return t('Development build — updates are off.', 'รุ่นสำหรับพัฒนา — ไม่อัปเดตอัตโนมัติ');
    case 'checking': return t('Checking…', 'กำลังตรวจ…');
    case 'uptodate': return t('You have the latest version.', 'เป็นรุ่นล่าสุดแล้ว');
    case 'available': return t('Version ', 'มีรุ่น ') + (u.version || '') + t(' is available.', ' ให้อัปเดต');
    case 'downloading': return t('Downloading…', 'กำลังดาวน์โหลด…');
    case 'ready': return t('Ready to install.', 'พร้อมติดตั้ง');
    case 'failed': return u.message || '';
    default: return '';
  }
}

function viewSettings() {
  const pg = $('#page');
  if (!pg || !S) return;
  const st = S.settings || {};
  const o = S.ollama || {};
  const u = S.update || {};
  const en = st.lang === 'en';
  const models = Array.isArray(o.models) ? o.models : [];
  const chosenOK = models.indexOf(st.assistant_model) >= 0;
  const modelNote = o.running
    ? t('“Automatic” uses the strongest model installed on this PC', '“อัตโนมัติ” เลือกโมเดลที่เก่งที่สุดที่ติดตั้งไว้ในเครื่อง') + (o.chosen ? ' (' + o.chosen + ')' : '')
    : t('Ollama was not found on this PC.', 'ไม่พบ Ollama ในเครื่องนี้');
  const general = '<div class="card"><h3>' + esc(t('General', 'ทั่วไป')) + '</h3>' +
    '<div class="set row"><div class="grow">' + esc(t('Language', 'ภาษา')) + '</div><div class="tabs"><button class="' + (en ? '' : 'on') +
    '" data-act="lang" data-lang="th">ไทย</button><button class="' + (en ? 'on' : '') + '" data-act="lang" data-lang="en">English</button></div></div>' +
    '<div class="set row"><div class="grow"><div>' + esc(t('AI model', 'โมเดล AI')) + '</div><div class="small muted">' + esc(modelNote) +
    '</div></div><select class="narrow" data-change="model"><option value="auto"' + (chosenOK ? '' : ' selected') + '>' + esc(t('Automatic', 'อัตโนมัติ')) + '</option>' +
    models.map(function (m) { return '<option value="' + esc(m) + '"' + (m === st.assistant_model ? ' selected' : '') + '>' + esc(m) + '</option>'; }).join('') +
    '</select></div>' +
    swRow(t('Web search', 'ค้นเว็บ'), t('The assistant may search the web and read pages.', 'ให้ผู้ช่วยค้นเว็บและอ่านหน้าเว็บได้'), 'ask_uses_web') +
    swRow(t('Let the assistant run timed POST webhooks', 'ให้ผู้ช่วยรัน Webhook แบบ POST ที่ตั้งเวลาไว้ได้'),
      t('Off: the assistant only runs webhooks you set to “run by hand”.', 'ปิด: ผู้ช่วยรันได้เฉพาะ Webhook ที่ตั้งเป็น “กดรันเอง”'), 'ai_autonomy') + '</div>';
  const mem = '<div class="card"><h3>' + esc(t('Memory', 'ความจำของผู้ช่วย')) + '</h3>' +
    swRow(t('Remember lasting facts and preferences', 'จำข้อมูลและความชอบที่ใช้ได้ต่อเนื่อง'),
      t('Kept on this PC only. Say “จำไว้ว่า …” to add one yourself.', 'เก็บไว้ในเครื่องนี้เท่านั้น · พิมพ์ “จำไว้ว่า …” เพื่อเพิ่มเอง'), 'ai_learns') +
    '<div class="set">' + (memory.length ? memory.map(function (m) {
      return '<div class="row mem"><div class="grow">' + esc(m.text) + '<span class="small faint"> · ' +
        esc(m.learned ? t('learned', 'ผู้ช่วยจำเอง') : t('you added', 'คุณเพิ่ม')) + '</span></div><button class="btn ghost icon" data-act="memDel" data-id="' +
        esc(m.id) + '" title="' + esc(t('Forget', 'ลบ')) + '">' + ic('x') + '</button></div>';
    }).join('') : '<div class="small muted">' + esc(t('Nothing remembered yet.', 'ยังไม่มีสิ่งที่จำไว้')) + '</div>') + '</div>' +
    '<div class="set row"><input type="text" id="mem-text" class="grow" placeholder="' + esc(t('e.g. Answer me in short bullet points', 'เช่น ตอบเป็นข้อสั้น ๆ เสมอ')) +
    '"><button class="btn" data-act="memAdd">' + esc(t('Add', 'เพิ่ม')) + '</button></div></div>';
  const ut = updText(u);
  const upd = '<div class="card"><h3>' + esc(t('Updates', 'อัปเดตโปรแกรม')) + '</h3><div class="set row"><div class="grow"><b>' + esc(S.brand) + ' ' + esc(S.version) +
    '</b><div class="small muted">build ' + esc(S.build) + (ut ? ' · ' + esc(ut) : '') + '</div></div>' +
    (u.state === 'available' || u.state === 'ready'
      ? '<button class="btn primary" data-act="updateInstall"' + (busy.update ? ' disabled>' + esc(t('Updating…', 'กำลังอัปเดต…')) : '>' + esc(t('Update now', 'อัปเดตเลย'))) + '</button>'
      : '<button class="btn" data-act="updateCheck"' + (u.state === 'dev' ? ' disabled' : '') + '>' + esc(t('Check now', 'ตรวจหารุ่นใหม่')) + '</button>') + '</div>' +
    swRow(t('Check for new versions automatically', 'ตรวจหารุ่นใหม่อัตโนมัติ'),
      t('An update is only installed when its signature matches this program’s key.', 'จะติดตั้งเฉพาะรุ่นที่ลายเซ็นตรงกับกุญแจของโปรแกรมนี้เท่านั้น'), 'auto_update') + '</div>';
  const quit = '<div class="card"><div class="row"><div class="grow"><h3>' + esc(t('Quit', 'ปิดโปรแกรม')) + '</h3><div class="small muted">' +
    esc(t('Closing the window also quits after a short while.', 'ปิดหน้าต่างแล้วโปรแกรมจะปิดตัวเองในไม่ช้า')) + '</div></div><button class="btn danger" data-act="quit">' +
    esc(t('Quit Tessarine AI', 'ปิด Tessarine AI')) + '</button></div></div>';
  pg.innerHTML = '<div class="wrap"><h1>' + esc(t('Settings', 'ตั้งค่า')) + '</h1><p class="sub">' + esc(t('How the assistant works on this PC.', 'การทำงานของผู้ช่วยบนเครื่องนี้')) +
    '</p>' + general + mem + briefingCard() + upd + quit + '</div>';
}

function viewHelp() {
  const pg = $('#page');
  if (!pg || !S) return;
  pg.innerHTML = '<div class="wrap"><h1>' + esc(t('Help & contact', 'ช่วยเหลือ / ติดต่อ')) + '</h1><p class="sub">' +
    esc(t('If something does not work, contact us — we are glad to help.', 'หากพบปัญหาการใช้งาน ติดต่อเราได้เลย ยินดีช่วยเหลือครับ')) + '</p>' +
    '<div class="card"><h3>' + esc(t('About this program', 'เกี่ยวกับโปรแกรม')) + '</h3><div class="kv"><span class="muted">' + esc(t('Program', 'โปรแกรม')) + '</span><span>' +
    esc(S.brand) + ' ' + esc(t('for Windows', 'สำหรับ Windows')) + '</span><span class="muted">' + esc(t('Version', 'เวอร์ชัน')) + '</span><span>' + esc(S.version) +
    ' (build ' + esc(S.build) + ')</span></div><p class="small muted">' +
    esc(t('When you contact us, tell us the version above and what you were doing — it helps us find the problem quickly.',
      'เมื่อติดต่อ กรุณาแจ้งเวอร์ชันด้านบนและสิ่งที่กำลังทำอยู่ จะช่วยให้ตรวจสอบได้เร็วขึ้น')) + '</p></div>' +
    '<div class="card"><h3>' + esc(t('In this Windows edition', 'ในรุ่น Windows นี้')) + '</h3><p>' +
    esc(t('Included: AI assistant with chat history and memory · web search and downloading documents · finding and reading files on this PC · exact arithmetic · Word / Excel / text files · mail (IMAP) with drafts and saving attachments · calendar (.ics links) · Google Drive · working on websites in Chrome / Edge · meeting recording, transcription and minutes · AI routines on a schedule · the daily briefing · webhooks.',
      'มีแล้ว: ผู้ช่วย AI พร้อมประวัติแชทและความจำ · ค้นเว็บและดาวน์โหลดเอกสาร · ค้นและอ่านไฟล์ในเครื่อง · คำนวณแม่นยำ · สร้างไฟล์ Word / Excel / ข้อความ · อีเมล (IMAP) พร้อมร่างอีเมลและเก็บไฟล์แนบ · ปฏิทิน (ลิงก์ .ics) · Google Drive · ทำงานบนเว็บไซต์ใน Chrome / Edge · อัด ถอดเสียง และสรุปการประชุม · งานประจำของ AI ตามเวลา · สรุปประจำวัน · Webhook')) +
    ' ' + esc(t('Plus the link to your Quorva Platform clinic.', 'รวมถึงการเชื่อมต่อคลินิก Quorva Platform')) + '</p></div></div>';
}

Object.assign(act, {
  memAdd: async function () {
    const f = $('#mem-text');
    const r = await api('/api/memory', { text: f ? f.value : '' });
    if (!r.ok) {
      toast(r.message);
      return;
    }
    memory = Array.isArray(r.items) ? r.items : [];
    if (page === 'settings') viewSettings();
  },
  memDel: async function (el) {
    const r = await api('/api/memory?id=' + encodeURIComponent(el.dataset.id), undefined, 'DELETE');
    if (!r.ok) toast(r.message);
    if (r.ok && Array.isArray(r.items)) memory = r.items;
    if (page === 'settings') viewSettings();
  },
});

Object.assign(change, {
  model: async function (el) {
    await setSetting('assistant_model', el.value);
    if (page === 'settings') viewSettings();
  },
  briefingAt: function (el) {
    if (el.value) setSetting('briefing_at', el.value);
  },
});

// ---- events -------------------------------------------------------------------------------------

Object.assign(act, MORE.act);
Object.assign(change, MORE.change);

document.addEventListener('click', function (e) {
  const m = $('#modal');
  if (m && !m.hidden && e.target === m) {
    closeModal();
    return;
  }
  const el = e.target.closest ? e.target.closest('[data-act]') : null;
  if (!el) return;
  e.preventDefault();
  if (el.disabled || el.classList.contains('disabled')) return;
  const f = Object.prototype.hasOwnProperty.call(act, el.dataset.act) ? act[el.dataset.act] : null;
  if (f) f(el, e);
});

document.addEventListener('change', function (e) {
  const el = e.target;
  if (el.id === 'filepick') {
    const list = Array.from(el.files || []);
    uploadFiles(list).then(function () { el.value = ''; });
    return;
  }
  const c = el.closest ? el.closest('[data-change]') : null;
  if (c && Object.prototype.hasOwnProperty.call(change, c.dataset.change)) change[c.dataset.change](c);
});

document.addEventListener('focusout', function (e) {
  if (MORE.focusout) MORE.focusout(e.target);
});

document.addEventListener('input', function (e) {
  const el = e.target;
  if (el.id === 'q') {
    draft = el.value;
    growBox();
  } else if (el.id === 'chat-search') {
    chatQuery = el.value;
    clearTimeout(searchTimer);
    searchTimer = setTimeout(async function () {
      await loadChats();
      if (page === 'ask') redrawChatList();
    }, 250);
  } else if (MORE.input) {
    MORE.input(el);
  }
});

document.addEventListener('submit', function (e) { e.preventDefault(); });

document.addEventListener('keydown', function (e) {
  if (e.key === 'Escape' && sheetOpen()) {
    closeModal();
    return;
  }
  if (e.target && e.target.id === 'q' && e.key === 'Enter' && !e.shiftKey) {
    if (e.isComposing || e.keyCode === 229) return;
    e.preventDefault();
    if (!(chat && chat.running)) send();
    return;
  }
  if (MORE.keydown) MORE.keydown(e);
});

// ---- timers and start-up ------------------------------------------------------------------------

// A timer's run never starts while its previous run is still waiting for its reply.
const timers = [];
function every(ms, fn) {
  let open = false;
  timers.push(setInterval(function () {
    if (open) return;
    open = true;
    Promise.resolve().then(fn).catch(function () {}).finally(function () { open = false; });
  }, ms));
}
function stopTimers() {
  timers.forEach(clearInterval);
  clearInterval(pollTimer);
}

every(5000, function () { return api('/api/beat', {}); });
every(4000, function () { return refreshState(); });
addEventListener('pagehide', function () { navigator.sendBeacon('/api/bye'); });

(async function start() {
  // Drawn before the state in the language of the last one, the page is also laid out in it: set
  // later, the language would have every line of an early drawn chat laid out again.
  document.documentElement.lang = lastLang || 'th';
  const early = earlyAsk();
  for (let i = 0; i < 20; i++) {
    if (await refreshState(true)) break;
    if (i < 19) await sleep(300);
  }
  if (!S) {
    stopTimers();
    document.body.innerHTML = '<div class="center"><b>Tessarine AI</b><p>เปิดโปรแกรมจากเมนู Start เพื่อใช้งาน</p></div>';
    return;
  }
  api('/api/beat', {});
  // The sidebar was drawn by the state refresh.
  const drawn = await early;
  if (page !== 'ask') return;
  // What the early drawing could not know: the language, the model and the web switch. Drawn in
  // another language, the page is drawn again from the chat and the list it already has.
  if (drawn === 'kept' || (drawn && isEn() !== (lastLang === 'en'))) {
    renderAsk(true);
  } else if (!drawn) {
    renderPage();
  } else {
    const bar = $('.cbar');
    if (bar) bar.innerHTML = cbarHTML();
    sendButton();
  }
})();
