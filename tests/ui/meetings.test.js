'use strict';
// The Meetings page and the recorder in real Chromium: fake media devices play espeak-ng speech into
// the recorder, the fake Ollama hears it and writes the minutes.
const { test } = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { startApp, startOllama, startBrowser, openPage, waitFor } = require('./harness');

const HEARS = { name: 'gemma4:e4b', capabilities: ['completion', 'audio'] };

// Speech followed by silence, so the recorder cuts its first piece at a pause.
function speechWav() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tess-speech-'));
  const raw = path.join(dir, 'en.wav');
  const out = path.join(dir, 'speech.wav');
  execFileSync('espeak-ng', ['-v', 'en-us', '-s', '150', '-w', raw, 'Budget review meeting. We agreed to ship on Friday.']);
  execFileSync('sox', [raw, '-r', '48000', out, 'pad', '0', '14']);
  return out;
}

test('a meeting recorded from the microphone ends with its minutes', async () => {
  const fake = await startOllama({
    models: [HEARS],
    rules: [{ role: 'other', system_contains: 'minutes of a meeting', reply: 'TITLE: Budget review\n\n## Summary\nWe ship on <b>Friday</b>.' }],
    transcribe: { answers: ['We agreed to ship on Friday.'] },
  });
  const app = await startApp({ settings: { lang: 'en', ollama_url: fake.url } });
  const browser = await startBrowser(['--use-fake-device-for-media-stream', '--use-fake-ui-for-media-stream',
    '--use-file-for-fake-audio-capture=' + speechWav() + '%noloop', '--autoplay-policy=no-user-gesture-required']);
  try {
    const w = await openPage(browser, app);
    const { page } = w;
    await page.click('#nav-meetings');
    await page.waitForSelector('#rec-start:not([disabled])');
    await page.fill('#rec-title', '');
    await page.click('#rec-start');
    await page.waitForSelector('#rec-time');
    await waitFor(async () => (await page.textContent('#rec-lines')).includes('We agreed to ship on Friday.'), 40000, 'the heard line');
    await page.click('#rec-stop');
    await page.waitForSelector('#meet-minutes .md', { timeout: 30000 });
    assert.match(await page.textContent('#meet-minutes'), /We ship on <b>Friday<\/b>\./, 'markup from the model stays text');
    assert.equal(await page.inputValue('#meet-title'), 'Budget review');
    assert.equal(await page.locator('#meet-minutes b').count(), 0);

    const reqs = (await fake.requests()).filter((r) => r.path === '/v1/audio/transcriptions');
    assert.ok(reqs.length >= 1);
    for (const r of reqs) {
      assert.equal(r.status, 200, JSON.stringify(r.problems || r));
      assert.ok(!r.overlap, 'pieces reach the fake one at a time');
      const file = r.body.find((p) => p.name === 'file');
      assert.equal(file.wav.rate, 16000);
    }
    const ats = reqs.map((r) => Number(new URLSearchParams(r.query).get('at')));
    assert.equal(ats[0], 0);
    for (let i = 1; i < ats.length; i++) assert.ok(ats[i] >= 10, 'offsets are whole seconds from the start: ' + ats);
    // From a 48 kHz file the first piece still reaches the model as 16 kHz samples of about ten seconds.
    const first = reqs[0].body.find((p) => p.name === 'file').wav.sample_bytes / 2 / 16000;
    assert.ok(first >= 9.5 && first <= 27.5, 'first piece of ' + first + ' s');
    const stops = w.calls('/api/meetings/stop');
    assert.equal(stops.length, 1);
    const lastAudio = Math.max(...w.calls('/api/meetings/audio').map((c) => c.at));
    assert.ok(stops[0].at >= lastAudio, 'the stop is posted after the queue drained');
    const found = await app.api('/api/meetings');
    assert.equal(found.meetings[0].title, 'Budget review');
    await w.assertClean();
    await w.close();
  } finally {
    await browser.close();
    await app.stop();
    await fake.stop();
  }
});

test('the page without a hearing model, markup in titles and transcripts, and the sample conversions', async () => {
  const fake = await startOllama({ models: ['gemma4:e4b'] });
  const evil = '<img src=x onerror=alert(1)>"><svg onload=alert(2)>&amp;';
  const meetingsFile = [{ id: 'm1', title: evil, named: true, lang: 'en', started: '2026-03-05T09:30:00+07:00', seconds: 150,
    status: 'done', segments: [{ at: 65, text: evil }], summary: '' }];
  const app = await startApp({ settings: { lang: 'en', ollama_url: fake.url }, files: { 'meetings.json': meetingsFile } });
  const browser = await startBrowser();
  try {
    const w = await openPage(browser, app);
    const { page } = w;
    await page.click('#nav-meetings');
    await page.waitForSelector('#rec-nomodel');
    assert.ok(await page.isDisabled('#rec-start'));
    assert.match(await page.textContent('#rec-nomodel'), /ollama pull gemma4:e4b/);
    const row = page.locator('.meet-row b').first();
    assert.equal(await row.textContent(), evil);
    assert.match(await page.textContent('.meet-row'), /· 3 min/);
    await page.click('.meet-row');
    await page.waitForSelector('#meet-title');
    assert.equal(await page.inputValue('#meet-title'), evil);
    assert.match(await page.textContent('#meet-said'), /01:05/);
    assert.ok((await page.textContent('#meet-said')).includes(evil));
    assert.equal(await page.locator('#page img, #page svg:not(.ic)').count(), 0, 'no injected element');
    assert.ok(await page.isDisabled('#meet-again') === false, 'a meeting with text can be summarised');

    // Leaving and coming back shows the list.
    await page.click('#nav-ask');
    await page.click('#nav-meetings');
    await page.waitForSelector('.meet-row');

    const conv = await page.evaluate(() => {
      const r = resample16k(new Float32Array([0, 3, 6, 9, 12, 15]), 48000);
      const r2 = resample16k(new Float32Array([0, 1, 2, 3]), 32000);
      const up = resample16k(new Float32Array([0, 1]), 8000);
      const i16 = toInt16(new Float32Array([-2, -1, -0.5, 0, 0.5, 1, 2, 0.99999, -0.00001]));
      return { r: Array.from(r), r2: Array.from(r2), up: Array.from(up), i16: Array.from(i16), quiet: quietBuffer(new Float32Array(4096).fill(0.005)), loud: quietBuffer(new Float32Array(4096).fill(0.006)) };
    });
    assert.deepEqual(conv.r, [0, 9]);
    assert.deepEqual(conv.r2, [0, 2]);
    assert.deepEqual(conv.up, [0, 0.5, 1, 1]);
    assert.deepEqual(conv.i16, [-32768, -32768, -16384, 0, 16383, 32767, 32767, 32766, 0]);
    assert.equal(conv.quiet, true);
    assert.equal(conv.loud, false);
    await w.assertClean();
    await w.close();
  } finally {
    await browser.close();
    await app.stop();
    await fake.stop();
  }
});
