// The Sources page: the clinic, calendar, Drive and model cards.

// The last /api/calendar reply; the rest of the page comes from the state.
let cal = { links: [], events: [], message: '' };

MORE.pages.sources = function (fromState) {
  viewSources();
  if (fromState) return;
  api('/api/calendar').then(function (r) {
    if (!r.ok) return;
    cal = { links: Array.isArray(r.links) ? r.links : [], events: Array.isArray(r.events) ? r.events : [], message: r.message || '' };
    if (page === 'sources' && !sheetOpen()) viewSources();
  });
};

function srcCard(id, icon, title, tag, body, right) {
  return '<div class="card" id="' + id + '"><div class="row top"><div class="badge">' + ic(icon) + '</div><div class="grow"><div class="row"><h3>' +
    esc(title) + '</h3>' + (tag || '') + '</div>' + body + '</div>' + (right || '') + '</div></div>';
}

function tagHTML(kind, text) {
  return '<span class="tag' + (kind ? ' ' + kind : '') + '">' + esc(text) + '</span>';
}

const CLINIC_TAGS = {
  off: ['', 'Not connected', 'ยังไม่ได้เชื่อมต่อ'],
  connecting: ['warn', 'Waiting for the sign-in in your browser…', 'รอการเข้าสู่ระบบในเบราว์เซอร์…'],
  checking: ['warn', 'Checking…', 'กำลังตรวจสอบ…'],
  ready: ['ok', 'Connected', 'เชื่อมต่อแล้ว'],
  refused: ['bad', 'Not connected', 'เชื่อมต่อไม่ได้'],
  failed: ['warn', 'Cannot reach the clinic server', 'ติดต่อเซิร์ฟเวอร์คลินิกไม่ได้'],
};

function clinicCard() {
  const c = (S && S.clinic) || {};
  const known = Object.prototype.hasOwnProperty.call(CLINIC_TAGS, c.status) ? CLINIC_TAGS[c.status] : null;
  const tag = known ? tagHTML(known[0], t(known[1], known[2])) : tagHTML('', c.status || '');
  const shops = Array.isArray(c.shops) ? c.shops : [];
  let detail;
  if (c.ready && c.shop) {
    detail = c.shop.name + ' (' + c.shop.code + ')' + ' · ' + (c.shop.is_owner ? t('owner', 'สิทธิ์เจ้าของ') : t('manager', 'สิทธิ์ผู้จัดการ')) +
      ' · ' + (c.email || '') + ' · ' + (c.tools || 0) + ' ' + t('read-only tools', 'เครื่องมือ (อ่านอย่างเดียว)');
  } else {
    detail = c.message || t('Ask about queues, appointments, customers, bills, sales and stock of your own clinic. Read-only.',
      'ถามเรื่องคิว นัดหมาย ลูกค้า ใบเสร็จ ยอดขาย และสต็อกของคลินิกคุณเองได้ (อ่านอย่างเดียว)');
  }
  let buttons;
  if (c.status === 'connecting') {
    buttons = '<button class="btn" data-act="clinicCancel">' + esc(t('Cancel', 'ยกเลิก')) + '</button>';
  } else if (c.linked) {
    buttons = '<button class="btn" data-act="clinicVerify">' + esc(t('Check again', 'ตรวจสอบอีกครั้ง')) + '</button>' +
      '<button class="btn danger" data-act="clinicDisconnect">' + esc(t('Disconnect', 'ยกเลิกการเชื่อมต่อ')) + '</button>';
  } else {
    buttons = '<button class="btn primary" data-act="clinicConnect">' + esc(t('Connect', 'เชื่อมต่อ')) + '</button>';
  }
  let list = '';
  if (c.ready && shops.length > 1) {
    const cur = c.shop ? c.shop.id : null;
    list = '<div class="set row"><div class="grow"><b>' + esc(t('Clinic to look at', 'คลินิกที่ใช้งาน')) + '</b><div class="small muted">' +
      esc(t('Only clinics where you are the owner or a manager.', 'เฉพาะคลินิกที่คุณเป็นเจ้าของหรือผู้จัดการ')) +
      '</div></div><select class="narrow" data-change="clinicSwitch">' + shops.map(function (s) {
        return '<option value="' + esc(s.id) + '"' + (s.id === cur ? ' selected' : '') + '>' + esc(s.name + ' (' + s.code + ')') + '</option>';
      }).join('') + '</select></div>';
  }
  const note = '<div class="set small muted">' +
    esc(t('You must be the owner or a manager of the clinic, and the clinic must not be suspended or expired. Both are checked again every time the app starts and every 15 minutes.',
      'ต้องเป็นเจ้าของหรือผู้จัดการของคลินิก และคลินิกต้องไม่ถูกระงับหรือหมดอายุ ทั้งสองข้อจะถูกตรวจใหม่ทุกครั้งที่เปิดโปรแกรมและทุก 15 นาที')) + '</div>';
  return srcCard('src-clinic', 'clinic', t('Quorva Platform clinic', 'คลินิกบน Quorva Platform'), tag,
    '<div class="small muted" id="clinic-detail">' + esc(detail) + '</div><div class="row" style="margin-top:10px">' + buttons + '</div>' + list + note);
}

