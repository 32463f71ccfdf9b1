'use strict';
// The Assistant page. The first group drives the page against scripted chat replies (so slow and
// out-of-order replies can be staged); the last group runs against the program's own chat routes and
// the fake Ollama.
const { test, before, after, describe } = require('node:test');
const assert = require('node:assert/strict');
const h = require('./harness');
const { ChatMock, turn } = require('./chatmock');

let app, browser, ollama;
before(async () => {
  ollama = await h.startOllama({});
  app = await h.startApp({ settings: { lang: 'en', ollama_url: ollama.url } });
  browser = await h.startBrowser();
});
after(async () => {
  await browser.close();
  await app.stop();
  await ollama.stop();
});

const XSS = '<img src=x onerror="window.__xss=1">"><svg onload="window.__xss=1">&amp;<b>bold</b>';

async function withMock(opts = {}) {
  const mock = new ChatMock();
  if (opts.seed) opts.seed(mock);
  const w = await h.openPage(browser, app, {
    ...opts,
    route: async (page) => {
      await mock.install(page);
      if (opts.open) await page.addInitScript((id) => localStorage.setItem('chat', id), opts.open());
      if (opts.route) await opts.route(page);
    },
  });
  return { mock, w, p: w.page };
}

const answerText = (p) => p.evaluate(() => [...document.querySelectorAll('#turns .ans')].map((x) => x.textContent));

// On a page whose clock stands still: a change of the scripted chat, then the 450 ms poll's tick that
// fetches it. The last poll has its reply handled first, so the tick finds the poll free.
async function poll(w, change) {
  await w.settled();
  if (change) change();
  await w.page.clock.runFor(450);
}

