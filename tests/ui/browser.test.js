'use strict';
// The Browser page: the program drives its own headless Chromium (through the development wrapper),
// the fake Ollama scripts the task's actions, and a small site on loopback serves the pages.
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const http = require('node:http');
const os = require('node:os');
const path = require('node:path');
const h = require('./harness');

const WRAPPER = path.join(__dirname, '..', 'web', 'headless_chromium.sh');
const XSS = '<img src=x onerror="window.__xss=1"><b>bold</b>';
const ROLE = { role: 'other', system_contains: "operating the user's web browser" };

let app, browser, ollama, site, siteURL;
before(async () => {
  site = http.createServer((req, res) => {
    res.setHeader('Content-Type', 'text/html; charset=utf-8');
    if (req.url === '/shop') {
      res.end('<!doctype html><title>' + XSS.replace(/</g, '&lt;') + ' Shop</title><body><p>Cart: one lamp</p>' +
        '<button onclick="document.title=\'ordered\'">Place order</button></body>');
    } else {
      res.end('<!doctype html><title>Plain</title><p>plain page</p>');
    }
  });
  await new Promise((r) => site.listen(0, '127.0.0.1', r));
  siteURL = 'http://127.0.0.1:' + site.address().port;
  process.env.TESSARINE_BROWSER = WRAPPER;
  ollama = await h.startOllama({ models: ['gemma4:e4b'] });
  app = await h.startApp({ settings: { lang: 'en', ollama_url: ollama.url } });
  browser = await h.startBrowser();
});
after(async () => {
  if (app) await app.api('/api/browser/close', {}).catch(() => {});
  await browser.close();
  await app.stop();
  await ollama.stop();
  site.close();
});

test('Without Chrome or Edge only the not-found card is shown', async () => {
  const w = await h.openPage(browser, app, {
    route: (p) => p.route('**/api/browser', (route) => route.fulfill({
      json: { ok: true, available: false, running: false, tabs: [], task: { running: false, goal: '', steps: [], answer: '', error: '', ask: '' } },
    })),
  });
  const p = w.page;
  await p.click('#nav-browser');
  await p.waitForSelector('.empty b');
  assert.equal(await p.textContent('.empty b'), 'Google Chrome or Microsoft Edge was not found');
  assert.match(await p.textContent('#page'), /Install one of them to let the assistant work on websites for you\./);
  assert.equal(await p.$$eval('#page button', (b) => b.length), 0);
  assert.equal(await p.$('#bro-goal'), null);
  await w.assertClean();
  await w.close();
});

test('The routes refuse what they should', async () => {
  const r = await fetch(app.origin + '/api/browser/stop', { headers: { Cookie: 'tessarine=' + new URL(app.launch).searchParams.get('k') } });
  assert.equal(r.status, 405);
  assert.deepEqual(await app.api('/api/browser/task', { goal: '   ' }),
    { ok: false, message: 'Say what to do in the browser first.' });
  const closed = await app.api('/api/browser');
  assert.equal(closed.ok, true);
  assert.equal(closed.available, true);
  assert.equal(closed.running, false);
  assert.deepEqual(closed.tabs, []);
  assert.deepEqual(await app.api('/api/browser/answer', {}), { ok: true });
});

