'use strict';
// Pages added later: mail, meetings with the recorder, the browser, automations and sources, plus the
// mail drafts of the Assistant page. Loaded before app.js; nothing here runs before app.js has started.

const MORE = {
  act: {},
  change: {},
  // Page id -> function (fromState): loads and draws that page into #page; fromState redraws from the
  // latest state only (the Sources refresh of the shell).
  pages: {},
  // Hooks of the shell's delegated events for fields of these pages (element or event in, nothing out).
  focusout: null,
  input: null,
  keydown: null,
};

// Until its page lands, a page shows its heading and the program's own not-ready sentence.
function placeholderPage(en, th) {
  return function () {
    $('#page').innerHTML = '<div class="wrap"><h1>' + esc(t(en, th)) + '</h1><div class="card"><div class="empty">' +
      esc(t('This part of Tessarine AI is not ready yet.', 'ส่วนนี้ของ Tessarine AI ยังไม่พร้อมใช้งาน')) + '</div></div></div>';
  };
}
MORE.pages.mail = placeholderPage('Mail', 'อีเมล');
MORE.pages.meetings = placeholderPage('Meetings', 'การประชุม');
MORE.pages.browser = placeholderPage('Browser', 'เบราว์เซอร์');
MORE.pages.hooks = placeholderPage('Automations', 'อัตโนมัติ');
MORE.pages.sources = placeholderPage('Sources', 'แหล่งข้อมูล');

// The running recording as {id, seconds}, or null; nothing records until the recorder lands.
function recInfo() {
  return null;
}

// Forgets the meeting open on the Meetings page (the router calls it when another page is shown).
function clearMeeting() {}

// The automatic meeting start, run after every state refresh.
function autoMeeting() {}

// Mail draft cards under an answer.
function draftsHTML(turn) {
  return (turn.drafts || []).map(function (d, i) {
    const right = d.sent
      ? '<span class="tag ok">' + ic('check') + esc(t('Sent', 'ส่งแล้ว')) + '</span>'
      : '<button class="btn primary" data-act="mailDraft" data-turn="' + esc(turn.id) + '" data-index="' + i + '">' +
        esc(t('Check and send', 'ตรวจและส่ง')) + '</button>';
    return '<div class="filecard"><div class="badge">' + ic('mail') + '</div><div class="grow"><b>' +
      esc(d.subject || t('(no subject)', '(ไม่มีหัวเรื่อง)')) + '</b><div class="small muted">' + esc(t('To', 'ถึง')) +
      ': ' + esc(d.to) + '</div><div class="small clamp2">' + esc(d.body) + '</div></div>' + right + '</div>';
  }).join('');
}

// The mail sheet opens a draft once the Mail page lands.
MORE.act.mailDraft = function () {
  toast(t('This part of Tessarine AI is not ready yet.', 'ส่วนนี้ของ Tessarine AI ยังไม่พร้อมใช้งาน'));
};

// The 1.5 s page refresher: recorder clock, browser, routines and minutes follow here once built.
let moreTickBusy = false;
setInterval(function () {
  if (!S || moreTickBusy) return;
  moreTickBusy = true;
  Promise.resolve().then(function () {
    // nothing to follow yet
  }).finally(function () { moreTickBusy = false; });
}, 1500);

// On leaving the page a running recording is stopped by a beacon.
addEventListener('pagehide', function () {
  const r = recInfo();
  if (r && r.id) navigator.sendBeacon('/api/meetings/stop?id=' + encodeURIComponent(r.id));
});

// ---- helpers of the later pages -----------------------------------------------------------------

// Short weekday, day and month, then the 24-hour time.
function dayTime(v) {
  if (!v) return '';
  const d = new Date(v);
  if (isNaN(d.getTime())) return '';
  return d.toLocaleDateString(loc(), { weekday: 'short', day: 'numeric', month: 'short' }) + ' ' +
    d.toLocaleTimeString(loc(), { hour: '2-digit', minute: '2-digit' });
}

// Minutes and seconds of a duration (the recorder's clock); minutes are not wrapped at 60.
function hhmm(sec) {
  const s = Math.max(0, Math.round(Number(sec) || 0));
  const two = function (n) { return n < 10 ? '0' + n : String(n); };
  return two(Math.floor(s / 60)) + ':' + two(s % 60);
}

// ---- the daily briefing card of the Settings page -----------------------------------------------

function briefingCard() {
  const st = (S && S.settings) || {};
  const l = (S && S.links) || {};
  const reads = [];
  if (l.calendar > 0) reads.push(t('calendar', 'ปฏิทิน'));
  if (l.mail > 0) reads.push(t('mail', 'อีเมล'));
  const line = reads.length ? t('Reads: ', 'อ่านจาก: ') + reads.join(' · ')
    : t('Add a calendar link (Sources) or a mailbox (Mail) first.', 'เพิ่มลิงก์ปฏิทิน (หน้าแหล่งข้อมูล) หรือกล่องอีเมล (หน้าอีเมล) ก่อน');
  return '<div class="card"><h3>' + esc(t('Daily briefing', 'สรุปประจำวัน')) + '</h3><div class="set row"><div class="grow"><b>' +
    esc(t('Write a briefing every day', 'เขียนสรุปให้ทุกวัน')) + '</b><div class="small muted">' +
    esc(t('Today’s calendar, the unread email, what the routines did and the latest meetings — as a new chat, once a day while the app is open.',
      'นัดวันนี้ อีเมลที่ยังไม่อ่าน งานประจำที่ทำไป และการประชุมล่าสุด — เป็นแชทใหม่วันละครั้งขณะเปิดโปรแกรมอยู่')) +
    '</div></div><input type="time" class="time" data-change="briefingAt" value="' + esc(st.briefing_at || '08:00') + '">' + sw('briefing_on') +
    '</div><div class="set row"><div class="grow small muted">' + esc(line) + '</div><button class="btn" data-act="briefingNow"' +
    (busy.briefing ? ' disabled>' + esc(t('Writing…', 'กำลังเขียน…')) : '>' + esc(t('Write it now', 'สรุปตอนนี้'))) + '</button></div></div>';
}

MORE.act.briefingNow = async function () {
  busy.briefing = true;
  if (page === 'settings') viewSettings();
  const r = await api('/api/briefing/run', {});
  busy.briefing = false;
  if (!r.ok) {
    toast(r.message);
    if (page === 'settings') viewSettings();
    return;
  }
  chatID = r.chat || '';
  localStorage.setItem('chat', chatID);
  go('ask');
};
