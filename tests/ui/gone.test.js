'use strict';
// A window that outlives its program: the red banner, the few requests it still makes, and the banner
// for a later program on the same port, which does not know this window. A file of its own: the first
// program here takes the usual port, so the next one gets it again.
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const h = require('./harness');

let browser;
const apps = [];
before(async () => {
  browser = await h.startBrowser();
});
after(async () => {
  await browser.close();
  for (const a of apps) await a.stop();
});

const GONE = { en: 'The app is not running. Open it again from the Start menu.', th: 'โปรแกรมไม่ได้ทำงานอยู่ เปิดใหม่จากเมนู Start' };
const REFUSED = {
  en: 'This window is no longer connected to the app. Open the app again.',
  th: 'หน้าต่างนี้ไม่ได้เชื่อมกับโปรแกรมแล้ว กรุณาเปิดโปรแกรมใหม่',
};

test('after its program quits a window says so and asks rarely; refused by the next one on the port, it says that', async () => {
  const first = await h.startApp({ settings: { lang: 'en' } });
  apps.push(first);
  // One window in each language; their clocks stand still until the test moves them.
  const windows = {};
  for (const lang of ['en', 'th']) {
    await first.api('/api/settings', { lang });
    windows[lang] = await h.openPage(browser, first, { clock: 'paused' });
    await windows[lang].settled();
  }
  await first.stop();

  const banner = (w) => w.page.evaluate(() => [...document.querySelectorAll('#banners .banner.bad')].map((b) => b.textContent));
  const timed = async (w) => (await w.fetches()).filter((f) => f.path === '/api/state' || f.path === '/api/beat');
  for (const [lang, w] of Object.entries(windows)) {
    await w.page.clock.runFor(4000);
    await w.settled();
    assert.deepEqual(await banner(w), [GONE[lang]], lang);
    // Five minutes on the page's clock: before, a state request every 4 s and a beat every 5 s.
    const from = (await timed(w)).length;
    for (let i = 0; i < 75; i++) {
      await w.page.clock.runFor(4000);
      await w.settled();
    }
    const asked = (await timed(w)).slice(from);
    assert.equal(asked.filter((f) => f.path === '/api/beat').length, 0, lang + ': no beat to a program that is gone');
    assert.ok(asked.length <= 8, lang + ': ' + asked.length + ' state requests in five minutes');
    const gaps = asked.slice(1).map((f, i) => f.at - asked[i].at);
    assert.ok(gaps.every((g, i) => g <= 60000 && (i === 0 || g >= gaps[i - 1])), lang + ': the waits grow to a minute: ' + gaps.join(' '));
    assert.deepEqual(await banner(w), [GONE[lang]], lang + ': the banner stays');
  }

  // The next program takes the port; it does not know these windows.
  const second = await h.startApp({ settings: { lang: 'en' } });
  apps.push(second);
  assert.equal(second.origin, first.origin, 'the next program on the same port');
  for (const [lang, w] of Object.entries(windows)) {
    await w.until(async () => (await banner(w))[0] === REFUSED[lang], 'the refused banner (' + lang + ')', { period: 4000, ms: 60000 });
    assert.deepEqual(await banner(w), [REFUSED[lang]], lang);
    assert.ok(await w.page.$('#nav-ask'), lang + ': the page stays as it was');
    // The refused requests are logged by the browser itself; nothing of the page's own failed.
    assert.deepEqual(w.problems.filter((m) => !/Failed to load resource/.test(m)), [], lang);
    assert.deepEqual(await w.page.evaluate(() => window.__csp), [], lang);
    await w.close();
  }
});
