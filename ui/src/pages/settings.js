// The Settings page: the general switches, the model, the memory, the daily briefing and updates.

let memory = [];

function swRow(title, small, key) {
  return div('set row', div('grow', div('', esc(title)) + div('small muted', esc(small))) + sw(key));
}

// The updater's failures in both languages. Its message keeps the language of the moment it was made
// in; the line is made again from it in the language shown now. A text not listed (a system error) is
// shown as it came.
const UPDATE_FAILURES = [
  ['Could not check for updates. It will be tried again later.', 'ตรวจหารุ่นใหม่ไม่ได้ จะลองใหม่ภายหลัง'],
  ['The update information failed its signature check and was ignored.',
    'ข้อมูลอัปเดตไม่ผ่านการตรวจลายเซ็น จึงไม่ใช้ข้อมูลนี้'],
  ['The update information is not valid and was ignored.', 'ข้อมูลอัปเดตไม่ถูกต้อง จึงไม่ใช้ข้อมูลนี้'],
  ['The download failed. Try again.', 'ดาวน์โหลดไม่สำเร็จ ลองใหม่อีกครั้ง'],
  ['The update failed its integrity check and was not installed.',
    'ไฟล์อัปเดตไม่ผ่านการตรวจสอบความถูกต้อง จึงไม่ได้ติดตั้ง'],
];

function updFailure(message) {
  const m = message || '';
  const pair = UPDATE_FAILURES.find(function (p) { return p[0] === m || p[1] === m; });
  return pair ? t(pair[0], pair[1]) : m;
}

function updText(u) {
  switch (u.state) {
    case 'dev': return t('Development build — updates are off.', 'รุ่นสำหรับพัฒนา — ไม่อัปเดตอัตโนมัติ');
    case 'checking': return t('Checking…', 'กำลังตรวจ…');
    case 'uptodate': return t('You have the latest version.', 'เป็นรุ่นล่าสุดแล้ว');
    case 'available': return t('Version ', 'มีรุ่น ') + (u.version || '') + t(' is available.', ' ให้อัปเดต');
    case 'downloading': return t('Downloading…', 'กำลังดาวน์โหลด…');
    case 'ready': return t('Ready to install.', 'พร้อมติดตั้ง');
    case 'failed': return updFailure(u.message);
    default: return '';
  }
}

function langTabs(en) {
  return div('set row', div('grow', tx('Language', 'ภาษา')) + div('tabs',
    '<button class="' + (en ? '' : 'on') + '" data-act="lang" data-lang="th">ไทย</button>' +
    '<button class="' + (en ? 'on' : '') + '" data-act="lang" data-lang="en">English</button>'));
}

function modelRow(st, o) {
  const models = Array.isArray(o.models) ? o.models : [];
  const chosenOK = models.indexOf(st.assistant_model) >= 0;
  const note = o.running
    ? t('“Automatic” uses the strongest model installed on this PC',
      '“อัตโนมัติ” เลือกโมเดลที่เก่งที่สุดที่ติดตั้งไว้ในเครื่อง') +
      (o.chosen ? ' (' + o.chosen + ')' : '')
    : t('Ollama was not found on this PC.', 'ไม่พบ Ollama ในเครื่องนี้');
  return div('set row', div('grow', div('', tx('AI model', 'โมเดล AI')) + div('small muted', esc(note))) +
    '<select class="narrow" data-change="model">' + option('auto', !chosenOK, tx('Automatic', 'อัตโนมัติ')) +
    models.map(function (m) { return option(esc(m), m === st.assistant_model, esc(m)); }).join('') + '</select>');
}

function settingsGeneral(st, o) {
  return div('card', '<h3>' + tx('General', 'ทั่วไป') + '</h3>' + langTabs(st.lang === 'en') + modelRow(st, o) +
    swRow(t('Web search', 'ค้นเว็บ'),
      t('The assistant may search the web and read pages.', 'ให้ผู้ช่วยค้นเว็บและอ่านหน้าเว็บได้'), 'ask_uses_web') +
    swRow(t('Let the assistant run timed POST webhooks', 'ให้ผู้ช่วยรัน Webhook แบบ POST ที่ตั้งเวลาไว้ได้'),
      t('Off: the assistant only runs webhooks you set to “run by hand”.',
        'ปิด: ผู้ช่วยรันได้เฉพาะ Webhook ที่ตั้งเป็น “กดรันเอง”'), 'ai_autonomy'));
}

function memoryRow(m) {
  return '<div class="row mem">' +
    div('grow', esc(m.text) +
      span('small faint', ' · ' + (m.learned ? tx('learned', 'ผู้ช่วยจำเอง') : tx('you added', 'คุณเพิ่ม')))) +
    btn('ghost icon', 'memDel', ic('x'), ' data-id="' + esc(m.id) + '" title="' + tx('Forget', 'ลบ') + '"') + '</div>';
}

