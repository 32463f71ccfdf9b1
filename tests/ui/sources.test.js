'use strict';
// The Sources page: the clinic card against the fake clinic platform (connect, cancel, sign in as the
// user's browser, switch, check, disconnect), the tags of every status, the Drive card's states, the
// calendar card's events, and markup from the server shown as text.
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const h = require('./harness');

let app, browser, ollama, clinic, urlFile;
before(async () => {
  ollama = await h.startOllama({ models: ['gemma4:e4b'] });
  clinic = await h.startClinic({ preset: 'two_shops' });
  urlFile = path.join(fs.mkdtempSync(path.join(os.tmpdir(), 'tess-signin-')), 'url.txt');
  app = await h.startApp({
    settings: { lang: 'en', ollama_url: ollama.url },
    env: { QUENBROOK_CLINIC_SERVER: clinic.url, QUENBROOK_CLINIC_URL_FILE: urlFile },
  });
  browser = await h.startBrowser();
});
after(async () => {
  await browser.close();
  await app.stop();
  await clinic.stop();
  await ollama.stop();
  fs.rmSync(path.dirname(urlFile), { recursive: true, force: true });
});

const XSS = '<img src=x onerror="window.__xss=1">"><svg onload="window.__xss=1">&amp;<b>bold</b>';

// Replaces parts of every state reply; a function patch gets the state and changes it.
const patchState = (patch) => (page) => page.route('**/api/state', async (route) => {
  const r = await route.fetch();
  const s = await r.json();
  if (typeof patch === 'function') patch(s);
  else for (const [k, v] of Object.entries(patch)) s[k] = v && typeof v === 'object' && !Array.isArray(v) ? { ...s[k], ...v } : v;
  await route.fulfill({ response: r, json: s });
});

async function sources(opts = {}) {
  const w = await h.openPage(browser, app, opts);
  await w.page.click('#nav-sources');
  await w.page.waitForSelector('#src-clinic');
  return w;
}

const tagOf = (p, card) => p.$eval(card + ' h3 + .tag', (e) => ({ text: e.textContent, cls: e.className }));
const actsOf = (p, card) => p.$$eval(card + ' [data-act]', (l) => l.map((e) => e.dataset.act));

async function takeAddress() {
  const a = await h.waitFor(() => {
    try {
      return fs.readFileSync(urlFile, 'utf8');
    } catch (e) {
      return '';
    }
  }, 15000, 'the sign-in address');
  fs.rmSync(urlFile, { force: true });
  return a;
}

test('clinic status tags in English and Thai', async () => {
  const cases = [
    ['off', '', 'Not connected', 'ยังไม่ได้เชื่อมต่อ'],
    ['connecting', 'warn', 'Waiting for the sign-in in your browser…', 'รอการเข้าสู่ระบบในเบราว์เซอร์…'],
    ['checking', 'warn', 'Checking…', 'กำลังตรวจสอบ…'],
    ['ready', 'ok', 'Connected', 'เชื่อมต่อแล้ว'],
    ['refused', 'bad', 'Not connected', 'เชื่อมต่อไม่ได้'],
    ['failed', 'warn', 'Cannot reach the clinic server', 'ติดต่อเซิร์ฟเวอร์คลินิกไม่ได้'],
    ['sleeping', '', 'sleeping', 'sleeping'],
  ];
  for (const lang of ['en', 'th']) {
    let status = 'off';
    const w = await sources({ route: patchState((s) => { s.clinic.status = status; s.settings.lang = lang; }) });
    for (const [st, cls, en, th] of cases) {
      status = st;
      await w.page.evaluate(() => refreshState());
      await w.page.evaluate(() => viewSources());
      const tag = await tagOf(w.page, '#src-clinic');
      assert.equal(tag.text, lang === 'en' ? en : th, lang + ' ' + st);
      assert.equal(tag.cls, 'tag' + (cls ? ' ' + cls : ''), lang + ' ' + st);
    }
    await w.assertClean();
    await w.close();
  }
});

