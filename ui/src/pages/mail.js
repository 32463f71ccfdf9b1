// The Mail page: the list, the message sheet, writing and replying, and the mailbox settings.

// The last list reply, the page's own settings and the message open in the sheet (for a reply).
let mail = null;
const mailView = { unread: false, q: '', busy: false, note: '' };
let mailOpenNow = null;

function mailAccountsList() {
  return mail && Array.isArray(mail.accounts) ? mail.accounts : [];
}

function mailTake(r) {
  mail = { accounts: Array.isArray(r.accounts) ? r.accounts : [],
    messages: Array.isArray(r.messages) ? r.messages : [] };
}

let mailLoads = 0;
async function loadMail() {
  const n = ++mailLoads;
  let path = '/api/mail?unread=' + (mailView.unread ? 1 : 0);
  if (mailView.q) path += '&q=' + encodeURIComponent(mailView.q);
  const r = await apiAside(path);
  // A reply overtaken by a later load (another search, the other tab) is for a list no longer asked for.
  if (r.ok && n === mailLoads) mailTake(r);
}

function showMail() {
  if (page === 'mail') viewMail();
}

function mailRowHTML(m) {
  return '<div class="mailrow' + (m.seen ? '' : ' new') + '" data-act="mailOpen" data-account="' + esc(m.account) +
    '" data-uid="' + esc(m.uid) + '">' +
    div('row', (m.seen ? '' : '<span class="dot"></span>') + span('from grow', esc(m.from_name || m.from)) +
      span('date', esc(when(m.date)))) +
    div('subj', esc(m.subject || t('(no subject)', '(ไม่มีหัวเรื่อง)'))) + div('snip small muted', esc(m.snippet)) +
    '</div>';
}

// The page before the first mailbox is added.
function mailWelcome(head) {
  return div('wrap', '<h1>' + head + '</h1><p class="sub">' +
    tx('Let the assistant read your inbox, find emails, save their documents and write drafts for you.',
      'ให้ผู้ช่วยอ่านกล่องจดหมาย ค้นอีเมล เก็บเอกสารแนบ และร่างอีเมลให้คุณ') + '</p>' +
    div('card', div('empty', '<div class="badge big">' + ic('mail') + '</div>' +
      '<b>' + tx('No mailbox yet', 'ยังไม่ได้เพิ่มกล่องอีเมล') + '</b>' +
      tx('Works with Gmail, iCloud, Yahoo and any mailbox that offers IMAP. ' +
        'The password is kept encrypted on this PC only.',
        'ใช้ได้กับ Gmail, iCloud, Yahoo และกล่องอีเมลที่รองรับ IMAP · รหัสผ่านเก็บแบบเข้ารหัสในเครื่องนี้เท่านั้น') +
      '<div style="margin-top:14px">' +
      btn('primary', 'mailAccount', ic('plus') + tx('Add a mailbox', 'เพิ่มกล่องอีเมล'), ' data-id=""') + '</div>')));
}

// The header's buttons. "Check mail" holds both of its labels stacked, the one not shown hidden, so
// that the busy mark (mailBusyShown) changes neither its width nor the header's layout.
function mailButtons(head) {
  const sync = '<button class="btn sync" data-act="mailSync">' + ic('retry') + '<span class="twin">' +
    span('', tx('Check mail', 'ตรวจอีเมลใหม่')) + span('', tx('Checking…', 'กำลังตรวจ…')) + '</span></button>';
  return div('row', '<h1 class="grow">' + head + '</h1>' + sync +
    btn('', 'mailSummary', ic('chat') + tx('Summarise with AI', 'ให้ AI สรุป')) +
    btn('primary', 'mailCompose', ic('send') + tx('Write', 'เขียนอีเมล')) +
    btn('ghost icon', 'mailAccounts', ic('gear'), ' title="' + tx('Mailboxes', 'กล่องอีเมล') + '"'));
}

function mailAccountError(a) {
  if (!a.last_error) return '';
  return '<div class="banner warn" style="border-radius:12px;margin-bottom:12px">' + ic('x') +
    div('grow', '<b>' + esc(a.email) + '</b> — ' + esc(a.last_error)) +
    btn('', 'mailAccount', tx('Settings', 'ตั้งค่า'), ' data-id="' + esc(a.id) + '"') + '</div>';
}

