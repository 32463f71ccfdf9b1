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

// ---- Mail page ----------------------------------------------------------------------------------

// The last list reply, the page's own settings and the message open in the sheet (for a reply).
let mail = null;
const mailView = { unread: false, q: '', busy: false, note: '' };
let mailOpenNow = null;

function mailAccountsList() {
  return mail && Array.isArray(mail.accounts) ? mail.accounts : [];
}

function mailTake(r) {
  mail = { accounts: Array.isArray(r.accounts) ? r.accounts : [], messages: Array.isArray(r.messages) ? r.messages : [] };
}

let mailLoads = 0;
async function loadMail() {
  const n = ++mailLoads;
  let path = '/api/mail?unread=' + (mailView.unread ? 1 : 0);
  if (mailView.q) path += '&q=' + encodeURIComponent(mailView.q);
  const r = await api(path);
  // A reply overtaken by a later load (another search, the other tab) is for a list no longer asked for.
  if (r.ok && n === mailLoads) mailTake(r);
}

function showMail() {
  if (page === 'mail') viewMail();
}

function mailRowHTML(m) {
  return '<div class="mailrow' + (m.seen ? '' : ' new') + '" data-act="mailOpen" data-account="' + esc(m.account) + '" data-uid="' + esc(m.uid) +
    '"><div class="row">' + (m.seen ? '' : '<span class="dot"></span>') + '<span class="from grow">' + esc(m.from_name || m.from) +
    '</span><span class="date">' + esc(when(m.date)) + '</span></div><div class="subj">' + esc(m.subject || t('(no subject)', '(ไม่มีหัวเรื่อง)')) +
    '</div><div class="snip small muted">' + esc(m.snippet) + '</div></div>';
}

// The rows and the note under them as last drawn on the page.
let mailListDrawn = '';

function viewMail() {
  const pg = $('#page');
  if (!pg || page !== 'mail') return;
  const head = esc(t('Mail', 'อีเมล'));
  if (!mail) {
    pg.innerHTML = '<div class="wrap"><h1>' + head + '</h1></div>';
    return;
  }
  const accts = mailAccountsList();
  if (!accts.length) {
    pg.innerHTML = '<div class="wrap"><h1>' + head + '</h1><p class="sub">' +
      esc(t('Let the assistant read your inbox, find emails, save their documents and write drafts for you.',
        'ให้ผู้ช่วยอ่านกล่องจดหมาย ค้นอีเมล เก็บเอกสารแนบ และร่างอีเมลให้คุณ')) + '</p><div class="card"><div class="empty"><div class="badge big">' +
      ic('mail') + '</div><b>' + esc(t('No mailbox yet', 'ยังไม่ได้เพิ่มกล่องอีเมล')) + '</b>' +
      esc(t('Works with Gmail, iCloud, Yahoo and any mailbox that offers IMAP. The password is kept encrypted on this PC only.',
        'ใช้ได้กับ Gmail, iCloud, Yahoo และกล่องอีเมลที่รองรับ IMAP · รหัสผ่านเก็บแบบเข้ารหัสในเครื่องนี้เท่านั้น')) +
      '<div style="margin-top:14px"><button class="btn primary" data-act="mailAccount" data-id="">' + ic('plus') +
      esc(t('Add a mailbox', 'เพิ่มกล่องอีเมล')) + '</button></div></div></div></div>';
    return;
  }
  let unread = 0;
  accts.forEach(function (a) { unread += Number(a.unread) || 0; });
  let h = '<div class="row"><h1 class="grow">' + head + '</h1><button class="btn" data-act="mailSync"' +
    (mailView.busy ? ' disabled>' + ic('retry') + esc(t('Checking…', 'กำลังตรวจ…')) : '>' + ic('retry') + esc(t('Check mail', 'ตรวจอีเมลใหม่'))) +
    '</button><button class="btn" data-act="mailSummary">' + ic('chat') + esc(t('Summarise with AI', 'ให้ AI สรุป')) +
    '</button><button class="btn primary" data-act="mailCompose">' + ic('send') + esc(t('Write', 'เขียนอีเมล')) +
    '</button><button class="btn ghost icon" data-act="mailAccounts" title="' + esc(t('Mailboxes', 'กล่องอีเมล')) + '">' + ic('gear') + '</button></div>';
  h += '<p class="sub">' + esc(accts.map(function (a) { return a.email; }).join(' · ') + ' · ' +
    t(unread + ' unread', 'ยังไม่อ่าน ' + unread + ' ฉบับ')) + '</p>';
  accts.forEach(function (a) {
    if (!a.last_error) return;
    h += '<div class="banner warn" style="border-radius:12px;margin-bottom:12px">' + ic('x') + '<div class="grow"><b>' + esc(a.email) + '</b> — ' + esc(a.last_error) +
      '</div><button class="btn" data-act="mailAccount" data-id="' + esc(a.id) + '">' + esc(t('Settings', 'ตั้งค่า')) + '</button></div>';
  });
  h += '<div class="row" style="margin-bottom:12px"><div class="tabs"><button class="' + (mailView.unread ? '' : 'on') +
    '" data-act="mailFilter" data-unread="0">' + esc(t('All', 'ทั้งหมด')) + '</button><button class="' + (mailView.unread ? 'on' : '') +
    '" data-act="mailFilter" data-unread="1">' + esc(t('Unread', 'ยังไม่อ่าน')) + '</button></div><input type="search" class="grow" id="mail-search" placeholder="' +
    esc(t('Search mail (press Enter)', 'ค้นอีเมล (กด Enter)')) + '" value="' + esc(mailView.q) + '"></div>';
  if (mailView.note) h += '<div class="small" style="color:var(--warn);margin-bottom:10px">' + esc(mailView.note) + '</div>';
  const msgs = mail.messages || [];
  const list = '<div class="card" id="mail-list" style="padding:0">' + (msgs.length ? msgs.map(mailRowHTML).join('')
    : '<div class="empty"><div class="badge big">' + ic('mail') + '</div><b>' +
      esc(mailView.q ? t('No email matches.', 'ไม่พบอีเมลที่ตรงกัน') : t('No email here', 'ไม่มีอีเมล')) + '</b></div>') + '</div>' +
    '<div class="small faint">' + esc(t('The newest 300 emails of the inbox are kept on this PC for searching; a search also asks the mail server.',
      'โปรแกรมเก็บอีเมลล่าสุด 300 ฉบับของกล่องขาเข้าไว้ในเครื่องเพื่อค้นหา และการค้นจะถามเซิร์ฟเวอร์อีเมลด้วย')) + '</div>';
  // Rows that did not change stay in place: a redraw of the header alone (a sync or a search starting,
  // the same list loaded again) then parses and lays out none of the 150 rows.
  const top = $('#mail-top');
  if (top && $('#mail-list') && mailListDrawn === list) {
    top.innerHTML = h;
    return;
  }
  mailListDrawn = list;
  pg.innerHTML = '<div class="wrap"><div id="mail-top">' + h + '</div>' + list + '</div>';
}

MORE.pages.mail = async function (fromState) {
  viewMail();
  if (fromState) return;
  await loadMail();
  showMail();
};

