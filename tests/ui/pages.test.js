'use strict';
// The Files, Settings and Help pages, the palettes and layouts, and screenshots of every page.
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const h = require('./harness');

let app, browser, ollama;
before(async () => {
  ollama = await h.startOllama({ models: ['gemma4:e4b', 'gemma4:12b'] });
  app = await h.startApp({ settings: { lang: 'en', ollama_url: ollama.url } });
  browser = await h.startBrowser();
});
after(async () => {
  await browser.close();
  await app.stop();
  await ollama.stop();
});

const XSS = '<img src=x onerror="window.__xss=1">"><svg onload="window.__xss=1">&amp;<b>bold</b>';

// Replaces parts of every state reply.
const patchState = (patch) => (page) => page.route('**/api/state', async (route) => {
  const r = await route.fetch();
  const s = await r.json();
  for (const [k, v] of Object.entries(patch)) s[k] = v && typeof v === 'object' && !Array.isArray(v) ? { ...s[k], ...v } : v;
  await route.fulfill({ response: r, json: s });
});

async function injected(p) {
  return p.evaluate(() => ({
    imgs: document.querySelectorAll('#page img').length,
    svgs: [...document.querySelectorAll('#page svg')].filter((x) => !x.classList.contains('ic')).length,
    bold: [...document.querySelectorAll('#page b')].filter((x) => x.textContent === 'bold').length,
    xss: window.__xss || 0,
  }));
}

test('Settings: every switch, the model and the briefing time are saved', async () => {
  const w = await h.openPage(browser, app);
  const p = w.page;
  await p.click('#nav-settings');
  await p.waitForSelector('[data-key="ask_uses_web"]');
  for (const key of ['ask_uses_web', 'ai_autonomy', 'ai_learns', 'briefing_on', 'auto_update']) {
    const was = await p.evaluate((k) => S.settings[k], key);
    await p.click(`[data-key="${key}"]`);
    await h.waitFor(() => app.settings()[key] === !was, 5000, key + ' saved');
    await p.waitForFunction(([k, on]) => document.querySelector(`[data-key="${k}"]`).classList.contains('on') === on, [key, !was]);
  }
  assert.deepEqual(await p.$$eval('select[data-change="model"] option', (o) => o.map((x) => x.value)), ['auto', 'gemma4:e4b', 'gemma4:12b']);
  assert.match(await p.textContent('#page'), /“Automatic” uses the strongest model installed on this PC \(gemma4:12b\)/);
  await p.selectOption('select[data-change="model"]', 'gemma4:12b');
  await h.waitFor(() => app.settings().assistant_model === 'gemma4:12b', 5000, 'the model saved');
  await p.waitForFunction(() => document.querySelector('select[data-change="model"]').value === 'gemma4:12b');
  await p.fill('input[data-change="briefingAt"]', '07:30');
  await h.waitFor(() => app.settings().briefing_at === '07:30', 5000, 'the briefing time saved');
  const posts = w.calls('/api/settings').map((r) => r.body);
  assert.ok(posts.includes('{"assistant_model":"gemma4:12b"}') && posts.includes('{"briefing_at":"07:30"}'), posts.join(' '));
  // The web switch of the composer changes the same setting.
  await p.click('#nav-ask');
  const web = app.settings().ask_uses_web;
  await p.click('[data-act="toggleWeb"]');
  await h.waitFor(() => app.settings().ask_uses_web === !web, 5000, 'the composer switch saved');
  await p.waitForFunction((on) => document.querySelector('[data-act="toggleWeb"] b').textContent === (on ? 'on' : 'off'), !web);
  await w.assertClean();
  await w.close();
});