function mailFilters() {
  return '<div class="row" style="margin-bottom:12px">' + div('tabs',
    '<button class="' + (mailView.unread ? '' : 'on') + '" data-act="mailFilter" data-unread="0">' +
    tx('All', 'ทั้งหมด') + '</button>' +
    '<button class="' + (mailView.unread ? 'on' : '') + '" data-act="mailFilter" data-unread="1">' +
    tx('Unread', 'ยังไม่อ่าน') +
    '</button>') +
    '<input type="search" class="grow" id="mail-search" placeholder="' +
    tx('Search mail (press Enter)', 'ค้นอีเมล (กด Enter)') + '"></div>';
}

function mailEmptyHTML() {
  return div('empty', '<div class="badge big">' + ic('mail') + '</div>' +
    '<b>' + esc(mailView.q ? t('No email matches.', 'ไม่พบอีเมลที่ตรงกัน') : t('No email here', 'ไม่มีอีเมล')) + '</b>');
}

function mailListNote() {
  return div('small faint',
    tx('The newest 300 emails of the inbox are kept on this PC for searching; a search also asks the mail server.',
      'โปรแกรมเก็บอีเมลล่าสุด 300 ฉบับของกล่องขาเข้าไว้ในเครื่องเพื่อค้นหา และการค้นจะถามเซิร์ฟเวอร์อีเมลด้วย'));
}

// Elements made from HTML, in one parse for all of them.
function mailNodes(htmls) {
  const tpl = document.createElement('template');
  tpl.innerHTML = htmls.join('');
  return Array.from(tpl.content.children);
}

// Puts the pieces into box in order, as elements; a piece whose HTML is what was drawn there keeps
// its element (and what the user typed into it), only the others are made anew.
function mailPieces(box, pieces) {
  const kids = Array.from(box.children);
  const changed = pieces.filter(function (hp, i) { return !kids[i] || kids[i].__html !== hp; });
  const fresh = changed.length ? mailNodes(changed) : [];
  let k = 0;
  pieces.forEach(function (hp, i) {
    if (kids[i] && kids[i].__html === hp) return;
    const el = fresh[k++];
    el.__html = hp;
    if (kids[i]) box.replaceChild(el, kids[i]);
    else box.appendChild(el);
  });
  for (let i = pieces.length; i < kids.length; i++) kids[i].remove();
}

// The list's rows by account and UID, as last made: { html, el }. A row that leaves the list (a search,
// the Unread tab) keeps its element for when it comes back; it is made again only when its text changes.
const mailRows = new Map();

function mailKey(m) {
  return m.account + '/' + m.uid;
}

// The rows of msgs in #mail-list, in order: rows already there stay, moved only when their place
// changed; new and changed rows are made in one parse.
function mailDrawRows(box, msgs) {
  if (!msgs.length) {
    const empty = mailEmptyHTML();
    if (box.__empty !== empty) {
      box.innerHTML = empty;
      box.__empty = empty;
    }
    return;
  }
  if (box.__empty) {
    box.textContent = '';
    box.__empty = '';
  }
  const want = msgs.map(function (m) { return { key: mailKey(m), html: mailRowHTML(m) }; });
  const make = want.filter(function (w) {
    const r = mailRows.get(w.key);
    return !r || r.html !== w.html;
  });
  const made = make.length ? mailNodes(make.map(function (w) { return w.html; })) : [];
  make.forEach(function (w, i) { mailRows.set(w.key, { html: w.html, el: made[i] }); });
  const els = want.map(function (w) { return mailRows.get(w.key).el; });
  // Rows no longer listed (and old copies of changed ones) go first, so that the rows that stay keep
  // their place without being taken out and laid out again: the list keeps mail order.
  const keep = new Set(els);
  Array.from(box.children).forEach(function (el) { if (!keep.has(el)) el.remove(); });
  let at = box.firstElementChild;
  els.forEach(function (el) {
    if (at === el) at = at.nextElementSibling;
    else box.insertBefore(el, at);
  });
  // Kept rows of messages long gone are let go once there are many.
  if (mailRows.size > 1000) {
    const listed = new Set(want.map(function (w) { return w.key; }));
    mailRows.forEach(function (r, key) { if (!listed.has(key)) mailRows.delete(key); });
  }
}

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
    pg.innerHTML = mailWelcome(head);
    return;
  }
  let unread = 0;
  accts.forEach(function (a) { unread += Number(a.unread) || 0; });
  const top = [mailButtons(head), '<p class="sub">' + esc(accts.map(function (a) { return a.email; }).join(' · ') +
    ' · ' + t(unread + ' unread', 'ยังไม่อ่าน ' + unread + ' ฉบับ')) + '</p>'];
  accts.forEach(function (a) { if (a.last_error) top.push(mailAccountError(a)); });
  top.push(mailFilters());
  if (mailView.note) top.push('<div class="small" style="color:var(--warn);margin-bottom:10px">' +
    esc(mailView.note) + '</div>');
  // Only what changed is drawn: the header's pieces, the rows and the note under them each on their own,
  // so a load that brings the same list, or a search that keeps some of its rows, lays out little.
  if (!$('#mail-top') || !$('#mail-list')) {
    pg.innerHTML = '<div class="wrap"><div id="mail-top"></div><div class="card" id="mail-list" style="padding:0">' +
      '</div><div id="mail-note"></div></div>';
  }
  mailPieces($('#mail-top'), top);
  mailBusyShown();
  mailDrawRows($('#mail-list'), mail.messages || []);
  mailPieces($('#mail-note'), [mailListNote()]);
}

