'use strict';
// The Automations page: the webhook sheet's defaults and save, run buttons, the first-line toast and the
// result sheet against a loopback sink the program really calls; the routine half's sheet, run and
// result flows; markup in names, prompts, results and answers shown as text.
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const http = require('node:http');
const h = require('./harness');

let app, browser, ollama, sink;
// held: a promise the sink's answer waits for.
const answer = { status: 200, body: 'fine', held: null };
const got = [];

before(async () => {
  sink = http.createServer((req, res) => {
    let body = '';
    req.on('data', (c) => { body += c; });
    req.on('end', () => {
      got.push({ method: req.method, url: req.url, headers: req.headers, body });
      Promise.resolve(answer.held).then(() => {
        res.writeHead(answer.status, { 'Content-Type': 'text/plain; charset=utf-8' });
        res.end(answer.body);
      });
    });
  });
  await new Promise((ok) => sink.listen(0, '127.0.0.1', ok));
  ollama = await h.startOllama({ models: ['gemma4:e4b'] });
  app = await h.startApp({ settings: { lang: 'en', ollama_url: ollama.url } });
  browser = await h.startBrowser();
});
after(async () => {
  await browser.close();
  await app.stop();
  await ollama.stop();
  await new Promise((ok) => sink.close(ok));
});

const XSS = '<img src=x onerror="window.__xss=1">"><svg onload="window.__xss=1">&amp;<b>bold</b>';
const sinkURL = (p) => 'http://127.0.0.1:' + sink.address().port + p;

async function injected(p, where) {
  return p.evaluate((sel) => ({
    imgs: document.querySelectorAll(sel + ' img').length,
    svgs: [...document.querySelectorAll(sel + ' svg')].filter((x) => !x.classList.contains('ic')).length,
    bold: [...document.querySelectorAll(sel + ' b')].filter((x) => x.textContent === 'bold').length,
    xss: window.__xss || 0,
  }), where);
}
const clean = { imgs: 0, svgs: 0, bold: 0, xss: 0 };

async function automations(opts = {}) {
  const w = await h.openPage(browser, app, opts);
  await w.page.click('#nav-hooks');
  await w.page.waitForSelector('#hooks');
  return w;
}

async function clearHooks() {
  const r = await app.api('/api/hooks');
  for (const x of r.hooks) await app.api('/api/hooks?id=' + encodeURIComponent(x.id), undefined, 'DELETE');
}

test('webhook sheet: defaults, empty fields sent as 09:00 and 60, refusal kept in the sheet', async () => {
  await clearHooks();
  const w = await automations();
  const p = w.page;
  assert.match(await p.textContent('#hooks .empty'), /No webhooks yet/);
  await p.click('[data-act="hookEdit"][data-id=""]');
  const fields = await p.evaluate(() => ({
    name: document.querySelector('#hk-name').value,
    method: document.querySelector('#hk-method').value,
    url: document.querySelector('#hk-url').value,
    trigger: document.querySelector('#hk-trigger').value,
    every: document.querySelector('#hk-every').value,
    daily: document.querySelector('#hk-daily').value,
    headers: document.querySelector('#hk-headers').value,
    body: document.querySelector('#hk-body').value,
    on: document.querySelector('#hk-enabled').classList.contains('on'),
    del: !!document.querySelector('#modal [data-act="hookDelete"]'),
  }));
  assert.deepEqual(fields, { name: '', method: 'GET', url: '', trigger: 'manual', every: '60', daily: '09:00', headers: '', body: '', on: true, del: false });

  // A bad address is refused by the server and the sheet stays open with its sentence.
  await p.fill('#hk-url', 'ftp://x.test/');
  await p.click('[data-act="hookSave"]');
  await p.waitForSelector('#hk-err:not([hidden])');
  assert.equal(await p.textContent('#hk-err'), 'The address must start with https:// or http://');

  await p.fill('#hk-name', XSS);
  await p.fill('#hk-url', sinkURL('/ok'));
  await p.fill('#hk-every', '');
  await p.fill('#hk-daily', '');
  await p.selectOption('#hk-trigger', 'interval');
  await p.click('#hk-enabled');
  await p.click('[data-act="hookSave"]');
  await p.waitForSelector('#modal', { state: 'hidden' });
  const sent = JSON.parse(w.calls('/api/hooks').filter((r) => r.method === 'POST').pop().body);
  assert.equal(sent.every_minutes, 60);
  assert.equal(sent.daily_at, '09:00');
  assert.equal(sent.enabled, false);
  assert.equal(sent.trigger, 'interval');

  const card = '#hooks .card.hook';
  assert.equal(await p.textContent(card + ' b'), XSS);
  assert.match(await p.textContent(card), /every 60 min/);
  // Never run: no result button and no status line.
  assert.equal(await p.$(card + ' [data-act="hookResult"]'), null);
  assert.equal(await p.$(card + ' .status'), null);
  assert.deepEqual(await injected(p, '#page'), clean);

  // Editing keeps the stored values in the sheet and offers Delete.
  await p.click(card + ' [data-act="hookEdit"]');
  assert.equal(await p.inputValue('#hk-name'), XSS);
  assert.equal(await p.inputValue('#hk-trigger'), 'interval');
  await p.click('#modal [data-act="hookDelete"]');
  await p.waitForSelector('#hooks .empty');
  await w.assertClean();
  await w.close();
});