test('Settings: the model line, the update row and the briefing line follow the state', async () => {
  const cases = [
    { name: 'no model server', patch: { ollama: { running: false, models: null, chosen: '' } }, options: ['auto'], line: 'Ollama was not found on this PC.' },
    { name: 'saved model no longer installed', patch: { settings: { assistant_model: 'gone:1b' }, ollama: { running: true, models: ['a:1b'], chosen: 'a:1b' } },
      options: ['auto', 'a:1b'], selected: 'auto' },
    { name: 'development build', patch: { update: { state: 'dev' } }, update: 'build 202612071429 · Development build — updates are off.', button: ['updateCheck', true] },
    { name: 'idle', patch: { update: { state: 'idle' } }, update: 'build 202612071429', button: ['updateCheck', false] },
    { name: 'available', patch: { update: { state: 'available', version: '1.5.0' } }, update: 'build 202612071429 · Version 1.5.0 is available.', button: ['updateInstall', false] },
    { name: 'failed', patch: { update: { state: 'failed', message: XSS } }, update: 'build 202612071429 · ' + XSS, button: ['updateCheck', false] },
    { name: 'calendar and mail', patch: { links: { calendar: 2, mail: 1 } }, briefing: 'Reads: calendar · mail' },
    { name: 'mail only', patch: { links: { calendar: 0, mail: 1 } }, briefing: 'Reads: mail' },
    { name: 'no source', patch: { links: { calendar: 0, mail: 0 } }, briefing: 'Add a calendar link (Sources) or a mailbox (Mail) first.' },
  ];
  for (const c of cases) {
    const w = await h.openPage(browser, app, { route: patchState(c.patch) });
    const p = w.page;
    await p.click('#nav-settings');
    await p.waitForSelector('select[data-change="model"]');
    if (c.options) assert.deepEqual(await p.$$eval('select[data-change="model"] option', (o) => o.map((x) => x.value)), c.options, c.name);
    if (c.selected) assert.equal(await p.inputValue('select[data-change="model"]'), c.selected, c.name);
    if (c.line) assert.ok((await p.textContent('#page')).includes(c.line), c.name);
    if (c.update) {
      const row = p.locator('.card', { hasText: 'Updates' }).locator('.small.muted').first();
      assert.equal(await row.textContent(), c.update, c.name);
      const b = p.locator(`#page [data-act="${c.button[0]}"]`);
      assert.equal(await b.isDisabled(), c.button[1], c.name);
    }
    if (c.briefing) {
      const line = p.locator('.card', { hasText: 'Daily briefing' }).locator('.set').nth(1).locator('.grow');
      assert.equal(await line.textContent(), c.briefing, c.name);
    }
    assert.deepEqual(await injected(p), { imgs: 0, svgs: 0, bold: 0, xss: 0 }, c.name);
    await w.assertClean();
    await w.close();
  }
});

// The updater's message is made in the language of its moment (it cannot reach the update service from
// a test build); the line is made again in the language shown after a switch.
test('Settings: a failed update check reads in the language shown now, either way', async () => {
  const failed = { en: 'Could not check for updates. It will be tried again later.', th: 'ตรวจหารุ่นใหม่ไม่ได้ จะลองใหม่ภายหลัง' };
  for (const [from, to] of [['th', 'en'], ['en', 'th']]) {
    await app.api('/api/settings', { lang: from });
    const w = await h.openPage(browser, app);
    const p = w.page;
    await p.click('#nav-settings');
    await p.waitForSelector('[data-act="updateCheck"]');
    const line = () => p.evaluate(() => $('[data-act="updateCheck"]').closest('.set').querySelector('.small.muted').textContent);
    const build = await p.evaluate(() => S.build);
    await p.click('[data-act="updateCheck"]');
    await h.waitFor(async () => (await line()) === 'build ' + build + ' · ' + failed[from], 10000, 'the failed check in ' + from);
    await p.click('.tabs button[data-lang="' + to + '"]');
    await p.waitForFunction((l) => document.documentElement.lang === l, to);
    await h.waitFor(async () => (await line()) === 'build ' + build + ' · ' + failed[to], 10000, 'the line in ' + to);
    await w.assertClean();
    await w.close();
  }
  await app.api('/api/settings', { lang: 'en' });
});

