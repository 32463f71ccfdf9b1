// The Automations page: AI routines and webhooks, their sheets and their results.

let routines = { routines: [], running: [] };
let hooks = { hooks: [], running: [] };
const hookBusy = {};

function listOf(v) {
  return Array.isArray(v) ? v : [];
}

async function loadRoutines() {
  const r = await api('/api/routines');
  if (r && r.ok) routines = { routines: listOf(r.routines), running: listOf(r.running) };
}

async function loadHooks() {
  const r = await api('/api/hooks');
  if (r && r.ok) hooks = { hooks: listOf(r.hooks), running: listOf(r.running) };
}

// Redraws only while the page is shown.
function showHooks() {
  if (page === 'hooks') viewHooks();
}

// The running routines of the state as last looked at, and whether the list is to be asked again for
// them: a run started elsewhere (the timer, the assistant, another window) shows in the state first.
let routinesSeen = '[]';
let routinesDue = false;

// For the 1.5 s refresher: reload the list while a routine runs, and once after the state's running
// routines changed; never under an open sheet.
function routinesWanted() {
  const seen = JSON.stringify(listOf(S.links && S.links.routines_running));
  if (seen !== routinesSeen) {
    routinesSeen = seen;
    routinesDue = true;
  }
  if (sheetOpen() || !(routines.running.length || routinesDue)) return false;
  routinesDue = false;
  return true;
}

MORE.pages.hooks = async function (fromState) {
  viewHooks();
  if (fromState) return;
  routinesSeen = JSON.stringify(listOf(S && S.links && S.links.routines_running));
  routinesDue = false;
  await loadHooks();
  await loadRoutines();
  showHooks();
};

function routineWhen(r) {
  if (r.schedule === 'interval') return t('every ' + r.every_minutes + ' min', 'ทุก ' + r.every_minutes + ' นาที');
  if (r.schedule === 'daily') return t('every day ', 'ทุกวัน ') + (r.daily_at || '');
  if (r.schedule === 'weekdays') return t('Mon–Fri ', 'จันทร์–ศุกร์ ') + (r.daily_at || '');
  return t('Manual', 'กดเอง');
}

function hookWhen(w) {
  if (w.trigger === 'interval') return t('every ' + w.every_minutes + ' min', 'ทุก ' + w.every_minutes + ' นาที');
  if (w.trigger === 'daily') return t('daily ', 'ทุกวัน ') + (w.daily_at || '');
  return t('Manual', 'กดเอง');
}

function emptyCard(icon, title, text) {
  return div('card', div('empty', '<div class="badge big">' + ic(icon) + '</div><b>' + esc(title) + '</b>' +
    esc(text)));
}

function editButton(action, id) {
  return '<button class="btn ghost icon" title="' + tx('Edit', 'แก้ไข') + '" data-act="' + action + '" data-id="' +
    esc(id) + '">' +
    ic('gear') + '</button>';
}

// The Result, Run now and Edit buttons of a card; the run button shows "…" while it runs.
function cardButtons(kind, id, hasResult, running, disabled, runText) {
  return div('row', (hasResult ? btn('ghost', kind + 'Result', tx('Result', 'ดูผล'), ' data-id="' + esc(id) +
    '"') : '') +
    btn('', kind + 'Run', running ? '…' : esc(runText), ' data-id="' + esc(id) + '"' + (disabled ? ' disabled' : '')) +
    editButton(kind + 'Edit', id));
}

function routineStatus(r, running) {
  if (running) return '<span class="tag warn"><span class="dot"></span>' + tx('Working…', 'กำลังทำงาน…') + '</span>';
  if (r.last_run) {
    return '<span style="color:var(' + (r.last_ok ? '--ok' : '--warn') + ')">' +
      esc(r.last_ok ? t('Done', 'สำเร็จ') : t('Did not finish', 'ไม่สำเร็จ')) + '</span> · ' + esc(when(r.last_run));
  }
  return span('faint', tx('Not run yet', 'ยังไม่เคยทำงาน'));
}