// The mail sheet: Write, Reply and the draft cards' "Check and send".
function composeSheet(fields) {
  const f = Object.assign({ account: '', to: '', subject: '', body: '', chat: '', turn: '', draft: -1 }, fields || {});
  const accts = mailAccountsList();
  let from = '';
  if (accts.length > 1) {
    const key = String(f.account || '').toLowerCase();
    const chosen = accts.findIndex(function (a) {
      return a.id === f.account || String(a.email || '').toLowerCase() === key || (key && String(a.name || '').toLowerCase() === key);
    });
    from = '<label class="f">' + esc(t('From', 'ส่งจาก')) + '<select id="c-from">' + accts.map(function (a, i) {
      return '<option value="' + esc(a.id) + '"' + (i === Math.max(chosen, 0) ? ' selected' : '') + '>' + esc(a.email) + '</option>';
    }).join('') + '</select></label>';
  }
  // The line feed after <textarea> is one the HTML parser drops, so a body's own first one stays.
  modal('<h3>' + esc(t('Write an email', 'เขียนอีเมล')) + '</h3>' + from +
    '<label class="f">' + esc(t('To', 'ถึง')) + '<input type="text" id="c-to" placeholder="name@example.com" value="' + esc(f.to) + '"></label>' +
    '<label class="f">' + esc(t('Subject', 'หัวเรื่อง')) + '<input type="text" id="c-subject" value="' + esc(f.subject) + '"></label>' +
    '<label class="f">' + esc(t('Message', 'ข้อความ')) + '<textarea id="c-body" rows="10">\n' + esc(f.body) + '</textarea></label>' +
    '<div class="small faint">' + esc(t('Check the address and the text: pressing Send sends it right away from your mailbox.',
      'ตรวจที่อยู่และข้อความก่อน — เมื่อกดส่ง อีเมลจะถูกส่งจากกล่องของคุณทันที')) + '</div><div class="err" id="c-err" hidden></div>' +
    '<div class="foot"><button class="btn" data-act="closeModal">' + esc(t('Cancel', 'ยกเลิก')) + '</button><button class="btn primary" data-act="mailSend" data-chat="' +
    esc(f.chat) + '" data-turn="' + esc(f.turn) + '" data-draft="' + esc(f.draft) + '" data-account="' + esc(f.account) + '">' + ic('send') +
    esc(t('Send', 'ส่ง')) + '</button></div>');
}

// The mailbox sheet: a new one (no account) or the settings of one.
function mailAccountSheet(a) {
  const isNew = !a;
  a = a || {};
  const keep = isNew ? '' : t(' — leave empty to keep the saved one', ' — เว้นว่างเพื่อใช้ค่าที่บันทึกไว้');
  const same = function (v) { return v && v !== a.email ? v : ''; };
  modal('<h3>' + esc(isNew ? t('Add a mailbox', 'เพิ่มกล่องอีเมล') : a.email) + '</h3>' +
    '<label class="f">' + esc(t('Email address', 'ที่อยู่อีเมล')) + '<input type="email" id="m-email" placeholder="name@gmail.com" value="' + esc(a.email) + '"' +
    (isNew ? '' : ' disabled') + '></label>' +
    '<label class="f">' + esc(t('App password', 'รหัสผ่านสำหรับแอป (App password)') + keep) + '<input type="password" id="m-pass" autocomplete="new-password"></label>' +
    '<div class="small muted" id="m-note" hidden></div>' +
    '<details style="margin-bottom:10px"' + (isNew ? '' : ' open') + '><summary>' + esc(t('Server settings', 'การตั้งค่าเซิร์ฟเวอร์')) + '</summary><div class="two">' +
    '<label class="f">IMAP<input type="text" id="m-imap" value="' + esc(a.imap_host) + '"></label><label class="f">' + esc(t('Port', 'พอร์ต')) +
    '<input type="number" id="m-imap-port" value="' + esc(a.imap_port || 993) + '"></label>' +
    '<label class="f">SMTP<input type="text" id="m-smtp" value="' + esc(a.smtp_host) + '"></label><label class="f">' + esc(t('Port', 'พอร์ต')) +
    '<input type="number" id="m-smtp-port" value="' + esc(a.smtp_port || 465) + '"></label></div>' +
    '<label class="f">' + esc(t('Sign-in name (when it is not the email address)', 'ชื่อผู้ใช้ (ถ้าไม่ใช่ที่อยู่อีเมล)')) + '<input type="text" id="m-user" value="' +
    esc(same(a.user)) + '"></label><label class="f">' + esc(t('Label', 'ชื่อที่แสดง')) + '<input type="text" id="m-name" value="' + esc(same(a.name)) +
    '"></label></details><div class="small faint">' +
    esc(t('The app signs in to your mail server directly from this PC. Emails are read here and are not sent to any cloud AI.',
      'โปรแกรมเข้าสู่เซิร์ฟเวอร์อีเมลของคุณโดยตรงจากเครื่องนี้ อีเมลถูกอ่านในเครื่องและไม่ถูกส่งไปที่ AI บนคลาวด์')) +
    '</div><div class="err" id="m-err" hidden></div><div class="foot">' +
    (isNew ? '' : '<button class="btn danger" data-act="mailRemove" data-id="' + esc(a.id) + '">' + esc(t('Remove', 'ลบกล่องนี้')) + '</button><span class="grow"></span>') +
    '<button class="btn" data-act="closeModal">' + esc(t('Cancel', 'ยกเลิก')) + '</button><button class="btn primary" id="m-save" data-act="mailSave" data-id="' +
    esc(a.id || '') + '">' + esc(t('Connect', 'เชื่อมต่อ')) + '</button></div>');
}

// Server presets for the address typed, unless the field changed while the answer was on its way.
async function mailPreset(el) {
  const email = el.value;
  if (!/.+@.+\..+/.test(email)) return;
  const r = await api('/api/mail/preset', { email: email });
  const now = $('#m-email');
  if (!r.ok || !now || now.value !== email) return;
  const set = function (id, v) {
    const f = $('#' + id);
    if (f) f.value = v;
  };
  set('m-imap', r.imap_host || '');
  set('m-imap-port', r.imap_port || '');
  set('m-smtp', r.smtp_host || '');
  set('m-smtp-port', r.smtp_port || '');
  const note = $('#m-note');
  if (note) {
    note.textContent = r.note || '';
    note.hidden = !r.note;
  }
}

function mailField(id) {
  const f = $('#' + id);
  return f ? f.value : '';
}

// The reply's quoted text: the first 40 lines, each after "> ".
function mailQuote(m) {
  const lines = String(m.text || '').split('\n').slice(0, 40);
  return '\n\n' + t('On ' + dayTime(m.date) + ', ' + m.name + ' wrote:', 'เมื่อ ' + dayTime(m.date) + ' ' + m.name + ' เขียนว่า:') + '\n' +
    lines.map(function (l) { return '> ' + l; }).join('\n');
}