test('Settings: remembered facts are shown as text, added and forgotten', async () => {
  let items = [{ id: 'm1', text: XSS, date: '2026-12-07T10:00:00Z', learned: true }, { id: 'm2', text: 'plain', date: '2026-12-07T10:00:00Z', learned: false }];
  const w = await h.openPage(browser, app, {
    route: (page) => page.route('**/api/memory**', async (route) => {
      const req = route.request();
      const id = new URL(req.url()).searchParams.get('id');
      if (req.method() === 'DELETE') items = items.filter((x) => x.id !== id);
      if (req.method() === 'POST') {
        const text = JSON.parse(req.postData()).text;
        if (text.length < 3) return route.fulfill({ json: { ok: false, message: 'That is already remembered (or too short).' } });
        items = [{ id: 'm3', text, date: '2026-12-07T11:00:00Z', learned: false }, ...items];
      }
      await route.fulfill({ json: { ok: true, items } });
    }),
  });
  const p = w.page;
  await p.click('#nav-settings');
  await p.waitForSelector('.mem');
  assert.deepEqual(await p.$$eval('.mem .grow', (x) => x.map((e) => e.textContent)), [XSS + ' · learned', 'plain · you added']);
  assert.deepEqual(await injected(p), { imgs: 0, svgs: 0, bold: 0, xss: 0 });
  await p.fill('#mem-text', 'x');
  await p.click('[data-act="memAdd"]');
  await p.waitForFunction(() => $('#toast').textContent === 'That is already remembered (or too short).');
  await p.fill('#mem-text', 'Answer in bullet points');
  await p.click('[data-act="memAdd"]');
  await p.waitForFunction(() => document.querySelectorAll('.mem').length === 3);
  assert.equal(await p.inputValue('#mem-text'), '', 'the field empties');
  await p.click('.mem:nth-child(2) [data-act="memDel"]');
  await p.waitForFunction(() => document.querySelectorAll('.mem').length === 2);
  const del = w.requests.find((r) => r.path === '/api/memory' && r.method === 'DELETE');
  assert.equal(del.search, '?id=m1');
  await w.assertClean();
  await w.close();
});

test('Files: names stay text, sizes and dates are formatted, files and the folder open', async () => {
  let list = [{ name: XSS + '.docx', size: 2 * 1048576, modified: '2026-12-07T07:00:00Z' }, { name: 'a.txt', size: 10, modified: '2026-12-07T07:00:00Z' }];
  const w = await h.openPage(browser, app, {
    route: async (page) => {
      await page.route('**/api/files', (route) => route.fulfill({ json: { ok: true, files: list, folder: 'C:\\Users\\u\\Documents\\Tessarine AI' } }));
      await page.route('**/api/files/open', (route) => route.fulfill({ json: { ok: false, message: 'The file is no longer there.' } }));
    },
  });
  const p = w.page;
  await p.click('#nav-files');
  await p.waitForSelector('.frow');
  const rows = await p.$$eval('.frow', (x) => x.map((r) => [r.querySelector('b').textContent, r.querySelector('.small').textContent]));
  const date = await p.evaluate(() => when('2026-12-07T07:00:00Z'));
  assert.deepEqual(rows, [[XSS + '.docx', '2.0 MB · ' + date], ['a.txt', '1 KB · ' + date]]);
  assert.deepEqual(await injected(p), { imgs: 0, svgs: 0, bold: 0, xss: 0 });
  assert.ok((await p.textContent('.sub')).endsWith('C:\\Users\\u\\Documents\\Tessarine AI'));
  await p.click('.frow:nth-child(1) [data-act="openFile"]');
  await p.waitForFunction(() => $('#toast').textContent === 'The file is no longer there.');
  await p.click('.wrap > .row [data-act="openFile"]');
  await h.waitFor(() => w.calls('/api/files/open').length === 2, 3000, 'two opens');
  assert.deepEqual(w.calls('/api/files/open').map((r) => JSON.parse(r.body)), [{ name: XSS + '.docx' }, { name: '' }]);
  list = [];
  await p.click('#nav-help');
  await p.click('#nav-files');
  await p.waitForSelector('text=No files yet');
  await w.assertClean();
  await w.close();
});

test('Help: program, version and build', async () => {
  const w = await h.openPage(browser, app);
  await w.page.click('#nav-help');
  await w.page.waitForSelector('.kv');
  assert.deepEqual(await w.page.$$eval('.kv span', (x) => x.map((e) => e.textContent)),
    ['Program', 'Tessarine AI for Windows', 'Version', '1.4.0 (build 202612071429)']);
  await w.assertClean();
  await w.close();
});

