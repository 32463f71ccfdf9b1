// The Settings page: the general switches, the model, the memory, the daily briefing and updates.

let memory = [];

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
