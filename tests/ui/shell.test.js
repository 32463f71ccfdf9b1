'use strict';
// The window shell: launch, language, heartbeat, goodbye beacon, timers, request helper, banners,
// toasts, sheets and delegated clicks.
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const h = require('./harness');

let app, browser;
before(async () => {
  app = await h.startApp({ settings: { lang: 'en' } });
  browser = await h.startBrowser();
});
after(async () => {
  await browser.close();
  await app.stop();
});

const XSS = ['<img src=x onerror="window.__xss=1">', '"><svg onload="window.__xss=1">', '&amp; <b>bold</b>'];

// No element that a payload could have made: only our own icons.
async function assertNoInjected(page, sel) {
  const r = await page.evaluate((s) => {
    const root = document.querySelector(s);
    return {
      imgs: root.querySelectorAll('img:not([src="appicon.png"])').length,
      svgs: [...root.querySelectorAll('svg')].filter((x) => !x.classList.contains('ic')).length,
      bold: [...root.querySelectorAll('b')].filter((x) => x.textContent === 'bold').length,
      xss: window.__xss || 0,
    };
  }, sel);
  assert.deepEqual(r, { imgs: 0, svgs: 0, bold: 0, xss: 0 }, 'markup stays text in ' + sel);
}

test('the launch address gives the page: Thai before the first state, then the saved English, and back', async () => {
  let release;
  const gate = new Promise((r) => { release = r; });
  const w = await h.openPage(browser, app, {
    wait: false,
    route: (page) => page.route('**/api/state', async (route) => {
      await gate;
      await route.continue();
    }),
  });
  assert.equal(new URL(w.page.url()).pathname, '/', 'the launch address redirects to the page');
  await h.waitFor(() => w.calls('/api/state').length > 0, 5000, 'the first state request');
  const beforeState = await w.page.evaluate(() => ({ text: t('Assistant', 'ผู้ช่วย AI'), lang: document.documentElement.lang, S }));
  assert.deepEqual(beforeState, { text: 'ผู้ช่วย AI', lang: 'th', S: null });
  release();
  await w.page.waitForSelector('#nav-ask');
  assert.equal(await w.page.textContent('#nav-ask'), 'Assistant');
  assert.equal(await w.page.evaluate(() => document.documentElement.lang), 'en');
  assert.match(await w.page.textContent('#page'), /What can I help with\?/);

  // Switching in the Settings page redraws the whole page in Thai and saves the choice.
  await w.page.click('#nav-settings');
  await w.page.waitForSelector('text=Settings');
  await w.page.click('.tabs button[data-lang="th"]');
  await w.page.waitForFunction(() => document.querySelector('#page h1').textContent === 'ตั้งค่า');
  assert.equal(await w.page.textContent('#nav-settings'), 'ตั้งค่า');
  assert.equal(app.settings().lang, 'th');

  // A change from elsewhere redraws the whole page on the refresh that sees it.
  await app.api('/api/settings', { lang: 'en' });
  await w.page.waitForFunction(() => document.querySelector('#page h1').textContent === 'Settings', null, { timeout: 6000 });
  assert.equal(await w.page.textContent('#nav-settings'), 'Settings');
  await w.assertClean();
  await w.close();
});

test('every page loads without a script error or a content-policy violation', async () => {
  const w = await h.openPage(browser, app);
  for (const p of ['ask', 'mail', 'meetings', 'browser', 'hooks', 'sources', 'files', 'settings', 'help']) {
    await w.page.click('#nav-' + p);
    await w.page.waitForFunction((id) => document.querySelector('#nav-' + id).classList.contains('on'), p);
    await h.sleep(300);
  }
  assert.equal(await w.page.evaluate(() => document.querySelectorAll('#side nav button').length), 9);
  await w.assertClean();
  await w.close();
});