describe('against scripted chat replies', () => {
  test('a typed question streams its answer; Enter does not send while it runs; Stop ends it', async () => {
    const { mock, w, p } = await withMock({ clock: 'paused' });
    const change = (fn) => poll(w, () => mock.change(id, fn));
    await p.fill('#q', 'Hello <b>x</b>');
    await p.press('#q', 'Enter');
    await h.waitFor(() => w.calls('/api/chat/send').length === 1, 5000, 'the send');
    assert.deepEqual(JSON.parse(w.calls('/api/chat/send')[0].body), { chat: '', text: 'Hello <b>x</b>', attachments: [] });
    const id = [...mock.chats.keys()][0];
    await p.waitForSelector('#turns .q');
    assert.equal(await p.inputValue('#q'), '', 'the composer is emptied');
    assert.equal(await p.evaluate(() => localStorage.getItem('chat')), id);
    assert.equal(await p.textContent('#turns .q'), 'Hello <b>x</b>');
    assert.match(await p.textContent('#turns .thinking'), /Thinking/);
    assert.deepEqual(await p.evaluate(() => [$('#send').dataset.act, $('#send').title]), ['stop', 'Stop']);

    await change((c, t) => t.steps.push({ icon: 'search', text: 'Searching the web' }));
    await p.waitForSelector('text=Searching the web');
    assert.match(await p.textContent('#turns .thinking'), /Working/);
    await change((c, t) => { t.answer = 'Part one'; });
    await p.waitForFunction(() => $('#turns .ans') && $('#turns .ans').textContent.startsWith('Part one'));
    assert.ok(await p.$('#turns .ans .caret'), 'a caret follows a growing answer');
    await change((c, t) => { t.answer = 'Part one **two**'; });
    await p.waitForSelector('#turns .ans b');

    // Enter while the chat runs does not send (a send would have asked by the time the key is
    // handled); the button stops the answer.
    await p.fill('#q', 'next question');
    await p.press('#q', 'Enter');
    assert.equal((await w.fetches('/api/chat/send')).length, 1);
    assert.equal(w.calls('/api/chat/send').length, 1);
    assert.equal(await p.$('[data-act="retry"]'), null, 'no retry while running');
    assert.equal(await p.$('#turns .tools'), null, 'no rating row before the turn is done');
    mock.chats.get(id).turns[0].sources.push({ title: 'Example', url: 'https://example.com/a' });
    await p.click('#send');
    await h.waitFor(() => w.calls('/api/chat/stop').length === 1, 5000, 'the stop');
    assert.equal(w.calls('/api/chat/stop')[0].search, '?id=' + id);
    // The next poll brings the stopped turn.
    await poll(w);
    await p.waitForSelector('#turns .tools');
    assert.equal(await p.textContent('#turns .src'), '[1] Example');
    assert.equal(await p.getAttribute('#turns .src', 'title'), 'https://example.com/a');
    assert.ok(await p.$('[data-act="retry"]'), 'retry on the last turn once stopped');
    assert.equal(await p.$('#turns .caret'), null);
    assert.deepEqual(await p.evaluate(() => [$('#send').dataset.act, $('#send').title]), ['send', 'Send']);
    assert.equal(await p.inputValue('#q'), 'next question', 'the typed text stays');

    // The poll stops with the turn: ten of its periods ask nothing.
    await w.settled();
    const polls = (await w.fetches('/api/chat')).length;
    await p.clock.runFor(4500);
    assert.equal((await w.fetches('/api/chat')).length, polls, 'no poll once the chat is done');
    assert.equal(await p.textContent('#chat-items .ctitle'), 'Hello <b>x</b>');
    await w.assertClean();
    await w.close();
  });

  test('slow replies never pile up, and an older reply never redraws a newer answer', async () => {
    let id;
    const { mock, w, p } = await withMock({
      clock: 'paused',
      seed: (m) => {
        const c = m.add('slow', [turn('q', { answer: 'first' })], { running: true });
        id = c.id;
      },
      open: () => id,
    });
    await p.waitForFunction(() => $('#turns .ans') && $('#turns .ans').textContent.startsWith('first'));
    await w.settled();
    // A reply that does not come: twenty more ticks while it is open start no second poll, and the
    // first tick after it came starts the next.
    let release;
    mock.holdNext = new Promise((r) => { release = r; });
    mock.maxInflight = mock.inflight;
    const before = (await w.fetches('/api/chat')).length;
    await p.clock.runFor(450);
    await h.waitFor(() => mock.inflight === 1, 10000, 'the held poll');
    await p.clock.runFor(20 * 450);
    assert.equal((await w.fetches('/api/chat')).length, before + 1, 'polls wait for their replies');
    release();
    await w.settled();
    await p.clock.runFor(450);
    assert.equal((await w.fetches('/api/chat')).length, before + 2, 'the next poll once the reply is in');
    await w.settled();
    assert.equal(mock.maxInflight, 1, 'one chat request open at a time');

    // A poll that took a snapshot at the older rev is held back while a newer view is drawn.
    mock.holdNext = new Promise((r) => { release = r; });
    await p.clock.runFor(450);
    await h.waitFor(() => mock.inflight === 1, 10000, 'a held poll');
    mock.change(id, (c, t) => { t.answer = 'newer answer'; });
    await p.evaluate(async () => { await loadChat(); renderTurns(false); });
    await p.waitForFunction(() => $('#turns .ans').textContent.startsWith('newer answer'));
    // Every answer drawn from now on is recorded, so a brief redraw of the older one shows too.
    await p.evaluate(() => {
      window.__seen = [];
      new MutationObserver(() => {
        const a = $('#turns .ans');
        window.__seen.push(a ? a.textContent : '');
      }).observe($('#turns'), { childList: true, subtree: true, characterData: true });
    });
    release();
    // The held reply handled, and whatever the page asked again because of it.
    await w.settled();
    const seen = await p.evaluate(() => window.__seen);
    assert.ok(seen.every((x) => x.startsWith('newer answer')), 'the older reply was dropped: ' + JSON.stringify(seen));
    assert.ok((await answerText(p))[0].startsWith('newer answer'));
    await w.assertClean();
    await w.close();
  });

  test('markup in titles, questions, answers, steps, sources, files, drafts and errors stays text', async () => {
    let id;
    const { p, w } = await withMock({
      seed: (m) => {
        const c = m.add(XSS, [turn(XSS, {
          answer: XSS + '\n\n| ' + XSS + ' |\n- ' + XSS, steps: [{ icon: XSS, text: XSS }],
          sources: [{ title: XSS, url: 'https://e.com/"><svg onload=1>' }], files: [{ name: XSS, path: 'C:\\x\\' + XSS }],
          drafts: [{ account: XSS, to: XSS, subject: XSS, body: XSS, sent: false }], attached: [XSS], error: XSS, model: XSS, done: true,
        })]);
        id = c.id;
      },
      open: () => id,
    });
    await p.waitForSelector('#turns .ans');
    const r = await p.evaluate(() => ({
      imgs: document.querySelectorAll('#page img:not([src="appicon.png"])').length,
      svgs: [...document.querySelectorAll('#page svg')].filter((x) => !x.classList.contains('ic')).length,
      bold: [...document.querySelectorAll('#page b')].filter((x) => x.textContent === 'bold').length,
      xss: window.__xss || 0,
      title: $('#chat-items .ctitle').textContent,
      q: $('#turns .q').textContent,
      step: $('#turns .steps li').textContent,
      src: $('#turns .src').textContent,
      srcUrl: $('#turns .src').dataset.url,
      file: $('#turns .filecard b').textContent,
      err: $('#turns .err').textContent,
    }));
    assert.deepEqual({ imgs: r.imgs, svgs: r.svgs, bold: r.bold, xss: r.xss }, { imgs: 0, svgs: 0, bold: 0, xss: 0 });
    for (const k of ['title', 'q', 'step', 'file', 'err']) assert.equal(r[k], XSS, k);
    assert.equal(r.src, '[1] ' + XSS);
    assert.equal(r.srcUrl, 'https://e.com/"><svg onload=1>');
    await w.assertClean();
    await w.close();
  });

  test('rate, copy, retry, rename and delete', async () => {
    let id;
    const { mock, w, p } = await withMock({
      clock: 'paused',
      permissions: ['clipboard-read', 'clipboard-write'],
      seed: (m) => {
        const c = m.add('Old title', [turn('one', { answer: 'first answer', done: true }), turn('two', { answer: 'second **answer**', done: true, model: 'gemma4:e4b' })]);
        id = c.id;
      },
      open: () => id,
    });
    await p.waitForSelector('#turns .tools');
    assert.equal(await p.$$eval('[data-act="retry"]', (x) => x.length), 1, 'retry only on the last turn');
    const last = p.locator('.turn').nth(1);
    await last.locator('[data-act="rate"][data-value="1"]').click();
    await p.waitForSelector('.turn:nth-child(2) [data-act="rate"][data-value="1"].on');
    assert.deepEqual(JSON.parse(w.calls('/api/chat/rate')[0].body), { turn: mock.chats.get(id).turns[1].id, value: 1 });
    // The same thumb again: the server clears the rating, neither thumb stays highlighted.
    await last.locator('[data-act="rate"][data-value="1"]').click();
    await p.waitForFunction(() => !document.querySelector('.turn:nth-child(2) [data-act="rate"].on'));

    await last.locator('[data-act="copy"]').click();
    await p.waitForFunction(() => $('#toast').textContent === 'Copied');
    assert.equal(await p.evaluate(() => navigator.clipboard.readText()), 'second **answer**');

    await p.click('[data-act="retry"]');
    await p.waitForFunction(() => document.querySelectorAll('.turn').length === 3);
    assert.deepEqual(JSON.parse(w.calls('/api/chat/retry')[0].body), { turn: mock.chats.get(id).turns[1].id });
    await poll(w, () => mock.change(id, (c, t) => { t.answer = 'a different answer'; t.done = true; c.running = false; }));
    await p.waitForSelector('.turn:nth-child(3) .tools');

    await p.hover('#chat-items .chatitem');
    await p.click('#chat-items [data-act="chatMenu"]');
    assert.equal(await p.inputValue('#chat-title'), 'Old title');
    assert.equal(await p.evaluate(() => localStorage.getItem('chat')), id, 'the menu does not open the row');
    await p.fill('#chat-title', 'New title');
    await p.click('[data-act="chatRename"]');
    await p.waitForFunction(() => $('#chat-items .ctitle').textContent === 'New title');
    assert.deepEqual(JSON.parse(w.calls('/api/chat/rename')[0].body), { title: 'New title' });
    assert.equal(await p.isVisible('#modal'), false);

    await p.click('#chat-items [data-act="chatMenu"]');
    await p.click('[data-act="chatDelete"]');
    await p.waitForSelector('.hello');
    const del = w.requests.find((r) => r.path === '/api/chat' && r.method === 'DELETE');
    assert.equal(del.search, '?id=' + id);
    assert.equal(await p.evaluate(() => localStorage.getItem('chat')), null);
    assert.match(await p.textContent('#chat-items'), /Your conversations appear here\./);
    await w.assertClean();
    await w.close();
  });

  test('attachments: at most five, one upload at a time; a refused file toasts and the rest go on', async () => {
    const { mock, w, p } = await withMock();
    const files = (n) => Array.from({ length: n }, (_, i) => ({ name: 'f' + i + '.txt', mimeType: 'text/plain', buffer: Buffer.from('x' + i) }));
    await p.setInputFiles('#filepick', files(7));
    await p.waitForFunction(() => $('#toast').textContent === 'Up to 5 files per question.');
    assert.equal(mock.uploads.length, 5);
    for (let i = 1; i < 5; i++) assert.ok(mock.uploads[i].start >= mock.uploads[i - 1].end, 'uploads one after another');
    assert.equal(await p.$$eval('#chips .chip', (x) => x.length), 5);
    await p.click('#chips .chip:nth-child(2) [data-act="dropAtt"]');
    assert.deepEqual(await p.$$eval('#chips .chip', (x) => x.map((c) => c.textContent)), ['f0.txt✕', 'f2.txt✕', 'f3.txt✕', 'f4.txt✕']);

    mock.uploadAnswer = (name) => (name === 'bad.exe' ? { ok: false, message: 'This kind of file cannot be read.' } : { ok: true, id: 'id-' + name.padEnd(20, '0'), name });
    await p.click('#chips .chip:nth-child(1) [data-act="dropAtt"]');
    await p.click('#chips .chip:nth-child(1) [data-act="dropAtt"]');
    await p.setInputFiles('#filepick', [{ name: 'bad.exe', mimeType: 'application/octet-stream', buffer: Buffer.from('MZ') },
      { name: '<b>ok</b>.txt', mimeType: 'text/plain', buffer: Buffer.from('y') }]);
    await p.waitForFunction(() => document.querySelectorAll('#chips .chip').length === 3);
    assert.equal(await p.textContent('#toast'), 'This kind of file cannot be read.');
    assert.equal(await p.$('#chips b'), null, 'a file name is text');
    await p.fill('#q', 'read these');
    await p.click('#send');
    await h.waitFor(() => w.calls('/api/chat/send').length === 1, 5000, 'the send');
    const sent = JSON.parse(w.calls('/api/chat/send')[0].body);
    assert.deepEqual(sent.attachments.map((a) => a.name), ['f3.txt', 'f4.txt', '<b>ok</b>.txt']);
    await p.waitForFunction(() => document.querySelectorAll('#chips .chip').length === 0);
    await w.assertClean();
    await w.close();
  });

  test('a stored chat id that no longer exists opens the greeting and forgets the id', async () => {
    const { p, w } = await withMock({ open: () => 'chat-gone' });
    await p.waitForSelector('.hello');
    await h.waitFor(async () => (await p.evaluate(() => localStorage.getItem('chat'))) === null, 3000, 'the key removed');
    await w.assertClean();
    await w.close();
  });

  test('new text pulls the view down only when it is at the bottom', async () => {
    let id;
    const long = Array.from({ length: 80 }, (_, i) => 'line ' + i).join('\n\n');
    const { mock, p, w } = await withMock({
      clock: 'paused',
      seed: (m) => { id = m.add('long', [turn('q', { answer: long })], { running: true }).id; },
      open: () => id,
    });
    await p.waitForSelector('#turns .ans');
    const gap = () => p.evaluate(() => { const b = $('#turns'); return b.scrollHeight - b.scrollTop - b.clientHeight; });
    assert.ok((await gap()) <= 1, 'drawn stuck to the bottom');
    await p.evaluate(() => { $('#turns').scrollTop -= 300; });
    await poll(w, () => mock.change(id, (c, t) => { t.answer += '\n\nmore text'; }));
    await p.waitForFunction(() => $('#turns .ans').textContent.includes('more text'));
    assert.ok((await gap()) > 250, 'scrolled up: the view stays');
    await p.evaluate(() => { const b = $('#turns'); b.scrollTop = b.scrollHeight; });
    await poll(w, () => mock.change(id, (c, t) => { t.answer += '\n\neven more'; }));
    await p.waitForFunction(() => $('#turns .ans').textContent.includes('even more'));
    assert.ok((await gap()) <= 1, 'at the bottom: the view follows');
    await w.assertClean();
    await w.close();
  });

  test('a long chat streams into its last turn: older turns keep their nodes, a scrolled view stays, no character is lost', async () => {
    let id;
    const older = Array.from({ length: 60 }, (_, i) => turn('question ' + i, { answer: '## Part ' + i + '\n\n' + 'Some **text** of turn ' + i + '. '.repeat(40), done: true }));
    const { mock, p, w } = await withMock({
      clock: 'paused',
      seed: (m) => { id = m.add('long', [...older, turn('stream it')], { running: true }).id; },
      open: () => id,
    });
    await p.waitForFunction(() => document.querySelectorAll('#turns > .turn').length === 61);
    // Marks on old nodes and a view scrolled into the middle of the chat.
    await p.evaluate(() => {
      const b = $('#turns');
      b.children[10].__mark = 'kept';
      b.children[10].querySelector('.ans').__mark = 'kept';
      b.scrollTop = b.children[30].offsetTop;
    });
    const top = await p.evaluate(() => $('#turns').scrollTop);
    let want = '';
    for (let i = 0; i < 12; i++) {
      const piece = ' piece ' + i + ' <&> ';
      want += piece;
      await poll(w, () => mock.change(id, (c, t) => { t.answer = want.trim(); }));
      await p.waitForFunction((n) => chat.rev >= n, mock.chats.get(id).rev);
    }
    await poll(w, () => mock.change(id, (c, t) => { t.done = true; c.running = false; }));
    await p.waitForSelector('#turns > .turn:last-child .tools');
    assert.equal(await p.textContent('#turns > .turn:last-child .ans'), want.trim(), 'every streamed character is shown');
    assert.deepEqual(await p.evaluate(() => [$('#turns').children[10].__mark, $('#turns').children[10].querySelector('.ans').__mark]),
      ['kept', 'kept'], 'an older turn keeps its nodes');
    assert.ok(Math.abs((await p.evaluate(() => $('#turns').scrollTop)) - top) <= 1, 'the scrolled view stays where it was');
    await w.assertClean();
    await w.close();
  });

  // A streaming answer is patched block by block: what it shared with the last drawing keeps its nodes,
  // and after every poll the turn reads as drawing it whole would.
  test('a streaming answer keeps its finished blocks and its blinking bar, and ends as drawn whole', async () => {
    let id;
    const { mock, p, w } = await withMock({
      clock: 'paused',
      seed: (m) => { id = m.add('blocks', [turn('older', { answer: 'done', done: true }), turn('stream it', { answer: '## Head\n\nfirst' })], { running: true }).id; },
      open: () => id,
    });
    await p.waitForSelector('#turns > .turn:last-child .ans .caret');
    await p.evaluate(() => {
      const t = $('#turns').lastElementChild;
      t.querySelector('h3').__mark = 'head';
      t.querySelector('.caret').__mark = 'caret';
      t.querySelector('.qrow').__mark = 'question';
      t.querySelector('.ans p').__mark = 'para';
    });
    const same = () => p.evaluate(() => {
      const t = $('#turns').lastElementChild;
      const alone = document.createElement('div');
      alone.innerHTML = turnHTML(chat.turns[chat.turns.length - 1], true);
      const caret = t.querySelector('.caret');
      return { whole: t.innerHTML === alone.innerHTML, head: t.querySelector('h3').__mark, caret: caret ? caret.__mark || 'new' : 'none',
        question: t.querySelector('.qrow').__mark, para: t.querySelector('.ans p').__mark, last: caret ? caret === t.querySelector('.ans').lastElementChild : null };
    });
    const steps = [
      ['the paragraph grows', (t) => { t.answer += ' <b>and</b> more'; }],
      ['a list begins', (t) => { t.answer += '\n\n- one'; }],
      ['the list grows', (t) => { t.answer += '\n- two **bold'; }],
      ['a code fence opens', (t) => { t.answer += '\n\n```'; }],
      ['the code begins with an empty line', (t) => { t.answer += '\n\nx < y'; }],
      ['the code grows', (t) => { t.answer += '\nz = 1 & 2'; }],
      ['the fence closes, a table follows', (t) => { t.answer += '\n```\n| a | b |\n|---|---|\n| 1 | 2 |'; }],
      ['a step is added', (t) => { t.steps = [{ icon: 'search', text: 'Searching' }]; }],
      ['two mail drafts follow the answer', (t) => { t.drafts = [{ to: 'a@example.test', subject: 'One', body: 'x' }, { to: 'b@example.test', subject: 'Two', body: 'y' }]; }],
      ['the answer grows above the drafts', (t) => { t.answer += '\n\nafter the table'; }],
      ['a draft is marked sent', (t) => { t.drafts[1].sent = true; }],
      ['the head changes', (t) => { t.answer = t.answer.replace('## Head', '## Title'); }],
    ];
    for (const [what, fn] of steps) {
      await poll(w, () => mock.change(id, (c, t) => fn(t)));
      await p.waitForFunction((n) => chat.rev >= n, mock.chats.get(id).rev);
      const r = await same();
      const head = what === 'the head changes' ? undefined : 'head';
      assert.deepEqual(r, { whole: true, head, caret: 'caret', question: 'question', para: 'para', last: true }, what);
    }
    await poll(w, () => mock.change(id, (c, t) => { t.done = true; c.running = false; }));
    await p.waitForSelector('#turns > .turn:last-child .tools');
    assert.deepEqual(await same(), { whole: true, head: undefined, caret: 'none', question: 'question', para: 'para', last: null }, 'done');
    await w.assertClean();
    await w.close();
  });

  test('a chat opened whole draws each turn as drawing it alone would, whatever its markup', async () => {
    let id;
    const answers = ['**a `b** c`', '```\nunclosed <pre> & fence', '| a | b |\n|---|---|\n| **x | y** |', '- one\n1. two\n**open', XSS, 'plain'];
    const { p, w } = await withMock({
      seed: (m) => { id = m.add('mixed', answers.map((a, i) => turn('q' + i + ' **b', { answer: a, done: true }))).id; },
      open: () => id,
    });
    await p.waitForFunction((n) => document.querySelectorAll('#turns > .turn').length === n, answers.length);
    const r = await p.evaluate(() => [...$('#turns').children].map((el, i) => {
      const alone = document.createElement('div');
      alone.innerHTML = turnHTML(chat.turns[i], i === chat.turns.length - 1);
      return [el.dataset.turn === chat.turns[i].id, el.innerHTML === alone.innerHTML, el._turn === chat.turns[i]];
    }));
    assert.deepEqual(r, answers.map(() => [true, true, true]));
    await w.assertClean();
    await w.close();
  });

  // The open chat is fetched by a worker that sends only the turns that changed; the page keeps its
  // own copies of the rest. Whatever way it is fetched, the view must end as the server's chat.
  test('polled through the worker or by the page itself, the view ends as the server\'s chat', async () => {
    for (const k of [{ what: 'through the worker', worker: true }, { what: 'without the worker', worker: false }]) {
      let id;
      const older = Array.from({ length: 5 }, (_, i) => turn('question ' + i, { answer: 'answer ' + i, done: true }));
      const { mock, p, w } = await withMock({
        clock: 'paused',
        seed: (m) => { id = m.add('diffed', [...older, turn('stream it')], { running: true }).id; },
        open: () => id,
        route: k.worker ? undefined : (page) => page.route('**/poll.js', (r) => r.fulfill({ status: 404, body: '' })),
      });
      await p.waitForFunction(() => document.querySelectorAll('#turns > .turn').length === 6);
      let want = '';
      for (let i = 0; i < 8; i++) {
        want += ' piece ' + i;
        // An older turn changes too, once: its new text must replace the kept copy.
        await poll(w, () => mock.change(id, (c, t) => {
          t.answer = want.trim();
          if (i === 3) c.turns[1].answer = 'answer 1, corrected';
        }));
        await p.waitForFunction((n) => chat.rev >= n, mock.chats.get(id).rev);
      }
      await poll(w, () => mock.change(id, (c, t) => { t.done = true; c.running = false; }));
      await p.waitForSelector('#turns > .turn:last-child .tools');
      assert.equal(await p.evaluate(() => poller instanceof Worker), k.worker, k.what);
      const served = await p.evaluate((id) => fetch('/api/chat?id=' + id).then((r) => r.json()), id);
      assert.equal(await p.evaluate(() => JSON.stringify(chat.turns)), JSON.stringify(served.chat.turns), k.what);
      assert.deepEqual((await answerText(p)).slice(0, 2), ['answer 0', 'answer 1, corrected'], k.what);
      assert.equal((await answerText(p))[5], want.trim(), k.what);
      if (k.worker) await w.assertClean();
      await w.close();
    }
  });

  test('the open chat is drawn before a slow state answers, in the language of the last state seen', async () => {
    // The state says English. Stored English: drawn in it (the document's language too) and kept.
    // Nothing stored: drawn in Thai, then drawn again in English from the chat and the list it has.
    const cases = [
      { stored: 'en', lang: 'en', button: 'New chat', again: false },
      { stored: null, lang: 'th', button: 'แชทใหม่', again: true },
    ];
    for (const k of cases) {
      let id;
      let release;
      const gate = new Promise((r) => { release = r; });
      const { p, w } = await withMock({
        wait: false,
        seed: (m) => { id = m.add('early', [turn('asked before', { answer: 'shown at once', done: true })]).id; },
        open: () => id,
        route: async (page) => {
          await page.addInitScript((stored) => {
            if (stored) localStorage.setItem('lang', stored);
            window.__drawnAt = 0;
            const mo = new MutationObserver(() => {
              if (!document.querySelector('#turns .ans')) return;
              mo.disconnect();
              window.__drawnAt = performance.now();
              window.__drawnLang = document.documentElement.lang;
              window.__drawnButton = document.querySelector('[data-act="newChat"]').textContent;
            });
            mo.observe(document, { childList: true, subtree: true });
          }, k.stored);
          // A model server whose status is slow to come: the state answers once the chat is drawn.
          await page.route('**/api/state', async (route) => {
            await gate;
            await route.continue();
          });
        },
      });
      await h.waitFor(() => p.evaluate(() => window.__drawnAt > 0), 15000, 'the chat drawn while the state is on its way');
      await p.evaluate(() => { $('#turns').children[0].__mark = 1; });
      release();
      await p.waitForSelector('#nav-ask');
      const t = await p.evaluate(() => ({ drawn: window.__drawnAt, lang: window.__drawnLang, button: window.__drawnButton,
        state: performance.getEntriesByType('resource').find((x) => new URL(x.name).pathname === '/api/state').responseEnd }));
      assert.ok(t.drawn > 0 && t.drawn < t.state, `the chat was drawn at ${t.drawn} ms, the state answered at ${t.state} ms`);
      assert.deepEqual([t.lang, t.button], [k.lang, k.button], `stored ${k.stored}: the early drawing's language`);
      await p.waitForFunction(() => $('[data-act="newChat"]').textContent === 'New chat');
      await w.settled();
      assert.equal(await p.evaluate(() => document.documentElement.lang), 'en');
      assert.equal(await p.evaluate(() => $('#turns').children[0].__mark), k.again ? undefined : 1, `stored ${k.stored}: drawn again`);
      assert.equal(await p.textContent('#turns .ans'), 'shown at once');
      assert.deepEqual([w.calls('/api/chat').length, w.calls('/api/chats').length], [1, 1], `stored ${k.stored}: the chat and the list asked for once`);
      await w.assertClean();
      await w.close();
    }
  });

  test('when the state answers before the chat, the first drawing asks for the chat and the list once', async () => {
    let id;
    let release;
    const gate = new Promise((r) => { release = r; });
    const { p, w } = await withMock({
      seed: (m) => { id = m.add('late', [turn('asked before', { answer: 'drawn from the first reply', done: true })]).id; },
      open: () => id,
      route: async (page) => {
        await page.addInitScript(() => localStorage.setItem('lang', 'en'));
        // The chat answers once the state is in (the sidebar is drawn).
        await page.route((u) => u.pathname === '/api/chat', async (route) => {
          await gate;
          await route.fallback();
        });
      },
    });
    release();
    await p.waitForFunction(() => $('#turns .ans') && $('#turns .ans').textContent === 'drawn from the first reply');
    await w.settled();
    assert.equal((await w.fetches('/api/chat')).length, 1, 'one chat request');
    assert.equal((await w.fetches('/api/chats')).length, 1, 'one list request');
    assert.equal(w.calls('/api/chat').length, 1, 'one chat request');
    assert.equal(w.calls('/api/chats').length, 1, 'one list request');
    assert.equal(await p.textContent('.chatitem.on .ctitle'), 'late');
    await w.assertClean();
    await w.close();
  });
});