function routineCard(r) {
  const running = routines.running.indexOf(r.id) >= 0;
  const right = cardButtons('routine', r.id, r.last_run, running, routines.running.length > 0, t('Run now', 'ทำเลย'));
  const title = div('row', '<b>' + esc(r.name) + '</b>' + span('tag', ic('clock') + esc(routineWhen(r))) +
    (r.enabled ? '' : span('tag', tx('Off', 'ปิดอยู่'))));
  return '<div class="card routine" data-id="' + esc(r.id) + '">' + div('row top', div('badge', ic('clock')) +
    div('grow', title + div('small muted clamp2', esc(r.prompt)) + div('small status', routineStatus(r, running))) +
    right) +
    '</div>';
}

function hookCard(w) {
  const busy = !!hookBusy['hook' + w.id];
  const line = w.last_run
    ? '<div class="small status" style="color:var(' + (w.last_ok ? '--ok' : '--warn') + ')">' + esc(w.last_status) +
      ' · ' +
      esc(when(w.last_run)) + '</div>'
    : '';
  const right = cardButtons('hook', w.id, w.last_run, busy, busy, t('Run now', 'รันเลย'));
  const title = div('row', '<b>' + esc(w.name) + '</b>' + span('tag', esc(w.method)) + span('tag', ic('clock') +
    esc(hookWhen(w))));
  return '<div class="card hook" data-id="' + esc(w.id) + '">' + div('row top', div('badge', ic('bolt')) +
    '<div class="grow" style="min-width:0">' + title + div('small muted mono ell', esc(w.url)) + line + '</div>' +
    right) +
    '</div>';
}

function routinesHTML() {
  const list = routines.routines;
  return '<h2>' + tx('AI routines', 'งานประจำของ AI') + '</h2><p class="sub">' +
    tx('Jobs the assistant does by itself on a schedule while the app is open — ' +
      'e.g. “every morning download today’s price list from … and keep it”. You can also just ask for one in the chat.',
    'งานที่ผู้ช่วยทำเองตามเวลาขณะเปิดโปรแกรมอยู่ เช่น “ทุกเช้าดาวน์โหลดเอกสารราคาจากเว็บ … มาเก็บไว้” — ' +
      'หรือสั่งในแชทได้เลย เช่น “ทุกวัน 8 โมง ช่วย…”') + '</p>' +
    (list.length ? list.map(routineCard).join('') : emptyCard('clock', t('No routines yet', 'ยังไม่มีงานประจำ'),
      t('Press “New routine”, or tell the assistant: ' +
        '“every day at 8:00 summarise the technology news into a Word file”.',
        'กด “เพิ่มงานประจำ” หรือบอกผู้ช่วยในแชท: “ทุกวัน 8:00 สรุปข่าวเทคโนโลยีเป็นไฟล์ Word”')));
}

function hooksHTML() {
  const list = hooks.hooks;
  return '<h2>Webhook</h2><p class="sub">' +
    tx('Send a GET or POST when you press run, on a timer or every day — and let the assistant run them for you.',
      'ส่งคำขอ GET หรือ POST เมื่อกดรัน ตามเวลา หรือทุกวัน และสั่งให้ผู้ช่วยรันให้ได้ด้วย') + '</p>' +
    (list.length ? list.map(hookCard).join('') : emptyCard('bolt', t('No webhooks yet', 'ยังไม่มี Webhook'),
      t('Examples: fetch today’s sales figures so the assistant can summarise them · ' +
        'post a message to LINE / Slack / your own system.',
      'ตัวอย่าง: ดึงยอดขายวันนี้ให้ผู้ช่วยสรุป · ส่งข้อความเข้า LINE / Slack / ระบบของคุณ')));
}

function viewHooks() {
  const pg = $('#page');
  if (!pg || page !== 'hooks') return;
  const head = div('row', '<h1 class="grow">' + tx('Automations', 'อัตโนมัติ') + '</h1>' +
    btn('primary', 'routineEdit', ic('plus') + tx('New routine', 'เพิ่มงานประจำ'), ' data-id=""') +
    btn('', 'hookEdit', ic('plus') + tx('New webhook', 'เพิ่ม Webhook'), ' data-id=""'));
  pg.innerHTML = div('wrap', head + '<section id="routines">' + routinesHTML() + '</section>' +
    '<section id="hooks">' + hooksHTML() + '</section>');
}