// The busy mark and the search text, changed in place: a search keeps its box (and the focus in it).
// Nothing else changes when a search starts, so that is all its first redraw draws.
function mailBusyShown() {
  const sync = $('#mail-top [data-act="mailSync"]');
  if (!sync) return;
  if (sync.disabled !== mailView.busy) sync.disabled = mailView.busy;
  sync.classList.toggle('busy', mailView.busy);
  const search = $('#mail-search');
  if (search.__q !== mailView.q) {
    search.value = mailView.q;
    search.__q = mailView.q;
  }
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
      return a.id === f.account || String(a.email || '').toLowerCase() === key ||
        (key && String(a.name || '').toLowerCase() === key);
    });
    from = '<label class="f">' + tx('From', 'ส่งจาก') + '<select id="c-from">' + accts.map(function (a, i) {
      return option(esc(a.id), i === Math.max(chosen, 0), esc(a.email));
    }).join('') + '</select></label>';
  }
  // The line feed after <textarea> is one the HTML parser drops, so a body's own first one stays.
  const send = btn('primary', 'mailSend', ic('send') + tx('Send', 'ส่ง'), ' data-chat="' + esc(f.chat) +
    '" data-turn="' +
    esc(f.turn) + '" data-draft="' + esc(f.draft) + '" data-account="' + esc(f.account) + '"');
  modal('<h3>' + tx('Write an email', 'เขียนอีเมล') + '</h3>' + from +
    '<label class="f">' + tx('To', 'ถึง') +
    '<input type="text" id="c-to" placeholder="name@example.com" value="' + esc(f.to) + '"></label>' +
    '<label class="f">' + tx('Subject', 'หัวเรื่อง') + '<input type="text" id="c-subject" value="' + esc(f.subject) +
    '"></label>' +
    '<label class="f">' + tx('Message', 'ข้อความ') + '<textarea id="c-body" rows="10">\n' + esc(f.body) +
    '</textarea></label>' +
    div('small faint', tx('Check the address and the text: pressing Send sends it right away from your mailbox.',
      'ตรวจที่อยู่และข้อความก่อน — เมื่อกดส่ง อีเมลจะถูกส่งจากกล่องของคุณทันที')) +
      '<div class="err" id="c-err" hidden></div>' +
    div('foot', cancelButton() + send));
}

