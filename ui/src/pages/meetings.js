// The Meetings page and the recorder, with the automatic start of calendar meetings.

let meetings = { meetings: [], audio_model: '', recording: '' };
let meetingOpen = null;
const recOpt = { title: '', lang: 'th', system: false };
let rec = null;
// Calendar meetings already started automatically in this window.
const autoDone = new Set();

// The running recording as {id, seconds}, or null.
function recInfo() {
  return rec ? { id: rec.id, seconds: (Date.now() - rec.started) / 1000 } : null;
}

// Forgets the meeting open on the Meetings page (the router calls it when another page is shown).
function clearMeeting() {
  meetingOpen = null;
}

function meetMinutes(sec) {
  return Math.max(1, Math.round((Number(sec) || 0) / 60));
}

function titleFocused() {
  const a = document.activeElement;
  return !!(a && (a.id === 'rec-title' || a.id === 'meet-title'));
}

async function loadMeetings() {
  const r = await api('/api/meetings');
  if (r.ok) meetings = r;
}

// Redraws the page, never while the user types a title.
function showMeetings() {
  if (page !== 'meetings' || titleFocused()) return;
  $('#page').innerHTML = meetingOpen ? viewMeeting(meetingOpen) : viewMeetings();
  const box = $('#rec-lines');
  if (box) box.scrollTop = box.scrollHeight;
}

MORE.pages.meetings = async function () {
  showMeetings();
  await loadMeetings();
  showMeetings();
};

function viewMeetings() {
  return div('wrap', '<h1>' + tx('Meetings', 'การประชุม') + '</h1><p class="sub">' +
    tx('Records a meeting, turns the speech into text and writes the minutes — all with the AI on this PC. ' +
      'The sound is not kept and nothing is sent anywhere.',
    'อัดการประชุม ถอดเสียงเป็นข้อความ และเขียนสรุปให้ ทั้งหมดทำด้วย AI ในเครื่องนี้ ' +
      'ไม่เก็บไฟล์เสียงและไม่ส่งข้อมูลออกไปที่ใด') + '</p>' +
    (rec ? recPanel() : startCard()) + autoMeetingCard() + meetingList());
}

// A row of a card: a bold title and a muted line under it, then what is on the right.
function setRow(title, line, right) {
  return div('set row', div('grow', '<b>' + esc(title) + '</b>' + div('small muted', esc(line))) + right);
}

function recFields() {
  const langs = [['th', 'ไทย'], ['en', 'English'], ['auto', t('Mixed / automatic', 'ผสม / อัตโนมัติ')]];
  return div('two', '<label class="f">' + tx('Title (optional)', 'ชื่อการประชุม (ไม่ใส่ก็ได้)') +
    '<input type="text" id="rec-title" value="' + esc(recOpt.title) + '"></label>' +
    '<label class="f">' + tx('Language spoken', 'ภาษาที่พูด') + '<select id="rec-lang">' +
    langs.map(function (l) { return option(l[0], recOpt.lang === l[0], esc(l[1])); }).join('') + '</select></label>');
}

function recSystemRow() {
  return setRow(t('Also record the PC’s sound', 'อัดเสียงจากเครื่องด้วย'),
    t('For online meetings (Zoom, Meet, Teams): Windows will ask what to share — ' +
      'pick “Entire screen” and tick “Share system audio”. Only the sound is used.',
    'สำหรับประชุมออนไลน์ (Zoom, Meet, Teams): Windows จะถามว่าจะแชร์อะไร ' +
      'ให้เลือก “ทั้งหน้าจอ” แล้วติ๊ก “แชร์เสียงของระบบ” — โปรแกรมใช้เฉพาะเสียง'),
    '<button class="sw' + (recOpt.system ? ' on' : '') + '" role="switch" aria-checked="' + recOpt.system +
      '" data-act="recSystem"></button>');
}