test('the greeting follows the clinic, the mailboxes and the model server', async () => {
  const cases = [
    { name: 'nothing connected, no model server', patch: { ollama: { running: false, models: null, chosen: '' } },
      want: ['Summarise today’s top technology news', 'Make an Excel table of a weekly cleaning roster'], notice: 'The AI engine is not installed on this PC yet.' },
    { name: 'clinic ready and a mailbox, no model', patch: { clinic: { ready: true }, links: { mail: 1 }, ollama: { running: true, models: null, chosen: '' } },
      want: ['How many patients are in the queue today?', 'Summarise my unread email'], notice: 'No AI model is downloaded yet.' },
    { name: 'a model answers', patch: { ollama: { running: true, models: ['gemma4:e4b'], chosen: 'gemma4:e4b' } },
      want: ['Calculate 7% VAT on 12,500 baht and the total'], notice: null },
  ];
  for (const c of cases) {
    const { p, w } = await withMock({
      route: (page) => page.route('**/api/state', async (route) => {
        const r = await route.fetch();
        const s = await r.json();
        for (const [k, v] of Object.entries(c.patch)) s[k] = { ...s[k], ...v };
        await route.fulfill({ response: r, json: s });
      }),
    });
    await p.waitForSelector('.hello');
    const sugs = await p.$$eval('.sugs .btn', (x) => x.map((b) => b.textContent));
    assert.equal(sugs.length, 3, c.name);
    for (const s of c.want) assert.ok(sugs.includes(s), c.name + ': ' + s);
    const notice = await p.$('.hello .notice b');
    assert.equal(notice ? await notice.textContent() : null, c.notice, c.name);
    if (c.notice && c.notice.startsWith('The AI'))
      assert.equal(await p.textContent('.notice code'), 'ollama pull gemma4:e4b');
    await w.assertClean();
    await w.close();
  }
});