// The mailbox sheet: a new one (no account) or the settings of one.
function mailAccountSheet(a) {
  const isNew = !a;
  a = a || {};
  const keep = isNew ? '' : t(' — leave empty to keep the saved one', ' — เว้นว่างเพื่อใช้ค่าที่บันทึกไว้');
  const same = function (v) { return v && v !== a.email ? v : ''; };
  modal('<h3>' + esc(isNew ? t('Add a mailbox', 'เพิ่มกล่องอีเมล') : a.email) + '</h3>' +
    '<label class="f">' + tx('Email address', 'ที่อยู่อีเมล') +
    '<input type="email" id="m-email" placeholder="name@gmail.com" value="' + esc(a.email) + '"' +
    (isNew ? '' : ' disabled') + '></label>' +
    '<label class="f">' + esc(t('App password', 'รหัสผ่านสำหรับแอป (App password)') + keep) +
    '<input type="password" id="m-pass" autocomplete="new-password"></label>' +
    '<div class="small muted" id="m-note" hidden></div>' +
    '<details style="margin-bottom:10px"' + (isNew ? '' : ' open') + '><summary>' +
    tx('Server settings', 'การตั้งค่าเซิร์ฟเวอร์') +
    '</summary>' + mailServerFields(a) +
    '<label class="f">' + tx('Sign-in name (when it is not the email address)', 'ชื่อผู้ใช้ (ถ้าไม่ใช่ที่อยู่อีเมล)') +
    '<input type="text" id="m-user" value="' + esc(same(a.user)) + '"></label>' +
    '<label class="f">' + tx('Label', 'ชื่อที่แสดง') + '<input type="text" id="m-name" value="' + esc(same(a.name)) +
    '"></label>' +
    '</details>' +
    div('small faint', tx('The app signs in to your mail server directly from this PC. ' +
      'Emails are read here and are not sent to any cloud AI.',
    'โปรแกรมเข้าสู่เซิร์ฟเวอร์อีเมลของคุณโดยตรงจากเครื่องนี้ อีเมลถูกอ่านในเครื่องและไม่ถูกส่งไปที่ AI บนคลาวด์')) +
    '<div class="err" id="m-err" hidden></div>' +
    div('foot', (isNew ? '' : btn('danger', 'mailRemove', tx('Remove', 'ลบกล่องนี้'), ' data-id="' + esc(a.id) + '"') +
    spacer()) +
      cancelButton() + '<button class="btn primary" id="m-save" data-act="mailSave" data-id="' + esc(a.id || '') +
      '">' +
      tx('Connect', 'เชื่อมต่อ') + '</button>'));
}

// The host and port of the incoming and the outgoing server.
function mailServerFields(a) {
  const port = '<label class="f">' + tx('Port', 'พอร์ต');
  return div('two',
    '<label class="f">IMAP<input type="text" id="m-imap" value="' + esc(a.imap_host) + '"></label>' +
    port + '<input type="number" id="m-imap-port" value="' + esc(a.imap_port || 993) + '"></label>' +
    '<label class="f">SMTP<input type="text" id="m-smtp" value="' + esc(a.smtp_host) + '"></label>' +
    port + '<input type="number" id="m-smtp-port" value="' + esc(a.smtp_port || 465) + '"></label>');
}

// A mailbox in the list of mailboxes, with its state.
function mailAccountRow(a) {
  const state = a.last_error ? '<span style="color:var(--warn)">' + esc(a.last_error) + '</span>'
    : esc(t((a.total || 0) + ' in the inbox · ' + (a.unread || 0) + ' unread',
      'ในกล่อง ' + (a.total || 0) + ' ฉบับ · ยังไม่อ่าน ' + (a.unread || 0)) + (a.last_sync ? ' · ' +
      when(a.last_sync) : ''));
  return div('set row', div('grow', '<b>' + esc(a.email) + '</b>' + div('small muted', state)) +
    btn('', 'mailAccount', tx('Settings', 'ตั้งค่า'), ' data-id="' + esc(a.id) + '"'));
}

// The open message, with Reply.
function mailMessageSheet(m, name, text) {
  return '<h3>' + esc(m.subject || t('(no subject)', '(ไม่มีหัวเรื่อง)')) + '</h3>' +
    div('small muted', esc(name) + ' &lt;' + esc(m.from) + '&gt; · ' + esc(dayTime(m.date)) + '<br>' +
    tx('To', 'ถึง') + ': ' + esc(m.to)) +
    div('mailbody', esc(text)) +
    div('foot', btn('', 'mailReply', ic('send') + tx('Reply', 'ตอบกลับ')) + spacer() + closeButton());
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
    note.dataset.imap = r.imap_host || '';
    note.dataset.smtp = r.smtp_host || '';
    mailNoteShown();
  }
}