test('Open the browser, switch tabs, run a task and answer from the banner on another page', async () => {
  // The page's refreshers are moved on by the test while it waits on the program.
  const w = await h.openPage(browser, app, { clock: true });
  const p = w.page;
  await p.click('#nav-browser');
  await p.waitForSelector('[data-act="broStart"]');
  await p.click('[data-act="broStart"]');
  await p.waitForSelector('[data-act="broClose"]', { timeout: 30000 });
  await p.waitForSelector('.tag.acc');

  // A second tab from the route, then back to the first from the page.
  assert.deepEqual(await app.api('/api/browser/start', { url: siteURL + '/plain' }), { ok: true });
  assert.deepEqual(await app.api('/api/browser/start', { url: siteURL + '/shop' }), { ok: true });
  await w.until(() => p.evaluate(() => document.querySelectorAll('[data-act="broTab"]').length >= 1), 'the tabs on the page');
  const tabs = (await app.api('/api/browser')).tabs;
  const shop = tabs.find((t) => t.url.endsWith('/shop'));
  assert.ok(shop && shop.active, JSON.stringify(tabs));
  // The page's title is shown as text (the browser's tab list hands titles out HTML-escaped).
  await w.until(() => p.evaluate(() => document.querySelector('#page').textContent.includes('&lt;b&gt;bold&lt;/b&gt; Shop')), 'the shop\'s title');
  const plain = tabs.find((t) => t.url.endsWith('/plain'));
  await p.click('[data-act="broTab"][data-id="' + plain.id + '"]');
  await h.waitFor(async () => (await app.api('/api/browser')).tabs.find((t) => t.id === plain.id).active, 10000, 'the plain tab chosen');
  await p.click('[data-act="broTab"][data-id="' + shop.id + '"]');
  await h.waitFor(async () => (await app.api('/api/browser')).tabs.find((t) => t.id === shop.id).active, 10000, 'the shop tab chosen');

  // The model clicks the risky button (approval needed), then says it is done.
  ollama.setScript({ models: ['gemma4:e4b'], rules: [
    { ...ROLE, user_contains: 'CURRENT PAGE: ordered', reply: '{"action":"done","answer":"The **lamp** is ordered."}' },
    { ...ROLE, reply: '{"thought":"press it","action":"click","id":1}' },
  ] });
  await p.fill('#bro-goal', 'Order the lamp ' + XSS);
  await p.click('[data-act="broRun"]');
  await w.until(() => p.$('.notice [data-act="broYes"]'), 'the question on the page');
  assert.match(await p.textContent('.notice'), /Allow this step\? Click \[1\] button Place order/);
  assert.equal(await p.$eval('#bro-goal', (x) => x.disabled), true);

  // Answer from the banner of the Ask page.
  await p.click('#nav-ask');
  await w.until(() => p.$('#banners [data-act="broYes"]'), 'the question in the banner');
  await p.click('#banners [data-act="broYes"]');
  await p.waitForFunction(() => !document.querySelector('#banners [data-act="broYes"]'), null, { timeout: 5000 });
  await h.waitFor(async () => !(await app.api('/api/browser')).task.running, 30000, 'the task to end');
  const task = (await app.api('/api/browser')).task;
  assert.equal(task.answer, 'The **lamp** is ordered.');
  assert.deepEqual(task.steps.map((s) => s.icon), ['bolt', 'check']);
  assert.equal(task.steps[0].text, 'Click [1] button Place order — clicked');

  await p.click('#nav-browser');
  await p.waitForSelector('.ans b');
  assert.equal(await p.textContent('.ans b'), 'lamp');
  assert.match(await p.textContent('.steps'), /Click \[1\] button Place order — clicked/);
  const injected = await p.evaluate(() => ({
    xss: window.__xss || 0,
    imgs: document.querySelectorAll('#page img').length,
    bold: [...document.querySelectorAll('#page b')].filter((x) => x.textContent === 'bold').length,
  }));
  assert.deepEqual(injected, { xss: 0, imgs: 0, bold: 0 });
  await p.screenshot({ path: h.artifact('browser-page.png'), fullPage: true });
  await w.assertClean();
  await w.close();
});