function calEventLine(e) {
  let line;
  if (e.all_day) {
    const d = new Date(e.start);
    line = (isNaN(d.getTime()) ? '' : d.toLocaleDateString(loc(), { weekday: 'short', day: 'numeric', month: 'short' })) + ' · ' + t('all day', 'ทั้งวัน');
  } else {
    line = dayTime(e.start);
  }
  if (e.location) line += ' · ' + e.location;
  line += ' · ' + (e.calendar || '');
  return line;
}

function calendarCard() {
  const links = Array.isArray(cal.links) ? cal.links : [];
  const has = links.length > 0;
  const tag = has ? tagHTML('ok', t('Connected', 'เชื่อมต่อแล้ว')) : tagHTML('', t('Not connected', 'ยังไม่ได้เชื่อมต่อ'));
  const right = '<div class="row">' + (has ? '<button class="btn ghost icon" data-act="calRefresh" title="' + esc(t('Refresh', 'รีเฟรช')) + '">' + ic('retry') + '</button>' : '') +
    '<button class="btn' + (has ? '' : ' primary') + '" data-act="calAdd">' + ic('plus') + esc(t('Add link', 'เพิ่มลิงก์')) + '</button></div>';
  let body = '<div class="small muted">' +
    esc(t('Add your calendar’s private link (.ics) from Google Calendar, Outlook or iCloud. The assistant can then answer “what is on today?” and write the daily briefing. Read-only.',
      'เพิ่มลิงก์ส่วนตัว (.ics) ของปฏิทิน Google Calendar, Outlook หรือ iCloud แล้วผู้ช่วยจะตอบได้ว่า “วันนี้มีนัดอะไร” และใช้เขียนสรุปประจำวัน (อ่านอย่างเดียว)')) + '</div>';
  body += links.map(function (l) {
    const state = l.last_error
      ? '<span style="color:var(--warn)">' + esc(l.last_error) + '</span>'
      : esc(t(l.events + ' events', l.events + ' รายการ') + (l.last_ok ? ' · ' + when(l.last_ok) : ''));
    return '<div class="set row calrow"><div class="grow"><b>' + esc(l.name) + '</b><div class="small muted">' + esc(l.host) + ' · ' + state +
      '</div></div><button class="btn ghost icon" data-act="calRemove" data-id="' + esc(l.id) + '" title="' + esc(t('Remove', 'ลบ')) + '">' + ic('x') + '</button></div>';
  }).join('');
  if (cal.message) body += '<div class="err">' + esc(cal.message) + '</div>';
  if (has) {
    const events = (Array.isArray(cal.events) ? cal.events : []).slice(0, 8);
    body += '<div class="set"><div class="small muted">' + esc(t('Coming up (14 days)', 'นัดที่จะถึง (14 วัน)')) + '</div>' +
      (events.length ? events.map(function (e) {
        return '<div class="calevent"><b>' + esc(e.title || t('(no title)', '(ไม่มีชื่อ)')) + '</b><div class="small muted">' + esc(calEventLine(e)) + '</div></div>';
      }).join('') : '<div class="small faint">' + esc(t('Nothing on the calendar.', 'ไม่มีนัดในช่วงนี้')) + '</div>') + '</div>';
  }
  return srcCard('src-cal', 'cal', t('Calendar', 'ปฏิทิน'), tag, body, right);
}

