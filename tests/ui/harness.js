'use strict';
// Starts the built program (and the fake Ollama) in a temporary home, and Chromium driven by
// playwright-core, watching every page for script errors and content-policy violations.
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const assert = require('node:assert/strict');
const { chromium } = require('playwright-core');

const BIN = process.env.TESS_BINARY;
const FAKES = process.env.TESS_FAKES_DIR || path.join(__dirname, '..', 'fakes');
const ARTIFACTS = process.env.TESS_ARTIFACTS || path.join(os.tmpdir(), 'tessarine-ui-artifacts');
const NOT_READY = ['This part of Tessarine AI is not ready yet.', 'ส่วนนี้ของ Tessarine AI ยังไม่พร้อมใช้งาน'];

const children = new Set();
process.on('exit', () => {
  for (const c of children) if (c.exitCode === null && c.signalCode === null) c.kill('SIGKILL');
});

function sleep(ms) {
  return new Promise((r) => setTimeout(r, ms));
}

async function waitFor(fn, ms = 10000, what = 'condition') {
  const until = Date.now() + ms;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > until) throw new Error('timed out waiting for ' + what);
    await sleep(50);
  }
}

function exited(child) {
  return new Promise((r) => {
    if (child.exitCode !== null || child.signalCode !== null) r(child.exitCode);
    else child.once('exit', (code) => r(code));
  });
}

// The fake Ollama of tests/fakes, with its script and request log.
async function startOllama(script = {}) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tess-ollama-'));
  const scriptFile = path.join(dir, 'script.json');
  const logFile = path.join(dir, 'log.jsonl');
  fs.writeFileSync(scriptFile, JSON.stringify(script));
  const child = spawn('/usr/bin/python3', [path.join(FAKES, 'fake_ollama.py'), '--script', scriptFile, '--log', logFile],
    { stdio: ['ignore', 'pipe', 'inherit'] });
  children.add(child);
  const port = await new Promise((resolve, reject) => {
    let buf = '';
    child.stdout.on('data', (d) => {
      buf += d;
      const m = /PORT (\d+)/.exec(buf);
      if (m) resolve(Number(m[1]));
    });
    child.once('exit', () => reject(new Error('fake Ollama ended before its port')));
  });
  return {
    port,
    url: 'http://127.0.0.1:' + port,
    setScript(s) {
      const tmp = scriptFile + '.tmp';
      fs.writeFileSync(tmp, JSON.stringify(s));
      fs.renameSync(tmp, scriptFile);
    },
    async requests() {
      const r = await fetch('http://127.0.0.1:' + port + '/_fake/requests');
      return r.json();
    },
    // Lets the transcriptions held under name answer.
    async release(name) {
      await fetch('http://127.0.0.1:' + port + '/_fake/release', { method: 'POST', body: JSON.stringify({ name }) });
    },
    async stop() {
      child.kill('SIGTERM');
      await exited(child);
      children.delete(child);
      fs.rmSync(dir, { recursive: true, force: true });
    },
  };
}

// The fake clinic platform of tests/fakes, with its script; clinicEnv(fake) points a program at it.
async function startClinic(script = {}) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tess-clinic-'));
  const scriptFile = path.join(dir, 'script.json');
  fs.writeFileSync(scriptFile, JSON.stringify(script));
  const child = spawn('/usr/bin/python3', [path.join(FAKES, 'fake_clinic.py'), '--script', scriptFile],
    { stdio: ['ignore', 'pipe', 'inherit'] });
  children.add(child);
  const port = await new Promise((resolve, reject) => {
    let buf = '';
    child.stdout.on('data', (d) => {
      buf += d;
      const m = /PORT (\d+)/.exec(buf);
      if (m) resolve(Number(m[1]));
    });
    child.once('exit', () => reject(new Error('fake clinic ended before its port')));
  });
  const url = 'http://127.0.0.1:' + port;
  return {
    port, url,
    setScript(s) {
      fs.writeFileSync(scriptFile + '.tmp', JSON.stringify(s));
      fs.renameSync(scriptFile + '.tmp', scriptFile);
    },
    async requests() {
      return (await fetch(url + '/_fake/requests')).json();
    },
    // Plays the user's browser: opens the sign-in address and follows the platform back to the program.
    async signIn(address) {
      const r = await fetch(address, { redirect: 'manual' });
      const back = r.headers.get('location');
      if (!back) return r.status;
      return (await fetch(back)).status;
    },
    async stop() {
      child.kill('SIGTERM');
      await exited(child);
      children.delete(child);
      fs.rmSync(dir, { recursive: true, force: true });
    },
  };
}