test('webhook run: busy button, first-line toast, result sheet with the whole answer as text', async () => {
  await clearHooks();
  const made = await app.api('/api/hooks', { name: 'Sales', method: 'POST', url: sinkURL('/run'), trigger: 'manual', enabled: true });
  assert.equal(made.ok, true);
  const w = await automations();
  const p = w.page;
  const card = '#hooks .card.hook';

  answer.status = 500;
  answer.body = 'first line ' + XSS + '\nsecond line';
  let release;
  answer.held = new Promise((r) => { release = r; });
  got.length = 0;
  await p.click(card + ' [data-act="hookRun"]');
  // Busy while the sink holds its answer.
  await p.waitForFunction((sel) => {
    const b = document.querySelector(sel + ' [data-act="hookRun"]');
    return b && b.disabled && b.textContent === '…';
  }, card);
  release();
  await p.waitForSelector('#toast:not([hidden])');
  assert.equal(await p.textContent('#toast'), 'HTTP 500');
  assert.equal(got.length, 1);
  assert.equal(got[0].method, 'POST');
  assert.equal(got[0].headers['user-agent'], 'TessarineAI');
  await p.waitForSelector(card + ' [data-act="hookResult"]');
  assert.equal(await p.$eval(card + ' [data-act="hookRun"]', (b) => b.disabled), false);
  assert.match(await p.textContent(card + ' .status'), /^HTTP 500 · /);

  await p.click(card + ' [data-act="hookResult"]');
  assert.equal(await p.textContent('#modal h3'), 'Sales');
  assert.equal(await p.textContent('#modal pre.out'), 'first line ' + XSS + '\nsecond line');
  assert.deepEqual(await injected(p, '#modal'), clean);
  await p.click('#modal [data-act="closeModal"]');

  answer.status = 200;
  answer.body = '';
  answer.held = null;
  await p.click(card + ' [data-act="hookRun"]');
  await p.waitForFunction(() => document.querySelector('#toast').textContent === 'Done');
  await p.waitForFunction((sel) => /^HTTP 200/.test(document.querySelector(sel + ' .status').textContent), card);
  await p.click(card + ' [data-act="hookResult"]');
  assert.equal(await p.textContent('#modal pre.out'), '(empty response)');
  await w.assertClean();
  await w.close();
});

// The routine routes belong to the routines store; the page's own flows are checked over a stand-in
// of their replies, so these hold whichever store answers.
function routineRoutes(state) {
  return (page) => page.route('**/api/routines**', async (route) => {
    const req = route.request();
    const u = new URL(req.url());
    if (u.pathname === '/api/routines/run') {
      state.runs.push(u.searchParams.get('id'));
      if (state.runRefusal) return route.fulfill({ json: { ok: false, message: state.runRefusal } });
      state.running = [u.searchParams.get('id')];
      return route.fulfill({ json: { ok: true } });
    }
    if (req.method() === 'POST') {
      const r = JSON.parse(req.postData());
      state.saved.push(r);
      if (!r.prompt) return route.fulfill({ json: { ok: false, message: 'Write what the routine should do.' } });
      r.id = r.id || 'new1';
      state.list = state.list.filter((x) => x.id !== r.id).concat([r]);
    } else if (req.method() === 'DELETE') {
      state.list = state.list.filter((x) => x.id !== u.searchParams.get('id'));
    }
    return route.fulfill({ json: { ok: true, routines: state.list, running: state.running.length ? state.running : null } });
  });
}