describe('against the program\'s chat routes', () => {
  test('a question streams its answer from the model, then rate and retry', async () => {
    ollama.setScript({ rules: [{ role: 'writer', pieces: ['Hello ', 'from **the** ', 'model.'], delay_ms: 700, times: 1 },
      { role: 'writer', reply: 'A different answer.' }] });
    const w = await h.openPage(browser, app);
    const p = w.page;
    await p.click('[data-act="newChat"]');
    await p.fill('#q', 'Say hello');
    await p.press('#q', 'Enter');
    await p.waitForFunction(() => $('#turns .ans') && $('#turns .ans').textContent.startsWith('Hello'), null, { timeout: 20000 });
    const partial = (await answerText(p))[0];
    await p.waitForSelector('#turns .tools', { timeout: 20000 });
    const full = (await answerText(p))[0];
    assert.ok(full.length > partial.length || partial === full, 'the answer grew');
    assert.equal(full, 'Hello from the model.');
    assert.ok(await p.$('#turns .ans b'));
    await p.click('[data-act="rate"][data-value="1"]');
    await p.waitForSelector('[data-act="rate"][data-value="1"].on');
    await p.click('[data-act="retry"]');
    await p.waitForFunction(() => document.querySelectorAll('.turn').length === 2 && document.querySelectorAll('.turn .tools').length === 2, null, { timeout: 20000 });
    assert.equal((await answerText(p))[1], 'A different answer.');
    await w.assertClean();
    await w.close();
  });

  test('Stop ends a running answer; rename and delete the chat', async () => {
    ollama.setScript({ rules: [{ role: 'writer', pieces: ['Going on '], hold: true, hold_ms: 200, hold_piece: 'and on ' }] });
    const w = await h.openPage(browser, app);
    const p = w.page;
    await p.click('[data-act="newChat"]');
    await p.fill('#q', 'Talk for a long time');
    await p.click('#send');
    await p.waitForFunction(() => $('#send').dataset.act === 'stop', null, { timeout: 20000 });
    await p.waitForFunction(() => $('#turns .ans') && $('#turns .ans').textContent.includes('Going on'), null, { timeout: 20000 });
    await p.click('#send');
    await p.waitForFunction(() => $('#send').dataset.act === 'send', null, { timeout: 20000 });
    const id = await p.evaluate(() => chatID);
    const view = await app.api('/api/chat?id=' + id);
    assert.equal(view.chat.running, false);

    await p.click('#chat-items .chatitem.on [data-act="chatMenu"]');
    await p.fill('#chat-title', 'Renamed <b>chat</b>');
    await p.click('[data-act="chatRename"]');
    await p.waitForFunction(() => $('#chat-items .chatitem.on .ctitle').textContent === 'Renamed <b>chat</b>');
    assert.equal((await app.api('/api/chat?id=' + id)).chat.title, 'Renamed <b>chat</b>');
    await p.click('#chat-items .chatitem.on [data-act="chatMenu"]');
    await p.click('[data-act="chatDelete"]');
    await p.waitForSelector('.hello');
    assert.deepEqual(await app.api('/api/chat?id=' + id), { ok: false, message: 'not found' });
    await w.assertClean();
    await w.close();
  });
});