test('connect, cancel, sign in, switch clinics, check and disconnect as a user would', async () => {
  const w = await sources({ clock: true });
  const p = w.page;
  assert.deepEqual(await actsOf(p, '#src-clinic'), ['clinicConnect']);
  assert.match(await p.textContent('#clinic-detail'), /Ask about queues, appointments/);

  // Connect, then change one's mind.
  await p.click('[data-act="clinicConnect"]');
  await p.waitForSelector('#src-clinic [data-act="clinicCancel"]');
  assert.equal((await tagOf(p, '#src-clinic')).text, 'Waiting for the sign-in in your browser…');
  await takeAddress();
  await p.click('[data-act="clinicCancel"]');
  await p.waitForSelector('#src-clinic [data-act="clinicConnect"]');
  assert.equal(await p.textContent('#clinic-detail'), 'Cancelled.');
  assert.equal((await tagOf(p, '#src-clinic')).cls, 'tag bad');

  // Connect again and finish the sign-in in "the browser"; the 4 s refresh notices it.
  await p.click('[data-act="clinicConnect"]');
  assert.equal(await clinic.signIn(await takeAddress()), 200);
  await w.until(async () => (await tagOf(p, '#src-clinic')).text === 'Connected', 'the refresh that sees the clinic connected', { period: 4000 });
  assert.equal(await p.textContent('#clinic-detail'),
    'Siam Smile Clinic (BKK01) · manager · owner@clinic.test · 3 read-only tools');
  assert.deepEqual(await actsOf(p, '#src-clinic'), ['clinicVerify', 'clinicDisconnect']);
  await p.screenshot({ path: h.artifact('sources-clinic-ready.png'), fullPage: true });

  // Two allowed clinics: the list, the current one chosen; choosing the other switches.
  const options = await p.$$eval('select[data-change="clinicSwitch"] option', (l) => l.map((o) => [o.value, o.textContent, o.selected]));
  assert.deepEqual(options, [['12', 'Siam Smile Clinic (BKK01)', true], ['15', 'Phuket Skin Care (HKT03)', false]]);
  await p.selectOption('select[data-change="clinicSwitch"]', '15');
  await p.waitForFunction(() => document.querySelector('#toast').textContent === 'Connected · Phuket Skin Care (HKT03) · owner');
  await p.waitForFunction(() => /Phuket Skin Care \(HKT03\) · owner/.test(document.querySelector('#clinic-detail').textContent));
  assert.deepEqual(w.calls('/api/clinic/switch').map((r) => r.body), ['{"shop":15}']);

  await p.click('[data-act="clinicVerify"]');
  await h.waitFor(() => w.calls('/api/clinic/verify').length === 1, 5000, 'the check');
  await p.waitForFunction(() => document.querySelector('#toast').textContent === 'Connected · Phuket Skin Care (HKT03) · owner');

  await p.click('[data-act="clinicDisconnect"]');
  await p.waitForSelector('#src-clinic [data-act="clinicConnect"]');
  assert.equal((await tagOf(p, '#src-clinic')).text, 'Not connected');
  assert.equal(await p.$('select[data-change="clinicSwitch"]'), null);
  // The link is forgotten before its tokens are revoked, so a refresh can show it gone first.
  const revoked = async () => (await clinic.requests()).filter((r) => r.path === '/oauth/revoke').length;
  await h.waitFor(async () => (await revoked()) >= 2, 5000, 'both tokens revoked');
  assert.equal(await revoked(), 2);
  assert.deepEqual((await clinic.requests()).flatMap((r) => r.problems), []);
  await w.assertClean();
  await w.close();
});

test('one clinic shows no list; markup in clinic names and messages stays text', async () => {
  const shop = { id: 12, code: 'C<1>', name: XSS, role_name: 'Owner', is_owner: true, is_manager: false, current: true };
  const cases = [
    { clinic: { status: 'ready', ready: true, linked: true, email: XSS, shop, shops: [shop], tools: 2 }, list: false },
    { clinic: { status: 'ready', ready: true, linked: true, email: 'a@b.c', shop, shops: [shop, { ...shop, id: 13, name: XSS + '2' }], tools: 2 }, list: true },
    { clinic: { status: 'refused', ready: false, linked: false, message: XSS, shops: [] }, list: false },
  ];
  for (const c of cases) {
    const w = await sources({ route: patchState({ clinic: c.clinic }) });
    const p = w.page;
    assert.equal(!!(await p.$('select[data-change="clinicSwitch"]')), c.list);
    const counts = await p.evaluate(() => ({
      imgs: document.querySelectorAll('#page img').length,
      svgs: [...document.querySelectorAll('#page svg')].filter((x) => !x.classList.contains('ic')).length,
      bold: [...document.querySelectorAll('#page b')].filter((x) => x.textContent === 'bold').length,
      xss: window.__xss || 0,
    }));
    assert.deepEqual(counts, { imgs: 0, svgs: 0, bold: 0, xss: 0 });
    assert.ok((await p.textContent('#src-clinic')).includes(XSS));
    await w.assertClean();
    await w.close();
  }
});