function startCard() {
  const noModel = !meetings.audio_model;
  const notice = noModel ? '<div class="notice" id="rec-nomodel">' +
    tx('The AI on this PC cannot hear yet. Install Ollama and run',
    'AI ในเครื่องนี้ยังฟังเสียงไม่ได้ ติดตั้ง Ollama แล้วรัน') +
    ' ' + span('mono', 'ollama pull ' + esc((S && S.default_model) || '')) + '</div>' : '';
  const start = '<button id="rec-start" class="btn primary" style="font-size:16px;padding:12px 22px"' +
    ' data-act="recStart"' +
    (noModel ? ' disabled' : '') + '>' + ic('mic') + tx('Start', 'เริ่มอัด') + '</button>';
  return div('card', div('row', div('badge', ic('mic')) + '<h3 class="grow">' +
    tx('Record a meeting', 'อัดการประชุม') + '</h3>') +
    recFields() + recSystemRow() + notice + '<div class="row" style="margin-top:14px">' + start + '</div>');
}

function recPanel() {
  const src = rec.sys ? t('Microphone + the PC’s sound', 'ไมโครโฟน + เสียงจากเครื่อง') : t('Microphone', 'ไมโครโฟน');
  const lines = rec.lines.length ? rec.lines.map(function (l) {
    return div('heard', span('mono faint', esc(hhmm(l.at))) + ' ' + esc(l.text));
  }).join('') : div('faint', tx('What is said appears here a few seconds after it is spoken.',
    'ข้อความจะขึ้นที่นี่หลังพูดไม่กี่วินาที'));
  const state = esc(src) + (rec.pending ? ' · ' + tx('turning speech into text…', 'กำลังถอดเสียง…') : '') +
    (rec.error ? ' · <span id="rec-error" style="color:var(--warn)">' + esc(rec.error) + '</span>' : '');
  const stop = '<button id="rec-stop" class="btn danger" data-act="recStop"' + (rec.stopping
    ? ' disabled>' + ic('stop') + tx('Finishing…', 'กำลังปิดการอัด…')
    : '>' + ic('stop') + tx('Stop and summarise', 'หยุดและสรุป')) + '</button>';
  return div('card', div('row', '<span class="recdot"></span>' + div('grow', '<b>' + tx('Recording', 'กำลังอัด') +
    '</b> · ' +
    '<span id="rec-time" class="rec-clock">' + esc(hhmm((Date.now() - rec.started) / 1000)) + '</span>' +
    div('small muted', state)) +
    stop) + '<div id="rec-lines" style="max-height:260px;overflow:auto;margin-top:12px">' + lines + '</div>');
}

function autoMeetingCard() {
  const st = (S && S.settings) || {};
  const nm = S && S.links && S.links.next_meeting;
  const record = setRow(t('Start by itself when a meeting on the calendar begins',
    'เริ่มอัดเองเมื่อถึงเวลานัดในปฏิทิน'),
    t('For events that have an online-meeting link (Zoom, Meet, Teams…). ' +
      'Needs a calendar link (Sources) and this window open. Records the microphone; ' +
      'it stops and writes the minutes after the event has ended and nobody has spoken for 2 minutes.',
    'เฉพาะนัดที่มีลิงก์ประชุมออนไลน์ (Zoom, Meet, Teams…) · ' +
      'ต้องเพิ่มลิงก์ปฏิทิน (หน้าแหล่งข้อมูล) และเปิดหน้าต่างนี้ไว้ · ' +
      'อัดจากไมโครโฟน แล้วหยุดและสรุปเองเมื่อเลยเวลานัดและไม่มีใครพูด 2 นาที'), sw('auto_record'));
  const join = setRow(t('Open the meeting link too', 'เปิดลิงก์ประชุมให้ด้วย'),
    t('Opens the Zoom / Meet / Teams link in your browser at that time. You still press “Join” yourself.',
      'เปิดลิงก์ Zoom / Meet / Teams ในเบราว์เซอร์ของคุณเมื่อถึงเวลา — คุณยังต้องกด “เข้าร่วม” เอง'),
    st.auto_record ? sw('auto_join') : sw('auto_join').replace('<button ', '<button disabled '));
  const next = nm ? '<hr>' + div('small muted', ic('cal') + tx('Next online meeting', 'ประชุมออนไลน์ถัดไป') + ': <b>' +
    esc(nm.title) + '</b> · ' + esc(dayTime(nm.start))) : '';
  return div('card', record + join + next);
}