// A development build of the program in a temporary home. settings are written over
// {"auto_update": false}; files maps a data-folder name to its content; env adds variables.
async function startApp({ settings = {}, stay = true, files = {}, env: extra = {} } = {}) {
  assert.ok(BIN, 'TESS_BINARY names the built program');
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tess-ui-'));
  const home = path.join(dir, 'home');
  const data = path.join(dir, 'data');
  const docs = path.join(dir, 'docs');
  const urlFile = path.join(dir, 'url.txt');
  for (const d of [home, data, docs]) fs.mkdirSync(d, { recursive: true, mode: 0o700 });
  fs.writeFileSync(path.join(data, 'settings.json'), JSON.stringify({ auto_update: false, ...settings }));
  for (const [name, content] of Object.entries(files))
    fs.writeFileSync(path.join(data, name), typeof content === 'string' ? content : JSON.stringify(content));
  const env = { ...process.env, HOME: home, TESSARINE_DATA_DIR: data, TESSARINE_DOCS_DIR: docs, TESSARINE_URL_FILE: urlFile };
  delete env.DISPLAY;
  delete env.WAYLAND_DISPLAY;
  delete env.XDG_DATA_HOME;
  Object.assign(env, extra);
  if (stay) env.TESSARINE_STAY = '1';
  else delete env.TESSARINE_STAY;
  const child = spawn(BIN, [], { env, stdio: ['ignore', 'ignore', 'inherit'] });
  children.add(child);
  const launch = await waitFor(() => {
    try {
      const u = fs.readFileSync(urlFile, 'utf8').trim();
      return u.includes('k=') ? u : null;
    } catch (e) {
      return null;
    }
  }, 15000, 'the launch address');
  const origin = new URL(launch).origin;
  const secret = new URL(launch).searchParams.get('k');
  const app = {
    dir, data, docs, launch, origin, child,
    // A request as the window makes it, outside the browser.
    async api(p, body, method) {
      const r = await fetch(origin + p, {
        method: method || (body === undefined ? 'GET' : 'POST'),
        headers: { Cookie: 'tessarine=' + secret, 'Content-Type': 'application/json' },
        body: body === undefined ? undefined : JSON.stringify(body),
      });
      return r.json();
    },
    settings() {
      return JSON.parse(fs.readFileSync(path.join(data, 'settings.json'), 'utf8'));
    },
    running() {
      return child.exitCode === null && child.signalCode === null;
    },
    async stop() {
      if (app.running()) {
        try {
          await app.api('/api/quit', {});
        } catch (e) { /* already gone */ }
        const t = setTimeout(() => child.kill('SIGKILL'), 5000);
        await exited(child);
        clearTimeout(t);
      }
      children.delete(child);
      fs.rmSync(dir, { recursive: true, force: true });
    },
  };
  return app;
}

// True when the chat routes of the assistant answer for real (not the not-ready stand-in).
async function chatRoutesReady(app) {
  const r = await app.api('/api/chats');
  return !(r.ok === false && NOT_READY.includes(r.message));
}

const FLAGS = ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync'];

// Chromium with a fresh profile of its own (playwright gives each launch a new user-data-dir); extra
// flags such as the recorder's fake media devices go after the base ones.
async function startBrowser(extra = []) {
  return chromium.launch({ executablePath: '/usr/bin/chromium', headless: true, args: FLAGS.concat(extra) });
}

// A new context and page watched for errors. opts: colorScheme, width, height, clock (install a fake
// clock before the page loads), route (function (context) to add routes before the page loads).
async function openPage(browser, app, opts = {}) {
  const context = await browser.newContext({
    viewport: { width: opts.width || 1280, height: opts.height || 800 },
    colorScheme: opts.colorScheme || 'light',
    locale: 'th-TH',
    timezoneId: 'Asia/Bangkok',
  });
  if (opts.permissions) await context.grantPermissions(opts.permissions, { origin: app.origin });
  const problems = [];
  const requests = [];
  await context.addInitScript(() => {
    window.__csp = [];
    document.addEventListener('securitypolicyviolation', (e) => {
      window.__csp.push(e.violatedDirective + ' ' + e.blockedURI);
    });
  });
  const page = await context.newPage();
  page.on('console', (m) => {
    if (m.type() === 'error') problems.push('console: ' + m.text());
  });
  page.on('pageerror', (e) => problems.push('pageerror: ' + e.message));
  page.on('request', (r) => {
    const u = new URL(r.url());
    if (u.pathname.startsWith('/api/')) requests.push({ path: u.pathname, search: u.search, method: r.method(), at: Date.now(), body: r.postData() });
  });
  if (opts.clock) await page.clock.install();
  if (opts.route) await opts.route(page);
  if (opts.goto !== false) {
    await page.goto(app.launch);
    if (opts.wait !== false) await page.waitForSelector('#nav-ask');
  }
  return {
    page, context, problems, requests,
    calls(p) {
      return requests.filter((r) => r.path === p);
    },
    // No script error and no content-policy violation so far.
    async assertClean() {
      const csp = await page.evaluate(() => window.__csp).catch(() => []);
      assert.deepEqual(problems, [], 'no console error or page error');
      assert.deepEqual(csp, [], 'no content-security-policy violation');
    },
    async close() {
      await context.close();
    },
  };
}

function artifact(name) {
  fs.mkdirSync(ARTIFACTS, { recursive: true });
  return path.join(ARTIFACTS, name);
}

module.exports = { startApp, startClinic, startOllama, startBrowser, openPage, chatRoutesReady, artifact, sleep, waitFor, exited, NOT_READY };