test('heartbeat every 5 s and state every 4 s; a timer never starts while its last request is open', async () => {
  const held = { beat: [], state: [] };
  let hold = false;
  const w = await h.openPage(browser, app, {
    clock: true,
    route: async (page) => {
      for (const name of ['beat', 'state']) {
        await page.route('**/api/' + name, (route) => {
          if (hold) held[name].push(route);
          else route.continue();
        });
      }
    },
  });
  await h.waitFor(() => w.calls('/api/beat').length === 1, 5000, 'the start-up beat');
  const beat0 = w.calls('/api/beat');
  assert.equal(beat0[0].method, 'POST');
  assert.equal(beat0[0].body, '{}');
  const state0 = w.calls('/api/state').length;
  await w.page.clock.runFor(10100);
  await h.waitFor(() => w.calls('/api/beat').length === 3, 5000, 'two timed beats');
  await h.waitFor(() => w.calls('/api/state').length === state0 + 2, 5000, 'two timed state refreshes');

  // Replies that never come: each timer has one request open, not one per tick.
  hold = true;
  await w.page.clock.runFor(30000);
  await h.sleep(300);
  assert.equal(held.beat.length, 1, 'one beat open');
  assert.equal(held.state.length, 1, 'one state refresh open');
  hold = false;
  for (const r of [...held.beat, ...held.state]) await r.continue();
  await h.sleep(200);
  await w.page.clock.runFor(5000);
  await h.waitFor(() => w.calls('/api/beat').length === 5, 5000, 'the beat after the slow one');
  await w.assertClean();
  await w.close();
});

test('toasts stay 3.2 s after the last message; sheets close on Escape and on the backdrop only', async () => {
  const w = await h.openPage(browser, app, { clock: true });
  const p = w.page;
  await p.evaluate(() => toast('<b>one</b>'));
  await p.clock.runFor(2000);
  await p.evaluate(() => toast('two'));
  await p.clock.runFor(2000);
  assert.deepEqual(await p.evaluate(() => [$('#toast').hidden, $('#toast').textContent]), [false, 'two']);
  await p.clock.runFor(1300);
  assert.equal(await p.evaluate(() => $('#toast').hidden), true);
  await p.evaluate(() => toast('<b>x</b>'));
  assert.equal(await p.evaluate(() => $('#toast').querySelectorAll('b').length), 0, 'a toast is text');

  await p.evaluate(() => modal('<p id="inside">sheet</p>'));
  await p.click('#inside');
  assert.equal(await p.isVisible('#modal'), true, 'a click inside the sheet keeps it');
  await p.mouse.click(5, 5);
  assert.equal(await p.isVisible('#modal'), false, 'a click on the backdrop closes it');
  await p.evaluate(() => modal('<p>sheet</p>'));
  await p.keyboard.press('Escape');
  assert.equal(await p.isVisible('#modal'), false, 'Escape closes it');
  assert.equal(await p.evaluate(() => $('#modal').innerHTML), '');
  await w.assertClean();
  await w.close();
});

test('a disabled control with an action does nothing, and no form is ever submitted', async () => {
  const w = await h.openPage(browser, app);
  const p = w.page;
  await p.evaluate(() => {
    $('#page').insertAdjacentHTML('beforeend', '<form action="/elsewhere" method="get"><button type="submit" id="dis" disabled data-act="nav" data-page="help">d</button>' +
      '<button type="submit" id="sub">s</button><a id="lnk" href="/elsewhere" data-act="nav" data-page="files">l</a></form>');
    $('#dis').dispatchEvent(new MouseEvent('click', { bubbles: true }));
  });
  assert.equal(await p.evaluate(() => page), 'ask');
  await p.click('#sub');
  await h.sleep(200);
  assert.equal(new URL(p.url()).pathname, '/');
  await p.click('#lnk');
  await p.waitForFunction(() => page === 'files');
  assert.equal(new URL(p.url()).pathname, '/', 'a link with an action does not navigate');
  await w.assertClean();
  await w.close();
});