function options(list, value) {
  return list.map(function (o) { return option(esc(o[0]), o[0] === value, esc(o[1])); }).join('');
}

function switchHTML(id, on) {
  return div('set row', div('grow', tx('Enabled', 'เปิดใช้งาน')) +
    '<button class="sw' + (on ? ' on' : '') + '" role="switch" id="' + id + '" data-act="swLocal"></button>');
}

function sheetFoot(id, del, save) {
  return div('foot', (id ? btn('danger', del, tx('Delete', 'ลบ'), ' data-id="' + esc(id) + '"') : '') + spacer() +
    cancelButton() +
    btn('primary', save, tx('Save', 'บันทึก'), ' data-id="' + esc(id) + '"'));
}

// A labelled field of a sheet: the label's text, then the input's HTML.
function labelled(text, input) {
  return '<label class="f">' + esc(text) + input + '</label>';
}

// The "Runs" choice, then the time and the minutes it may need.
function whenFields(selectId, choices, value, inputs) {
  return div('two', labelled(t('Runs', 'ทำงานเมื่อ'), '<select id="' + selectId + '">' + options(choices, value) +
    '</select>') +
    inputs);
}

// The least and the most minutes between two runs of a routine; the store keeps the nearer end of any
// other number without a word.
const ROUTINE_MINUTES = [5, 1440];

function routineSheet(r) {
  r = r || { id: '', name: '', prompt: '', schedule: 'daily', every_minutes: 60, daily_at: '08:00', enabled: true };
  const choices = [
    ['daily', t('Every day at …', 'ทุกวัน เวลา …')], ['weekdays', t('Monday–Friday at …', 'จันทร์–ศุกร์ เวลา …')],
    ['interval', t('Every … minutes', 'ทุก ๆ … นาที')], ['manual', t('Only when I press run', 'เมื่อกดทำเองเท่านั้น')]];
  const daily = labelled(t('Time', 'เวลา'), '<input type="time" id="rt-daily" value="' + esc(r.daily_at || '08:00') +
    '">');
  const every = labelled(t('Minutes', 'นาที') + ' (' + ROUTINE_MINUTES[0] + '–' + ROUTINE_MINUTES[1] + ')',
    '<input type="number" id="rt-every" min="' + ROUTINE_MINUTES[0] + '" max="' + ROUTINE_MINUTES[1] + '" value="' +
    esc(r.every_minutes || 60) + '">');
  const prompt = '<textarea id="rt-prompt" rows="5" placeholder="' +
    tx('Download the PDF price list from https://… and keep it. Then tell me what changed from yesterday.',
      'ดาวน์โหลดไฟล์ PDF ราคาจาก https://… มาเก็บไว้ แล้วบอกว่าต่างจากเมื่อวานอย่างไร') + '">' + esc(r.prompt) +
      '</textarea>';
  modal('<h3>' + tx('AI routine', 'งานประจำของ AI') + '</h3>' +
    labelled(t('Name', 'ชื่อ'), '<input type="text" id="rt-name" value="' + esc(r.name) + '" placeholder="' +
      tx('e.g. Morning price list', 'เช่น เอกสารราคาประจำวัน') + '">') +
    labelled(t('What to do each time — write it as you would ask the assistant',
    'ให้ทำอะไรทุกครั้ง — เขียนเหมือนสั่งผู้ช่วยในแชท'),
      prompt) +
    whenFields('rt-schedule', choices, r.schedule, daily + every) + switchHTML('rt-enabled', r.enabled) +
    div('small faint', tx('Runs only while the app is open. Each run is written into its own chat. ' +
      'A routine can read, search, download documents and make files; it cannot set up other routines.',
    'ทำงานเฉพาะขณะเปิดโปรแกรมอยู่ · ผลแต่ละครั้งถูกเขียนลงแชทของงานนั้น · ' +
      'งานประจำค้นข้อมูล อ่านไฟล์ ดาวน์โหลดเอกสาร และสร้างไฟล์ได้ แต่ตั้งงานประจำอื่นเองไม่ได้')) +
    '<div class="err" id="rt-err" hidden></div>' + sheetFoot(r.id, 'routineDelete', 'routineSave'));
}

