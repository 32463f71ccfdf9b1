// Texts in the two languages, escaping, dates, sizes and other small helpers of every page.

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

// The page's language, set only when it changes: even the same value has the style of the whole page
// worked out again (about 5 ms on a chat of 100 turns, at every state refresh).
function setPageLang(lang) {
  const el = document.documentElement;
  if (el.lang !== lang) el.lang = lang;
}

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
  return two(Math.floor(s / 60)) + ':' + two(s % 60);
}