function meetingRow(m) {
  let state = '';
  if (m.status === 'summarising') state = ' · <span style="color:var(--warn)">' +
    tx('writing the minutes…', 'กำลังเขียนสรุป…') + '</span>';
  else if (m.status === 'recording') state = ' · <span style="color:var(--bad)">' + tx('recording', 'กำลังอัด') +
    '</span>';
  return '<div class="filecard meet-row" data-act="meetOpen" data-id="' + esc(m.id) + '">' + div('badge', ic('mic')) +
    div('grow', '<b>' + esc(m.title) + '</b>' +
      div('small muted', esc(dayTime(m.started)) + ' · ' + meetMinutes(m.seconds) + ' ' + tx('min', 'นาที') + state) +
      div('small clamp2', esc(m.preview))) + '</div>';
}

function meetingList() {
  const rows = meetings.meetings || [];
  if (!rows.length) {
    return div('card', div('empty', '<div class="badge big">' + ic('mic') + '</div>' +
      '<b>' + tx('No meetings yet', 'ยังไม่มีการประชุมที่บันทึกไว้') + '</b>' +
      div('', tx('The assistant can answer from them later: “what did we decide in Monday’s meeting?”',
        'ภายหลังถามผู้ช่วยได้ เช่น “ประชุมวันจันทร์ตกลงอะไรกันไว้”'))));
  }
  return '<div class="card" id="meet-list">' + rows.map(meetingRow).join('') + '</div>';
}

function meetingButtons(m, segs) {
  const again = m.summary ? t('Write the minutes again', 'สรุปใหม่') : t('Write the minutes', 'เขียนสรุป');
  return div('row', btn('ghost', 'meetBack', '← ' + tx('Meetings', 'การประชุม')) + '<div class="grow"></div>' +
    btn('ghost', 'meetCopy', ic('copy') + tx('Copy the minutes', 'คัดลอกสรุป')) +
    '<button class="btn" id="meet-again" data-act="meetAgain"' +
    (m.status === 'summarising' || !segs.length ? ' disabled' : '') + '>' +
    ic('retry') + esc(again) + '</button>' + btn('danger', 'meetDelete', tx('Delete', 'ลบ')));
}

function meetingSaid(m, segs) {
  const said = segs.length ? segs.map(function (s) {
    return div('', span('mono faint', esc(hhmm(s.at))) + ' ' + esc(s.text));
  }).join('') : div('muted', tx('Nothing was heard.', 'ไม่มีข้อความ'));
  return div('card', '<details' + (m.summary ? '' : ' open') + '><summary><b>' +
    tx('What was said', 'ข้อความที่ถอดได้') + '</b> (' +
    segs.length + ')</summary><div id="meet-said">' + said + '</div></details>');
}

function viewMeeting(m) {
  const segs = m.segments || [];
  let minutes;
  if (m.status === 'summarising') minutes = div('muted caret', tx('Writing the minutes', 'กำลังเขียนสรุปการประชุม'));
  else if (m.summary) minutes = div('md', md(m.summary));
  else minutes = div('muted', tx('No minutes yet.', 'ยังไม่มีสรุป'));
  return div('wrap', meetingButtons(m, segs) +
    '<input id="meet-title" data-change="meetTitle" value="' + esc(m.title) +
    '" style="border:0;background:transparent;font-size:20px;font-weight:650;width:100%;' +
    'margin:12px 0 4px;color:inherit">' +
    div('small muted', esc(dayTime(m.started)) + ' · ' + meetMinutes(m.seconds) + ' ' + tx('min', 'นาที') +
      (m.model ? ' · ' + esc(m.model) : '')) +
    (m.error ? '<div id="meet-error" style="color:var(--bad);margin-top:8px">' + esc(m.error) + '</div>' : '') +
    '<div class="card" id="meet-minutes">' + minutes + '</div>' + meetingSaid(m, segs));
}

MORE.act.recSystem = function (el) {
  recOpt.system = !recOpt.system;
  el.classList.toggle('on', recOpt.system);
  el.setAttribute('aria-checked', String(recOpt.system));
};