test('the Drive card in each of its states', async () => {
  const cases = [
    [{ connecting: true, connected: true, has_client: true }, 'warn', 'Waiting for the permission page in your browser…', ['driveCancel']],
    [{ connected: true, has_client: true, email: 'me@gmail.com' }, 'ok', 'Connected', ['driveDisconnect']],
    [{ has_client: true, client_id: 'x.apps.googleusercontent.com' }, '', 'Not connected', ['driveSetup', 'driveConnect']],
    [{}, '', 'Not connected', ['driveSetup']],
  ];
  for (const [drive, cls, text, acts] of cases) {
    const w = await sources({ route: patchState((s) => { s.links.drive = { ...s.links.drive, ...drive }; }) });
    const p = w.page;
    const tag = await tagOf(p, '#src-drive');
    assert.equal(tag.text, text);
    assert.equal(tag.cls, 'tag' + (cls ? ' ' + cls : ''));
    assert.deepEqual(await actsOf(p, '#src-drive'), acts);
    if (drive.connected && !drive.connecting) assert.match(await p.textContent('#src-drive'), /me@gmail\.com · The assistant can search/);
    if (acts.includes('driveSetup')) {
      await p.click('#src-drive [data-act="driveSetup"]');
      await p.waitForSelector('#drive-secret');
      assert.equal(await p.inputValue('#drive-id'), drive.client_id || '');
      assert.equal(/leave empty to keep the saved one/.test(await p.textContent('#modal')), !!drive.has_client);
      assert.equal(await p.getAttribute('#drive-secret', 'type'), 'password');
    }
    await w.assertClean();
    await w.close();
  }
});

test('the calendar card lists at most 8 events, all-day ones by date only', async () => {
  const now = Date.now();
  const events = [{ title: 'Staff day', location: '', calendar: 'Work', start: '2026-12-24', end: '2026-12-25', all_day: true }];
  for (let i = 0; i < 59; i++)
    events.push({ title: i ? 'Meeting ' + i : '', location: i === 1 ? 'Room <b>bold</b>' : '', calendar: 'Work',
      start: new Date(now + (i + 1) * 3600e3).toISOString(), end: new Date(now + (i + 2) * 3600e3).toISOString(), all_day: false });
  const withLinks = {
    ok: true, events,
    links: [{ id: 'a', name: 'Work', host: 'calendar.google.com', events: 60, last_ok: new Date(now).toISOString(), last_error: '' },
      { id: 'b', name: 'Home', host: 'outlook.live.com', events: 0, last_ok: '', last_error: 'HTTP 404' }],
  };
  for (const reply of [withLinks, { ok: true, links: [], events: [] }]) {
    const w = await sources({ route: (page) => page.route('**/api/calendar', (r) => r.fulfill({ json: reply })) });
    const p = w.page;
    const has = reply.links.length > 0;
    await p.waitForFunction((n) => document.querySelectorAll('#src-cal .calrow').length === n, reply.links.length);
    assert.equal(await p.$$eval('#src-cal .calevent', (l) => l.length), has ? 8 : 0);
    assert.equal(!!(await p.$('#src-cal [data-act="calRefresh"]')), has);
    assert.equal(/Coming up \(14 days\)/.test(await p.textContent('#src-cal')), has);
    assert.equal((await tagOf(p, '#src-cal')).text, has ? 'Connected' : 'Not connected');
    if (has) {
      const first = await p.$$eval('#src-cal .calevent', (l) => l.slice(0, 3).map((e) => e.textContent));
      const day = await p.evaluate(() => new Date('2026-12-24').toLocaleDateString('en-GB', { weekday: 'short', day: 'numeric', month: 'short' }));
      assert.equal(first[0], 'Staff day' + day + ' · all day · Work');
      assert.ok(first[1].startsWith('(no title)'), first[1]);
      assert.ok(first[2].includes(' · Room <b>bold</b> · Work'), first[2]);
      assert.match(await p.textContent('#src-cal'), /outlook\.live\.com · HTTP 404/);
      assert.match(await p.textContent('#src-cal'), /calendar\.google\.com · 60 events · /);
    }
    await w.assertClean();
    await w.close();
  }
});

test('screenshots of the Sources page in both palettes and languages', async () => {
  for (const colorScheme of ['light', 'dark']) {
    for (const lang of ['en', 'th']) {
      const w = await sources({ colorScheme, route: patchState((s) => { s.settings.lang = lang; }) });
      await w.page.screenshot({ path: h.artifact(`sources-${colorScheme}-${lang}.png`), fullPage: true });
      await w.assertClean();
      await w.close();
    }
  }
});
