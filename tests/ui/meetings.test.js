'use strict';
// The Meetings page and the recorder in real Chromium: fake media devices play espeak-ng speech into
// the recorder, the fake Ollama hears it and writes the minutes.
const { test, describe, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { startApp, startOllama, startBrowser, openPage, waitFor, artifact } = require('./harness');

const HEARS = { name: 'gemma4:e4b', capabilities: ['completion', 'audio'] };
const MINUTES = { role: 'other', system_contains: 'minutes of a meeting', reply: 'TITLE: Budget review\n\n## Summary\nWe ship on <b>Friday</b>.' };
const EVIL = '<img src=x onerror=alert(1)>"><svg onload=alert(2)>&amp;';
const NO_MIC = 'The microphone is not available. Allow it for this window (the icon in the title bar) and check Windows › Privacy › Microphone.';
const CLICK = 'Click anywhere in this window to let the recording start.';

// Speech, 7 s of silence, the speech again, then silence: the first piece is cut at the pause after
// 10 s, and what follows still holds speech.
let wavFile = null;
function speechWav() {
  if (wavFile) return wavFile;
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tess-speech-'));
  const said = path.join(dir, 'en.wav');
  const quiet9 = path.join(dir, 'q9.wav');
  const quiet30 = path.join(dir, 'q30.wav');
  const out = path.join(dir, 'speech.wav');
  execFileSync('espeak-ng', ['-v', 'en-us', '-s', '150', '-w', said, 'Budget review meeting. We agreed to ship on Friday.']);
  execFileSync('sox', ['-D', '-n', '-r', '22050', '-c', '1', '-b', '16', quiet9, 'trim', '0', '9']);
  execFileSync('sox', ['-D', '-n', '-r', '22050', '-c', '1', '-b', '16', quiet30, 'trim', '0', '30']);
  execFileSync('sox', ['-D', said, quiet9, said, quiet30, '-r', '48000', out]);
  wavFile = out;
  return out;
}

// One browser for every case, its fake devices playing the speech (each stream from its start); a
// page gets the microphone only where its case grants it (MIC).
let browser;
before(async () => {
  browser = await startBrowser(['--use-fake-device-for-media-stream', '--use-file-for-fake-audio-capture=' + speechWav() + '%noloop',
    '--autoplay-policy=no-user-gesture-required']);
});
after(async () => {
  await browser.close();
});
const MIC = { permissions: ['microphone'] };

// Headless Chromium starts audio without a gesture whatever --autoplay-policy says, so the window's
// policy is played here: a context is held suspended until the user's first click (playwright's
// evaluate counts as a user activation, so activation itself cannot tell).
function gestureGate(page) {
  return page.addInitScript(() => {
    let clicked = false;
    addEventListener('click', (e) => { if (e.isTrusted) clicked = true; }, true);
    const Real = window.AudioContext;
    window.AudioContext = class extends Real {
      constructor(o) {
        super(o);
        this.__held = super.suspend();
      }
      resume() {
        return clicked ? this.__held.then(() => super.resume()) : this.__held;
      }
    };
  });
}

// Every text the toast shows, in order.
async function watchToasts(page) {
  await page.addInitScript(() => {
    window.__toasts = [];
    new MutationObserver(() => {
      const el = document.getElementById('toast');
      if (el && !el.hidden && el.textContent && window.__toasts[window.__toasts.length - 1] !== el.textContent)
        window.__toasts.push(el.textContent);
    }).observe(document, { subtree: true, childList: true, characterData: true, attributes: true });
  });
}
const toasts = (page) => page.evaluate(() => window.__toasts);

// An AudioContext that ignores the asked-for rate, as a browser that gives its device's rate.
function deviceRate(page) {
  return page.addInitScript(() => {
    const Real = window.AudioContext;
    window.AudioContext = class extends Real {
      constructor(o) {
        const c = Object.assign({}, o || {});
        delete c.sampleRate;
        super(c);
      }
    };
  });
}

// One test's fake model server and the program pointed at it, both ended afterwards.
async function withApp({ script = { models: [HEARS] }, settings = {}, files = {} } = {}, body) {
  const fake = await startOllama(script);
  const app = await startApp({ settings: { lang: 'en', ollama_url: fake.url, ...settings }, files });
  try {
    await body({ fake, app });
  } finally {
    await app.stop();
    await fake.stop();
  }
}

// Starts a recording from the Meetings page as the user does.
async function startRecording(page) {
  await page.click('#nav-meetings');
  await page.waitForSelector('#rec-start:not([disabled])');
  await page.click('#rec-start');
  await page.waitForSelector('#rec-time');
}

const transcriptions = async (fake) => (await fake.requests()).filter((r) => r.path === '/v1/audio/transcriptions');

// The two rates side by side, each with a program and a model server of its own: most of a case is
// the speech playing in real time.
describe('a meeting recorded from the microphone ends with its minutes', { concurrency: true }, () => {
  for (const ctx of [{ name: 'a 16 kHz context', device: false }, { name: 'a context at the device rate', device: true }]) {
    test(ctx.name, async () => {
      const script = {
        models: [HEARS],
        rules: [MINUTES],
        transcribe: { answers: ['We agreed to ship on Friday.', { hold: 'last', text: 'And <i>then</i> the rest.' }] },
      };
      await withApp({ script }, async ({ fake, app }) => {
        const w = await openPage(browser, app, { ...MIC, route: ctx.device ? deviceRate : undefined });
        const { page } = w;
        await startRecording(page);
        const rate = await page.evaluate(() => rec.rate);
        if (ctx.device) assert.notEqual(rate, 16000, 'the context runs at the device rate');
        else assert.equal(rate, 16000);
        await waitFor(async () => (await page.textContent('#rec-lines')).includes('We agreed to ship on Friday.'), 40000, 'the heard line');
        assert.match(await page.textContent('#rec-lines'), /00:00\s*We agreed to ship on Friday\./);
        // The rest after the first piece holds the second sentence before the stop cuts it. The fake
        // device plays its file from when it opened, a moment before the recorder starts (seconds on a
        // loaded machine): the pause around the 10 s cut and this wait leave room for that.
        await waitFor(() => page.evaluate(() => rec && rec.n / rec.rate > 6.5), 20000, 'the second sentence');
        await page.click('#rec-stop');

        // The last piece is held at the model: the stop waits for it.
        await waitFor(async () => (await transcriptions(fake)).some((r) => r.held === 'last' && r.end === null), 20000, 'the held piece');
        assert.equal(await page.textContent('#rec-stop'), 'Finishing…');
        assert.ok(await page.isDisabled('#rec-stop'));
        assert.equal(w.calls('/api/meetings/stop').length, 0, 'no stop while a piece is unanswered');
        const id = (await app.api('/api/meetings')).recording;
        assert.ok(id, 'the program still records');
        const released = Date.now();
        await fake.release('last');

        await page.waitForSelector('#meet-minutes .md', { timeout: 30000 });
        const stops = w.calls('/api/meetings/stop');
        assert.equal(stops.length, 1);
        assert.equal(stops[0].search, '?id=' + id);
        assert.ok(stops[0].at >= released, 'the stop is posted once the queue drained');
        assert.match(await page.textContent('#meet-minutes'), /We ship on <b>Friday<\/b>\./, 'markup from the model stays text');
        assert.equal(await page.locator('#meet-minutes b').count(), 0);
        assert.equal(await page.inputValue('#meet-title'), 'Budget review');
        const said = await page.textContent('#meet-said');
        assert.match(said, /00:00\s*We agreed to ship on Friday\.\s*00:10\s*And <i>then<\/i> the rest\./);
        assert.equal(await page.locator('#meet-said i').count(), 0);

        // Pieces reach the model one at a time and in order, as 16 kHz samples with offsets in seconds.
        const reqs = await transcriptions(fake);
        assert.equal(reqs.length, 2);
        for (let i = 0; i < reqs.length; i++) {
          assert.equal(reqs[i].status, 200, JSON.stringify(reqs[i].problems || reqs[i]));
          assert.ok(!reqs[i].overlap);
          if (i) assert.ok(reqs[i].start >= reqs[i - 1].end, 'piece ' + i + ' starts after the one before was answered');
          assert.equal(reqs[i].body.find((p) => p.name === 'file').wav.rate, 16000);
        }
        const audio = w.calls('/api/meetings/audio');
        assert.deepEqual(audio.map((c) => new URLSearchParams(c.search).get('at')), ['0', '10']);
        // Cut at the first quiet buffer once 10 s are gathered: at most one buffer more.
        const first = reqs[0].body.find((p) => p.name === 'file').wav.sample_bytes / 2 / 16000;
        assert.ok(first >= 9.99 && first <= 10 + 4096 / rate + 0.01, 'first piece of ' + first + ' s');
        const found = await app.api('/api/meetings');
        assert.equal(found.recording, '');
        assert.equal(found.meetings[0].title, 'Budget review');
        assert.equal(await page.locator('#banners .recdot').count(), 0, 'no recording banner afterwards');
        await w.assertClean();
        await w.close();
      });
    });
  }
});

test('the page without a hearing model, the switches, markup in titles and transcripts, and the sample conversions', async () => {
  const script = { models: ['gemma4:e4b'] };
  const meetingsFile = [
    { id: 'm1', title: EVIL, named: true, lang: 'en', started: '2026-03-05T09:30:00+07:00', seconds: 150,
      status: 'done', segments: [{ at: 65, text: EVIL }, ...Array.from({ length: 30 }, (_, i) => ({ at: 70 + i, text: 'said ' + i }))], summary: '' },
    { id: 'm2', title: 'Short', named: true, lang: 'en', started: '2026-03-06T09:30:00+07:00', seconds: 20,
      status: 'done', segments: [], summary: '' },
  ];
  await withApp({ script, files: { 'meetings.json': meetingsFile } }, async ({ app }) => {
    const w = await openPage(browser, app);
    const { page } = w;
    await page.click('#nav-meetings');
    await page.waitForSelector('#rec-nomodel');
    assert.ok(await page.isDisabled('#rec-start'));
    assert.match(await page.textContent('#rec-nomodel'), /ollama pull gemma4:e4b/);
    // Newest first; minutes rounded, at least one.
    // The list comes with its own answer, which may follow the notice.
    const rows = page.locator('.meet-row');
    await waitFor(async () => (await rows.count()) === 2, 10000, 'the two meetings listed');
    assert.match(await rows.nth(0).textContent(), /· 1 min/);
    assert.match(await rows.nth(1).textContent(), /· 3 min/);
    assert.equal(await rows.nth(1).locator('b').textContent(), EVIL);

    // The link switch waits for the recording switch.
    const join = page.locator('[data-key="auto_join"]');
    assert.ok(await join.isDisabled());
    await page.click('[data-key="auto_record"]');
    await waitFor(async () => !(await join.isDisabled()), 5000, 'the link switch');
    assert.equal(app.settings().auto_record, true);
    await join.click();
    await waitFor(() => app.settings().auto_join === true, 5000, 'auto_join saved');

    // Opened from a list scrolled down, the meeting shows from its top.
    await page.setViewportSize({ width: 1280, height: 500 });
    assert.equal(await page.evaluate(() => { $('#page').scrollTop = 150; return $('#page').scrollTop; }), 150);
    await rows.nth(1).click();
    await page.waitForSelector('#meet-title');
    assert.equal(await page.evaluate(() => $('#page').scrollTop), 0, 'the meeting opens at its top');
    await page.setViewportSize({ width: 1280, height: 800 });
    assert.equal(await page.inputValue('#meet-title'), EVIL);
    assert.match(await page.textContent('#meet-said'), /01:05/);
    assert.ok((await page.textContent('#meet-said')).includes(EVIL));
    assert.equal(await page.locator('#page img, #page svg:not(.ic)').count(), 0, 'no injected element');
    assert.equal(await page.isDisabled('#meet-again'), false, 'a meeting with text can be summarised');

    // Leaving and coming back shows the list.
    await page.click('#nav-ask');
    await page.click('#nav-meetings');
    await page.waitForSelector('.meet-row');
    await page.click('.meet-row >> text=Short');
    await page.waitForSelector('#meet-title');
    assert.ok(await page.isDisabled('#meet-again'), 'nothing to summarise without text');
    assert.match(await page.textContent('#meet-said'), /Nothing was heard\./);

    const conv = await page.evaluate(() => ({
      down3: Array.from(resample16k(new Float32Array([0, 3, 6, 9, 12, 15]), 48000)),
      down2: Array.from(resample16k(new Float32Array([0, 1, 2, 3]), 32000)),
      frac: Array.from(resample16k(new Float32Array([0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10]), 22050)),
      up: Array.from(resample16k(new Float32Array([0, 1]), 8000)),
      same: Array.from(resample16k(new Float32Array([0.25, -0.5]), 16000)),
      i16: Array.from(toInt16(new Float32Array([-2, -1, -0.5, 0, 0.5, 1, 2, 0.99999, -0.00001, -0.99999]))),
      quiet: quietBuffer(new Float32Array(4096).fill(0.005)),
      loud: quietBuffer(new Float32Array(4096).fill(0.006)),
      // Only every fourth sample is read: loud samples in between leave a buffer quiet.
      between: quietBuffer(new Float32Array(4096).map((_, i) => (i % 4 ? 0.9 : 0))),
    }));
    assert.deepEqual(conv.down3, [0, 9]);
    assert.deepEqual(conv.down2, [0, 2]);
    // 11 samples at 22,050 Hz give floor(11 / 1.378125) = 7, at positions i × 1.378125.
    const want = [0, 1.378125, 2.75625, 4.134375, 5.5125, 6.890625, 8.26875];
    assert.equal(conv.frac.length, want.length);
    conv.frac.forEach((v, i) => assert.ok(Math.abs(v - want[i]) < 1e-5, 'sample ' + i + ': ' + v));
    assert.deepEqual(conv.up, [0, 0.5, 1, 1]);
    assert.deepEqual(conv.same, [0.25, -0.5]);
    assert.deepEqual(conv.i16, [-32768, -32768, -16384, 0, 16383, 32767, 32767, 32766, 0, -32767]);
    assert.equal(conv.quiet, true);
    assert.equal(conv.loud, false);
    assert.equal(conv.between, true);
    await w.assertClean();
    await w.close();
  });
});

test('a refused microphone starts nothing and says why', async () => {
  await withApp({}, async ({ app }) => {
    const w = await openPage(browser, app, { route: watchToasts });
    const { page } = w;
    await page.click('#nav-meetings');
    await page.waitForSelector('#rec-start:not([disabled])');
    await page.fill('#rec-title', 'Kept');
    await page.click('#rec-start');
    await waitFor(async () => (await toasts(page)).includes(NO_MIC), 10000, 'the microphone toast');
    await page.waitForSelector('#rec-start:not([disabled])');
    assert.equal(w.calls('/api/meetings/start').length, 0);
    const list = await app.api('/api/meetings');
    assert.equal(list.recording, '');
    assert.deepEqual(list.meetings, []);
    await w.assertClean();
    await w.close();
  });
});

// The calendar's next online meeting (what next() gives) put into the program's own state reply. The
// meeting link is not opened on this machine; only its request is kept in opened.
async function calendarRoutes(page, next, opened) {
  await page.route('**/api/state', async (route) => {
    try {
      const res = await route.fetch();
      // A refusal (the program ending under a window left open by a failed case) goes through as it came.
      if (!res.ok()) return await route.fulfill({ response: res });
      const j = await res.json();
      if (j.links) j.links.next_meeting = next();
      await route.fulfill({ response: res, json: j });
    } catch (e) {
      // The window closed at the test's end while this reply was on its way: nobody waits for it.
      if (!/disposed|closed/i.test(String(e && e.message))) throw e;
    }
  });
  await page.route('**/api/open', async (route) => {
    opened.push(JSON.parse(route.request().postData() || '{}'));
    await route.fulfill({ json: { ok: true } });
  });
}
const iso = (ms) => new Date(ms).toISOString();

// A window with the microphone, a running fake clock, its toasts watched and the calendar's next
// meeting in cal.next (null until set); not yet at the launch address.
async function calendarPage(app, { gate = false } = {}) {
  const cal = { next: null, opened: [] };
  const w = await openPage(browser, app, {
    ...MIC,
    clock: true,
    route: async (page) => {
      await watchToasts(page);
      if (gate) await gestureGate(page);
      await calendarRoutes(page, () => cal.next, cal.opened);
    },
    goto: false,
  });
  return { w, page: w.page, cal };
}

test('a calendar meeting starts and stops the recording by itself, once per window', async () => {
  // Nothing is ever heard, so no text moves the time of the last speech.
  const script = { models: [HEARS], transcribe: { text: '' } };
  await withApp({ script, settings: { auto_record: true, auto_join: true } }, async ({ app }) => {
    const { w, page, cal } = await calendarPage(app, { gate: true });
    const { opened } = cal;
    const t0 = Date.now();
    cal.next = { id: 'ev1', title: 'Weekly <b>sync</b>', start: iso(t0 + 40000), end: iso(t0 + 100000), link: 'https://meet.example/abc' };
    await page.goto(app.launch);
    await page.waitForSelector('#nav-ask');
    await w.settled();
    assert.equal(await page.evaluate(() => autoDone.has('ev1') || !!rec), false, '40 s before the start is too early');
    assert.equal(w.calls('/api/meetings/start').length, 0);

    // 20 s before the start: recording, with the link opened and the toasts.
    await page.clock.fastForward(21000);
    await waitFor(() => w.calls('/api/meetings/start').length === 1, 10000, 'the automatic start');
    assert.deepEqual(JSON.parse(w.calls('/api/meetings/start')[0].body), { title: 'Weekly <b>sync</b>', lang: 'th' });
    assert.deepEqual(opened, [{ url: 'https://meet.example/abc' }]);
    await waitFor(async () => (await toasts(page)).includes(CLICK), 10000, 'the click toast');
    assert.ok((await toasts(page)).includes('Recording the meeting “Weekly <b>sync</b>”'));
    assert.equal(await page.evaluate(() => rec.ctx.state), 'suspended');
    await page.waitForSelector('#banners .recdot');
    await page.click('#banners b');
    await waitFor(() => page.evaluate(() => rec.ctx.state === 'running'), 5000, 'the audio after a click');

    // Stopped early by the user: the same meeting does not start again in this window.
    await page.click('#banners [data-act="recStop"]');
    await waitFor(() => w.calls('/api/meetings/stop').length === 1, 10000, 'the stop');
    // Each jump brings a state refresh (or ends one already open) that sees ev1 again; a start would
    // toast at once.
    const shown = await toasts(page);
    for (let i = 0; i < 3; i++) {
      await page.clock.fastForward(4000);
      await w.settled();
      assert.deepEqual(await toasts(page), shown, 'ev1 is not started twice');
    }
    assert.equal(w.calls('/api/meetings/start').length, 1, 'ev1 is not started twice');

    // Another meeting, silent after its end: it stops once 60 s past the end with 120 s without text.
    let now = await page.evaluate(() => Date.now());
    cal.next = { id: 'ev2', title: 'Planning', start: iso(now + 5000), end: iso(now + 305000), link: '' };
    // A refresh asked before ev2 was there ends first, so the jump's refresh (or one asked since) sees it.
    await w.settled();
    await page.clock.fastForward(4000);
    await waitFor(() => w.calls('/api/meetings/start').length === 2, 10000, 'the second automatic start');
    assert.equal(opened.length, 1, 'no link, nothing opened');
    await page.waitForSelector('#banners .recdot');
    const end = await page.evaluate(() => rec.end);
    now = await page.evaluate(() => Date.now());
    await page.clock.fastForward(end + 50000 - now);
    // Every jump runs the 1.5 s tick once; a stop it decided on marks the recording at once.
    for (let i = 0; i < 3; i++) {
      await page.clock.fastForward(1500);
      assert.equal(await page.evaluate(() => !!rec && !rec.stopping), true, 'still recording ' + (51.5 + 1.5 * i) + ' s past the end');
    }
    assert.equal(w.calls('/api/meetings/stop').length, 1, 'still recording 55 s past the end');
    await page.clock.fastForward(12000);
    await waitFor(() => w.calls('/api/meetings/stop').length === 2, 10000, 'the automatic stop');
    await waitFor(async () => (await app.api('/api/meetings')).recording === '', 10000, 'the program stopped');
    await waitFor(() => page.evaluate(() => rec === null), 10000, 'the recording cleared in the window');
    await w.assertClean();
    await w.close();
  });
});

test('without a model that can hear, a calendar meeting starts nothing, as the Start button', async () => {
  await withApp({ script: { models: ['gemma4:e4b'] }, settings: { auto_record: true, auto_join: true } }, async ({ app }) => {
    const { w, page, cal } = await calendarPage(app);
    cal.next = { id: 'ev1', title: 'Weekly sync', start: iso(Date.now() + 5000), end: iso(Date.now() + 600000), link: 'https://meet.example/abc' };
    await page.goto(app.launch);
    await page.waitForSelector('#nav-ask');
    // Each jump brings a state refresh inside the meeting's start window; the hearing model is asked.
    for (let i = 0; i < 3; i++) {
      await page.clock.fastForward(4000);
      await w.settled();
    }
    assert.equal((await toasts(page)).filter((x) => x.startsWith('Recording the meeting')).length, 0);
    assert.equal(w.calls('/api/meetings/start').length, 0);
    assert.deepEqual(cal.opened, [], 'the link is not opened either');
    assert.equal(await page.evaluate(() => !!rec || autoDone.has('ev1')), false);
    assert.ok(w.calls('/api/meetings').length > 0, 'the hearing model was asked');
    await w.assertClean();
    await w.close();
  });
});

test('a meeting that begins during an automatic recording takes over; a manual recording is left alone', async () => {
  const script = { models: [HEARS], transcribe: { text: '' } };
  await withApp({ script, settings: { auto_record: true } }, async ({ app }) => {
    const { w, page, cal } = await calendarPage(app);
    const soon = async (id, title) => {
      const now = await page.evaluate(() => Date.now());
      cal.next = { id, title, start: iso(now + 5000), end: iso(now + 3600000), link: '' };
      // A refresh asked before this meeting was there ends first, so the jump's refresh sees it.
      await w.settled();
      await page.clock.fastForward(4000);
    };
    await page.goto(app.launch);
    await page.waitForSelector('#nav-ask');
    await soon('ev1', 'First');
    await waitFor(() => page.evaluate(() => !!rec && !!rec.id), 10000, 'the first automatic start');
    const first = await page.evaluate(() => rec.id);

    await soon('ev2', 'Second');
    await waitFor(() => w.calls('/api/meetings/start').length === 2, 10000, 'the second automatic start');
    assert.equal(w.calls('/api/meetings/stop').length, 1, 'the first recording was stopped');
    assert.equal(w.calls('/api/meetings/stop')[0].search, '?id=' + encodeURIComponent(first));
    assert.equal(JSON.parse(w.calls('/api/meetings/start')[1].body).title, 'Second');
    await waitFor(() => page.evaluate((f) => !!rec && !!rec.id && rec.id !== f && rec.auto, first), 10000, 'the second recording');
    const second = await page.evaluate(() => rec.id);
    await waitFor(async () => (await app.api('/api/meetings')).recording === second, 10000, 'the program records the second');
    assert.ok((await toasts(page)).includes('Recording the meeting “Second”'));

    // The user's own recording is not cut short by the calendar.
    await page.click('#banners [data-act="recStop"]');
    await waitFor(() => page.evaluate(() => rec === null), 10000, 'the second stopped');
    // The stop ends by fetching the stopped meeting, which it opens if the Meetings page is shown by
    // then: the page is changed only after that, so the list (with Start) is what shows.
    await waitFor(() => w.calls('/api/meeting').some((c) => c.search === '?id=' + encodeURIComponent(second)), 10000, 'the stopped meeting fetched');
    await w.settled();
    // Start comes back with the page's next look at the meetings, on the page's clock, which this
    // test holds: it is moved a poll at a time until then.
    await page.click('#nav-meetings');
    await waitFor(async () => {
      if (await page.evaluate(() => { const b = document.querySelector('#rec-start'); return !!b && !b.disabled; })) return true;
      await page.clock.fastForward(450);
      return false;
    }, 30000, 'Start enabled again');
    await page.click('#rec-start');
    await page.waitForSelector('#rec-time');
    const manual = await page.evaluate(() => rec.id);
    await soon('ev3', 'Third');
    await w.settled();
    assert.equal(w.calls('/api/meetings/start').length, 3, 'ev3 starts nothing');
    assert.equal(await page.evaluate(() => rec && rec.id), manual);
    assert.equal(await page.evaluate(() => autoDone.has('ev3')), false);
    await w.assertClean();
    await w.close();
  });
});

test('a manual recording stops by itself only after four hours', async () => {
  await withApp({}, async ({ app }) => {
    const w = await openPage(browser, app, { ...MIC, clock: true });
    const { page } = w;
    await startRecording(page);
    const started = await page.evaluate(() => rec.started);
    await page.clock.fastForward(started + 4 * 3600 * 1000 - 5000 - (await page.evaluate(() => Date.now())));
    for (let i = 0; i < 3; i++) {
      await page.clock.fastForward(1000);
      assert.equal(await page.evaluate(() => !!rec && !rec.stopping), true, 'still recording just before four hours');
    }
    assert.equal(w.calls('/api/meetings/stop').length, 0, 'still recording just before four hours');
    assert.match(await page.textContent('#rec-time'), /^239:5\d$/);
    await page.clock.fastForward(6000);
    await waitFor(() => w.calls('/api/meetings/stop').length === 1, 10000, 'the stop after four hours');
    await w.assertClean();
    await w.close();
  });
});

test('leaving the window while recording stops the meeting through a beacon', async () => {
  await withApp({ script: { models: [HEARS], rules: [MINUTES] } }, async ({ app }) => {
    const w = await openPage(browser, app, MIC);
    const { page } = w;
    await startRecording(page);
    const id = (await app.api('/api/meetings')).recording;
    assert.ok(id);
    await w.assertClean();
    await page.close();
    // Heartbeats from here keep the program from ending the recording itself after the goodbye beacon:
    // only the stop beacon can end it.
    await waitFor(async () => {
      await app.api('/api/beat', {});
      return (await app.api('/api/meetings')).recording === '';
    }, 15000, 'the stop beacon');
    const m = await app.api('/api/meeting?id=' + id);
    assert.notEqual(m.meeting.status, 'recording');
    assert.ok(app.running(), 'the program stays for the next window');
    await w.close();
  });
});

test('the refresher never overwrites a title being typed', async () => {
  const script = { models: [HEARS], rules: [{ ...MINUTES, wait_ms: 15000 }] };
  const meetingsFile = [{ id: 'm1', title: 'Old title', named: true, lang: 'en', started: '2026-03-05T09:30:00+07:00',
    seconds: 300, status: 'done', segments: [{ at: 5, text: 'We agreed to ship on Friday.' }], summary: '' }];
  await withApp({ script, files: { 'meetings.json': meetingsFile } }, async ({ app }) => {
    const w = await openPage(browser, app, { clock: 'paused' });
    const { page } = w;
    await page.click('#nav-meetings');
    await page.click('.meet-row');
    await page.waitForSelector('#meet-title');
    await page.click('#meet-again');
    await page.waitForSelector('#meet-minutes .caret');

    // While the minutes are written the open meeting is fetched every 1.5 s: a tick of the clock, then
    // its reply handled, between the keys.
    const tick = async (path) => {
      const n = (await w.fetches(path)).length;
      await page.clock.runFor(1500);
      assert.equal((await w.fetches(path)).length, n + 1, 'a refresh of ' + path);
      await w.settled();
    };
    // Marked only once focused: a poll may rightly redraw the field before that.
    await page.focus('#meet-title');
    await page.evaluate(() => { document.getElementById('meet-title').__kept = true; });
    await page.click('#meet-title', { clickCount: 3 });
    await page.locator('#meet-title').pressSequentially('Typed');
    await tick('/api/meeting');
    await page.locator('#meet-title').pressSequentially(' over');
    await tick('/api/meeting');
    assert.equal(await page.inputValue('#meet-title'), 'Typed over');
    assert.equal(await page.evaluate(() => document.getElementById('meet-title').__kept), true, 'the field was not redrawn');
    await page.locator('#meet-title').press('Tab');
    await waitFor(async () => (await app.api('/api/meeting?id=m1')).meeting.title === 'Typed over', 5000, 'the rename');

    // The list reloads while a meeting is summarising; the start card's title field keeps its text.
    await page.click('[data-act="meetBack"]');
    await page.waitForSelector('#rec-title');
    await page.click('#rec-title');
    await page.locator('#rec-title').pressSequentially('My');
    await tick('/api/meetings');
    await page.locator('#rec-title').pressSequentially(' meeting');
    await tick('/api/meetings');
    assert.equal(await page.inputValue('#rec-title'), 'My meeting');
    await w.assertClean();
    await w.close();
  });
});

// The start card's title and language fields as every other form lays out its fields: each label above
// its field in the form's field style, side by side at 1280 px and one under the other in the narrow
// layout, in both languages.
test('the start card\'s title and language fields are laid out as a form\'s', async () => {
  await withApp({}, async ({ app }) => {
    for (const lang of ['en', 'th']) {
      await app.api('/api/settings', { lang });
      for (const [width, height] of [[1280, 800], [800, 600]]) {
        const w = await openPage(browser, app, { width, height });
        const { page } = w;
        await page.click('#nav-meetings');
        await page.waitForSelector('#rec-title');
        const got = await page.evaluate(() => {
          const title = document.getElementById('rec-title');
          const choice = document.getElementById('rec-lang');
          const look = (el) => {
            const c = getComputedStyle(el);
            return [c.paddingTop, c.paddingLeft, c.borderTopWidth, c.borderTopStyle, c.borderTopLeftRadius, c.fontSize];
          };
          // The label's own text ends above its field.
          const above = (el) => {
            const r = document.createRange();
            r.selectNodeContents(el.closest('label').firstChild);
            return r.getBoundingClientRect().bottom <= el.getBoundingClientRect().top;
          };
          const t = title.getBoundingClientRect();
          const c = choice.getBoundingClientRect();
          return {
            type: title.getAttribute('type'),
            labels: [title.closest('label').className, choice.closest('label').className],
            looks: [look(title), look(choice)],
            above: [above(title), above(choice)],
            sideBySide: Math.abs(t.top - c.top) < 1 && c.left >= t.right,
            stacked: c.top >= t.bottom && Math.abs(c.left - t.left) < 1,
          };
        });
        const where = lang + ' ' + width + '×' + height;
        assert.equal(got.type, 'text', where);
        assert.deepEqual(got.labels, ['f', 'f'], where);
        assert.deepEqual(got.looks[0], ['9px', '12px', '1px', 'solid', '10px', '14.5px'], where);
        assert.deepEqual(got.looks[1], got.looks[0], where + ': the title field looks as the language list');
        assert.deepEqual(got.above, [true, true], where + ': labels above their fields');
        if (width > 860) assert.ok(got.sideBySide, where + ': side by side');
        else assert.ok(got.stacked, where + ': one under the other');
        await page.screenshot({ path: artifact('meetings-start-' + lang + '-' + width + '.png') });
        await w.assertClean();
        await w.close();
      }
    }
  });
});