MORE.act.recStart = async function (el) {
  el.disabled = true;
  const ti = $('#rec-title');
  const la = $('#rec-lang');
  if (ti) recOpt.title = ti.value;
  if (la) recOpt.lang = la.value;
  await recStart({ title: recOpt.title, lang: recOpt.lang, system: recOpt.system });
  recOpt.title = '';
  if (!rec) showMeetings();
};

MORE.act.recStop = function () {
  recStop();
};

MORE.act.meetOpen = async function (el) {
  const r = await api('/api/meeting?id=' + encodeURIComponent(el.dataset.id || ''));
  if (!r.ok) return;
  meetingOpen = r.meeting;
  showMeetings();
  const pg = $('#page');
  if (pg) pg.scrollTop = 0;
};

MORE.act.meetBack = async function () {
  meetingOpen = null;
  await loadMeetings();
  showMeetings();
};

MORE.act.meetDelete = async function () {
  if (!meetingOpen) return;
  await api('/api/meeting?id=' + encodeURIComponent(meetingOpen.id), null, 'DELETE');
  meetingOpen = null;
  await loadMeetings();
  showMeetings();
};

MORE.act.meetAgain = async function () {
  if (!meetingOpen) return;
  const r = await api('/api/meeting/summarise?id=' + encodeURIComponent(meetingOpen.id), {});
  if (!r.ok) {
    toast(r.message);
    return;
  }
  meetingOpen.status = 'summarising';
  showMeetings();
};

MORE.act.meetCopy = function () {
  const text = (meetingOpen && meetingOpen.summary) || '';
  navigator.clipboard.writeText(text).then(function () { toast(t('Copied', 'คัดลอกแล้ว')); }, function () {});
};

MORE.change.meetTitle = function (el) {
  if (!meetingOpen) return;
  meetingOpen.title = el.value;
  api('/api/meeting/rename?id=' + encodeURIComponent(meetingOpen.id), { title: el.value });
};

// ---- the recorder ----

// Linear interpolation down (or up) to 16 kHz; the last sample stands in past the end.
function resample16k(input, rate) {
  const k = rate / 16000;
  const n = Math.floor(input.length / k);
  const out = new Float32Array(n);
  const last = input.length - 1;
  for (let i = 0; i < n; i++) {
    const pos = i * k;
    const j = Math.floor(pos);
    const a = input[Math.min(j, last)];
    const b = input[Math.min(j + 1, last)];
    out[i] = a + (b - a) * (pos - j);
  }
  return out;
}

// Floats in [-1, 1] to signed 16-bit, the fraction dropped towards zero.
function toInt16(f) {
  const out = new Int16Array(f.length);
  for (let i = 0; i < f.length; i++) {
    const v = Math.max(-1, Math.min(1, f[i]));
    out[i] = Math.trunc(v < 0 ? v * 32768 : v * 32767);
  }
  return out;
}

// Every fourth sample is enough to tell a pause.
function quietBuffer(buf) {
  let sum = 0;
  for (let i = 0; i < buf.length; i += 4) sum += buf[i] * buf[i];
  return Math.sqrt(sum / (buf.length / 4)) < 0.006;
}

function stopTracks(stream) {
  if (stream) stream.getTracks().forEach(function (tr) { tr.stop(); });
}