function hookSheet(w) {
  w = w || { id: '', name: '', method: 'GET', url: '', headers: '', body: '', trigger: 'manual', every_minutes: 60,
    daily_at: '09:00', enabled: true };
  const choices = [
    ['manual', t('Only when I run it (or ask the AI to)', 'เมื่อกดรันเอง (หรือสั่ง AI)')], ['interval',
      t('Every … minutes', 'ทุก ๆ … นาที')],
    ['daily', t('Every day at …', 'ทุกวัน เวลา …')]];
  const every = labelled(t('Minutes', 'นาที'),
    '<input type="number" id="hk-every" min="1" max="1440" value="' + esc(w.every_minutes) + '">');
  const daily = labelled(t('Time', 'เวลา'), '<input type="time" id="hk-daily" value="' + esc(w.daily_at) + '">');
  modal('<h3>Webhook</h3>' +
    labelled(t('Name', 'ชื่อ'), '<input type="text" id="hk-name" value="' + esc(w.name) + '" placeholder="' +
      tx('e.g. Today’s sales', 'เช่น ยอดขายวันนี้') + '">') +
    div('row', '<select id="hk-method" style="width:110px">' + options([['GET', 'GET'], ['POST', 'POST']], w.method) +
    '</select>' +
      '<input type="text" id="hk-url" class="mono grow" value="' + esc(w.url) + '" placeholder="https://…">') +
    whenFields('hk-trigger', choices, w.trigger, every + daily) +
    labelled(t('Headers — one per line, e.g. Authorization: Bearer …',
    'Header — บรรทัดละรายการ เช่น Authorization: Bearer …'),
      '<textarea id="hk-headers" class="mono" rows="2">' + esc(w.headers) + '</textarea>') +
    labelled(t('Body (POST) — empty sends the date and time as JSON; or write your own with {{date}} {{time}}',
      'ข้อมูลที่ส่ง (POST) — เว้นว่างเพื่อส่งวันที่และเวลาเป็น JSON หรือเขียนเองโดยใช้ {{date}} {{time}}'),
    '<textarea id="hk-body" class="mono" rows="3">' + esc(w.body) + '</textarea>') +
    switchHTML('hk-enabled', w.enabled) +
    div('small faint',
    tx('Everything in the request leaves this PC and goes to that address. Use addresses you trust. ' +
      'While the app is closed, timed webhooks do not run.',
    'ข้อมูลในคำขอจะถูกส่งออกจากเครื่องนี้ไปยังที่อยู่ดังกล่าว ใช้กับที่อยู่ที่คุณไว้ใจเท่านั้น · ' +
      'ขณะปิดโปรแกรม Webhook แบบตั้งเวลาจะไม่ทำงาน')) +
    '<div class="err" id="hk-err" hidden></div>' + sheetFoot(w.id, 'hookDelete', 'hookSave'));
}

function switchOn(id) {
  const el = $('#' + id);
  return !!(el && el.classList.contains('on'));
}

function findBy(list, id) {
  return list.find(function (x) { return x.id === id; });
}

function resultSheet(title, line, box, foot) {
  modal('<h3>' + esc(title) + '</h3>' + div('small muted', line) + box + div('foot', (foot || '') + spacer() +
    closeButton()));
}

function takeRoutines(r) {
  routines = { routines: listOf(r.routines), running: listOf(r.running) };
}

function takeHooks(r) {
  hooks = { hooks: listOf(r.hooks), running: listOf(r.running) };
}