function driveCard() {
  const d = (S && S.links && S.links.drive) || {};
  let tag, buttons;
  if (d.connecting) {
    tag = tagHTML('warn', t('Waiting for the permission page in your browser…', 'รอการอนุญาตในเบราว์เซอร์…'));
    buttons = '<button class="btn" data-act="driveCancel">' + esc(t('Cancel', 'ยกเลิก')) + '</button>';
  } else if (d.connected) {
    tag = tagHTML('ok', t('Connected', 'เชื่อมต่อแล้ว'));
    buttons = '<button class="btn danger" data-act="driveDisconnect">' + esc(t('Disconnect', 'ยกเลิกการเชื่อมต่อ')) + '</button>';
  } else if (d.has_client) {
    tag = tagHTML('', t('Not connected', 'ยังไม่ได้เชื่อมต่อ'));
    buttons = '<button class="btn ghost" data-act="driveSetup">' + esc(t('Change key', 'เปลี่ยนคีย์')) + '</button>' +
      '<button class="btn primary" data-act="driveConnect">' + esc(t('Connect', 'เชื่อมต่อ')) + '</button>';
  } else {
    tag = tagHTML('', t('Not connected', 'ยังไม่ได้เชื่อมต่อ'));
    buttons = '<button class="btn primary" data-act="driveSetup">' + esc(t('Set up', 'ตั้งค่า')) + '</button>';
  }
  const line = d.connected
    ? (d.email || '') + ' · ' + t('The assistant can search and read your Drive files, and put files it made into your Drive.',
      'ผู้ช่วยค้นและอ่านไฟล์ใน Drive ของคุณได้ และนำไฟล์ที่สร้างไปเก็บใน Drive ได้')
    : t('Search and read files in your Google Drive, and upload files the assistant made. Needs a Google “OAuth client” of your own (free, set up once).',
      'ค้นและอ่านไฟล์ใน Google Drive ของคุณ และอัปโหลดไฟล์ที่ผู้ช่วยสร้าง · ต้องมี “OAuth client” ของ Google เป็นของคุณเอง (ฟรี ตั้งค่าครั้งเดียว)');
  const body = '<div class="small muted">' + esc(line) + '</div>' +
    (d.message ? '<div class="small" style="color:var(--warn)">' + esc(d.message) + '</div>' : '') +
    '<div class="row" style="margin-top:10px">' + buttons + '</div>';
  return srcCard('src-drive', 'cloud', 'Google Drive', tag, body);
}

function ollamaCard() {
  const o = (S && S.ollama) || {};
  const models = Array.isArray(o.models) ? o.models : [];
  const cmd = 'ollama pull ' + ((S && S.default_model) || '');
  let tag, line;
  if (o.chosen) {
    tag = tagHTML(o.running ? 'ok' : 'warn', t('Ready', 'พร้อมใช้งาน'));
    line = esc(t('Answering with', 'ตอบด้วยโมเดล')) + ' <b>' + esc(o.chosen) + '</b> · ' + esc(t('installed', 'ที่ติดตั้งไว้')) + ': ' + esc(models.join(', '));
  } else if (o.running) {
    tag = tagHTML('warn', t('No model yet', 'ยังไม่มีโมเดล'));
    line = esc(t('Run', 'รัน')) + ' <span class="mono">' + esc(cmd) + '</span>';
  } else {
    tag = tagHTML('warn', t('Not found', 'ไม่พบ'));
    line = esc(t('Install Ollama from its web site, then run', 'ติดตั้ง Ollama จากเว็บไซต์ของ Ollama แล้วรัน')) + ' <span class="mono">' + esc(cmd) + '</span>';
  }
  const right = '<button class="btn" data-act="openURL" data-url="https://ollama.com/download">ollama.com</button>';
  return srcCard('src-ollama', 'cpu', t('AI on this PC (Ollama)', 'AI ในเครื่อง (Ollama)'), tag, '<div class="small muted">' + line + '</div>', right);
}