Object.assign(MORE.act, {
  mailAccount: function (el) {
    const id = el.dataset.id || '';
    mailAccountSheet(id ? mailAccountsList().find(function (a) { return a.id === id; }) || null : null);
  },
  mailAccounts: function () {
    const rows = mailAccountsList().map(function (a) {
      const state = a.last_error ? '<span style="color:var(--warn)">' + esc(a.last_error) + '</span>'
        : esc(t((a.total || 0) + ' in the inbox · ' + (a.unread || 0) + ' unread', 'ในกล่อง ' + (a.total || 0) + ' ฉบับ · ยังไม่อ่าน ' + (a.unread || 0)) +
          (a.last_sync ? ' · ' + when(a.last_sync) : ''));
      return '<div class="set row"><div class="grow"><b>' + esc(a.email) + '</b><div class="small muted">' + state +
        '</div></div><button class="btn" data-act="mailAccount" data-id="' + esc(a.id) + '">' + esc(t('Settings', 'ตั้งค่า')) + '</button></div>';
    }).join('');
    modal('<h3>' + esc(t('Mailboxes', 'กล่องอีเมล')) + '</h3>' + rows + '<div class="foot"><button class="btn" data-act="mailAccount" data-id="">' + ic('plus') +
      esc(t('Add a mailbox', 'เพิ่มกล่องอีเมล')) + '</button><span class="grow"></span><button class="btn primary" data-act="closeModal">' +
      esc(t('Close', 'ปิด')) + '</button></div>');
  },
  mailSave: async function (el) {
    const body = {
      id: el.dataset.id || '',
      email: mailField('m-email').trim(),
      password: mailField('m-pass'),
      name: mailField('m-name'),
      user: mailField('m-user'),
      imap_host: mailField('m-imap').trim(),
      imap_port: Number(mailField('m-imap-port')) || 0,
      smtp_host: mailField('m-smtp').trim(),
      smtp_port: Number(mailField('m-smtp-port')) || 0,
    };
    el.disabled = true;
    el.textContent = t('Signing in…', 'กำลังเข้าสู่ระบบ…');
    const r = await api('/api/mail/account', body);
    if (!r.ok) {
      el.disabled = false;
      el.textContent = t('Connect', 'เชื่อมต่อ');
      sheetError('m-err', r.message);
      return;
    }
    closeModal();
    mail = { accounts: Array.isArray(r.accounts) ? r.accounts : [], messages: mail ? mail.messages : [] };
    await refreshState();
    showMail();
    toast(t('Connected. Reading the inbox…', 'เชื่อมต่อแล้ว กำลังอ่านกล่องจดหมาย…'));
    setTimeout(async function () {
      await loadMail();
      showMail();
    }, 5000);
  },
  mailRemove: async function (el) {
    const r = await api('/api/mail/account?id=' + encodeURIComponent(el.dataset.id || ''), undefined, 'DELETE');
    closeModal();
    if (!r.ok) toast(r.message);
    if (r.ok && mail) mail.accounts = Array.isArray(r.accounts) ? r.accounts : [];
    await loadMail();
    await refreshState();
    showMail();
  },
  mailSync: async function () {
    mailView.busy = true;
    mailView.note = '';
    showMail();
    const r = await api('/api/mail/sync?unread=' + (mailView.unread ? 1 : 0), {});
    mailView.busy = false;
    if (r.ok) {
      mailTake(r);
      mailView.note = r.message || '';
      mailView.q = '';
    } else {
      toast(r.message);
    }
    showMail();
  },
  mailFilter: async function (el) {
    mailView.unread = el.dataset.unread === '1';
    mailView.q = '';
    await loadMail();
    showMail();
  },
  mailOpen: async function (el) {
    const account = el.dataset.account || '';
    const uid = Number(el.dataset.uid) || 0;
    modal('<div class="muted">' + esc(t('Opening…', 'กำลังเปิด…')) + '</div>');
    const r = await api('/api/mail/message?account=' + encodeURIComponent(account) + '&uid=' + uid);
    if (!r.ok) {
      modal('<div class="err">' + esc(r.message) + '</div><div class="foot"><button class="btn primary" data-act="closeModal">' + esc(t('Close', 'ปิด')) + '</button></div>');
      return;
    }
    const m = r.message || {};
    const name = m.from_name || m.from || '';
    modal('<h3>' + esc(m.subject || t('(no subject)', '(ไม่มีหัวเรื่อง)')) + '</h3><div class="small muted">' + esc(name) + ' &lt;' + esc(m.from) + '&gt; · ' +
      esc(dayTime(m.date)) + '<br>' + esc(t('To', 'ถึง')) + ': ' + esc(m.to) + '</div><div class="mailbody">' + esc(r.text) +
      '</div><div class="foot"><button class="btn" data-act="mailReply">' + ic('send') + esc(t('Reply', 'ตอบกลับ')) +
      '</button><span class="grow"></span><button class="btn primary" data-act="closeModal">' + esc(t('Close', 'ปิด')) + '</button></div>');
    mailOpenNow = { account: m.account || account, to: m.from || '', subject: m.subject || '', date: m.date, text: r.text || '', name: name };
    if (!m.seen) {
      api('/api/mail/seen', { account: m.account || account, uid: uid, seen: true }).then(async function (s) {
        if (!s.ok || !mail) return;
        (mail.messages || []).forEach(function (x) {
          if (x.account === (m.account || account) && x.uid === uid) x.seen = true;
        });
        showMail();
        // The unread counts are the program's, counted in its cache window (which the mark has just
        // changed); the accounts alone are asked again, not the list.
        const a = await api('/api/mail/account');
        if (a.ok && Array.isArray(a.accounts) && mail) {
          mail.accounts = a.accounts;
          showMail();
        }
      });
    }
  },
  mailReply: function () {
    const m = mailOpenNow;
    if (!m) return;
    const subject = /^re:/i.test(m.subject) ? m.subject : 'Re: ' + m.subject;
    composeSheet({ account: m.account, to: m.to, subject: subject, body: mailQuote(m) });
  },
  mailCompose: function () { composeSheet({}); },
  mailDraft: async function (el) {
    // The mailboxes are needed to send from the draft's own one.
    if (!mail) await loadMail();
    const tu = turnOf(el.dataset.turn);
    const i = Number(el.dataset.index);
    const d = tu && tu.drafts ? tu.drafts[i] : null;
    if (!d) return;
    composeSheet({ account: d.account, to: d.to, subject: d.subject, body: d.body, chat: chatID, turn: tu.id, draft: i });
  },
  mailSummary: async function () {
    const text = mailView.unread
      ? t('Summarise my unread email: who needs an answer, what needs action, and what can wait.',
        'สรุปอีเมลที่ยังไม่ได้อ่านให้หน่อย: ฉบับไหนรอคำตอบ ฉบับไหนต้องทำอะไร และฉบับไหนรอได้')
      : t('Summarise the newest emails in my inbox, read and unread: who needs an answer, what needs action, and what can wait.',
        'สรุปอีเมลล่าสุดในกล่องจดหมายให้หน่อย ทั้งที่อ่านแล้วและยังไม่อ่าน: ฉบับไหนรอคำตอบ ฉบับไหนต้องทำอะไร และฉบับไหนรอได้');
    chatID = '';
    chat = null;
    localStorage.removeItem('chat');
    clearMeeting();
    page = 'ask';
    renderSide();
    renderBanners();
    await renderPage();
    await send(text);
  },
  mailSend: async function (el) {
    const accts = mailAccountsList();
    const pick = $('#c-from');
    const account = pick ? pick.value : accts.length ? accts[0].id : '';
    const fromChat = el.dataset.chat || '';
    el.disabled = true;
    const r = await api('/api/mail/send', {
      account: account, to: mailField('c-to'), subject: mailField('c-subject'), body: mailField('c-body'),
      chat: fromChat, turn: el.dataset.turn || '', draft: Number(el.dataset.draft),
    });
    if (!r.ok) {
      el.disabled = false;
      sheetError('c-err', r.message);
      return;
    }
    closeModal();
    toast(t('Sent', 'ส่งแล้ว'));
    if (page === 'ask' && fromChat && el.dataset.turn) {
      await loadChat();
      if (page === 'ask') renderTurns();
    }
  },
});

