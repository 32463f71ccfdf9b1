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

const children = new Set();
process.on('exit', () => {
  for (const c of children) if (c.exitCode === null && c.signalCode === null) c.kill('SIGKILL');
});

function sleep(ms) {
  return new Promise((r) => setTimeout(r, ms));
}

// Until fn() gives something true. A bound under PATIENCE is raised to it: a loaded two-core machine
// running the instrumented program takes many times the quiet figure, and a case that passes returns
// as soon as its condition holds.
const PATIENCE = 60000;
async function waitFor(fn, ms = PATIENCE, what = 'condition') {
  const until = Date.now() + Math.max(ms, PATIENCE);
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

const FLAGS = ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync'];

// Chromium with a fresh profile of its own (playwright gives each launch a new user-data-dir); extra
// flags such as the recorder's fake media devices go after the base ones.
async function startBrowser(extra = []) {
  const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', headless: true, args: FLAGS.concat(extra) });
  makeSpare(browser);
  const close = browser.close.bind(browser);
  browser.close = async () => {
    for (const page of [...(openPages.get(browser) || [])]) await forget(page);
    return close();
  };
  return browser;
}

// A route handler still fetching when its page closes would reject after its test has ended, which
// fails the file: pages not yet closed are kept per browser, and their handlers let go first.
const openPages = new WeakMap();
async function forget(page) {
  openPages.get(page.context().browser())?.delete(page);
  await page.unrouteAll({ behavior: 'ignoreErrors' }).catch(() => {});
}

// A fresh context with its page on about:blank. Making one takes a second or more on a loaded
// machine, so the next is made while the test uses this one; a context is never used twice.
const spares = new WeakMap();
async function newContext(browser) {
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 }, colorScheme: 'light', locale: 'th-TH', timezoneId: 'Asia/Bangkok' });
  return { context, page: await context.newPage() };
}
function makeSpare(browser) {
  spares.set(browser, newContext(browser).catch(() => null));  // null: the browser closed before it was wanted
}
async function takeContext(browser) {
  const spare = spares.get(browser);
  makeSpare(browser);  // before any wait, so a case opening a page alongside gets the next one
  return (spare && (await spare)) || newContext(browser);
}