function viewSources() {
  const pg = $('#page');
  if (!pg || !S) return;
  const web = srcCard('src-web', 'globe', t('Web search', 'ค้นเว็บ'), '',
    '<div class="small muted">' + esc(t('Only the search words leave this PC (DuckDuckGo and Bing). Clinic records are never sent to the web.',
      'มีเพียงคำค้นที่ออกจากเครื่อง (DuckDuckGo และ Bing) ข้อมูลคลินิกจะไม่ถูกส่งออกเว็บ')) + '</div>', sw('ask_uses_web'));
  const files = srcCard('src-files', 'folder', t('Your files', 'ไฟล์ของคุณ'), '',
    '<div class="small muted">' + esc(t('Attach PDF, Word, Excel, CSV or text files to a question with the paper-clip, or put them in',
      'แนบไฟล์ PDF, Word, Excel, CSV หรือข้อความกับคำถามด้วยปุ่มคลิป หรือวางไว้ใน')) + ' <span class="mono">' + esc(S.docs_dir) + '</span></div>',
    '<button class="btn" data-act="openFile" data-name="">' + esc(t('Open folder', 'เปิดโฟลเดอร์')) + '</button>');
  pg.innerHTML = '<div class="wrap"><h1>' + esc(t('Sources', 'แหล่งข้อมูล')) + '</h1><p class="sub">' +
    esc(t('What the assistant can look into for you.', 'สิ่งที่ผู้ช่วยเข้าไปดูให้คุณได้')) + '</p>' +
    clinicCard() + calendarCard() + driveCard() + ollamaCard() + web + files + '</div>';
}

// Redraws the Sources page after an action, when it is still the page shown.
async function sourcesAgain() {
  await refreshState();
  if (page === 'sources' && !sheetOpen()) viewSources();
}

