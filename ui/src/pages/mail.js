// The Mail page: the list, the message sheet, writing and replying, and the mailbox settings.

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