Object.assign(MORE.act, {
  routineEdit: function (el) {
    routineSheet(el.dataset.id ? findBy(routines.routines, el.dataset.id) : null);
  },
  routineSave: async function (el) {
    const id = el.dataset.id || '';
    const r = Object.assign({}, (id && findBy(routines.routines, id)) || {});
    r.id = id;
    r.name = field('rt-name');
    r.prompt = field('rt-prompt');
    r.schedule = field('rt-schedule');
    r.every_minutes = Number(field('rt-every')) || 60;
    const [least, most] = ROUTINE_MINUTES;
    const kept = Math.min(most, Math.max(least, Math.round(r.every_minutes)));
    if (kept !== r.every_minutes) {
      // Shown in the field before anything is saved, so what is saved is what the sheet said.
      const f = $('#rt-every');
      f.value = kept;
      f.focus();
      sheetError('rt-err', t('Minutes go from ' + least + ' to ' + most + ', so the field now says ' + kept +
        '. Press Save to keep it.',
      'ตั้งนาทีได้ตั้งแต่ ' + least + ' ถึง ' + most + ' ช่องนี้จึงเป็น ' + kept + ' แล้ว กด “บันทึก” เพื่อใช้ค่านี้'));
      return;
    }
    r.daily_at = field('rt-daily') || '08:00';
    r.enabled = switchOn('rt-enabled');
    const res = await api('/api/routines', r);
    if (!res.ok) {
      sheetError('rt-err', res.message);
      return;
    }
    takeRoutines(res);
    closeModal();
    showHooks();
  },
  routineDelete: async function (el) {
    const r = await api('/api/routines?id=' + encodeURIComponent(el.dataset.id || ''), undefined, 'DELETE');
    if (!r.ok) toast(r.message);
    if (r.ok) takeRoutines(r);
    closeModal();
    showHooks();
  },
  routineRun: async function (el) {
    const id = el.dataset.id || '';
    const r = await api('/api/routines/run?id=' + encodeURIComponent(id), {});
    if (!r.ok) {
      toast(r.message);
      return;
    }
    routines.running = [id];
    showHooks();
  },
  routineResult: function (el) {
    const r = findBy(routines.routines, el.dataset.id) || {};
    resultSheet(r.name, esc(r.last_ok ? t('Done', 'สำเร็จ') : t('Did not finish', 'ไม่สำเร็จ')) + ' · ' +
      esc(when(r.last_run)),
      div('out ans', md(r.last_result || '')),
      r.chat_id ? btn('', 'routineChat', tx('Open its chat', 'เปิดแชทของงานนี้'), ' data-id="' + esc(r.chat_id) +
      '"') : '');
  },
  routineChat: function (el) {
    closeModal();
    chatID = el.dataset.id || '';
    localStorage.setItem('chat', chatID);
    go('ask');
  },
  hookEdit: function (el) {
    hookSheet(el.dataset.id ? findBy(hooks.hooks, el.dataset.id) : null);
  },
  hookSave: async function (el) {
    const w = {
      id: el.dataset.id || '',
      name: field('hk-name'),
      method: field('hk-method'),
      url: field('hk-url'),
      headers: field('hk-headers'),
      body: field('hk-body'),
      trigger: field('hk-trigger'),
      every_minutes: Number(field('hk-every')) || 60,
      daily_at: field('hk-daily') || '09:00',
      enabled: switchOn('hk-enabled'),
    };
    const r = await api('/api/hooks', w);
    if (!r.ok) {
      sheetError('hk-err', r.message);
      return;
    }
    takeHooks(r);
    closeModal();
    showHooks();
  },
  hookDelete: async function (el) {
    const r = await api('/api/hooks?id=' + encodeURIComponent(el.dataset.id || ''), undefined, 'DELETE');
    if (!r.ok) toast(r.message);
    if (r.ok) takeHooks(r);
    closeModal();
    showHooks();
  },
  hookRun: async function (el) {
    const id = el.dataset.id || '';
    hookBusy['hook' + id] = true;
    showHooks();
    const r = await api('/api/hooks/run?id=' + encodeURIComponent(id), {});
    delete hookBusy['hook' + id];
    await loadHooks();
    showHooks();
    toast(r.ok ? t('Done', 'รันสำเร็จ') : String(r.message || '').split('\n')[0]);
    await refreshState();
  },
  hookResult: function (el) {
    const w = findBy(hooks.hooks, el.dataset.id) || {};
    resultSheet(w.name, esc(w.last_status) + ' · ' + esc(when(w.last_run)),
      '<pre class="out">' + esc(w.last_response || t('(empty response)', '(ไม่มีข้อมูลตอบกลับ)')) + '</pre>');
  },
});