async function recStart(opts) {
  if (rec) return;
  const o = Object.assign({ title: '', lang: 'th', system: false, auto: false, end: 0 }, opts || {});
  let mic = null;
  try {
    const audio = { echoCancellation: true, noiseSuppression: true, channelCount: 1 };
    mic = await navigator.mediaDevices.getUserMedia({ audio: audio });
  } catch (e) {
    mic = null;
  }
  if (!mic) {
    toast(t('The microphone is not available. Allow it for this window (the icon in the title bar) ' +
      'and check Windows › Privacy › Microphone.',
      'ใช้ไมโครโฟนไม่ได้ — อนุญาตไมโครโฟนให้หน้าต่างนี้ (ไอคอนบนแถบชื่อ) และตรวจ Windows › ความเป็นส่วนตัว › ไมโครโฟน'));
    return;
  }
  let sys = null;
  if (o.system) {
    try {
      sys = await navigator.mediaDevices.getDisplayMedia({ video: true, audio: true });
    } catch (e) {
      sys = null;
    }
    if (sys && !sys.getAudioTracks().length) {
      stopTracks(sys);
      sys = null;
    }
    if (!sys) toast(t('The PC’s sound was not shared — recording the microphone only.',
      'ไม่ได้แชร์เสียงของเครื่อง — จะอัดจากไมโครโฟนอย่างเดียว'));
  }
  const r = await api('/api/meetings/start', { title: o.title, lang: o.lang });
  if (!r.ok || rec) {
    stopTracks(mic);
    stopTracks(sys);
    if (!r.ok) toast(r.message);
    return;
  }
  let ctx;
  try {
    ctx = new AudioContext({ sampleRate: 16000 });
  } catch (e) {
    ctx = new AudioContext();
  }
  const resumed = ctx.resume().catch(function () {});
  const mix = ctx.createGain();
  ctx.createMediaStreamSource(mic).connect(mix);
  if (sys) ctx.createMediaStreamSource(new MediaStream(sys.getAudioTracks())).connect(mix);
  const proc = ctx.createScriptProcessor(4096, 1, 1);
  const mute = ctx.createGain();
  mute.gain.value = 0;
  mix.connect(proc);
  proc.connect(mute);
  mute.connect(ctx.destination);
  const now = Date.now();
  const me = {
    id: r.id, ctx: ctx, mic: mic, sys: sys, proc: proc, parts: [], n: 0, sent: 0, rate: ctx.sampleRate,
    queue: Promise.resolve(), pending: 0, lines: [], started: now, lastSpeech: now, auto: o.auto, end: o.end,
    error: '', stopping: false,
  };
  rec = me;
  proc.onaudioprocess = function (ev) {
    if (rec !== me || me.stopping) return;
    const buf = ev.inputBuffer.getChannelData(0);
    me.parts.push(new Float32Array(buf));
    me.n += buf.length;
    const secs = me.n / me.rate;
    if (secs >= 27 || (secs >= 10 && quietBuffer(buf))) recFlush();
  };
  // A context that waits for a gesture stays suspended; a short wait tells the two apart.
  await Promise.race([resumed, new Promise(function (res) { setTimeout(res, 300); })]);
  if (ctx.state !== 'running')
    toast(t('Click anywhere in this window to let the recording start.',
      'คลิกที่หน้าต่างนี้หนึ่งครั้งเพื่อให้เริ่มอัดได้'));
  await refreshState();
  renderBanners();
  showMeetings();
}

// The click that the browser waited for lets the audio run.
document.addEventListener('click', function () {
  if (rec && rec.ctx.state === 'suspended' && !rec.stopping) rec.ctx.resume().catch(function () {});
}, true);

function recFlush() {
  const me = rec;
  if (!me || !me.n) return;
  const all = new Float32Array(me.n);
  let o = 0;
  for (const p of me.parts) {
    all.set(p, o);
    o += p.length;
  }
  const at = Math.round(me.sent / me.rate);
  me.sent += me.n;
  me.parts = [];
  me.n = 0;
  const body = toInt16(me.rate === 16000 ? all : resample16k(all, me.rate));
  me.pending++;
  const failed = t('The piece could not be sent.', 'ส่งเสียงช่วงนี้ไม่สำเร็จ');
  me.queue = me.queue.then(async function () {
    try {
      const res = await fetch('/api/meetings/audio?id=' + encodeURIComponent(me.id) + '&at=' + at,
        { method: 'POST', headers: { 'Content-Type': 'application/octet-stream' }, body: body.buffer });
      const j = await res.json();
      if (j && j.ok === true) {
        me.error = '';
        if (j.text) {
          me.lines.push({ at: at, text: j.text });
          me.lines.sort(function (a, b) { return a.at - b.at; });
          me.lastSpeech = Date.now();
        }
      } else if (j && j.ok === false) {
        me.error = String(j.message || failed);
      } else {
        me.error = failed;
      }
    } catch (e) {
      me.error = failed;
    }
    me.pending--;
    if (rec === me) showMeetings();
  });
}