// A new context and page watched for errors. opts: colorScheme, width, height, permissions, clock
// (true: the page's fake clock, running at real speed until the test moves it; 'paused': held still,
// so the page's timers fire only when the test runs the clock), route (function (page) to add routes
// before the page loads), goto: false (stay on about:blank), wait: false (do not wait for the sidebar).
async function openPage(browser, app, opts = {}) {
  const { context, page } = await takeContext(browser);
  if (!openPages.has(browser)) openPages.set(browser, new Set());
  openPages.get(browser).add(page);
  await page.setViewportSize({ width: opts.width || 1280, height: opts.height || 800 });
  await page.emulateMedia({ colorScheme: opts.colorScheme || 'light' });
  if (opts.permissions) await context.grantPermissions(opts.permissions, { origin: app.origin });
  const problems = [];
  const requests = [];
  await context.addInitScript(() => {
    window.__csp = [];
    document.addEventListener('securitypolicyviolation', (e) => {
      window.__csp.push(e.violatedDirective + ' ' + e.blockedURI);
    });
    // Every request of the page, as { path, at (the page's clock), done }: its fetches, and what it
    // asks of a worker (the chat poller's messages carry the path and a seq its reply repeats). A
    // request is done once it failed, had an error status or its JSON (the worker's reply) was read;
    // what the page does with the reply then follows in microtasks of the same task, so a check made
    // from the test sees that done too. (A reply the page reads otherwise than as JSON would stay open.)
    window.__fetches = [];
    const RealWorker = window.Worker;
    window.Worker = class extends RealWorker {
      constructor(...args) {
        super(...args);
        const open = new Map();
        this.__open = open;
        this.addEventListener('message', (e) => {
          const rec = e.data && open.get(e.data.seq);
          if (!rec) return;
          rec.done = true;
          open.delete(e.data.seq);
        });
        this.addEventListener('error', () => {
          for (const rec of open.values()) rec.done = true;
          open.clear();
        });
      }
      postMessage(m, ...rest) {
        if (m && typeof m.path === 'string') {
          const rec = { path: new URL(m.path, location.href).pathname, at: Date.now(), done: false, worker: true };
          window.__fetches.push(rec);
          this.__open.set(m.seq, rec);
        }
        return super.postMessage(m, ...rest);
      }
    };
    const real = window.fetch;
    window.fetch = function (input, init) {
      const rec = { path: new URL(input instanceof Request ? input.url : String(input), location.href).pathname, at: Date.now(), done: false };
      window.__fetches.push(rec);
      return real.call(this, input, init).then((r) => {
        if (!r.ok) {
          rec.done = true;
          return r;
        }
        const json = r.json;
        r.json = function () {
          return json.call(this).finally(() => { rec.done = true; });
        };
        return r;
      }, (e) => {
        rec.done = true;
        throw e;
      });
    };
  });
  page.on('console', (m) => {
    if (m.type() === 'error') problems.push('console: ' + m.text());
  });
  page.on('pageerror', (e) => problems.push('pageerror: ' + e.message));
  page.on('request', (r) => {
    const u = new URL(r.url());
    if (u.pathname.startsWith('/api/')) requests.push({ path: u.pathname, search: u.search, method: r.method(), at: Date.now(), body: r.postData() });
  });
  if (opts.clock) {
    await page.clock.install();
    // The pause may not be behind the page's clock, which runs on from the install: 10 s ahead is
    // safe on a slow machine, and such a page's clock reads that much ahead of the test's.
    if (opts.clock === 'paused') await page.clock.pauseAt(Date.now() + 10000);
  }
  if (opts.route) await opts.route(page);
  const settled = async (ms = 30000) => {
    let open = [];
    await waitFor(async () => {
      open = await page.evaluate(() => window.__fetches.filter((f) => !f.done).map((f) => f.path));
      return open.length === 0;
    }, ms, 'the page\'s requests to be answered').catch((e) => {
      throw new Error(e.message + ' (still open: ' + open.join(' ') + ')');
    });
  };
  if (opts.goto !== false) {
    await page.goto(app.launch);
    if (opts.wait !== false) await page.waitForSelector('#nav-ask');
  }
  return {
    page, context, problems, requests,
    calls(p) {
      return requests.filter((r) => r.path === p);
    },
    // The page's own log of its requests (to path p, or all), in the order the page made them.
    fetches(p) {
      return page.evaluate((x) => window.__fetches.filter((f) => !x || f.path === x), p);
    },
    // Until fn() holds, on a page with a fake clock: checks, then moves the clock on by period and lets
    // the requests of the timers that woke be answered. Waits on the program without waiting out the
    // page's timers in real time.
    async until(fn, what, { period = 1500, ms = 30000 } = {}) {
      const end = Date.now() + ms;
      for (;;) {
        const v = await fn();
        if (v) return v;
        if (Date.now() > end) throw new Error('timed out waiting for ' + what);
        await page.clock.runFor(period);
        await settled();
        await sleep(50);
      }
    },
    // Until every request the page made has its reply handled.
    settled,
    // No script error and no content-policy violation so far.
    async assertClean() {
      const csp = await page.evaluate(() => window.__csp).catch(() => []);
      assert.deepEqual(problems, [], 'no console error or page error');
      assert.deepEqual(csp, [], 'no content-security-policy violation');
    },
    async close() {
      await forget(page);
      await context.close();
    },
  };
}

// The real mail peers of tests/peers inside this test's network namespace (netns.sh): Dovecot on 143
// and 993 with the fixture messages in alice's INBOX, and the SMTP peer on 587 and 465, all with the
// test CA in <dir>/ca.pem (give the program SSL_CERT_FILE on it). smtpArgs are the peer's switches.
const PEERS = path.join(__dirname, '..', 'peers');
const DOVECOT = process.env.TESS_DOVECOT || '/usr/sbin/dovecot';
const DOVEADM = process.env.TESS_DOVEADM || '/usr/bin/doveadm';