test('routines: sheet defaults, one run at a time, result sheet and its chat', async () => {
  const state = {
    runs: [], saved: [], running: [], runRefusal: '',
    list: [
      { id: 'r1', name: 'News ' + XSS, prompt: 'Summarise ' + XSS, schedule: 'weekdays', every_minutes: 60, daily_at: '07:30', enabled: false,
        chat_id: 'c-77', last_run: new Date().toISOString(), last_ok: true, last_result: '**Top** story ' + XSS },
      { id: 'r2', name: 'Prices', prompt: 'Get prices', schedule: 'interval', every_minutes: 15, daily_at: '08:00', enabled: true },
    ],
  };
  const w = await automations({ clock: true, route: routineRoutes(state) });
  const p = w.page;
  await p.waitForSelector('#routines .card.routine');
  const r1 = '#routines .card.routine[data-id="r1"]';
  const r2 = '#routines .card.routine[data-id="r2"]';
  assert.equal(await p.textContent(r1 + ' b'), 'News ' + XSS);
  assert.match(await p.textContent(r1), /Mon–Fri 07:30/);
  assert.match(await p.textContent(r1), /Off/);
  assert.match(await p.textContent(r1 + ' .status'), /^Done · /);
  assert.match(await p.textContent(r2), /every 15 min/);
  assert.equal(await p.textContent(r2 + ' .status'), 'Not run yet');
  assert.equal(await p.$(r2 + ' [data-act="routineResult"]'), null);
  assert.deepEqual(await injected(p, '#page'), clean);

  // A new routine: the sheet's defaults, and empty time and minutes sent as 08:00 and 60.
  await p.click('[data-act="routineEdit"][data-id=""]');
  assert.deepEqual(await p.evaluate(() => ({
    schedule: document.querySelector('#rt-schedule').value,
    daily: document.querySelector('#rt-daily').value,
    every: document.querySelector('#rt-every').value,
    on: document.querySelector('#rt-enabled').classList.contains('on'),
  })), { schedule: 'daily', daily: '08:00', every: '60', on: true });
  await p.click('[data-act="routineSave"]');
  await p.waitForSelector('#rt-err:not([hidden])');
  assert.equal(await p.textContent('#rt-err'), 'Write what the routine should do.');
  await p.fill('#rt-name', 'Morning');
  await p.fill('#rt-prompt', 'Read the news');
  await p.fill('#rt-daily', '');
  await p.fill('#rt-every', '0');
  await p.click('[data-act="routineSave"]');
  await p.waitForSelector('#modal', { state: 'hidden' });
  const sent = state.saved.pop();
  assert.equal(sent.daily_at, '08:00');
  assert.equal(sent.every_minutes, 60);
  assert.equal(sent.schedule, 'daily');
  await p.waitForSelector('#routines .card.routine[data-id="new1"]');

  // Changing a stored routine sends its other keys along.
  await p.click(r1 + ' [data-act="routineEdit"]');
  await p.fill('#rt-name', 'News');
  await p.click('[data-act="routineSave"]');
  await p.waitForSelector('#modal', { state: 'hidden' });
  assert.equal(state.saved.pop().chat_id, 'c-77');

  // A refused run toasts the answer; a started one disables every run button until it ends.
  state.runRefusal = 'Another routine is running.';
  await p.click(r2 + ' [data-act="routineRun"]');
  await p.waitForFunction(() => document.querySelector('#toast').textContent === 'Another routine is running.');
  state.runRefusal = '';
  await p.click(r2 + ' [data-act="routineRun"]');
  await p.waitForFunction((sel) => document.querySelector(sel + ' [data-act="routineRun"]').textContent === '…', r2);
  assert.deepEqual(await p.$$eval('#routines [data-act="routineRun"]', (l) => l.map((b) => b.disabled)), [true, true, true]);
  assert.match(await p.textContent(r2 + ' .status'), /Working…/);
  // The refresher reloads while a routine runs, and redraws once it has ended.
  state.running = [];
  state.list.find((x) => x.id === 'r2').last_run = new Date().toISOString();
  state.list.find((x) => x.id === 'r2').last_ok = false;
  await w.until(() => p.evaluate((sel) => /^Did not finish · /.test(document.querySelector(sel + ' .status').textContent), r2), 'the ended run');
  assert.deepEqual(await p.$$eval('#routines [data-act="routineRun"]', (l) => l.map((b) => b.disabled)), [false, false, false]);

  await p.click(r1 + ' [data-act="routineResult"]');
  assert.equal(await p.textContent('#modal h3'), 'News');
  assert.equal(await p.textContent('#modal div.out b'), 'Top');
  assert.deepEqual(await injected(p, '#modal'), clean);
  await p.click('#modal [data-act="routineChat"]');
  await p.waitForFunction(() => document.querySelector('#nav-ask').classList.contains('on'));
  // The Assistant page asks for that chat (this one is not in the chat store, so it then starts afresh).
  await h.waitFor(() => w.calls('/api/chat').some((r) => r.search === '?id=c-77'), 5000, 'the routine chat asked for');
  await w.close();
});