const mailPrevFocusout = MORE.focusout;
MORE.focusout = function (el) {
  if (el && el.id === 'm-email' && !el.disabled) mailPreset(el);
  else if (mailPrevFocusout) mailPrevFocusout(el);
};

const mailPrevKeydown = MORE.keydown;
MORE.keydown = async function (e) {
  const el = e.target;
  if (el && el.id === 'mail-search' && e.key === 'Enter') {
    if (e.isComposing || e.keyCode === 229) return;
    e.preventDefault();
    mailView.q = el.value.trim();
    mailView.busy = true;
    showMail();
    await loadMail();
    mailView.busy = false;
    showMail();
    return;
  }
  if (mailPrevKeydown) mailPrevKeydown(e);
};

// ---- Browser page -------------------------------------------------------------------------------

// The last /api/browser reply, and the goal being typed (kept across redraws).
let bro = null;
let broGoal = '';

function viewBrowser() {
  const pg = $('#page');
  if (!pg || page !== 'browser') return;
  const head = esc(t('Browser', 'เบราว์เซอร์'));
  if (!bro) {
    pg.innerHTML = '<div class="wrap"><h1>' + head + '</h1></div>';
    return;
  }
  if (!bro.available) {
    pg.innerHTML = '<div class="wrap"><h1>' + head + '</h1><div class="card"><div class="empty"><div class="badge big">' +
      ic('globe') + '</div><b>' + esc(t('Google Chrome or Microsoft Edge was not found', 'ไม่พบ Google Chrome หรือ Microsoft Edge')) +
      '</b>' + esc(t('Install one of them to let the assistant work on websites for you.',
        'ติดตั้งตัวใดตัวหนึ่งเพื่อให้ผู้ช่วยทำงานบนเว็บไซต์แทนคุณได้')) + '</div></div></div>';
    return;
  }
  const task = bro.task || {};
  const steps = task.steps || [];
  let h = '<div class="wrap"><div class="row"><h1 class="grow">' + head + '</h1>' +
    (bro.running
      ? '<button class="btn danger" data-act="broClose">' + esc(t('Close the browser', 'ปิดเบราว์เซอร์')) + '</button>'
      : '<button class="btn primary" data-act="broStart">' + ic('globe') + esc(t('Open the browser', 'เปิดเบราว์เซอร์')) + '</button>') +
    '</div><p class="sub">' + esc(t('The assistant gets a browser window of its own (Chrome or Edge, with a separate profile). Sign in to the sites you want it to use there once; it then opens pages, presses and fills in forms for you.',
      'ผู้ช่วยมีหน้าต่างเบราว์เซอร์ของตัวเอง (Chrome หรือ Edge โปรไฟล์แยกต่างหาก) เข้าสู่ระบบเว็บที่ต้องการให้ใช้ในหน้าต่างนั้นครั้งเดียว แล้วผู้ช่วยจะเปิดหน้า กดปุ่ม และกรอกฟอร์มแทนคุณได้')) + '</p>';
  h += '<div class="card"><h3>' + esc(t('Ask the assistant to do something on the web', 'สั่งให้ผู้ช่วยทำงานบนเว็บ')) + '</h3>' +
    '<textarea id="bro-goal" rows="2" placeholder="' +
    esc(t('e.g. Open the Revenue Department site and find the 2026 corporate tax filing dates', 'เช่น เปิดเว็บกรมสรรพากร แล้วหากำหนดยื่นภาษีนิติบุคคลปี 2569')) + '"' +
    (task.running ? ' disabled>' + esc(task.goal) : '>' + esc(broGoal)) + '</textarea>' +
    '<div class="row"><div class="grow small faint">' + esc(t('It asks you before typing anything and before pressing buttons that send, buy, pay or delete. It never fills in passwords or card numbers.',
      'ผู้ช่วยจะถามก่อนพิมพ์ข้อความ และก่อนกดปุ่มที่ส่ง ซื้อ ชำระเงิน หรือลบ · ไม่กรอกรหัสผ่านหรือเลขบัตรให้เด็ดขาด')) + '</div>' +
    (task.running
      ? '<button class="btn danger" data-act="broStop">' + ic('stop') + esc(t('Stop', 'หยุด')) + '</button>'
      : '<button class="btn primary" data-act="broRun">' + ic('send') + esc(t('Do it', 'ให้ผู้ช่วยทำ')) + '</button>') + '</div>';
  if (task.ask) {
    h += '<div class="notice"><b>' + esc(t('The assistant asks:', 'ผู้ช่วยขอยืนยัน:')) + '</b> ' + esc(task.ask) +
      '<div class="row"><button class="btn primary" data-act="broYes">' + esc(t('Yes, go ahead', 'ใช่ ทำเลย')) +
      '</button><button class="btn" data-act="broNo">' + esc(t('No', 'ไม่')) + '</button></div></div>';
  }
  if (steps.length)
    h += '<ul class="steps">' + steps.map(function (s) { return '<li>' + ic(s.icon) + '<span>' + esc(s.text) + '</span></li>'; }).join('') + '</ul>';
  if (task.running && !task.ask)
    h += '<div class="thinking small muted">' + esc(t('Working', 'กำลังทำงาน')) + ' <span class="caret"></span></div>';
  if (task.answer) h += '<div class="ans">' + md(task.answer) + '</div>';
  if (task.error) h += '<div class="err">' + esc(task.error) + '</div>';
  h += '</div>';
  if (bro.running) {
    const tabs = bro.tabs || [];
    h += '<div class="card"><h3>' + esc(t('Open tabs', 'แท็บที่เปิดอยู่')) + '</h3>';
    if (!tabs.length) h += '<div class="small muted">' + esc(t('No tab is open.', 'ไม่มีแท็บเปิดอยู่')) + '</div>';
    h += tabs.map(function (x) {
      return '<div class="row frow"><div class="grow"><b class="ell">' + esc(x.title || x.url) + '</b><span class="ell small muted mono">' +
        esc(x.url) + '</span></div>' + (x.active
        ? '<span class="tag acc">' + esc(t('Working here', 'ทำงานในแท็บนี้')) + '</span>'
        : '<button class="btn ghost" data-act="broTab" data-id="' + esc(x.id) + '">' + esc(t('Use this tab', 'ใช้แท็บนี้')) + '</button>') + '</div>';
    }).join('') + '</div>';
  }
  pg.innerHTML = h + '</div>';
}

async function loadBrowser() {
  const r = await api('/api/browser');
  if (r && r.ok) bro = r;
}

// Redraws unless the user is typing a new goal: the box keeps its text and its focus.
function showBrowser() {
  if (page !== 'browser') return;
  const g = $('#bro-goal');
  const running = !!(bro && bro.task && bro.task.running);
  if (g && !running && document.activeElement === g) {
    broGoal = g.value;
    return;
  }
  viewBrowser();
}