test('A goal typed while the page refreshes itself is kept, with the focus', async () => {
  const w = await h.openPage(browser, app, { clock: true });
  const p = w.page;
  await p.click('#nav-browser');
  await p.waitForSelector('#bro-goal');
  if (!(await app.api('/api/browser')).running) {
    assert.deepEqual(await app.api('/api/browser/start', {}), { ok: true });
  }
  await p.waitForSelector('[data-act="broClose"]', { timeout: 10000 });
  await p.click('#bro-goal');
  await p.keyboard.type('find the opening hours');
  const refreshes = async () => (await w.fetches('/api/browser')).length;
  const polls = await refreshes();
  await w.until(async () => (await refreshes()) >= polls + 2, 'two refreshes');
  assert.equal(await p.$eval('#bro-goal', (x) => x.value), 'find the opening hours');
  assert.equal(await p.evaluate(() => document.activeElement && document.activeElement.id), 'bro-goal');
  await p.keyboard.type(' today');
  await p.click('.sub');  // focus leaves the box: the next redraw shows the kept text
  await w.until(async () => (await refreshes()) >= polls + 3, 'a refresh after blur');
  assert.equal(await p.$eval('#bro-goal', (x) => x.value), 'find the opening hours today');

  await p.click('[data-act="broClose"]');
  await p.waitForSelector('[data-act="broStart"]', { timeout: 15000 });
  assert.equal((await app.api('/api/browser')).running, false);
  await w.assertClean();
  await w.close();
});

// The real Chromium as the program starts it, headless for this machine but with no sandbox switch of
// its own: run as root (as in CI), only the program's own switch lets it start. While the file "fail"
// exists it ends at once instead, as a browser that cannot start does.
test('An open that fails says why until the browser is open; the error of a task that could not get it goes then too', async () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tess-gated-'));
  const fail = path.join(dir, 'fail');
  const wrapper = path.join(dir, 'chromium.sh');
  fs.writeFileSync(wrapper, '#!/bin/sh\n[ -e \'' + fail + '\' ] && exit 1\n' +
    'exec /usr/lib/chromium/chromium --headless --disable-gpu --disable-quic --no-first-run --disable-background-networking ' +
    '--disable-component-update --disable-sync "$@"\n', { mode: 0o755 });
  const own = await h.startApp({ settings: { lang: 'en', ollama_url: ollama.url }, env: { TESSARINE_BROWSER: wrapper } });
  const notReady = {
    en: 'The browser did not get ready. Close its windows and try again.',
    th: 'เบราว์เซอร์ไม่พร้อมใช้งาน ปิดหน้าต่างเบราว์เซอร์แล้วลองอีกครั้ง',
  };
  try {
    for (const lang of ['en', 'th']) {
      await own.api('/api/settings', { lang });
      fs.writeFileSync(fail, '');
      const w = await h.openPage(browser, own, { clock: true });
      const p = w.page;
      await p.click('#nav-browser');
      await p.waitForSelector('[data-act="broStart"]');
      await p.click('[data-act="broStart"]');
      await p.waitForSelector('#bro-open-err', { timeout: 30000 });
      assert.equal(await p.textContent('#bro-open-err'), notReady[lang], lang);
      await p.screenshot({ path: h.artifact('browser-open-failed-' + lang + '.png') });
      // Still said well after a toast would have gone.
      await p.clock.runFor(10000);
      await w.settled();
      assert.equal(await p.textContent('#bro-open-err'), notReady[lang], lang);

      // A task that could not get the browser going ends on the same sentence.
      await p.fill('#bro-goal', 'Find the plain page');
      await p.click('[data-act="broRun"]');
      const taskError = () => p.evaluate((t) => [...document.querySelectorAll('.card .err')].some((e) => e.textContent === t), notReady[lang]);
      await w.until(taskError, 'the task\'s error (' + lang + ')');

      fs.rmSync(fail);
      await p.click('[data-act="broStart"]');
      await p.waitForSelector('[data-act="broClose"]', { timeout: 30000 });
      assert.equal(await p.$('#bro-open-err'), null, lang + ': the open error goes');
      assert.equal(await taskError(), false, lang + ': the task error goes');
      assert.ok(await p.$('.tag.acc'), lang + ': the browser\'s tab is listed');
      await p.screenshot({ path: h.artifact('browser-opened-' + lang + '.png') });
      await p.click('[data-act="broClose"]');
      await p.waitForSelector('[data-act="broStart"]', { timeout: 15000 });
      await w.assertClean();
      await w.close();
    }
  } finally {
    await own.api('/api/browser/close', {}).catch(() => {});
    await own.stop();
    fs.rmSync(dir, { recursive: true, force: true });
  }
});
