'use strict';
// The window shell: launch, language, heartbeat, goodbye beacon, timers, request helper, banners,
// toasts, sheets and delegated clicks.
const { test, describe, before, after } = require('node:test');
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

// The goodbye case runs beside the others: it has a program of its own and spends its time waiting
// for that program's idle check.
describe('the window shell', { concurrency: true }, () => {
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

  describe('against one program', { concurrency: 1 }, () => {
    test('the launch address gives the page: Thai before the first state, then the saved English, and back', async () => {
      let release;
      const gate = new Promise((r) => { release = r; });
      const w = await h.openPage(browser, app, {
        wait: false,
        clock: 'paused',
        route: async (page) => {
          // How often the sidebar is drawn.
          await page.addInitScript(() => {
            window.__sides = 0;
            new MutationObserver((rs) => { window.__sides += rs.filter((r) => r.target.id === 'side').length; })
              .observe(document, { childList: true, subtree: true });
          });
          await page.route('**/api/state', async (route) => {
            await gate;
            await route.continue();
          });
        },
      });
      assert.equal(new URL(w.page.url()).pathname, '/', 'the launch address redirects to the page');
      await h.waitFor(() => w.calls('/api/state').length > 0, 5000, 'the first state request');
      const beforeState = await w.page.evaluate(() => ({ text: t('Assistant', 'ผู้ช่วย AI'), lang: document.documentElement.lang, S }));
      assert.deepEqual(beforeState, { text: 'ผู้ช่วย AI', lang: 'th', S: null });
      release();
      await w.page.waitForSelector('#nav-ask');
      assert.equal(await w.page.textContent('#nav-ask'), 'Assistant');
      assert.equal(await w.page.evaluate(() => document.documentElement.lang), 'en');
      // The page is drawn once its own requests are answered, which on a slow machine is after the sidebar.
      await w.settled();
      assert.match(await w.page.textContent('#page'), /What can I help with\?/);
      assert.equal(await w.page.evaluate(() => window.__sides), 1, 'the sidebar drawn once at start-up');

      // Switching in the Settings page redraws the whole page in Thai and saves the choice.
      await w.page.click('#nav-settings');
      await w.page.waitForSelector('text=Settings');
      await w.page.click('.tabs button[data-lang="th"]');
      await w.page.waitForFunction(() => document.querySelector('#page h1').textContent === 'ตั้งค่า');
      assert.equal(await w.page.textContent('#nav-settings'), 'ตั้งค่า');
      assert.equal(app.settings().lang, 'th');

      // A change from elsewhere redraws the whole page on the refresh that sees it.
      await app.api('/api/settings', { lang: 'en' });
      await w.page.clock.runFor(4000);
      await w.page.waitForFunction(() => document.querySelector('#page h1').textContent === 'Settings');
      assert.equal(await w.page.textContent('#nav-settings'), 'Settings');
      await w.assertClean();
      await w.close();
    });

    test('every page loads without a script error or a content-policy violation', async () => {
      const w = await h.openPage(browser, app);
      for (const p of ['ask', 'mail', 'meetings', 'browser', 'hooks', 'sources', 'files', 'settings', 'help']) {
        await w.page.click('#nav-' + p);
        await w.page.waitForFunction((id) => document.querySelector('#nav-' + id).classList.contains('on'), p);
        await w.settled();
      }
      assert.equal(await w.page.evaluate(() => document.querySelectorAll('#side nav button').length), 9);
      await w.assertClean();
      await w.close();
    });

    test('a refresher that wakes before the page\'s main script has run waits for it', async () => {
      // more.js comes first and starts the 1.5 s refresher; app.js, held here, declares the state it reads.
      let release;
      const held = new Promise((r) => { release = r; });
      const w = await h.openPage(browser, app, {
        goto: false,
        clock: 'paused',
        route: (page) => page.route('**/app.js', async (route) => {
          await held;
          await route.continue();
        }),
      });
      const loaded = w.page.goto(app.launch);
      await w.page.waitForFunction(() => typeof MORE === 'object');
      await w.page.clock.runFor(3100);
      release();
      await loaded;
      await w.page.waitForSelector('#nav-ask');
      await w.assertClean();
      await w.close();
    });

    test('heartbeat every 5 s and state every 4 s; a timer never starts while its last request is open', async () => {
      const held = { beat: [], state: [] };
      let hold = false;
      const w = await h.openPage(browser, app, {
        clock: 'paused',
        route: async (page) => {
          for (const name of ['beat', 'state']) {
            await page.route('**/api/' + name, (route) => {
              if (hold) held[name].push(route);
              else route.continue();
            });
          }
        },
      });
      const p = w.page;
      // The timed requests the page made since the last look, as "beat" and "state".
      let seen = 0;
      const timed = async () => {
        const all = (await w.fetches()).filter((f) => f.path === '/api/beat' || f.path === '/api/state');
        const fresh = all.slice(seen);
        seen = all.length;
        return fresh;
      };
      await w.settled();
      assert.deepEqual((await timed()).map((f) => f.path), ['/api/state', '/api/beat'], 'the start-up state, then its beat');
      const beat0 = w.calls('/api/beat');
      assert.equal(beat0[0].method, 'POST');
      assert.equal(beat0[0].body, '{}');

      // The clock stands still between the steps: each timer fires on its period and not a millisecond early.
      const steps = [[3999, []], [1, ['state']], [999, []], [1, ['beat']], [2999, []], [1, ['state']], [1999, []], [1, ['beat']]];
      let at = 0;
      for (const [ms, want] of steps) {
        await p.clock.runFor(ms);
        at += ms;
        assert.deepEqual((await timed()).map((f) => f.path.slice(5)), want, 'at ' + at + ' ms');
        await w.settled();
      }

      // Replies that never come: each timer has one request open, not one per tick.
      hold = true;
      await p.clock.runFor(30000);
      assert.deepEqual((await timed()).map((f) => f.path.slice(5)), ['state', 'beat'], 'one of each in 30 s');
      await h.waitFor(() => held.beat.length === 1 && held.state.length === 1, 10000, 'the held requests');
      hold = false;
      for (const r of [...held.beat, ...held.state]) await r.continue();
      await w.settled();
      // Once answered, both timers go on.
      await p.clock.runFor(5000);
      assert.deepEqual((await timed()).map((f) => f.path.slice(5)), ['state', 'beat'], 'the next ticks after the slow ones');
      await w.settled();
      assert.equal(held.beat.length + held.state.length, 2);
      await w.assertClean();
      await w.close();
    });

    test('toasts stay 3.2 s after the last message; sheets close on Escape and on the backdrop only', async () => {
      const w = await h.openPage(browser, app, { clock: 'paused' });
      const p = w.page;
      await p.evaluate(() => toast('<b>one</b>'));
      await p.clock.runFor(2000);
      await p.evaluate(() => toast('two'));
      // Past the first toast's 3.2 s, up to the last millisecond of the second's.
      await p.clock.runFor(3199);
      assert.deepEqual(await p.evaluate(() => [$('#toast').hidden, $('#toast').textContent]), [false, 'two']);
      await p.clock.runFor(1);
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
      // Outside #page, which the page's first draw may replace while the test clicks (a slow machine).
      await p.evaluate(() => {
        document.body.insertAdjacentHTML('beforeend', '<form action="/elsewhere" method="get"><button type="submit" id="dis" disabled data-act="nav" data-page="help">d</button>' +
          '<button type="submit" id="sub">s</button><a id="lnk" href="/elsewhere" data-act="nav" data-page="files">l</a></form>');
        $('#dis').dispatchEvent(new MouseEvent('click', { bubbles: true }));
      });
      assert.equal(await p.evaluate(() => page), 'ask');
      // The submission is seen at the window, after the page's own listener had its say.
      await p.evaluate(() => {
        window.__submits = [];
        addEventListener('submit', (e) => window.__submits.push(e.defaultPrevented));
      });
      await p.click('#sub');
      await p.waitForFunction(() => window.__submits.length === 1);
      assert.deepEqual(await p.evaluate(() => window.__submits), [true], 'the submission is cancelled');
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
      const w = await h.openPage(browser, app, { clock: 'paused' });
      const p = w.page;
      const ok = await p.evaluate(() => api('/api/beat', {}));
      assert.deepEqual(ok, { ok: true });
      const notFound = await p.evaluate(() => api('/api/nothing-here'));
      assert.deepEqual(notFound, { ok: false, message: 'HTTP 404' });
      await w.context.clearCookies();
      const refused = await p.evaluate(() => api('/api/state'));
      assert.deepEqual(refused, { ok: false, refused: true, message: 'This window is no longer connected to the app. Open the app again.' });
      // A refusal of the state says so in the red banner, as a lost program does.
      await p.evaluate(() => refreshState());
      assert.equal(await p.textContent('#banners .banner.bad'), 'This window is no longer connected to the app. Open the app again.');

      await p.route('**/api/**', (route) => route.abort('connectionrefused'));
      const gone = await p.evaluate(() => api('/api/state'));
      assert.deepEqual(gone, { ok: false, gone: true, message: 'The app is not running. Open it again from the Start menu.' });
      // The timed refresh that finds the program gone says so; after the refusal it comes 8 s later.
      await p.clock.runFor(8000);
      await p.waitForFunction(() => $('#banners .banner.bad').textContent === 'The app is not running. Open it again from the Start menu.');
      assert.ok(await p.$('#nav-ask'), 'the page stays as it was');
      w.problems.length = 0;  // the refused requests are logged by the browser itself
      await w.close();
    });

    test('with the program gone at start, 20 tries 300 ms apart end on the Thai start-up notice', async () => {
      const w = await h.openPage(browser, app, {
        wait: false,
        clock: 'paused',
        route: (page) => page.route('**/api/**', (route) => route.abort('connectionrefused')),
      });
      const p = w.page;
      const notice = () => p.evaluate(() => document.body.textContent.includes('เปิดโปรแกรมจากเมนู Start เพื่อใช้งาน'));
      // The clock moves only once the last try has failed, so each try comes exactly on its time.
      for (let step = 0; ; step++) {
        await w.settled();
        if (await notice()) break;
        assert.ok(step < 40, 'the start-up notice after its tries');
        await p.clock.runFor(300);
      }
      const tries = (await w.fetches('/api/state')).map((f) => f.at);
      const want = Array.from({ length: 20 }, (_, i) => i * 300).concat([4000]).sort((a, b) => a - b);
      assert.deepEqual(tries.map((t) => t - tries[0]), want, 'twenty tries 300 ms apart, and the 4 s refresh among them');
      assert.equal((await p.textContent('body')).trim(), 'Tessarine AIเปิดโปรแกรมจากเมนู Start เพื่อใช้งาน');
      const n = (await w.fetches()).length;
      await p.clock.runFor(30000);
      assert.equal((await w.fetches()).length, n, 'nothing more is asked after the notice');
      await w.close();
    });
  });
});