test('every page opens at its top, inside the page margins', async () => {
  // The browser page as it is with a browser open, whatever this machine has installed.
  const bro = { ok: true, available: true, running: true, tabs: [{ id: 't1', title: 'Plain', url: 'http://127.0.0.1/', active: true }],
    task: { running: false, goal: '', steps: [], answer: '', error: '', ask: '' } };
  const w = await h.openPage(browser, app, { height: 360, route: (page) => page.route('**/api/browser', (route) => route.fulfill({ json: bro })) });
  const p = w.page;
  const pages = ['mail', 'meetings', 'browser', 'hooks', 'sources', 'files', 'settings', 'help'];
  for (const pg of pages) {
    // From a page scrolled down (Settings is long; Meetings when Settings is the one opened).
    const from = pg === 'settings' ? 'meetings' : 'settings';
    await p.click('#nav-' + from);
    await p.waitForFunction((id) => document.querySelector('#nav-' + id).classList.contains('on'), from);
    await w.settled();
    const scrolled = await p.evaluate(() => {
      const box = document.querySelector('#page');
      box.scrollTop = 150;
      return box.scrollTop;
    });
    assert.equal(scrolled, 150, from + ' scrolls');
    await p.click('#nav-' + pg);
    await p.waitForFunction((id) => document.querySelector('#nav-' + id).classList.contains('on'), pg);
    await w.settled();
    const at = await p.evaluate(() => {
      const box = document.querySelector('#page');
      const r = box.getBoundingClientRect();
      const head = box.querySelector('h1').getBoundingClientRect();
      return { top: box.scrollTop, left: Math.round(head.left - r.left), right: Math.round(r.right - head.right), above: Math.round(head.top - r.top) };
    });
    assert.equal(at.top, 0, pg + ' opens at its top');
    assert.ok(at.left >= 32 && at.right >= 32 && at.above >= 30, pg + ' has its margins: ' + JSON.stringify(at));
  }
  await w.assertClean();
  await w.close();
});

test('palettes and layouts: dark surfaces, the narrow layout at 860 px, and screenshots of every page', async () => {
  const pages = ['ask', 'mail', 'meetings', 'browser', 'hooks', 'sources', 'files', 'settings', 'help'];
  const want = {
    light: { bg: 'rgb(246, 245, 250)', ink: 'rgb(27, 24, 48)' },
    dark: { bg: 'rgb(21, 19, 31)', ink: 'rgb(236, 234, 246)' },
  };
  for (const lang of ['th', 'en']) {
    await app.api('/api/settings', { lang });
    // The two palettes side by side, each in contexts of its own: most of the time goes into drawing
    // the screenshots. The page's clock stands still, so no timed refresh redraws the sidebar under a
    // click (its press and release would land on two different buttons) or a page under its picture.
    await Promise.all(['light', 'dark'].map(async (scheme) => {
      for (const width of [1280, 861, 860]) {
        const w = await h.openPage(browser, app, { colorScheme: scheme, width, clock: 'paused' });
        const p = w.page;
        // The ask page draws its chat list once its first answers are in; a slow server (the
        // sanitizer build) is still answering when the sidebar is up.
        await p.waitForSelector('.chatlist', { state: 'attached' });
        const st = await p.evaluate(() => {
          const cs = (s) => getComputedStyle(document.querySelector(s));
          return { bg: cs('body').backgroundColor, ink: cs('body').color, side: cs('#side').width, sideBg: cs('#side').backgroundImage,
            list: cs('.chatlist').display, label: cs('#nav-ask span').display };
        });
        assert.equal(st.bg, want[scheme].bg, scheme + ' background');
        assert.equal(st.ink, want[scheme].ink, scheme + ' text');
        assert.match(st.sideBg, /rgb\(77, 46, 92\).*rgb\(33, 28, 61\)/, 'the sidebar gradient stays in both palettes');
        const narrow = width <= 860;
        assert.deepEqual([st.side, st.list, st.label], narrow ? ['66px', 'none', 'none'] : ['232px', 'flex', 'block'], scheme + ' ' + width);
        if (width !== 861) {
          for (const pg of pages) {
            await p.click('#nav-' + pg);
            await p.waitForFunction((id) => document.querySelector('#nav-' + id).classList.contains('on'), pg);
            await w.settled();
            const full = await p.evaluate(() => Math.max(800, document.querySelector('#page').scrollHeight + document.querySelector('#banners').offsetHeight));
            await p.setViewportSize({ width, height: Math.min(full, 3000) });
            await p.screenshot({ path: h.artifact(`${pg}-${lang}-${scheme}-${width}.png`) });
            await p.setViewportSize({ width, height: 800 });
          }
        }
        await w.assertClean();
        await w.close();
      }
    }));
  }
  await app.api('/api/settings', { lang: 'en' });
});