function settingsMemory() {
  const items = memory.length ? memory.map(memoryRow).join('')
    : div('small muted', tx('Nothing remembered yet.', 'ยังไม่มีสิ่งที่จำไว้'));
  return div('card', '<h3>' + tx('Memory', 'ความจำของผู้ช่วย') + '</h3>' +
    swRow(t('Remember lasting facts and preferences', 'จำข้อมูลและความชอบที่ใช้ได้ต่อเนื่อง'),
      t('Kept on this PC only. Say “จำไว้ว่า …” to add one yourself.',
        'เก็บไว้ในเครื่องนี้เท่านั้น · พิมพ์ “จำไว้ว่า …” เพื่อเพิ่มเอง'), 'ai_learns') +
    div('set', items) +
    div('set row', '<input type="text" id="mem-text" class="grow" placeholder="' +
      tx('e.g. Answer me in short bullet points', 'เช่น ตอบเป็นข้อสั้น ๆ เสมอ') + '">' +
      btn('', 'memAdd', tx('Add', 'เพิ่ม'))));
}

function settingsUpdates(u) {
  const ut = updText(u);
  const button = u.state === 'available' || u.state === 'ready' ? installButton()
    : btn('', 'updateCheck', tx('Check now', 'ตรวจหารุ่นใหม่'), u.state === 'dev' ? ' disabled' : '');
  return div('card', '<h3>' + tx('Updates', 'อัปเดตโปรแกรม') + '</h3>' +
    div('set row', div('grow', '<b>' + esc(S.brand) + ' ' + esc(S.version) + '</b>' +
      div('small muted', 'build ' + esc(S.build) + (ut ? ' · ' + esc(ut) : ''))) + button) +
    swRow(t('Check for new versions automatically', 'ตรวจหารุ่นใหม่อัตโนมัติ'),
      t('An update is only installed when its signature matches this program’s key.',
        'จะติดตั้งเฉพาะรุ่นที่ลายเซ็นตรงกับกุญแจของโปรแกรมนี้เท่านั้น'), 'auto_update'));
}

function settingsQuit() {
  return div('card', div('row', div('grow', '<h3>' + tx('Quit', 'ปิดโปรแกรม') + '</h3>' +
    div('small muted',
      tx('Closing the window also quits after a short while.', 'ปิดหน้าต่างแล้วโปรแกรมจะปิดตัวเองในไม่ช้า'))) +
    btn('danger', 'quit', tx('Quit Tessarine AI', 'ปิด Tessarine AI'))));
}

function viewSettings() {
  const pg = $('#page');
  if (!pg || !S) return;
  pg.innerHTML = div('wrap', '<h1>' + tx('Settings', 'ตั้งค่า') + '</h1><p class="sub">' +
    tx('How the assistant works on this PC.', 'การทำงานของผู้ช่วยบนเครื่องนี้') + '</p>' +
    settingsGeneral(S.settings || {}, S.ollama || {}) + settingsMemory() + briefingCard() +
    settingsUpdates(S.update || {}) + settingsQuit());
}

// ---- the daily briefing card of the Settings page -----------------------------------------------

function briefingCard() {
  const st = (S && S.settings) || {};
  const l = (S && S.links) || {};
  const reads = [];
  if (l.calendar > 0) reads.push(t('calendar', 'ปฏิทิน'));
  if (l.mail > 0) reads.push(t('mail', 'อีเมล'));
  const line = reads.length ? t('Reads: ', 'อ่านจาก: ') + reads.join(' · ')
    : t('Add a calendar link (Sources) or a mailbox (Mail) first.',
      'เพิ่มลิงก์ปฏิทิน (หน้าแหล่งข้อมูล) หรือกล่องอีเมล (หน้าอีเมล) ก่อน');
  const write = '<button class="btn" data-act="briefingNow"' +
    (busy.briefing ? ' disabled>' + tx('Writing…', 'กำลังเขียน…') : '>' + tx('Write it now', 'สรุปตอนนี้')) +
    '</button>';
  const what = tx('Today’s calendar, the unread email, what the routines did and the latest meetings — ' +
    'as a new chat, once a day while the app is open.',
    'นัดวันนี้ อีเมลที่ยังไม่อ่าน งานประจำที่ทำไป และการประชุมล่าสุด — เป็นแชทใหม่วันละครั้งขณะเปิดโปรแกรมอยู่');
  return div('card', '<h3>' + tx('Daily briefing', 'สรุปประจำวัน') + '</h3>' +
    div('set row', div('grow', '<b>' + tx('Write a briefing every day', 'เขียนสรุปให้ทุกวัน') + '</b>' +
      div('small muted', what)) +
      '<input type="time" class="time" data-change="briefingAt" value="' + esc(st.briefing_at || '08:00') + '">' +
      sw('briefing_on')) +
    div('set row', div('grow small muted', esc(line)) + write));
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