Object.assign(MORE.act, {
  clinicConnect: async function () {
    const r = await api('/api/clinic/connect', {});
    if (!r.ok) toast(r.message);
    await sourcesAgain();
  },
  clinicCancel: async function () {
    await api('/api/clinic/cancel', {});
    await sleep(500);
    await sourcesAgain();
  },
  clinicDisconnect: async function () {
    const r = await api('/api/clinic/disconnect', {});
    if (!r.ok) toast(r.message);
    await sourcesAgain();
  },
  clinicVerify: async function () {
    const r = await api('/api/clinic/verify', {});
    if (r.line) toast(r.line);
    else if (r.message) toast(r.message);
    await sourcesAgain();
  },
  calAdd: function () {
    modal('<h3>' + esc(t('Add a calendar', 'เพิ่มปฏิทิน')) + '</h3><label class="f">' + esc(t('Name', 'ชื่อ')) +
      '<input type="text" id="cal-name" placeholder="' + esc(t('e.g. Work', 'เช่น งาน')) + '"></label><label class="f">' +
      esc(t('Private link (.ics)', 'ลิงก์ส่วนตัว (.ics)')) + '<input type="text" id="cal-url" class="mono" placeholder="https://calendar.google.com/calendar/ical/you%40gmail.com/private-0123456789abcdef/basic.ics"></label>' +
      '<div class="small muted"><div><b>Google Calendar</b>: ' + esc(t('Settings → your calendar → “Secret address in iCal format”.', 'การตั้งค่า → เลือกปฏิทิน → “ที่อยู่ลับในรูปแบบ iCal”')) +
      '</div><div><b>Outlook</b>: ' + esc(t('Settings → Calendar → Shared calendars → Publish a calendar → ICS link.', 'การตั้งค่า → ปฏิทิน → ปฏิทินที่แชร์ → เผยแพร่ปฏิทิน → ลิงก์ ICS')) +
      '</div><div><b>iCloud</b>: ' + esc(t('Calendar → share → Public Calendar → copy the link.', 'ปฏิทิน → แชร์ → ปฏิทินสาธารณะ → คัดลอกลิงก์')) + '</div><p>' +
      esc(t('Anyone who has this link can read the calendar: it is kept encrypted on this PC and never shown again.', 'ใครมีลิงก์นี้จะอ่านปฏิทินได้ — โปรแกรมเก็บแบบเข้ารหัสในเครื่องนี้และไม่แสดงซ้ำ')) +
      '</p></div><div class="err" id="cal-err" hidden></div><div class="foot"><button class="btn" data-act="closeModal">' + esc(t('Cancel', 'ยกเลิก')) +
      '</button><button class="btn primary" id="cal-save" data-act="calSave">' + esc(t('Add', 'เพิ่ม')) + '</button></div>');
  },
  calSave: async function (el) {
    el.disabled = true;
    el.textContent = t('Checking…', 'กำลังตรวจสอบ…');
    const name = $('#cal-name');
    const url = $('#cal-url');
    const r = await api('/api/calendar', { name: name ? name.value : '', url: url ? url.value : '' });
    if (!r.ok) {
      el.disabled = false;
      el.textContent = t('Add', 'เพิ่ม');
      sheetError('cal-err', r.message);
      return;
    }
    cal = { links: Array.isArray(r.links) ? r.links : [], events: Array.isArray(r.events) ? r.events : [], message: r.message || '' };
    closeModal();
    await refreshState();
    if (page === 'sources') renderPage();
  },
  calRemove: async function (el) {
    const r = await api('/api/calendar?id=' + encodeURIComponent(el.dataset.id || ''), undefined, 'DELETE');
    if (!r.ok) toast(r.message);
    if (r.ok) cal = { links: Array.isArray(r.links) ? r.links : [], events: Array.isArray(r.events) ? r.events : [], message: r.message || '' };
    await sourcesAgain();
  },
  calRefresh: async function () {
    await api('/api/calendar/refresh', {});
    if (page === 'sources') renderPage();
  },
  driveSetup: function () {
    const d = (S && S.links && S.links.drive) || {};
    modal('<h3>Google Drive</h3><ol class="small muted"><li>' + esc(t('Open', 'เปิด')) +
      ' <a href="#" data-act="openURL" data-url="https://console.cloud.google.com/apis/library/drive.googleapis.com">Google Cloud Console</a> ' +
      esc(t('→ create a project → enable “Google Drive API”.', '→ สร้างโปรเจกต์ → เปิดใช้ “Google Drive API”')) + '</li><li>' +
      esc(t('“OAuth consent screen”: External, add your own Google address as a test user.', '“OAuth consent screen”: เลือก External แล้วเพิ่มอีเมล Google ของคุณเป็น test user')) + '</li><li>' +
      esc(t('“Credentials” → Create credentials → OAuth client ID → type “Desktop app”. Copy the client ID and the client secret here.',
        '“Credentials” → Create credentials → OAuth client ID → ชนิด “Desktop app” แล้วคัดลอก Client ID และ Client secret มาวางที่นี่')) + '</li><li>' +
      esc(t('While the project is in “Testing”, Google asks you to connect again every 7 days; publish it (“In production”) to avoid that.',
        'ขณะโปรเจกต์อยู่ในสถานะ “Testing” Google จะให้เชื่อมต่อใหม่ทุก 7 วัน — กด Publish (“In production”) เพื่อเลี่ยง')) + '</li></ol>' +
      '<label class="f">Client ID<input type="text" id="drive-id" class="mono" placeholder="….apps.googleusercontent.com" value="' + esc(d.client_id || '') + '"></label>' +
      '<label class="f">Client secret' + (d.has_client ? esc(t(' (leave empty to keep the saved one)', ' (เว้นว่างเพื่อใช้ค่าที่บันทึกไว้)')) : '') +
      '<input type="password" id="drive-secret" class="mono" autocomplete="off"></label><div class="err" id="drive-err" hidden></div>' +
      '<div class="foot"><button class="btn" data-act="closeModal">' + esc(t('Cancel', 'ยกเลิก')) + '</button><button class="btn primary" data-act="driveSave">' +
      esc(t('Save', 'บันทึก')) + '</button></div>');
  },
  driveSave: async function () {
    const id = $('#drive-id');
    const secret = $('#drive-secret');
    const r = await api('/api/drive/client', { id: id ? id.value : '', secret: secret ? secret.value : '' });
    if (!r.ok) {
      sheetError('drive-err', r.message);
      return;
    }
    closeModal();
    await sourcesAgain();
  },
  driveConnect: async function () {
    const r = await api('/api/drive/connect', {});
    if (!r.ok) toast(r.message);
    await sleep(600);
    await sourcesAgain();
  },
  driveCancel: async function () {
    await api('/api/drive/cancel', {});
    await sleep(500);
    await sourcesAgain();
  },
  driveDisconnect: async function () {
    await api('/api/drive/disconnect', {});
    await sourcesAgain();
  },
});

MORE.change.clinicSwitch = async function (el) {
  const r = await api('/api/clinic/switch', { shop: Number(el.value) });
  if (r.line) toast(r.line);
  await sourcesAgain();
};