// The same flows against the program's own routine routes and store: a routine saved on the page runs
// through the assistant, and its result and chat come from that run.
test('routines against the program: saved on the page, run by hand, its result and chat', async () => {
  // Within the store's 60 characters for a name.
  const NAME = 'Morning <b>bold</b><img src=x onerror="window.__xss=1">';
  for (const r of (await app.api('/api/routines')).routines) {
    await app.api('/api/routines?id=' + encodeURIComponent(r.id), undefined, 'DELETE');
  }
  ollama.setScript({ models: ['gemma4:e4b'], rules: [
    { role: 'writer', user_contains: 'Say the morning line', reply: '**Morning** line ' + XSS, delay_ms: 300 },
  ] });
  const w = await automations({ clock: true });
  const p = w.page;
  await p.click('[data-act="routineEdit"][data-id=""]');
  await p.fill('#rt-name', NAME);
  await p.fill('#rt-prompt', 'Say the morning line');
  await p.click('#rt-enabled');  // off, so the 30 s tick leaves it to the hand run
  await p.click('[data-act="routineSave"]');
  await p.waitForSelector('#modal', { state: 'hidden' });
  const stored = (await app.api('/api/routines')).routines;
  assert.equal(stored.length, 1);
  assert.deepEqual({ name: stored[0].name, schedule: stored[0].schedule, daily_at: stored[0].daily_at, enabled: stored[0].enabled },
    { name: NAME, schedule: 'daily', daily_at: '08:00', enabled: false });
  const card = '#routines .card.routine[data-id="' + stored[0].id + '"]';
  await p.waitForSelector(card);
  assert.equal(await p.textContent(card + ' b'), NAME);
  assert.deepEqual(await injected(p, '#page'), clean);

  await p.click(card + ' [data-act="routineRun"]');
  await p.waitForFunction((sel) => /Working…/.test(document.querySelector(sel + ' .status').textContent), card);
  await w.until(() => p.evaluate((sel) => /^Done · /.test(document.querySelector(sel + ' .status').textContent), card), 'the run done');
  await p.click(card + ' [data-act="routineResult"]');
  assert.equal(await p.textContent('#modal div.out b'), 'Morning');
  assert.deepEqual(await injected(p, '#modal'), clean);
  const ran = (await app.api('/api/routines')).routines[0];
  assert.ok(ran.chat_id, 'the run kept its chat');
  await p.click('#modal [data-act="routineChat"]');
  await p.waitForFunction(() => document.querySelector('#nav-ask').classList.contains('on'));
  await h.waitFor(() => w.calls('/api/chat').some((r) => r.search === '?id=' + ran.chat_id), 5000, 'the routine chat asked for');
  await p.waitForFunction(() => [...document.querySelectorAll('.turn')].some((t) => /Morning line/.test(t.textContent)));
  assert.deepEqual(await injected(p, '#page'), clean);
  await w.assertClean();
  await w.close();
});