test('banners: an update and a browser question show their texts as text', async () => {
  const w = await h.openPage(browser, app, {
    route: (page) => page.route('**/api/state', async (route) => {
      const r = await route.fetch();
      const s = await r.json();
      s.update = { state: 'available', version: XSS[0], notes: XSS[1] + XSS[2] };
      s.links.browser.ask = XSS.join(' ');
      await route.fulfill({ response: r, json: s });
    }),
  });
  const p = w.page;
  await p.waitForSelector('#banners .banner.warn');
  const text = await p.textContent('#banners');
  for (const x of XSS) assert.ok(text.includes(x), 'banner shows ' + x);
  assert.ok(text.includes('A new version is ready'));
  assert.ok(text.includes('The assistant asks before going on in the browser:'));
  assert.equal(await p.textContent('#banners [data-act="updateInstall"]'), 'Update now');
  await assertNoInjected(p, '#banners');
  await w.assertClean();
  await w.close();
});

test('a refused window and a lost program: the request helper\'s messages and the red banner', async () => {
  const w = await h.openPage(browser, app);
  const p = w.page;
  const ok = await p.evaluate(() => api('/api/beat', {}));
  assert.deepEqual(ok, { ok: true });
  const notFound = await p.evaluate(() => api('/api/nothing-here'));
  assert.deepEqual(notFound, { ok: false, message: 'HTTP 404' });
  await w.context.clearCookies();
  const refused = await p.evaluate(() => api('/api/state'));
  assert.deepEqual(refused, { ok: false, message: 'This window is no longer connected to the app. Open the app again.' });
  // A 403 shows nothing in the banners.
  await p.evaluate(() => refreshState());
  assert.equal(await p.evaluate(() => $('#banners .banner.bad')), null);

  await p.route('**/api/**', (route) => route.abort('connectionrefused'));
  const gone = await p.evaluate(() => api('/api/state'));
  assert.deepEqual(gone, { ok: false, gone: true, message: 'The app is not running. Open it again from the Start menu.' });
  await p.waitForSelector('#banners .banner.bad', { timeout: 6000 });
  assert.equal(await p.textContent('#banners .banner.bad'), 'The app is not running. Open it again from the Start menu.');
  assert.ok(await p.$('#nav-ask'), 'the page stays as it was');
  w.problems.length = 0;  // the refused requests are logged by the browser itself
  await w.close();
});

test('with the program gone at start, 20 tries 300 ms apart end on the Thai start-up notice', async () => {
  const w = await h.openPage(browser, app, {
    wait: false,
    route: (page) => page.route('**/api/**', (route) => route.abort('connectionrefused')),
  });
  const p = w.page;
  await p.waitForFunction(() => document.body.textContent.includes('เปิดโปรแกรมจากเมนู Start เพื่อใช้งาน'), null, { timeout: 12000 });
  const tries = w.calls('/api/state');
  assert.ok(tries.length >= 20 && tries.length <= 22, 'about 20 tries, saw ' + tries.length);
  const span = tries[19].at - tries[0].at;
  assert.ok(span >= 19 * 280, 'tries are 300 ms apart, span ' + span);
  assert.equal((await p.textContent('body')).trim(), 'Tessarine AIเปิดโปรแกรมจากเมนู Start เพื่อใช้งาน');
  const n = w.requests.length;
  await h.sleep(5500);
  assert.equal(w.requests.length, n, 'nothing more is asked after the notice');
  await w.close();
});

test('the goodbye beacon on leaving the page lets the program quit soon', async () => {
  const solo = await h.startApp({ stay: false });
  try {
    const w = await h.openPage(browser, solo);
    await h.waitFor(() => w.calls('/api/beat').length >= 1, 5000, 'a beat');
    assert.ok(solo.running());
    const started = Date.now();
    await w.page.goto('about:blank');
    await h.waitFor(() => !solo.running(), 25000, 'the program to quit after the goodbye beacon');
    assert.ok(Date.now() - started < 25000);
    await w.close();
  } finally {
    await solo.stop();
  }
});