async function recStop() {
  const me = rec;
  if (!me || me.stopping) return;
  me.stopping = true;
  if (me.n >= me.rate) recFlush();
  me.parts = [];
  me.n = 0;
  try {
    me.proc.disconnect();
  } catch (e) { /* already gone */ }
  stopTracks(me.mic);
  stopTracks(me.sys);
  try {
    me.ctx.close().catch(function () {});
  } catch (e) { /* already closed */ }
  const b = $('#rec-stop');
  if (b) {
    b.disabled = true;
    b.textContent = t('Finishing…', 'กำลังปิดการอัด…');
  }
  await me.queue;
  await api('/api/meetings/stop?id=' + encodeURIComponent(me.id), {});
  rec = null;
  await refreshState();
  renderBanners();
  await loadMeetings();
  const r = await api('/api/meeting?id=' + encodeURIComponent(me.id));
  if (page === 'meetings') {
    meetingOpen = r.ok ? r.meeting : null;
    showMeetings();
  }
}

// The automatic meeting start, run after every state refresh.
let autoAsking = false;
async function autoMeeting() {
  const nm = S && S.links && S.links.next_meeting;
  const st = (S && S.settings) || {};
  // A recording the user started is theirs to stop; one the calendar started gives way to the meeting
  // that begins next (an id not yet started is always a later meeting). One already stopping is waited
  // for: the refresh at its end comes back here.
  const busy = function () { return rec && (!rec.auto || rec.stopping); };
  if (!nm || !st.auto_record || autoAsking || autoDone.has(nm.id) || busy()) return;
  const lead = (new Date(nm.start).getTime() - Date.now()) / 1000;
  if (!(lead <= 20 && lead > -180)) return;
  // The Start button's rule: without a model that can hear nothing starts (until one is installed).
  autoAsking = true;
  try {
    await loadMeetings();
  } finally {
    autoAsking = false;
  }
  if (!meetings.audio_model || autoDone.has(nm.id) || busy()) return;
  autoDone.add(nm.id);
  if (st.auto_join && nm.link) api('/api/open', { url: nm.link });
  toast(t('Recording the meeting “' + (nm.title || '') + '”', 'เริ่มอัดการประชุม “' + (nm.title || '') + '”'));
  const opts = { title: nm.title || '', lang: recOpt.lang, system: false, auto: true,
    end: new Date(nm.end).getTime() || 0 };
  if (!rec) {
    recStart(opts);
    return;
  }
  // The earlier meeting's recording ends with its minutes; the new one starts once it has.
  await recStop();
  if (rec) return;
  meetingOpen = null;
  recStart(opts);
}

// Every 1.5 s: the recorder's clock and its automatic stop, then the minutes being written.
async function meetingsTick() {
  if (rec) {
    const secs = (Date.now() - rec.started) / 1000;
    document.querySelectorAll('.rec-clock').forEach(function (el) { el.textContent = hhmm(secs); });
    const now = Date.now();
    const calendarDone = rec.auto && rec.end && now > rec.end + 60000 && now - rec.lastSpeech > 120000;
    if (!rec.stopping && (calendarDone || now - rec.started > 4 * 3600 * 1000)) recStop();
  }
  if (page !== 'meetings' || sheetOpen() || lost) return;
  if (meetingOpen && meetingOpen.status === 'summarising') {
    const id = meetingOpen.id;
    const r = await api('/api/meeting?id=' + encodeURIComponent(id));
    if (r.ok && page === 'meetings' && meetingOpen && meetingOpen.id === id) {
      meetingOpen = r.meeting;
      showMeetings();
    }
  } else if (!meetingOpen && !rec &&
      (meetings.meetings || []).some(function (m) { return m.status === 'summarising'; })) {
    await loadMeetings();
    showMeetings();
  }
}

// On leaving the page a running recording is stopped by a beacon.
addEventListener('pagehide', function () {
  const r = recInfo();
  if (r && r.id) navigator.sendBeacon('/api/meetings/stop?id=' + encodeURIComponent(r.id));
});