MORE.pages.browser = async function () {
  viewBrowser();
  await loadBrowser();
  showBrowser();
};

async function broReload() {
  await loadBrowser();
  showBrowser();
}

Object.assign(MORE.act, {
  broStart: async function (el) {
    el.disabled = true;
    const r = await api('/api/browser/start', {});
    if (!r.ok) toast(r.message);
    await broReload();
  },
  broClose: async function () {
    await api('/api/browser/close', {});
    await broReload();
  },
  broTab: async function (el) {
    const r = await api('/api/browser/tab', { id: el.dataset.id || '' });
    if (!r.ok) toast(r.message);
    await broReload();
  },
  broRun: async function () {
    const g = $('#bro-goal');
    if (g) broGoal = g.value;
    const r = await api('/api/browser/task', { goal: broGoal });
    if (!r.ok) {
      toast(r.message);
      return;
    }
    if (g) g.blur();
    await broReload();
  },
  broStop: async function () {
    await api('/api/browser/stop', {});
    await broReload();
  },
  broYes: async function () { await broAnswer(true); },
  broNo: async function () { await broAnswer(false); },
});

// The banner on every page and this page's notice answer the same way.
async function broAnswer(yes) {
  await api('/api/browser/answer', { yes: yes });
  await refreshState();
  if (page === 'browser') await broReload();
}

const broPrevInput = MORE.input;
MORE.input = function (el) {
  if (el.id === 'bro-goal') broGoal = el.value;
  else if (broPrevInput) broPrevInput(el);
};