// The preset's note speaks of the server names it filled in: it shows only while the fields hold them.
function mailNoteShown() {
  const note = $('#m-note');
  if (!note) return;
  note.hidden = !note.textContent || field('m-imap').trim() !== note.dataset.imap ||
    field('m-smtp').trim() !== note.dataset.smtp;
}

// The reply's quoted text: the first 40 lines, each after "> ".
function mailQuote(m) {
  const lines = String(m.text || '').split('\n').slice(0, 40);
  return '\n\n' + t('On ' + dayTime(m.date) + ', ' + m.name + ' wrote:', 'เมื่อ ' + dayTime(m.date) + ' ' + m.name +
    ' เขียนว่า:') + '\n' +
    lines.map(function (l) { return '> ' + l; }).join('\n');
}

Object.assign(MORE.act, {
  mailAccount: function (el) {
    const id = el.dataset.id || '';
    mailAccountSheet(id ? mailAccountsList().find(function (a) { return a.id === id; }) || null : null);
  },
  mailAccounts: function () {
    modal('<h3>' + tx('Mailboxes', 'กล่องอีเมล') + '</h3>' + mailAccountsList().map(mailAccountRow).join('') +
      div('foot', btn('', 'mailAccount', ic('plus') + tx('Add a mailbox', 'เพิ่มกล่องอีเมล'), ' data-id=""') +
      spacer() + closeButton()));
  },
  mailSave: async function (el) {
    const body = {
      id: el.dataset.id || '',
      email: field('m-email').trim(),
      password: field('m-pass'),
      name: field('m-name'),
      user: field('m-user'),
      imap_host: field('m-imap').trim(),
      imap_port: Number(field('m-imap-port')) || 0,
      smtp_host: field('m-smtp').trim(),
      smtp_port: Number(field('m-smtp-port')) || 0,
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
      modal(div('err', esc(r.message)) + div('foot', closeButton()));
      return;
    }
    const m = r.message || {};
    const name = m.from_name || m.from || '';
    modal(mailMessageSheet(m, name, r.text));
    mailOpenNow = { account: m.account || account, to: m.from || '', subject: m.subject || '', date: m.date,
      text: r.text || '', name: name };
    if (!m.seen) {
      api('/api/mail/seen', { account: m.account || account, uid: uid, seen: true }).then(async function (s) {
        // A mark the server did not keep leaves the row as it is there: unread.
        if (!s.ok) toast(s.message);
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
    composeSheet({ account: d.account, to: d.to, subject: d.subject, body: d.body, chat: chatID, turn: tu.id,
      draft: i });
  },
  mailSummary: async function () {
    const text = mailView.unread
      ? t('Summarise my unread email: who needs an answer, what needs action, and what can wait.',
        'สรุปอีเมลที่ยังไม่ได้อ่านให้หน่อย: ฉบับไหนรอคำตอบ ฉบับไหนต้องทำอะไร และฉบับไหนรอได้')
      : t('Summarise the newest emails in my inbox, read and unread: ' +
          'who needs an answer, what needs action, and what can wait.',
        'สรุปอีเมลล่าสุดในกล่องจดหมายให้หน่อย ทั้งที่อ่านแล้วและยังไม่อ่าน: ' +
          'ฉบับไหนรอคำตอบ ฉบับไหนต้องทำอะไร และฉบับไหนรอได้');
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
      account: account, to: field('c-to'), subject: field('c-subject'), body: field('c-body'),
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

const mailPrevInput = MORE.input;
MORE.input = function (el) {
  if (el.id === 'm-imap' || el.id === 'm-smtp') mailNoteShown();
  else if (mailPrevInput) mailPrevInput(el);
};

const mailPrevKeydown = MORE.keydown;
MORE.keydown = async function (e) {
  const el = e.target;
  if (el && el.id === 'mail-search' && e.key === 'Enter') {
    if (e.isComposing || e.keyCode === 229) return;
    e.preventDefault();
    mailView.q = el.value.trim();
    mailView.busy = true;
    if (page === 'mail') mailBusyShown();
    await loadMail();
    mailView.busy = false;
    showMail();
    return;
  }
  if (mailPrevKeydown) mailPrevKeydown(e);
};