async function clearRoutines() {
  for (const r of (await app.api('/api/routines')).routines) {
    await app.api('/api/routines?id=' + encodeURIComponent(r.id), undefined, 'DELETE');
  }
}

// A run the page did not start (the timer's, the assistant's, another window's) shows in the state
// first: the open page follows it to its outcome without being left.
test('a routine run started elsewhere shows its outcome on the open page, in both languages', async () => {
  await clearRoutines();
  // Long enough a run for the state refresh to see it running.
  ollama.setScript({ models: ['gemma4:e4b'], rules: [
    { role: 'writer', user_contains: 'Say the evening line', reply: 'Evening line', delay_ms: 5000 },
  ] });
  const cases = [['en', 'Not run yet', /^Done · /], ['th', 'ยังไม่เคยทำงาน', /^สำเร็จ · /]];
  for (const [lang, never, done] of cases) {
    await app.api('/api/settings', { lang });
    const made = await app.api('/api/routines', { name: 'Evening ' + lang, prompt: 'Say the evening line', schedule: 'manual', enabled: false });
    const id = made.routines.find((r) => r.name === 'Evening ' + lang).id;
    const w = await automations({ clock: 'paused' });
    const p = w.page;
    const status = '#routines .card.routine[data-id="' + id + '"] .status';
    await p.waitForSelector(status);
    assert.equal(await p.textContent(status), never, lang);
    assert.equal((await app.api('/api/routines/run?id=' + encodeURIComponent(id), {})).ok, true);
    await h.waitFor(async () => (await app.api('/api/routines')).running.includes(id), 10000, 'the run under way');
    await w.until(() => p.evaluate(([sel, re]) => new RegExp(re).test(document.querySelector(sel).textContent),
      [status, done.source]), 'the ended run on the page (' + lang + ')');
    await w.assertClean();
    await w.close();
  }
  await app.api('/api/settings', { lang: 'en' });
});

// The store keeps the nearer end of minutes outside 5 to 1440 without a word: the sheet says its range,
// shows the number it will keep in the field and saves only when asked again.
test('routine minutes outside 5 to 1440 are brought into range in the field, said, and then saved', async () => {
  await clearRoutines();
  const cases = [
    ['en', 'Minutes (5–1440)', (n) => 'Minutes go from 5 to 1440, so the field now says ' + n + '. Press Save to keep it.', 'every 5 min'],
    ['th', 'นาที (5–1440)', (n) => 'ตั้งนาทีได้ตั้งแต่ 5 ถึง 1440 ช่องนี้จึงเป็น ' + n + ' แล้ว กด “บันทึก” เพื่อใช้ค่านี้', 'ทุก 5 นาที'],
  ];
  for (const [lang, label, said, tag] of cases) {
    await app.api('/api/settings', { lang });
    const w = await automations();
    const p = w.page;
    const saves = () => w.calls('/api/routines').filter((r) => r.method === 'POST').length;
    await p.click('[data-act="routineEdit"][data-id=""]');
    assert.equal(await p.$eval('#rt-every', (f) => f.closest('label').firstChild.textContent), label, lang);
    await p.fill('#rt-name', 'Often ' + lang);
    await p.fill('#rt-prompt', 'Check the prices');
    await p.selectOption('#rt-schedule', 'interval');
    for (const [typed, kept] of [['1', 5], ['2000', 1440], ['1', 5]]) {
      await p.fill('#rt-every', typed);
      await p.click('[data-act="routineSave"]');
      await p.waitForFunction((t) => !$('#rt-err').hidden && $('#rt-err').textContent === t, said(kept));
      assert.equal(await p.inputValue('#rt-every'), String(kept), lang + ' ' + typed);
      assert.equal(saves(), 0, lang + ' ' + typed + ': nothing saved yet');
    }
    await p.click('[data-act="routineSave"]');
    await p.waitForSelector('#modal', { state: 'hidden' });
    const stored = (await app.api('/api/routines')).routines.find((r) => r.name === 'Often ' + lang);
    assert.equal(stored.every_minutes, 5, lang);
    assert.match(await p.textContent('#routines .card.routine[data-id="' + stored.id + '"]'), new RegExp(tag), lang);
    await w.assertClean();
    await w.close();
  }
  await app.api('/api/settings', { lang: 'en' });
});