// The 1.5 s page refresher: recorder clock, browser, routines and minutes follow here once built.
let moreTickBusy = false;
setInterval(function () {
  // S is declared by app.js, which runs after this file: on a slow machine the first tick can come first.
  if (typeof S === 'undefined' || !S || moreTickBusy) return;
  moreTickBusy = true;
  Promise.resolve().then(function () {
    const work = [meetingsTick()];
    if (page === 'browser' && bro && (bro.running || (bro.task && bro.task.running)))
      work.push(loadBrowser().then(showBrowser));
    if (page === 'hooks' && routines.running.length && !sheetOpen())
      work.push(loadRoutines().then(showHooks));
    return Promise.all(work);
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

// ---- the Sources page ---------------------------------------------------------------------------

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

function sheetError(id, msg) {
  const el = $('#' + id);
  if (!el) return;
  el.textContent = msg || '';
  el.hidden = !msg;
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

// ---- meetings: the page and the recorder --------------------------------------------------------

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
  return '<div class="wrap"><h1>' + esc(t('Meetings', 'การประชุม')) + '</h1><p class="sub">' +
    esc(t('Records a meeting, turns the speech into text and writes the minutes — all with the AI on this PC. The sound is not kept and nothing is sent anywhere.',
      'อัดการประชุม ถอดเสียงเป็นข้อความ และเขียนสรุปให้ ทั้งหมดทำด้วย AI ในเครื่องนี้ ไม่เก็บไฟล์เสียงและไม่ส่งข้อมูลออกไปที่ใด')) + '</p>' +
    (rec ? recPanel() : startCard()) + autoMeetingCard() + meetingList() + '</div>';
}

function startCard() {
  const noModel = !meetings.audio_model;
  const langs = [['th', 'ไทย'], ['en', 'English'], ['auto', t('Mixed / automatic', 'ผสม / อัตโนมัติ')]];
  return '<div class="card"><div class="row"><div class="badge">' + ic('mic') + '</div><h3 class="grow">' +
    esc(t('Record a meeting', 'อัดการประชุม')) + '</h3></div><div class="row"><label class="grow">' +
    esc(t('Title (optional)', 'ชื่อการประชุม (ไม่ใส่ก็ได้)')) + '<input id="rec-title" value="' + esc(recOpt.title) +
    '"></label><label>' + esc(t('Language spoken', 'ภาษาที่พูด')) + '<select id="rec-lang">' +
    langs.map(function (l) {
      return '<option value="' + l[0] + '"' + (recOpt.lang === l[0] ? ' selected' : '') + '>' + esc(l[1]) + '</option>';
    }).join('') + '</select></label></div><div class="set row"><div class="grow"><b>' +
    esc(t('Also record the PC’s sound', 'อัดเสียงจากเครื่องด้วย')) + '</b><div class="small muted">' +
    esc(t('For online meetings (Zoom, Meet, Teams): Windows will ask what to share — pick “Entire screen” and tick “Share system audio”. Only the sound is used.',
      'สำหรับประชุมออนไลน์ (Zoom, Meet, Teams): Windows จะถามว่าจะแชร์อะไร ให้เลือก “ทั้งหน้าจอ” แล้วติ๊ก “แชร์เสียงของระบบ” — โปรแกรมใช้เฉพาะเสียง')) +
    '</div></div><button class="sw' + (recOpt.system ? ' on' : '') + '" role="switch" aria-checked="' + recOpt.system +
    '" data-act="recSystem"></button></div>' +
    (noModel ? '<div class="notice" id="rec-nomodel">' + esc(t('The AI on this PC cannot hear yet. Install Ollama and run', 'AI ในเครื่องนี้ยังฟังเสียงไม่ได้ ติดตั้ง Ollama แล้วรัน')) +
      ' <span class="mono">ollama pull ' + esc((S && S.default_model) || '') + '</span></div>' : '') +
    '<div class="row" style="margin-top:14px"><button id="rec-start" class="btn primary" style="font-size:16px;padding:12px 22px" data-act="recStart"' +
    (noModel ? ' disabled' : '') + '>' + ic('mic') + esc(t('Start', 'เริ่มอัด')) + '</button></div></div>';
}

function recPanel() {
  const src = rec.sys ? t('Microphone + the PC’s sound', 'ไมโครโฟน + เสียงจากเครื่อง') : t('Microphone', 'ไมโครโฟน');
  const lines = rec.lines.length ? rec.lines.map(function (l) {
    return '<div class="heard"><span class="mono faint">' + esc(hhmm(l.at)) + '</span> ' + esc(l.text) + '</div>';
  }).join('') : '<div class="faint">' + esc(t('What is said appears here a few seconds after it is spoken.', 'ข้อความจะขึ้นที่นี่หลังพูดไม่กี่วินาที')) + '</div>';
  return '<div class="card"><div class="row"><span class="recdot"></span><div class="grow"><b>' + esc(t('Recording', 'กำลังอัด')) +
    '</b> · <span id="rec-time" class="rec-clock">' + esc(hhmm((Date.now() - rec.started) / 1000)) + '</span><div class="small muted">' +
    esc(src) + (rec.pending ? ' · ' + esc(t('turning speech into text…', 'กำลังถอดเสียง…')) : '') +
    (rec.error ? ' · <span id="rec-error" style="color:var(--warn)">' + esc(rec.error) + '</span>' : '') +
    '</div></div><button id="rec-stop" class="btn danger" data-act="recStop"' + (rec.stopping ? ' disabled>' + ic('stop') +
      esc(t('Finishing…', 'กำลังปิดการอัด…')) : '>' + ic('stop') + esc(t('Stop and summarise', 'หยุดและสรุป'))) +
    '</button></div><div id="rec-lines" style="max-height:260px;overflow:auto;margin-top:12px">' + lines + '</div></div>';
}

function autoMeetingCard() {
  const st = (S && S.settings) || {};
  const nm = S && S.links && S.links.next_meeting;
  return '<div class="card"><div class="set row"><div class="grow"><b>' +
    esc(t('Start by itself when a meeting on the calendar begins', 'เริ่มอัดเองเมื่อถึงเวลานัดในปฏิทิน')) + '</b><div class="small muted">' +
    esc(t('For events that have an online-meeting link (Zoom, Meet, Teams…). Needs a calendar link (Sources) and this window open. Records the microphone; it stops and writes the minutes after the event has ended and nobody has spoken for 2 minutes.',
      'เฉพาะนัดที่มีลิงก์ประชุมออนไลน์ (Zoom, Meet, Teams…) · ต้องเพิ่มลิงก์ปฏิทิน (หน้าแหล่งข้อมูล) และเปิดหน้าต่างนี้ไว้ · อัดจากไมโครโฟน แล้วหยุดและสรุปเองเมื่อเลยเวลานัดและไม่มีใครพูด 2 นาที')) +
    '</div></div>' + sw('auto_record') + '</div><div class="set row"><div class="grow"><b>' +
    esc(t('Open the meeting link too', 'เปิดลิงก์ประชุมให้ด้วย')) + '</b><div class="small muted">' +
    esc(t('Opens the Zoom / Meet / Teams link in your browser at that time. You still press “Join” yourself.',
      'เปิดลิงก์ Zoom / Meet / Teams ในเบราว์เซอร์ของคุณเมื่อถึงเวลา — คุณยังต้องกด “เข้าร่วม” เอง')) +
    '</div></div>' + (st.auto_record ? sw('auto_join') : sw('auto_join').replace('<button ', '<button disabled ')) + '</div>' +
    (nm ? '<hr><div class="small muted">' + ic('cal') + esc(t('Next online meeting', 'ประชุมออนไลน์ถัดไป')) + ': <b>' + esc(nm.title) +
      '</b> · ' + esc(dayTime(nm.start)) + '</div>' : '') + '</div>';
}

function meetingList() {
  const rows = meetings.meetings || [];
  if (!rows.length)
    return '<div class="card"><div class="empty"><div class="badge big">' + ic('mic') + '</div><b>' +
      esc(t('No meetings yet', 'ยังไม่มีการประชุมที่บันทึกไว้')) + '</b><div>' +
      esc(t('The assistant can answer from them later: “what did we decide in Monday’s meeting?”', 'ภายหลังถามผู้ช่วยได้ เช่น “ประชุมวันจันทร์ตกลงอะไรกันไว้”')) +
      '</div></div></div>';
  return '<div class="card" id="meet-list">' + rows.map(function (m) {
    let state = '';
    if (m.status === 'summarising') state = ' · <span style="color:var(--warn)">' + esc(t('writing the minutes…', 'กำลังเขียนสรุป…')) + '</span>';
    else if (m.status === 'recording') state = ' · <span style="color:var(--bad)">' + esc(t('recording', 'กำลังอัด')) + '</span>';
    return '<div class="filecard meet-row" data-act="meetOpen" data-id="' + esc(m.id) + '"><div class="badge">' + ic('mic') +
      '</div><div class="grow"><b>' + esc(m.title) + '</b><div class="small muted">' + esc(dayTime(m.started)) + ' · ' +
      meetMinutes(m.seconds) + ' ' + esc(t('min', 'นาที')) + state + '</div><div class="small clamp2">' + esc(m.preview) + '</div></div></div>';
  }).join('') + '</div>';
}

function viewMeeting(m) {
  const segs = m.segments || [];
  const again = m.summary ? t('Write the minutes again', 'สรุปใหม่') : t('Write the minutes', 'เขียนสรุป');
  let minutes;
  if (m.status === 'summarising') minutes = '<div class="muted caret">' + esc(t('Writing the minutes', 'กำลังเขียนสรุปการประชุม')) + '</div>';
  else if (m.summary) minutes = '<div class="md">' + md(m.summary) + '</div>';
  else minutes = '<div class="muted">' + esc(t('No minutes yet.', 'ยังไม่มีสรุป')) + '</div>';
  return '<div class="wrap"><div class="row"><button class="btn ghost" data-act="meetBack">← ' + esc(t('Meetings', 'การประชุม')) +
    '</button><div class="grow"></div><button class="btn ghost" data-act="meetCopy">' + ic('copy') + esc(t('Copy the minutes', 'คัดลอกสรุป')) +
    '</button><button class="btn" id="meet-again" data-act="meetAgain"' + (m.status === 'summarising' || !segs.length ? ' disabled' : '') + '>' +
    ic('retry') + esc(again) + '</button><button class="btn danger" data-act="meetDelete">' + esc(t('Delete', 'ลบ')) + '</button></div>' +
    '<input id="meet-title" data-change="meetTitle" value="' + esc(m.title) +
    '" style="border:0;background:transparent;font-size:20px;font-weight:650;width:100%;margin:12px 0 4px;color:inherit">' +
    '<div class="small muted">' + esc(dayTime(m.started)) + ' · ' + meetMinutes(m.seconds) + ' ' + esc(t('min', 'นาที')) +
    (m.model ? ' · ' + esc(m.model) : '') + '</div>' +
    (m.error ? '<div id="meet-error" style="color:var(--bad);margin-top:8px">' + esc(m.error) + '</div>' : '') +
    '<div class="card" id="meet-minutes">' + minutes + '</div><div class="card"><details' + (m.summary ? '' : ' open') + '><summary><b>' +
    esc(t('What was said', 'ข้อความที่ถอดได้')) + '</b> (' + segs.length + ')</summary><div id="meet-said">' +
    (segs.length ? segs.map(function (s) {
      return '<div><span class="mono faint">' + esc(hhmm(s.at)) + '</span> ' + esc(s.text) + '</div>';
    }).join('') : '<div class="muted">' + esc(t('Nothing was heard.', 'ไม่มีข้อความ')) + '</div>') + '</div></details></div></div>';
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
    mic = await navigator.mediaDevices.getUserMedia({ audio: { echoCancellation: true, noiseSuppression: true, channelCount: 1 } });
  } catch (e) {
    mic = null;
  }
  if (!mic) {
    toast(t('The microphone is not available. Allow it for this window (the icon in the title bar) and check Windows › Privacy › Microphone.',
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
    if (!sys) toast(t('The PC’s sound was not shared — recording the microphone only.', 'ไม่ได้แชร์เสียงของเครื่อง — จะอัดจากไมโครโฟนอย่างเดียว'));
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
    toast(t('Click anywhere in this window to let the recording start.', 'คลิกที่หน้าต่างนี้หนึ่งครั้งเพื่อให้เริ่มอัดได้'));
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
  const opts = { title: nm.title || '', lang: recOpt.lang, system: false, auto: true, end: new Date(nm.end).getTime() || 0 };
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
  if (page !== 'meetings' || sheetOpen()) return;
  if (meetingOpen && meetingOpen.status === 'summarising') {
    const id = meetingOpen.id;
    const r = await api('/api/meeting?id=' + encodeURIComponent(id));
    if (r.ok && page === 'meetings' && meetingOpen && meetingOpen.id === id) {
      meetingOpen = r.meeting;
      showMeetings();
    }
  } else if (!meetingOpen && !rec && (meetings.meetings || []).some(function (m) { return m.status === 'summarising'; })) {
    await loadMeetings();
    showMeetings();
  }
}

// ---- Automations: AI routines and webhooks --------------------------------------------------------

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

MORE.pages.hooks = async function (fromState) {
  viewHooks();
  if (fromState) return;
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
  return '<div class="card"><div class="empty"><div class="badge big">' + ic(icon) + '</div><b>' + esc(title) + '</b>' + esc(text) + '</div></div>';
}

function editButton(action, id) {
  return '<button class="btn ghost icon" title="' + esc(t('Edit', 'แก้ไข')) + '" data-act="' + action + '" data-id="' + esc(id) + '">' + ic('gear') + '</button>';
}

function routineCard(r) {
  const running = routines.running.indexOf(r.id) >= 0;
  const anyRunning = routines.running.length > 0;
  let status;
  if (running) {
    status = '<span class="tag warn"><span class="dot"></span>' + esc(t('Working…', 'กำลังทำงาน…')) + '</span>';
  } else if (r.last_run) {
    status = '<span style="color:var(' + (r.last_ok ? '--ok' : '--warn') + ')">' +
      esc(r.last_ok ? t('Done', 'สำเร็จ') : t('Did not finish', 'ไม่สำเร็จ')) + '</span> · ' + esc(when(r.last_run));
  } else {
    status = '<span class="faint">' + esc(t('Not run yet', 'ยังไม่เคยทำงาน')) + '</span>';
  }
  const right = '<div class="row">' +
    (r.last_run ? '<button class="btn ghost" data-act="routineResult" data-id="' + esc(r.id) + '">' + esc(t('Result', 'ดูผล')) + '</button>' : '') +
    '<button class="btn" data-act="routineRun" data-id="' + esc(r.id) + '"' + (anyRunning ? ' disabled' : '') + '>' +
    (running ? '…' : esc(t('Run now', 'ทำเลย'))) + '</button>' + editButton('routineEdit', r.id) + '</div>';
  return '<div class="card routine" data-id="' + esc(r.id) + '"><div class="row top"><div class="badge">' + ic('clock') +
    '</div><div class="grow"><div class="row"><b>' + esc(r.name) + '</b><span class="tag">' + ic('clock') + esc(routineWhen(r)) + '</span>' +
    (r.enabled ? '' : '<span class="tag">' + esc(t('Off', 'ปิดอยู่')) + '</span>') + '</div><div class="small muted clamp2">' + esc(r.prompt) +
    '</div><div class="small status">' + status + '</div></div>' + right + '</div></div>';
}

function hookCard(w) {
  const busy = !!hookBusy['hook' + w.id];
  const line = w.last_run
    ? '<div class="small status" style="color:var(' + (w.last_ok ? '--ok' : '--warn') + ')">' + esc(w.last_status) + ' · ' + esc(when(w.last_run)) + '</div>'
    : '';
  const right = '<div class="row">' +
    (w.last_run ? '<button class="btn ghost" data-act="hookResult" data-id="' + esc(w.id) + '">' + esc(t('Result', 'ดูผล')) + '</button>' : '') +
    '<button class="btn" data-act="hookRun" data-id="' + esc(w.id) + '"' + (busy ? ' disabled' : '') + '>' +
    (busy ? '…' : esc(t('Run now', 'รันเลย'))) + '</button>' + editButton('hookEdit', w.id) + '</div>';
  return '<div class="card hook" data-id="' + esc(w.id) + '"><div class="row top"><div class="badge">' + ic('bolt') +
    '</div><div class="grow" style="min-width:0"><div class="row"><b>' + esc(w.name) + '</b><span class="tag">' + esc(w.method) +
    '</span><span class="tag">' + ic('clock') + esc(hookWhen(w)) + '</span></div><div class="small muted mono ell">' + esc(w.url) +
    '</div>' + line + '</div>' + right + '</div></div>';
}

function routinesHTML() {
  const list = routines.routines;
  return '<h2>' + esc(t('AI routines', 'งานประจำของ AI')) + '</h2><p class="sub">' +
    esc(t('Jobs the assistant does by itself on a schedule while the app is open — e.g. “every morning download today’s price list from … and keep it”. You can also just ask for one in the chat.',
      'งานที่ผู้ช่วยทำเองตามเวลาขณะเปิดโปรแกรมอยู่ เช่น “ทุกเช้าดาวน์โหลดเอกสารราคาจากเว็บ … มาเก็บไว้” — หรือสั่งในแชทได้เลย เช่น “ทุกวัน 8 โมง ช่วย…”')) + '</p>' +
    (list.length ? list.map(routineCard).join('') : emptyCard('clock', t('No routines yet', 'ยังไม่มีงานประจำ'),
      t('Press “New routine”, or tell the assistant: “every day at 8:00 summarise the technology news into a Word file”.',
        'กด “เพิ่มงานประจำ” หรือบอกผู้ช่วยในแชท: “ทุกวัน 8:00 สรุปข่าวเทคโนโลยีเป็นไฟล์ Word”')));
}

function viewHooks() {
  const pg = $('#page');
  if (!pg || page !== 'hooks') return;
  const list = hooks.hooks;
  pg.innerHTML = '<div class="wrap"><div class="row"><h1 class="grow">' + esc(t('Automations', 'อัตโนมัติ')) + '</h1>' +
    '<button class="btn primary" data-act="routineEdit" data-id="">' + ic('plus') + esc(t('New routine', 'เพิ่มงานประจำ')) + '</button>' +
    '<button class="btn" data-act="hookEdit" data-id="">' + ic('plus') + esc(t('New webhook', 'เพิ่ม Webhook')) + '</button></div>' +
    '<section id="routines">' + routinesHTML() + '</section><section id="hooks"><h2>Webhook</h2><p class="sub">' +
    esc(t('Send a GET or POST when you press run, on a timer or every day — and let the assistant run them for you.',
      'ส่งคำขอ GET หรือ POST เมื่อกดรัน ตามเวลา หรือทุกวัน และสั่งให้ผู้ช่วยรันให้ได้ด้วย')) + '</p>' +
    (list.length ? list.map(hookCard).join('') : emptyCard('bolt', t('No webhooks yet', 'ยังไม่มี Webhook'),
      t('Examples: fetch today’s sales figures so the assistant can summarise them · post a message to LINE / Slack / your own system.',
        'ตัวอย่าง: ดึงยอดขายวันนี้ให้ผู้ช่วยสรุป · ส่งข้อความเข้า LINE / Slack / ระบบของคุณ'))) + '</section></div>';
}

function options(list, value) {
  return list.map(function (o) {
    return '<option value="' + esc(o[0]) + '"' + (o[0] === value ? ' selected' : '') + '>' + esc(o[1]) + '</option>';
  }).join('');
}

function switchHTML(id, on) {
  return '<div class="set row"><div class="grow">' + esc(t('Enabled', 'เปิดใช้งาน')) + '</div><button class="sw' + (on ? ' on' : '') +
    '" role="switch" id="' + id + '" data-act="swLocal"></button></div>';
}

function sheetFoot(id, del, save) {
  return '<div class="foot">' + (id ? '<button class="btn danger" data-act="' + del + '" data-id="' + esc(id) + '">' + esc(t('Delete', 'ลบ')) + '</button>' : '') +
    '<span class="grow"></span><button class="btn" data-act="closeModal">' + esc(t('Cancel', 'ยกเลิก')) + '</button><button class="btn primary" data-act="' +
    save + '" data-id="' + esc(id) + '">' + esc(t('Save', 'บันทึก')) + '</button></div>';
}

function routineSheet(r) {
  r = r || { id: '', name: '', prompt: '', schedule: 'daily', every_minutes: 60, daily_at: '08:00', enabled: true };
  modal('<h3>' + esc(t('AI routine', 'งานประจำของ AI')) + '</h3>' +
    '<label class="f">' + esc(t('Name', 'ชื่อ')) + '<input type="text" id="rt-name" value="' + esc(r.name) + '" placeholder="' +
    esc(t('e.g. Morning price list', 'เช่น เอกสารราคาประจำวัน')) + '"></label>' +
    '<label class="f">' + esc(t('What to do each time — write it as you would ask the assistant', 'ให้ทำอะไรทุกครั้ง — เขียนเหมือนสั่งผู้ช่วยในแชท')) +
    '<textarea id="rt-prompt" rows="5" placeholder="' + esc(t('Download the PDF price list from https://… and keep it. Then tell me what changed from yesterday.',
      'ดาวน์โหลดไฟล์ PDF ราคาจาก https://… มาเก็บไว้ แล้วบอกว่าต่างจากเมื่อวานอย่างไร')) + '">' + esc(r.prompt) + '</textarea></label>' +
    '<div class="two"><label class="f">' + esc(t('Runs', 'ทำงานเมื่อ')) + '<select id="rt-schedule">' + options([
      ['daily', t('Every day at …', 'ทุกวัน เวลา …')], ['weekdays', t('Monday–Friday at …', 'จันทร์–ศุกร์ เวลา …')],
      ['interval', t('Every … minutes', 'ทุก ๆ … นาที')], ['manual', t('Only when I press run', 'เมื่อกดทำเองเท่านั้น')]], r.schedule) + '</select></label>' +
    '<label class="f">' + esc(t('Time', 'เวลา')) + '<input type="time" id="rt-daily" value="' + esc(r.daily_at || '08:00') + '"></label>' +
    '<label class="f">' + esc(t('Minutes', 'นาที')) + '<input type="number" id="rt-every" min="5" max="1440" value="' + esc(r.every_minutes || 60) + '"></label></div>' +
    switchHTML('rt-enabled', r.enabled) +
    '<div class="small faint">' + esc(t('Runs only while the app is open. Each run is written into its own chat. A routine can read, search, download documents and make files; it cannot set up other routines.',
      'ทำงานเฉพาะขณะเปิดโปรแกรมอยู่ · ผลแต่ละครั้งถูกเขียนลงแชทของงานนั้น · งานประจำค้นข้อมูล อ่านไฟล์ ดาวน์โหลดเอกสาร และสร้างไฟล์ได้ แต่ตั้งงานประจำอื่นเองไม่ได้')) +
    '</div><div class="err" id="rt-err" hidden></div>' + sheetFoot(r.id, 'routineDelete', 'routineSave'));
}

function hookSheet(w) {
  w = w || { id: '', name: '', method: 'GET', url: '', headers: '', body: '', trigger: 'manual', every_minutes: 60, daily_at: '09:00', enabled: true };
  modal('<h3>Webhook</h3>' +
    '<label class="f">' + esc(t('Name', 'ชื่อ')) + '<input type="text" id="hk-name" value="' + esc(w.name) + '" placeholder="' +
    esc(t('e.g. Today’s sales', 'เช่น ยอดขายวันนี้')) + '"></label>' +
    '<div class="row"><select id="hk-method" style="width:110px">' + options([['GET', 'GET'], ['POST', 'POST']], w.method) + '</select>' +
    '<input type="text" id="hk-url" class="mono grow" value="' + esc(w.url) + '" placeholder="https://…"></div>' +
    '<div class="two"><label class="f">' + esc(t('Runs', 'ทำงานเมื่อ')) + '<select id="hk-trigger">' + options([
      ['manual', t('Only when I run it (or ask the AI to)', 'เมื่อกดรันเอง (หรือสั่ง AI)')], ['interval', t('Every … minutes', 'ทุก ๆ … นาที')],
      ['daily', t('Every day at …', 'ทุกวัน เวลา …')]], w.trigger) + '</select></label>' +
    '<label class="f">' + esc(t('Minutes', 'นาที')) + '<input type="number" id="hk-every" min="1" max="1440" value="' + esc(w.every_minutes) + '"></label>' +
    '<label class="f">' + esc(t('Time', 'เวลา')) + '<input type="time" id="hk-daily" value="' + esc(w.daily_at) + '"></label></div>' +
    '<label class="f">' + esc(t('Headers — one per line, e.g. Authorization: Bearer …', 'Header — บรรทัดละรายการ เช่น Authorization: Bearer …')) +
    '<textarea id="hk-headers" class="mono" rows="2">' + esc(w.headers) + '</textarea></label>' +
    '<label class="f">' + esc(t('Body (POST) — empty sends the date and time as JSON; or write your own with {{date}} {{time}}',
      'ข้อมูลที่ส่ง (POST) — เว้นว่างเพื่อส่งวันที่และเวลาเป็น JSON หรือเขียนเองโดยใช้ {{date}} {{time}}')) +
    '<textarea id="hk-body" class="mono" rows="3">' + esc(w.body) + '</textarea></label>' +
    switchHTML('hk-enabled', w.enabled) +
    '<div class="small faint">' + esc(t('Everything in the request leaves this PC and goes to that address. Use addresses you trust. While the app is closed, timed webhooks do not run.',
      'ข้อมูลในคำขอจะถูกส่งออกจากเครื่องนี้ไปยังที่อยู่ดังกล่าว ใช้กับที่อยู่ที่คุณไว้ใจเท่านั้น · ขณะปิดโปรแกรม Webhook แบบตั้งเวลาจะไม่ทำงาน')) +
    '</div><div class="err" id="hk-err" hidden></div>' + sheetFoot(w.id, 'hookDelete', 'hookSave'));
}

function field(id) {
  const el = $('#' + id);
  return el ? el.value : '';
}

function switchOn(id) {
  const el = $('#' + id);
  return !!(el && el.classList.contains('on'));
}

function findBy(list, id) {
  return list.find(function (x) { return x.id === id; });
}

function resultSheet(title, line, box, foot) {
  modal('<h3>' + esc(title) + '</h3><div class="small muted">' + line + '</div>' + box + '<div class="foot">' + (foot || '') +
    '<span class="grow"></span><button class="btn primary" data-act="closeModal">' + esc(t('Close', 'ปิด')) + '</button></div>');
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
    resultSheet(r.name, esc(r.last_ok ? t('Done', 'สำเร็จ') : t('Did not finish', 'ไม่สำเร็จ')) + ' · ' + esc(when(r.last_run)),
      '<div class="out ans">' + md(r.last_result || '') + '</div>',
      r.chat_id ? '<button class="btn" data-act="routineChat" data-id="' + esc(r.chat_id) + '">' + esc(t('Open its chat', 'เปิดแชทของงานนี้')) + '</button>' : '');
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
