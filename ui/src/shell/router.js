// The shared state, the shell's own actions, the router, the sidebar, the banners and the state refresh.

let S = null;
let page = 'ask';
const busy = {};
let lastClinicKey = '';
let moreKey = '';
// While the program is gone or no longer knows this window: the message of the red banner and how many
// state refreshes in a row have failed so. The timers ask ever more rarely meanwhile (start.js).
let lost = null;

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
    if (r.ok && r.update && r.update.state === 'uptodate')
      toast(t('You have the latest version.', 'เป็นรุ่นล่าสุดแล้ว'));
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
    document.body.innerHTML = '<div class="center" id="updating"><b>' +
      tx('Updating Tessarine AI…', 'กำลังอัปเดต Tessarine AI…') +
      '</b><p>' + tx('The app will open again by itself in a moment. You can close this window.',
        'โปรแกรมจะเปิดขึ้นใหม่เองในอีกสักครู่ ปิดหน้าต่างนี้ได้') + '</p></div>';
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

function navButton(x) {
  const name = tx(x[2], x[3]);
  return '<button id="nav-' + x[0] + '" class="nav' + (page === x[0] ? ' on' : '') + '" data-act="nav"' +
    ' data-page="' + x[0] + '" title="' + name + '">' + ic(x[1]) + '<span>' + name + '</span></button>';
}

function renderSide() {
  const side = $('#side');
  if (!side || !S) return;
  const h = '<div class="brand"><img src="appicon.png" alt="">' +
    div('bname', '<b>' + esc(S.brand) + '</b><small>Windows</small>') + '</div>' +
    '<nav>' + PAGES.map(navButton).join('') + '</nav>' + div('ver', esc(S.brand) + ' ' + esc(S.version));
  // Left as it is when nothing in it changed: the state refresh every 4 s would build it again.
  if (side._drawn === h) return;
  side.innerHTML = h;
  side._drawn = h;
}

// The install button, also in the banner: disabled with its own text while the install runs.
function installButton() {
  return '<button class="btn primary" data-act="updateInstall"' +
    (busy.update ? ' disabled>' + tx('Updating…', 'กำลังอัปเดต…') : '>' + tx('Update now', 'อัปเดตเลย')) + '</button>';
}

function updateBanner(u) {
  return div('banner', ic('down2') + div('grow', '<b>' + tx('A new version is ready', 'รุ่นใหม่พร้อมแล้ว') + '</b> · ' +
    esc(u.version) + (u.notes ? ' — ' + esc(u.notes) : '')) + installButton());
}

function askBanner(ask) {
  const asks = tx('The assistant asks before going on in the browser:', 'ผู้ช่วยขอยืนยันก่อนทำต่อในเบราว์เซอร์:');
  return div('banner warn', ic('help') + div('grow', '<b>' + asks + '</b> ' + esc(ask)) +
    btn('primary', 'broYes', tx('Yes', 'ใช่')) + btn('', 'broNo', tx('No', 'ไม่')));
}

function recordingBanner(rec) {
  return div('banner', '<span class="recdot"></span>' +
    div('grow', '<b>' + tx('Recording the meeting', 'กำลังอัดการประชุม') + '</b> · ' +
      span('rec-clock', esc(hhmm(rec.seconds)))) +
    btn('', 'nav', tx('Show', 'ดู'), ' data-page="meetings"') + btn('danger', 'recStop', tx('Stop', 'หยุด')));
}

function renderBanners() {
  const box = $('#banners');
  if (!box || !S) return;
  // Nothing else holds while the program cannot be reached.
  if (lost) {
    box.innerHTML = '<div class="banner bad">' + ic('x') + '<b>' + esc(lost.message) + '</b></div>';
    return;
  }
  let h = '';
  const u = S.update || {};
  if (u.state === 'available' || u.state === 'downloading' || u.state === 'ready') h += updateBanner(u);
  const bro = (S.links && S.links.browser) || {};
  if (bro.ask) h += askBanner(bro.ask);
  const rec = recInfo();
  if (rec && page !== 'meetings') h += recordingBanner(rec);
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
    // A refusal (403) tells the user the same: the program that opened this window is not there any more.
    if (!first && r && (r.gone || r.refused)) {
      lost = { message: r.message, count: lost ? lost.count + 1 : 1 };
      renderBanners();
    }
    return false;
  }
  lost = null;
  const langChanged = !!(S && S.settings && r.settings && S.settings.lang !== r.settings.lang);
  S = r;
  const lang = (S.settings && S.settings.lang) || '';
  if (lang !== localStorage.getItem('lang')) localStorage.setItem('lang', lang);
  setPageLang(lang || 'th');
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