function canConnect(port) {
  return new Promise((resolve) => {
    const s = require('node:net').connect({ host: '127.0.0.1', port }, () => { s.destroy(); resolve(true); });
    s.on('error', () => resolve(false));
  });
}

async function startMailPeers({ smtpArgs = [] } = {}) {
  const { execFileSync } = require('node:child_process');
  // Dovecot's unprivileged users walk into the folder; its sockets want a short path.
  const dir = fs.mkdtempSync('/tmp/tess-mail-');
  const run = fs.mkdtempSync('/tmp/tess-mrun-');
  fs.chmodSync(dir, 0o755);
  fs.chmodSync(run, 0o755);
  execFileSync(path.join(PEERS, 'dovecot_conf.sh'), [dir, '143', '993', run]);
  const conf = path.join(dir, 'dovecot.conf');
  const logFd = fs.openSync(path.join(dir, 'dovecot.log'), 'a');
  const dovecot = spawn(DOVECOT, ['-F', '-c', conf], { stdio: ['ignore', logFd, logFd], detached: true });
  fs.closeSync(logFd);
  children.add(dovecot);
  await waitFor(() => canConnect(993), 15000, 'Dovecot on 993');
  const fixtures = path.join(dir, 'fixtures');
  execFileSync('/usr/bin/python3', [path.join(PEERS, 'mkfixtures.py'), fixtures]);
  const doveadm = (args, input) => execFileSync(DOVEADM, ['-c', conf, ...args], { input, encoding: 'utf8' });
  for (const f of fs.readdirSync(fixtures).filter((n) => n.endsWith('.eml')).sort())
    doveadm(['save', '-u', 'alice', '-m', 'INBOX'], fs.readFileSync(path.join(fixtures, f)));
  const out = path.join(dir, 'smtp.jsonl');
  let smtp = null;
  const startSmtp = async (args) => {
    smtp = spawn('/usr/bin/python3', [path.join(PEERS, 'smtp_peer.py'), '--port', '587', '--implicit-port', '465',
      '--cert', path.join(dir, 'server.crt'), '--key', path.join(dir, 'server.key'), '--out', out, ...args],
    { stdio: ['ignore', 'pipe', 'inherit'], detached: true });
    children.add(smtp);
    await new Promise((resolve, reject) => {
      let buf = '';
      smtp.stdout.on('data', (d) => {
        buf += d;
        if (buf.includes('smtp peer ready')) resolve();
      });
      smtp.once('exit', () => reject(new Error('the SMTP peer ended before it was ready')));
    });
  };
  const stopGroup = async (child) => {
    if (!child || child.exitCode !== null || child.signalCode !== null) return;
    try {
      process.kill(-child.pid, 'SIGTERM');
    } catch (e) { /* gone */ }
    const t = setTimeout(() => { try { process.kill(-child.pid, 'SIGKILL'); } catch (e) { /* gone */ } }, 10000);
    await exited(child);
    clearTimeout(t);
    children.delete(child);
  };
  await startSmtp(smtpArgs);
  const lines = (f) => {
    try {
      return fs.readFileSync(f, 'utf8').split('\n').filter(Boolean).map((l) => JSON.parse(l));
    } catch (e) {
      return [];
    }
  };
  return {
    dir,
    ca: path.join(dir, 'ca.pem'),
    doveadm,
    // Messages the SMTP peer accepted (data decoded) and its sign-in attempts.
    received: () => lines(out).map((r) => ({ ...r, data: Buffer.from(r.data_b64, 'base64').toString('utf8') })),
    auths: () => lines(out + '.auth'),
    async restartSmtp(args = []) {
      await stopGroup(smtp);
      await startSmtp(args);
    },
    async stopDovecot() {
      await stopGroup(dovecot);
    },
    async stop() {
      await stopGroup(smtp);
      await stopGroup(dovecot);
      fs.rmSync(dir, { recursive: true, force: true });
      fs.rmSync(run, { recursive: true, force: true });
    },
  };
}

function artifact(name) {
  fs.mkdirSync(ARTIFACTS, { recursive: true });
  return path.join(ARTIFACTS, name);
}

module.exports = { startApp, startClinic, startOllama, startBrowser, startMailPeers, openPage, artifact, sleep, waitFor, exited };
