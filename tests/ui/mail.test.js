'use strict';
// The Mail page against the real mail peers (Dovecot with the fixture messages, the SMTP peer) inside
// this test's network namespace, trusted through SSL_CERT_FILE: a draft without a mailbox, the empty
// page, adding a mailbox with its presets and a refusal, tabs and search, opening and marking a message,
// reply quoting, redraws that change only what changed, writing and sending, a draft card sent from the
// sheet, a failing mailbox, markup from the server shown as text.
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const h = require('./harness');

const ALICE = { email: 'alice@example.test', user: 'alice', password: 's3cret-pass' };
const XSS = '<img src=x onerror="window.__xss=1"><b>bold</b>';

let app, browser, ollama, peers, chatId, turnId;
before(async () => {
  peers = await h.startMailPeers();
  // A message whose sender, subject and body carry markup.
  peers.doveadm(['save', '-u', 'alice', '-m', 'INBOX'], [
    'From: "' + XSS.replace(/"/g, "'") + '" <evil@example.test>', 'To: alice@example.test', 'Subject: ' + XSS,
    'Date: Sat, 12 Dec 2026 09:00:00 +0700', 'Content-Type: text/plain; charset=utf-8', '', XSS, ''].join('\r\n'));
  // A reply in any capitals, longer than the 40 lines a reply quotes.
  peers.doveadm(['save', '-u', 'alice', '-m', 'INBOX'], [
    'From: Dana <dana@example.test>', 'To: alice@example.test', 'Subject: rE: Quarterly plan',
    'Date: Fri, 11 Dec 2026 15:30:00 +0700', 'Content-Type: text/plain; charset=utf-8', '',
    ...Array.from({ length: 50 }, (_, i) => 'plan line ' + (i + 1)), ''].join('\r\n'));
  ollama = await h.startOllama({ models: ['gemma4:e4b'] });
  chatId = 'c0ffee00-0000-4000-8000-000000000001';
  turnId = 'c0ffee00-0000-4000-8000-000000000002';
  const now = new Date().toISOString();
  app = await h.startApp({
    settings: { lang: 'en', ollama_url: ollama.url },
    env: { SSL_CERT_FILE: peers.ca },
    files: {
      'chats.json': [{ id: chatId, title: 'Drafted', created_at: now, updated_at: now, turns: [{
        id: turnId, question: 'Write to Bob', answer: 'Here is a draft.', steps: [], sources: [], files: [], attached: [],
        drafts: [{ account: ALICE.email, to: 'bob@example.test', subject: 'From the draft', body: 'Drafted body', sent: false }],
        done: true, rating: 0, date: now }] }],
    },
  });
  browser = await h.startBrowser();
});
after(async () => {
  if (browser) await browser.close();
  if (app) await app.stop();
  if (ollama) await ollama.stop();
  if (peers) await peers.stop();
});

async function mailPage(opts) {
  const w = await h.openPage(browser, app, opts);
  await w.page.click('#nav-mail');
  await w.page.waitForSelector('#page h1');
  return w;
}

// Holds the page's search requests for q until release(); stop() ends the holding once they are answered.
async function holdSearch(p, q) {
  let go;
  const held = new Promise((r) => { go = r; });
  const match = (u) => u.pathname === '/api/mail' && u.searchParams.get('q') === q;
  await p.route(match, async (route) => {
    await held;
    await route.continue();
  });
  return { release: go, stop: () => p.unroute(match) };
}

// The seeded chat on the Assistant page, its draft card's "Check and send" pressed.
async function draftSheet(p) {
  await p.evaluate((id) => {
    chatID = id;
    localStorage.setItem('chat', id);
  }, chatId);
  await p.click('#nav-ask');
  await p.waitForSelector('[data-act="mailDraft"]');
  await p.click('[data-act="mailDraft"]');
}

// The mailbox sheet filled in for alice on the peers' real ports.
async function fillAccount(p, password) {
  await p.fill('#m-email', ALICE.email);
  await p.fill('#m-pass', password);
  await p.click('#m-pass');  // focus leaves the address: the presets arrive
  await p.waitForFunction(() => $('#m-imap').value === 'imap.example.test');
  // The server settings are folded for a new mailbox: unfold them as the user would.
  if (!(await p.$eval('#m-imap', (f) => f.closest('details').open))) await p.click('details summary');
  await p.fill('#m-imap', '127.0.0.1');
  await p.fill('#m-imap-port', '993');
  await p.fill('#m-smtp', '127.0.0.1');
  await p.fill('#m-smtp-port', '465');
  await p.fill('#m-user', ALICE.user);
}

test('without a mailbox a draft card sends from no mailbox and shows the server\'s answer in the sheet', async () => {
  const w = await h.openPage(browser, app);
  const p = w.page;
  await draftSheet(p);
  await p.waitForSelector('#c-to');
  assert.equal(await p.$('#c-from'), null);
  await p.click('[data-act="mailSend"]');
  await p.waitForFunction(() => !$('#c-err').hidden);
  assert.equal(await p.textContent('#c-err'), 'No mail account is connected yet.');
  assert.equal(JSON.parse(w.calls('/api/mail/send').pop().body).account, '');
  assert.equal(await p.$eval('[data-act="mailSend"]', (b) => b.disabled), false);
  assert.equal(peers.received().length, 0);
  await p.keyboard.press('Escape');
  assert.ok(await p.$('[data-act="mailDraft"]'), 'the draft stays unsent');
  await w.assertClean();
  await w.close();
});

// A mailbox sheet taller than the window scrolls under its buttons: after a refusal its error line and
// Cancel and Connect are all in view. The preset's guess note holds only while the fields hold its names.
test('the mailbox sheet keeps its error and its buttons in view; the guess note goes with typed server names', async () => {
  const guess = {
    en: 'These server names are a guess from the email address. Check them with your email provider.',
    th: 'ชื่อเซิร์ฟเวอร์เหล่านี้เดาจากที่อยู่อีเมล กรุณาตรวจสอบกับผู้ให้บริการอีเมลของคุณ',
  };
  for (const lang of ['en', 'th']) {
    await app.api('/api/settings', { lang });
    for (const [width, height] of [[1280, 800], [800, 600]]) {
      const where = lang + ' ' + width + '×' + height;
      const w = await mailPage({ width, height });
      const p = w.page;
      await p.click('.empty [data-act="mailAccount"]');
      await p.fill('#m-email', 'someone@example.test');
      await p.click('#m-pass');
      await p.waitForFunction(() => !$('#m-note').hidden);
      assert.equal(await p.textContent('#m-note'), guess[lang], where);
      await p.click('details summary');
      const noteShown = () => p.evaluate(() => !$('#m-note').hidden);
      await p.fill('#m-imap', '127.0.0.1');
      assert.equal(await noteShown(), false, where + ': a name of the user\'s own');
      await p.fill('#m-imap', 'imap.example.test');
      assert.equal(await noteShown(), true, where + ': the guessed names again');
      await p.fill('#m-smtp', 'mail.example.test');
      assert.equal(await noteShown(), false, where + ': the outgoing name typed');
      // Nothing listens on port 9: a refusal with a long sentence.
      await p.fill('#m-imap', '127.0.0.1');
      await p.fill('#m-imap-port', '9');
      await p.fill('#m-pass', 'x');
      await p.click('#m-save');
      await p.waitForFunction(() => !$('#m-err').hidden, null, { timeout: 60000 });
      const view = await p.evaluate(() => {
        const sheet = $('.sheet').getBoundingClientRect();
        const shown = (el) => {
          const r = el.getBoundingClientRect();
          return r.top >= sheet.top && r.bottom <= sheet.bottom;
        };
        return {
          buttons: [...document.querySelectorAll('.sheet > .foot button')].map(shown),
          err: shown($('#m-err')) && $('#m-err').getBoundingClientRect().bottom <= $('.sheet > .foot').getBoundingClientRect().top,
        };
      });
      assert.deepEqual(view, { buttons: [true, true], err: true }, where);
      await p.screenshot({ path: h.artifact('mail-sheet-' + lang + '-' + width + '.png') });
      await p.click('.sheet > .foot [data-act="closeModal"]');
      await p.waitForSelector('#modal', { state: 'hidden' });
      await w.assertClean();
      await w.close();
    }
  }
  await app.api('/api/settings', { lang: 'en' });
});

test('without a mailbox: the empty card; adding one with presets, a refusal and then the inbox', async () => {
  const w = await mailPage({ clock: 'paused' });
  const p = w.page;
  await p.waitForSelector('.empty [data-act="mailAccount"]');
  assert.match(await p.textContent('#page'), /No mailbox yet/);
  await p.click('.empty [data-act="mailAccount"]');
  await p.waitForSelector('#m-email');
  assert.equal(await p.$eval('details', (d) => d.open), false, 'server settings folded for a new mailbox');

  // A preset that arrives after the address changed is dropped.
  let release;
  const held = new Promise((r) => { release = r; });
  await p.route('**/api/mail/preset', async (route) => {
    await held;
    await route.continue();
  });
  await p.fill('#m-email', 'someone@gmail.com');
  await p.click('#m-pass');
  await p.fill('#m-email', 'other@example.test');
  release();
  await w.settled();
  assert.equal(await p.inputValue('#m-imap'), '', 'the late preset for the old address is ignored');
  await p.unroute('**/api/mail/preset');

  await fillAccount(p, 'not-the-password');
  await p.click('#m-save');
  await p.waitForFunction(() => !$('#m-err').hidden, null, { timeout: 30000 });
  assert.match(await p.textContent('#m-err'), /refused the sign-in/);
  assert.equal(await p.textContent('#m-save'), 'Connect');

  await p.fill('#m-pass', ALICE.password);
  await p.click('#m-save');
  await p.waitForFunction(() => $('#toast').textContent === 'Connected. Reading the inbox…', null, { timeout: 60000 });
  // The first sync runs on the server; the list follows 5 s later on the page's clock.
  await h.waitFor(async () => (await app.api('/api/mail')).messages.length >= 9, 30000, 'the first sync on the server');
  await p.clock.runFor(5000);
  await p.waitForSelector('.mailrow');
  assert.ok((await p.$$('.mailrow')).length >= 9);
  assert.match(await p.textContent('#page .sub'), /^alice@example\.test · \d+ unread$/);
  await w.assertClean();
  await w.close();
});

test('tabs and search; opening an unread message marks it read on the server and in the list', async () => {
  const w = await mailPage();
  const p = w.page;
  await p.waitForSelector('.mailrow');
  const all = (await p.$$('.mailrow')).length;
  await p.click('[data-act="mailFilter"][data-unread="1"]');
  await p.waitForFunction(() => $('[data-act="mailFilter"][data-unread="1"]').classList.contains('on'));
  const unread = (await p.$$('.mailrow')).length;
  assert.ok(unread <= all);
  assert.equal(await p.$$eval('.mailrow:not(.new)', (x) => x.length), 0, 'the Unread tab lists unread mail only');

  const searched = (q) => p.waitForResponse((r) => new URL(r.url()).pathname === '/api/mail' && new URL(r.url()).searchParams.get('q') === q);
  let answered = searched('newsletter');
  await p.fill('#mail-search', 'newsletter');
  await p.press('#mail-search', 'Enter');
  await answered;
  await p.waitForFunction(() => [...document.querySelectorAll('.mailrow .subj')].some((e) => e.textContent === 'HTML only newsletter'));

  // The answer of an earlier search that arrives after a later one is dropped.
  const slow = await holdSearch(p, 'plan');
  await p.fill('#mail-search', 'plan');
  await p.press('#mail-search', 'Enter');
  answered = searched('zzqqxx-nowhere');
  await p.fill('#mail-search', 'zzqqxx-nowhere');
  await p.press('#mail-search', 'Enter');
  await answered;
  await p.waitForFunction(() => !document.querySelector('.mailrow') && /No email matches\./.test($('#page').textContent));
  answered = searched('plan');
  slow.release();
  await answered;
  await w.settled();
  assert.equal((await p.$$('.mailrow')).length, 0, 'the late answer for "plan" is not shown');
  assert.equal(await p.inputValue('#mail-search'), 'zzqqxx-nowhere');
  await slow.stop();
  // Switching tabs clears the search.
  await p.click('[data-act="mailFilter"][data-unread="0"]');
  await p.waitForFunction(() => $('#mail-search').value === '' && document.querySelectorAll('.mailrow').length > 0);

  const loads = w.calls('/api/mail').length;
  const count = async () => Number(/ · (\d+) unread$/.exec(await p.textContent('#page .sub'))[1]);
  const unreadBefore = await count();
  const row = p.locator('.mailrow.new', { hasText: 'HTML only newsletter' });
  const uid = Number(await row.getAttribute('data-uid'));
  await row.click();
  await p.waitForSelector('.mailbody');
  assert.match(await p.textContent('.mailbody'), /First paragraph & more/);
  await p.waitForFunction((u) => {
    const r = document.querySelector('.mailrow[data-uid="' + u + '"]');
    return r && !r.classList.contains('new');
  }, uid);
  await h.waitFor(() => /\\Seen/.test(peers.doveadm(['fetch', '-u', 'alice', 'flags', 'mailbox', 'INBOX', 'uid', String(uid)])),
    10000, 'the seen flag on the server');
  await h.waitFor(async () => (await count()) === unreadBefore - 1, 10000, 'the unread count to drop by one');
  assert.equal(w.calls('/api/mail').length, loads, 'no reload after marking');

  // Reply: the sender, "Re: " once, the first 40 lines quoted.
  const replies = [
    { subject: 'HTML only newsletter', to: 'news@example.test', want: 'Re: HTML only newsletter', name: 'news@example.test', quoted: null },
    { subject: 'rE: Quarterly plan', to: 'dana@example.test', want: 'rE: Quarterly plan', name: 'Dana', quoted: 40 },
  ];
  for (const c of replies) {
    if (!(await p.$('.mailbody'))) {
      await p.locator('.mailrow', { hasText: c.subject }).click();
      await p.waitForSelector('.mailbody');
    }
    const date = await p.evaluate(() => dayTime(mailOpenNow.date));
    await p.click('[data-act="mailReply"]');
    await p.waitForSelector('#c-to');
    assert.equal(await p.inputValue('#c-to'), c.to, c.subject);
    assert.equal(await p.inputValue('#c-subject'), c.want, c.subject);
    const body = await p.inputValue('#c-body');
    assert.ok(body.startsWith('\n\nOn ' + date + ', ' + c.name + ' wrote:\n> '), c.subject + ': ' + JSON.stringify(body.slice(0, 80)));
    if (c.quoted) {
      const quoted = body.split('\n').filter((l) => l.startsWith('> plan line'));
      assert.equal(quoted.length, c.quoted, c.subject);
      assert.equal(quoted[quoted.length - 1], '> plan line 40');
    }
    await p.keyboard.press('Escape');
    await p.waitForSelector('#modal', { state: 'hidden' });
  }
  await w.assertClean();
  await w.close();
});

// The list is fetched off the page's thread by the chat poller's worker; a window without it asks itself.
test('without the worker the list and a search still come', async () => {
  const w = await mailPage({ route: (page) => page.route('**/poll.js', (r) => r.fulfill({ status: 404, body: '' })) });
  const p = w.page;
  await p.waitForSelector('.mailrow');
  await p.fill('#mail-search', 'newsletter');
  await p.press('#mail-search', 'Enter');
  await p.waitForFunction(() => !mailView.busy && [...document.querySelectorAll('.mailrow .subj')].every((e) => /newsletter/i.test(e.textContent)));
  assert.equal(await p.evaluate(() => poller), false, 'the page asked itself');
  await w.assertClean();
  await w.close();
});

test('a redraw changes only what changed: rows stay, text typed into the search box stays, the busy mark changes the button in place', async () => {
  const w = await mailPage();
  const p = w.page;
  await p.waitForSelector('.mailrow');
  // Rows added to and taken from the list, from here on.
  await p.evaluate(() => {
    window.__rows = { added: 0, removed: 0 };
    window.__rowsSeen = new MutationObserver((l) => l.forEach((m) => {
      __rows.added += m.addedNodes.length;
      __rows.removed += m.removedNodes.length;
    }));
    __rowsSeen.observe($('#mail-list'), { childList: true });
  });
  const changes = () => p.evaluate(() => {
    __rowsSeen.takeRecords().forEach((m) => {
      __rows.added += m.addedNodes.length;
      __rows.removed += m.removedNodes.length;
    });
    const c = { ...__rows };
    __rows = { added: 0, removed: 0 };
    return c;
  });

  // The same list loaded again: no row is made anew.
  const before = await p.evaluate(async () => {
    window.__before = [...document.querySelectorAll('.mailrow')];
    await loadMail();
    showMail();
    return __before.length;
  });
  assert.ok(before >= 2);
  assert.deepEqual(await changes(), { added: 0, removed: 0 }, 'a load of the same list');
  assert.ok(await p.evaluate(() => [...document.querySelectorAll('.mailrow')].every((r, i) => r === __before[i])));

  // One message turning seen (or unseen): its row alone is made anew, in its place.
  const flipped = await p.evaluate(() => {
    const i = 1;
    mail.messages[i].seen = !mail.messages[i].seen;
    showMail();
    const now = [...document.querySelectorAll('.mailrow')];
    const same = now.filter((r, k) => r === __before[k]).length;
    const row = now[i].classList.contains('new') === !mail.messages[i].seen;
    mail.messages[i].seen = !mail.messages[i].seen;
    showMail();
    window.__before = [...document.querySelectorAll('.mailrow')];
    return { count: now.length, same, row };
  });
  assert.deepEqual(flipped, { count: before, same: before - 1, row: true });
  assert.deepEqual(await changes(), { added: 2, removed: 2 }, 'one row changed and changed back');

  // Text typed but not yet searched, and the focus in the box, outlive a redraw.
  await p.fill('#mail-search', 'half typed');
  await p.evaluate(async () => {
    await loadMail();
    showMail();
  });
  assert.equal(await p.inputValue('#mail-search'), 'half typed');
  assert.equal(await p.evaluate(() => document.activeElement && document.activeElement.id), 'mail-search');
  assert.deepEqual(await changes(), { added: 0, removed: 0 });

  // A search: the same "Check mail" button reads "Checking…" (the label shown: the button holds both)
  // and is disabled until the answer, then lists the matches; taking the search away brings the rows
  // back as they were.
  await p.evaluate(() => { window.__sync = $('[data-act="mailSync"]'); });
  const slow = await holdSearch(p, 'newsletter');
  await p.fill('#mail-search', 'newsletter');
  await p.press('#mail-search', 'Enter');
  await p.waitForFunction(() => mailView.busy);
  assert.deepEqual(await p.evaluate(() => [__sync === $('[data-act="mailSync"]'), __sync.innerText, __sync.disabled]),
    [true, 'Checking…', true]);
  slow.release();
  await p.waitForFunction(() => !mailView.busy);
  await slow.stop();
  const found = await p.evaluate(() => [__sync === $('[data-act="mailSync"]'), __sync.innerText, __sync.disabled,
    [...document.querySelectorAll('.mailrow .subj')].map((e) => e.textContent)]);
  assert.deepEqual(found.slice(0, 3), [true, 'Check mail', false]);
  assert.ok(found[3].includes('HTML only newsletter') && found[3].length < before, found[3].join(' | '));
  const gone = await changes();
  assert.equal(gone.added, 0, 'the matches were listed before');
  assert.equal(gone.removed, before - found[3].length);
  await p.click('[data-act="mailFilter"][data-unread="0"]');
  await p.waitForFunction((n) => $('#mail-search').value === '' && document.querySelectorAll('.mailrow').length === n, before);
  assert.ok(await p.evaluate(() => [...document.querySelectorAll('.mailrow')].every((r, i) => r === __before[i])),
    'the rows of the whole list are the ones drawn before the search');
  await w.assertClean();
  await w.close();
});

// In a read-only inbox the server keeps no mark: the page says so and the row stays unread, as it is there.
test('a mark the server cannot keep is said, and the row stays unread', async () => {
  const rights = path.join(peers.dir, 'dovecot-acl');
  const said = {
    en: 'The mail server does not allow marking mail as read or unread in this inbox.',
    th: 'เซิร์ฟเวอร์อีเมลไม่อนุญาตให้ทำเครื่องหมายว่าอ่านแล้วหรือยังไม่อ่านในกล่องจดหมายนี้',
  };
  fs.writeFileSync(rights, 'INBOX user=alice lr\n');
  try {
    for (const lang of ['en', 'th']) {
      await app.api('/api/settings', { lang });
      const w = await mailPage();
      const p = w.page;
      await p.waitForSelector('.mailrow.new');
      const row = p.locator('.mailrow.new').first();
      const uid = Number(await row.getAttribute('data-uid'));
      await row.click();
      await p.waitForSelector('.mailbody');
      await p.waitForFunction((t) => !$('#toast').hidden && $('#toast').textContent === t, said[lang]);
      await w.settled();
      assert.equal(await p.$eval('.mailrow[data-uid="' + uid + '"]', (r) => r.classList.contains('new')), true, lang);
      assert.doesNotMatch(peers.doveadm(['fetch', '-u', 'alice', 'flags', 'mailbox', 'INBOX', 'uid', String(uid)]), /\\Seen/, lang);
      assert.equal((await app.api('/api/mail')).messages.find((m) => m.uid === uid).seen, false, lang);
      await p.keyboard.press('Escape');
      await w.assertClean();
      await w.close();
    }
  } finally {
    fs.writeFileSync(rights, '');
    await app.api('/api/settings', { lang: 'en' });
  }
});

test('write and send reach the SMTP peer; a draft card is sent from the sheet and shows Sent', async () => {
  const w = await mailPage();
  const p = w.page;
  await p.waitForSelector('[data-act="mailCompose"]');
  await p.click('[data-act="mailCompose"]');
  await p.waitForSelector('#c-to');
  assert.equal(await p.$('#c-from'), null, 'one mailbox: no list to choose from');
  await p.fill('#c-to', 'Carol <carol@example.test>');
  await p.fill('#c-subject', 'Hello from the page');
  await p.fill('#c-body', 'Line one\nสวัสดี');
  await p.click('[data-act="mailSend"]');
  await p.waitForFunction(() => $('#toast').textContent === 'Sent', null, { timeout: 60000 });
  let got = peers.received();
  assert.equal(got.length, 1);
  assert.deepEqual(got[0].rcpt_tos, ['carol@example.test']);
  assert.equal(got[0].mail_from, ALICE.email);
  assert.ok(got[0].tls && got[0].auth);
  assert.match(got[0].data, /Subject: Hello from the page\r\n/);

  // A refusal shows in the sheet, the button comes back.
  await p.click('[data-act="mailCompose"]');
  await p.fill('#c-to', 'no address here');
  await p.fill('#c-body', 'x');
  await p.click('[data-act="mailSend"]');
  await p.waitForFunction(() => !$('#c-err').hidden);
  assert.equal(await p.textContent('#c-err'), 'Enter the address to send to.');
  assert.equal(await p.$eval('[data-act="mailSend"]', (b) => b.disabled), false);
  await p.keyboard.press('Escape');

  // The draft under an answer: "Check and send" fills the sheet; sending marks it sent.
  await draftSheet(p);
  await p.waitForSelector('#c-to');
  assert.equal(await p.inputValue('#c-to'), 'bob@example.test');
  assert.equal(await p.inputValue('#c-subject'), 'From the draft');
  assert.equal(await p.inputValue('#c-body'), 'Drafted body');
  await p.click('[data-act="mailSend"]');
  await p.waitForSelector('.filecard .tag.ok', { timeout: 60000 });
  assert.equal(await p.textContent('.filecard .tag.ok'), 'Sent');
  assert.equal(await p.$('[data-act="mailDraft"]'), null, 'the card offers no second send');
  got = peers.received();
  assert.equal(got.length, 2);
  assert.deepEqual(got[1].rcpt_tos, ['bob@example.test']);
  const sent = JSON.parse(w.calls('/api/mail/send').pop().body);
  assert.deepEqual({ chat: sent.chat, turn: sent.turn, draft: sent.draft }, { chat: chatId, turn: turnId, draft: 0 });
  await w.assertClean();
  await w.close();
});

test('markup from the server stays text in the list and in the message', async () => {
  const w = await mailPage();
  const p = w.page;
  await p.click('[data-act="mailSync"]');
  await p.waitForFunction(() => [...document.querySelectorAll('.mailrow .subj')].some((e) => e.textContent.includes('<img')),
    null, { timeout: 60000 });
  await p.waitForFunction(() => !$('[data-act="mailSync"]').disabled && $('[data-act="mailSync"]').innerText === 'Check mail');
  const row = p.locator('.mailrow', { hasText: '<img' }).first();
  await row.click();
  await p.waitForSelector('.mailbody');
  const r = await p.evaluate(() => ({
    imgs: document.querySelectorAll('#page img, #modal img').length,
    bold: [...document.querySelectorAll('#page b, #modal b')].filter((x) => x.textContent === 'bold').length,
    xss: window.__xss || 0,
    body: $('.mailbody').textContent.trim(),
  }));
  assert.deepEqual({ imgs: r.imgs, bold: r.bold, xss: r.xss }, { imgs: 0, bold: 0, xss: 0 });
  assert.equal(r.body, XSS);
  await w.assertClean();
  await w.close();
});

test('a failing mailbox shows its banner; Thai texts; screenshots in both palettes', async () => {
  await peers.stopDovecot();
  const w = await mailPage();
  const p = w.page;
  await p.click('[data-act="mailSync"]');
  await p.waitForSelector('.banner.warn', { timeout: 60000 });
  assert.match(await p.textContent('.banner.warn'), /alice@example\.test — Could not connect to the mail server 127\.0\.0\.1:993/);
  // The same error in the mailboxes sheet; a message that cannot be read says so in its sheet.
  await p.click('[data-act="mailAccounts"]');
  assert.match(await p.textContent('#modal .set'), /alice@example\.test.*Could not connect to the mail server/);
  await p.click('#modal [data-act="closeModal"]');
  await p.locator('.mailrow').first().click();
  await p.waitForSelector('#modal .err', { timeout: 60000 });
  assert.match(await p.textContent('#modal .err'), /Could not connect to the mail server/);
  assert.equal(await p.textContent('#modal .foot [data-act="closeModal"]'), 'Close');
  await p.click('#modal [data-act="closeModal"]');
  await p.screenshot({ path: h.artifact('mail-light-en.png') });
  await w.assertClean();
  await w.close();

  await app.api('/api/settings', { lang: 'th' });
  for (const scheme of ['light', 'dark']) {
    const d = await mailPage({ colorScheme: scheme });
    await d.page.waitForSelector('.mailrow');
    assert.equal(await d.page.textContent('#page h1'), 'อีเมล');
    assert.equal(await d.page.innerText('[data-act="mailSync"]'), 'ตรวจอีเมลใหม่');
    await d.page.screenshot({ path: h.artifact('mail-' + scheme + '-th.png') });
    await d.assertClean();
    await d.close();
  }
  await app.api('/api/settings', { lang: 'en' });
});
