// The window's figures in Chromium: page load to the first drawn chat (beside the same drawing loaded
// as a static page, the floor no script can beat, and that page with the window's own files fetched
// as the window fetches them), main-thread time of one
// poll-and-redraw of a running chat (10, 100 and 300 turns) beside the same change made by a bare timer
// with no poll, the same for the Mail page with 150 listed
// messages (a load-and-redraw and a search), and the JS heap while a chat is polled.
// Run through bench/ui.sh, which finds playwright-core and sets TESS_BINARY. Prints figures beside
// their targets; a missed target never fails the run.
//   TESS_UI_HEAP_SECONDS  length of the heap run (default 600; `make bench` passes 60)
//   TESS_UI_HEAP_EVERY    seconds between heap samples (default 5)
//   TESS_UI_LOADS         counted loads per chat size (default 5)
//   TESS_UI_CYCLES        measured poll cycles per chat size (default 10)
//   TESS_UI_MAIL_CYCLES   measured load-and-redraws and searches of the Mail page (default 20)
//   TESS_UI_PARTS         the parts to run, of load,redraw,mail,heap (default all of them)
import { createRequire } from 'node:module';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const require = createRequire(import.meta.url);
const here = path.dirname(fileURLToPath(import.meta.url));
const harnessFile = path.join(here, '..', 'tests', 'ui', 'harness.js');
const h = require(harnessFile);

const SIZES = [10, 100, 300];
const LOADS = Number(process.env.TESS_UI_LOADS || 5);
const CYCLES = Number(process.env.TESS_UI_CYCLES || 10);
const BASE_CYCLES = 4;
const MAIL_CYCLES = Number(process.env.TESS_UI_MAIL_CYCLES || 20);
const MAIL_MESSAGES = 150;
const PARTS = new Set((process.env.TESS_UI_PARTS || 'load,redraw,mail,heap').split(','));
const HEAP_SECONDS = Number(process.env.TESS_UI_HEAP_SECONDS || 600);
const HEAP_EVERY = Number(process.env.TESS_UI_HEAP_EVERY || 5);
const HEAP_WARMUP = Math.min(5, HEAP_SECONDS / 6);
const TRACE_SECONDS = 1.5;
const REDRAW_TARGET_MS = 8;
// Targets by chat size; sizes without one are printed for comparison.
const REDRAW_TARGETS = { 100: 8, 300: 12 };
// Load targets as a multiple of the same drawing served static over plain HTTP.
const LOAD_TARGETS = { 10: 1.2, 300: 1.0 };
const HEAP_BUDGET_MB = 1;

const t0 = Date.now();
const log = (...a) => console.log(...a);
const median = (xs) => {
  const v = [...xs].sort((a, b) => a - b);
  if (!v.length) return NaN;
  return v.length % 2 ? v[(v.length - 1) / 2] : (v[v.length / 2 - 1] + v[v.length / 2]) / 2;
};
const f1 = (x) => (Number.isFinite(x) ? x.toFixed(1) : '-');
const f2 = (x) => (Number.isFinite(x) ? x.toFixed(2) : '-');
const mb = (b) => (b / 1048576).toFixed(2);

// About 3 KB of Markdown per answer: headings, lists, a table, code, a quote, links.
function answer(i) {
  const para = `Turn ${i} looks at the **quarterly figures** with \`inline code\`, a [source](https://example.com/r/${i}) and ` +
    'some *emphasis* so that the Markdown view has real work on every line of this paragraph. ';
  let s = `## Section ${i}: the findings\n\n${para}${para}\n\n`;
  s += '- first point with **bold** text\n- second point with `code`\n  - a nested point\n- third point\n\n';
  s += '1. step one\n2. step two\n3. step three\n\n';
  s += '| Item | Qty | Price |\n|---|---:|---:|\n';
  for (let r = 0; r < 8; r++) s += `| item ${i}-${r} | ${r + 1} | ${(r * 12.5 + i).toFixed(2)} |\n`;
  s += '\n```js\n';
  for (let r = 0; r < 8; r++) s += `const v${r} = compute(${i}, ${r}); // line ${r}\n`;
  s += '```\n\n> A quoted remark about the numbers.\n\n';
  while (s.length < 3000) s += para;
  return s;
}

function chatRecord(id, n) {
  const date = new Date(Date.UTC(2026, 11, 7, 3, 0, 0)).toISOString().replace('.000Z', 'Z');
  const turns = [];
  for (let i = 0; i < n; i++)
    turns.push({
      id: `${id}-t${i}`, question: `Question ${i}: what do the figures of part ${i} say?`, answer: answer(i),
      steps: [{ icon: 'search', text: 'Searching the web' }], sources: [{ title: `Source ${i}`, url: `https://example.com/s/${i}` }],
      files: [], attached: [], done: true, rating: 0, date,
    });
  return { id, title: `Bench chat of ${n} turns`, created_at: date, updated_at: date, turns };
}

async function cdpOf(page) {
  const cdp = await page.context().newCDPSession(page);
  await cdp.send('Performance.enable', { timeDomain: 'timeTicks' });
  return cdp;
}
async function metrics(cdp) {
  const { metrics: m } = await cdp.send('Performance.getMetrics');
  return Object.fromEntries(m.map((x) => [x.name, x.value]));
}

// Self time per trace event name on the busiest renderer main thread (nested events would otherwise
// count twice), with the task wrappers' own self time as work no event names; busy: the top-level
// events' time. Both in ms.
function mainThreadSelf(events) {
  const names = new Map();
  for (const e of events) if (e.name === 'thread_name' && e.args.name === 'CrRendererMain') names.set(e.pid + ':' + e.tid, 0);
  const byThread = new Map();
  for (const e of events) {
    const k = e.pid + ':' + e.tid;
    if (e.ph !== 'X' || !names.has(k) || typeof e.dur !== 'number') continue;
    if (!byThread.has(k)) byThread.set(k, []);
    byThread.get(k).push(e);
  }
  // The page's renderer is the busiest one.
  let list = [];
  for (const l of byThread.values()) if (l.reduce((a, e) => a + e.dur, 0) > list.reduce((a, e) => a + e.dur, 0)) list = l;
  list.sort((a, b) => a.ts - b.ts || b.dur - a.dur);
  const self = new Map();
  const stack = [];
  let busy = 0;
  for (const e of list) {
    while (stack.length && stack[stack.length - 1].ts + stack[stack.length - 1].dur <= e.ts) stack.pop();
    const parent = stack[stack.length - 1];
    if (parent) self.set(parent.name, (self.get(parent.name) || 0) - e.dur);
    else busy += e.dur;
    self.set(e.name, (self.get(e.name) || 0) + e.dur);
    stack.push(e);
  }
  const untraced = ['ThreadControllerImpl::RunTask', 'RunTask'].reduce((a, k) => a + (self.get(k) || 0), 0);
  for (const k of ['ThreadControllerImpl::RunTask', 'RunTask']) self.delete(k);
  self.set('(untraced work inside tasks)', untraced);
  for (const [k, v] of self) self.set(k, v / 1000);
  return { busy: busy / 1000, self };
}
const TRACE_CATEGORIES = ['devtools.timeline', 'v8', 'blink', 'toplevel'];
// The n event names with the most self time in a beyond b, as "name +ms".
const selfAhead = (a, b, n) => [...a].map(([k, v]) => [k, v - (b.get(k) || 0)]).filter(([, v]) => v > 0)
  .sort((x, y) => y[1] - x[1]).slice(0, n).map(([k, v]) => `${k} +${f1(v)}`).join(', ');
const topSelf = (self, n, per = 1) => [...self.entries()].sort((a, b) => b[1] - a[1]).slice(0, n).map(([k, v]) => `${k} ${f1(v / per)}`);

// Where the renderer's main thread spends a poll: a short trace, divided by the polls in it.
async function traceBreakdown(browser, w, seconds) {
  const mark = w.calls('/api/chat').length;
  await browser.startTracing(w.page, { categories: TRACE_CATEGORIES });
  await h.sleep(seconds * 1000);
  const polls = w.calls('/api/chat').length - mark;
  const t = mainThreadSelf(JSON.parse((await browser.stopTracing()).toString()).traceEvents);
  const per = Math.max(polls, 1);
  return { polls, busy: t.busy / per, top: topSelf(t.self, 6, per) };
}

// Run in the page before its own scripts: the chat and the language of the last state in its storage,
// as the window opens again for its user (a new context has none, and the window would draw in Thai
// first, then lay everything out again in English); marks when the turns are in the DOM.
function seedAndWatch({ id, want }) {
  localStorage.setItem('chat', id);
  localStorage.setItem('lang', 'en');
  window.__drawn = null;
  window.__frame = null;
  const mo = new MutationObserver(() => {
    if (document.querySelectorAll('#turns > .turn').length < want) return;
    mo.disconnect();
    window.__drawn = performance.now();
    requestAnimationFrame(() => setTimeout(() => {
      window.__frame = performance.now();
      console.debug('tess-bench-drawn');
    }, 0));
  });
  mo.observe(document, { childList: true, subtree: true });
}

// Opens the window on chat id through the harness (seedAndWatch); resolves when its turns are in the DOM.
async function openOn(browser, app, id, want) {
  const w = await h.openPage(browser, app, { goto: false });
  await w.page.addInitScript(seedAndWatch, { id, want });
  // A console line, not waitForFunction: playwright's injected script (about 300 KB) would otherwise
  // be parsed on the page's main thread in the middle of the measured load.
  const drawn = w.page.waitForEvent('console', { predicate: (m) => m.text() === 'tess-bench-drawn', timeout: 30000 });
  await w.page.goto(app.launch);
  await drawn;
  return w;
}

// One load in a new context made as a user's window meets the page: nothing else running in the
// browser (the harness's pages come with a spare context made alongside them and request listeners,
// which would land in our load and not in the floor's). init: a script to run before the page's own.
// Resolves, after the page's 'tess-bench-drawn' console line, with its navigation and resource times.
async function timedLoad(browser, url, init, trace = false) {
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 }, colorScheme: 'light', locale: 'th-TH', timezoneId: 'Asia/Bangkok' });
  try {
    const page = await context.newPage();
    const problems = [];
    page.on('console', (m) => { if (m.type() === 'error') problems.push('console: ' + m.text()); });
    page.on('pageerror', (e) => problems.push('pageerror: ' + e.message));
    if (init) await context.addInitScript(init.fn, init.arg);
    const drawn = page.waitForEvent('console', { predicate: (m) => m.text() === 'tess-bench-drawn', timeout: 30000 });
    if (trace) await browser.startTracing(page, { categories: TRACE_CATEGORIES });
    await page.goto(url);
    await drawn;
    const traced = trace ? mainThreadSelf(JSON.parse((await browser.stopTracing()).toString()).traceEvents) : null;
    const r = await page.evaluate(() => {
      const entry = (p) => performance.getEntriesByType('resource').find((x) => new URL(x.name).pathname === p) || {};
      return { drawn: window.__drawn, state: entry('/api/state').responseEnd, list: entry('/api/chats').responseEnd,
        chatAsked: entry('/api/chat').startTime, chat: entry('/api/chat').responseEnd, files: entry('/app.js').responseEnd,
        dcl: performance.getEntriesByType('navigation')[0].domContentLoadedEventEnd };
    });
    return { ...r, traced, problems };
  } finally {
    await context.close();
  }
}

// Our window on chat id, opened as it opens again for its user (seedAndWatch), in a context of its own.
function loadOurs(browser, app, id, want, trace = false) {
  return timedLoad(browser, app.launch, { fn: seedAndWatch, arg: { id, want } }, trace);
}

// What no script can beat: the drawn chat saved as one static page (its style sheet and icon inline,
// no script but the stick to the bottom that the window does too), served over plain HTTP on loopback
// by a small local server, as the program serves the window (never through the driver's request
// interception, which alone adds tens of milliseconds), and loaded as ours is. Its time to the turns
// in the DOM is the floor of the load row.
// The second floor is what no window made of the page's own files can beat: the same drawing, its
// style sheet and icon fetched as files, and the two scripts fetched, parsed and compiled as ours are
// (their bytes inside a block that never runs), so only the window's run is left out: its start, its
// API requests and the building of the turns.
async function loadFloors(browser, app, id, n) {
  const w = await openOn(browser, app, id, n);
  await h.sleep(300);
  const captured = await w.page.evaluate(() => '<!doctype html>' + document.documentElement.outerHTML);
  await w.close();
  const secret = new URL(app.launch).searchParams.get('k');
  const ours = async (p) => Buffer.from(await (await fetch(app.origin + p, { headers: { Cookie: 'tessarine=' + secret } })).arrayBuffer());
  const [css, icon, moreJs, appJs] = await Promise.all(['/app.css', '/appicon.png', '/more.js', '/app.js'].map(ours));
  const stick = "<script>const b = document.getElementById('turns'); b.scrollTop = b.scrollHeight; window.__drawn = performance.now();" +
    "requestAnimationFrame(() => setTimeout(() => console.debug('tess-bench-drawn'), 0));</script>";
  const withoutScripts = captured.replace(/<script\b[^>]*>[\s\S]*?<\/script>/g, '');
  const inline = withoutScripts
    .replace(/<link rel="stylesheet" href="app.css">/, () => '<style>' + css.toString('utf8') + '</style>')
    .replace(/src="appicon.png"/g, () => 'src="data:image/png;base64,' + icon.toString('base64') + '"')
    .replace('</body>', () => stick + '</body>');
  // The scripts before the drawing, as the drawing of ours comes after them: behind them at the end
  // of the body, the drawn turns would be laid out and painted once while the scripts are fetched.
  const files = withoutScripts
    .replace('</head>', () => '<script src="more.js"></script><script src="app.js"></script></head>')
    .replace('</body>', () => stick + '</body>');
  const never = (b) => Buffer.concat([Buffer.from('if (false) {\n'), b, Buffer.from('\n}\n')]);
  const served = {
    '/inline.html': ['text/html; charset=utf-8', Buffer.from(inline, 'utf8')],
    '/files.html': ['text/html; charset=utf-8', Buffer.from(files, 'utf8')],
    '/app.css': ['text/css; charset=utf-8', css],
    '/appicon.png': ['image/png', icon],
    '/more.js': ['text/javascript; charset=utf-8', never(moreJs)],
    '/app.js': ['text/javascript; charset=utf-8', never(appJs)],
  };
  const server = http.createServer((req, res) => {
    const f = served[new URL(req.url, 'http://x').pathname];
    if (!f) { res.writeHead(404); res.end(); return; }
    res.writeHead(200, { 'Content-Type': f[0], 'Content-Length': f[1].length, 'Cache-Control': 'no-store' });
    res.end(f[1]);
  });
  await new Promise((res) => server.listen(0, '127.0.0.1', res));
  const base = `http://127.0.0.1:${server.address().port}`;
  const inlineTimes = [], filesTimes = [], problems = [];
  let traced = null;
  try {
    // Alternating, after one warm-up load of each.
    for (let i = 0; i <= LOADS; i++) {
      for (const [page, times] of [['/inline.html', inlineTimes], ['/files.html', filesTimes]]) {
        const r = await timedLoad(browser, base + page);
        problems.push(...r.problems);
        if (i) times.push(r.drawn);
      }
    }
    // One more, uncounted, under tracing: where the main thread's time goes, beside ours.
    const r = await timedLoad(browser, base + '/inline.html', undefined, true);
    problems.push(...r.problems);
    traced = r.traced;
  } finally {
    server.closeAllConnections();
    await new Promise((res) => server.close(res));
  }
  return { inline: inlineTimes, files: filesTimes, traced, problems };
}

// The Mail page with 150 listed messages of a real Dovecot (the harness's peers, inside ui.sh's network
// namespace): main-thread time of one load-and-redraw (loadMail then showMail, as a tab click runs
// them) and of one search (Enter in the search box: the busy redraw, the server's answer and the redraw
// of the matches), each until the next frame; the floor is the same sampling around nothing. The target
// is held against the main thread's CPU time (Performance.getMetrics ThreadTime): the tasks' wall time
// (TaskDuration), printed beside it, also counts the time a loaded machine keeps the thread waiting.
// Everything runs through CDP, so no playwright helper lands on the page.
async function mailRedraw(browser, app, peers, rows, problems) {
  const mkbig = path.join(here, 'mail_mkbig.py');
  const { execFileSync } = require('node:child_process');
  execFileSync('/usr/bin/python3', [mkbig, path.join(peers.dir, 'mail', 'big', 'Maildir'), String(MAIL_MESSAGES)]);
  execFileSync('chown', ['-R', 'nobody:nogroup', path.join(peers.dir, 'mail')]);
  const saved = await app.api('/api/mail/account', { id: '', email: 'big@example.test', password: 'bigpass', name: '', user: 'big',
    imap_host: '127.0.0.1', imap_port: 993, smtp_host: '127.0.0.1', smtp_port: 465 });
  if (!saved.ok) throw new Error('mail account: ' + JSON.stringify(saved));
  const synced = await app.api('/api/mail/sync?unread=0', {});
  if (!synced.ok || synced.message) throw new Error('mail sync: ' + JSON.stringify(synced.message || synced));
  const w = await h.openPage(browser, app);
  await w.page.click('#nav-mail');
  await w.page.waitForFunction((n) => document.querySelectorAll('.mailrow').length === n, MAIL_MESSAGES, { timeout: 30000 });
  const cdp = await cdpOf(w.page);
  const frame = 'new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)))';
  const cycle = async (expression) => {
    const before = await metrics(cdp);
    const r = await cdp.send('Runtime.evaluate', { expression, awaitPromise: true, returnByValue: true });
    const after = await metrics(cdp);
    if (r.exceptionDetails) throw new Error('mail page: ' + JSON.stringify(r.exceptionDetails));
    return { task: (after.TaskDuration - before.TaskDuration) * 1000, script: (after.ScriptDuration - before.ScriptDuration) * 1000,
      cpu: (after.ThreadTime - before.ThreadTime) * 1000, value: r.result.value };
  };
  const run = async (expression, want) => {
    const task = [], script = [], cpu = [];
    await cycle(expression);  // warm-up
    for (let c = 0; c < MAIL_CYCLES; c++) {
      const x = await cycle(expression);
      if (x.value !== want) throw new Error(`mail page drew ${x.value} rows, not ${want}`);
      task.push(x.task);
      script.push(x.script);
      cpu.push(x.cpu);
    }
    return { task: median(task), script: median(script), cpu: median(cpu), all: cpu };
  };
  const rowsNow = "document.querySelectorAll('.mailrow').length";
  const floor = await run(`(async () => { await ${frame}; return ${rowsNow}; })()`, MAIL_MESSAGES);
  const load = await run(`(async () => { await loadMail(); showMail(); await ${frame}; return ${rowsNow}; })()`, MAIL_MESSAGES);
  // Where a load-and-redraw goes: the list's request alone, asked as loadMail asks it (a build from
  // before the worker asks on the page's thread), and a redraw of every row without a load.
  const fetchOnly = await run(`(async () => { await (typeof apiAside === 'function' ? apiAside : api)('/api/mail?unread=0'); await ${frame}; return ${rowsNow}; })()`, MAIL_MESSAGES);
  const drawOnly = await run(`(async () => { mailRows.clear(); $('#mail-list').textContent = ''; showMail(); await ${frame}; return ${rowsNow}; })()`, MAIL_MESSAGES);
  // A word of every generated subject; a search lists at most 60.
  const found = Math.min(60, MAIL_MESSAGES);
  // The search's end, when the busy mark goes: seen by an observer of the page's nodes rather than by
  // polling, whose own timer tasks would be counted as the page's.
  const searchDone = `if (mailView.busy) await new Promise((r) => {
      const o = new MutationObserver(() => { if (!mailView.busy) { o.disconnect(); r(); } });
      o.observe(document.getElementById('page'), { subtree: true, childList: true, attributes: true, characterData: true });
    });`;
  const search = await run(`(async () => {
    const el = document.getElementById('mail-search');
    el.value = mailView.q === 'invoice' ? 'report' : 'invoice';
    el.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true }));
    ${searchDone}
    await ${frame};
    return ${rowsNow};
  })()`, found);
  problems.push(...w.problems);
  await cdp.detach();
  await w.close();
  log(`  mail page, ${MAIL_MESSAGES} messages, main-thread CPU per cycle: load-and-redraw ${load.all.map(f2).join(' ')} ms; ` +
    `search (${found} matches) ${search.all.map(f2).join(' ')} ms; floor ${f2(floor.cpu)} ms`);
  log(`    of which: the list request alone ${f2(fetchOnly.cpu)} ms (task ${f2(fetchOnly.task)}), ` +
    `a redraw of all ${MAIL_MESSAGES} rows alone ${f2(drawOnly.cpu)} ms (task ${f2(drawOnly.task)}), medians`);
  const figure = (x) => `${f2(x.cpu)} ms CPU (task ${f2(x.task)}, script ${f2(x.script)}, floor ${f2(floor.cpu)})`;
  rows.push([`mail page load-and-redraw main thread, ${MAIL_MESSAGES} messages (median of ${MAIL_CYCLES})`,
    figure(load), `< ${REDRAW_TARGET_MS} ms`, load.cpu < REDRAW_TARGET_MS ? 'met' : 'missed']);
  rows.push([`mail page search redraw main thread, ${found} matches (median of ${MAIL_CYCLES})`,
    figure(search), `< ${REDRAW_TARGET_MS} ms`, search.cpu < REDRAW_TARGET_MS ? 'met' : 'missed']);
}

function table(rows) {
  const head = ['measure', 'figure', 'target', 'result'];
  const all = [head, ...rows];
  const wd = head.map((_, i) => Math.max(...all.map((r) => String(r[i]).length)));
  for (const r of all) log(r.map((c, i) => String(c).padEnd(wd[i] + 3)).join('').trimEnd());
}

async function main() {
  const ids = Object.fromEntries(SIZES.map((n) => [n, `bench-${n}`]));
  const ollama = await h.startOllama({});
  // Dovecot and the SMTP peer for the Mail page's figures; without Dovecot they are left out.
  const peers = fs.existsSync(process.env.TESS_DOVECOT || '/usr/sbin/dovecot') ? await h.startMailPeers() : null;
  // Every answer streams for as long as the window watches it: a new piece every 100 ms.
  ollama.setScript({ rules: [{ role: 'writer', pieces: ['Streaming '], hold: true, hold_ms: 100, hold_piece: 'and on ' }] });
  const app = await h.startApp({
    settings: { lang: 'en', ollama_url: ollama.url },
    files: { 'chats.json': SIZES.map((n) => chatRecord(ids[n], n)) },
    env: peers ? { SSL_CERT_FILE: peers.ca } : {},
  });
  const browser = await h.startBrowser();
  const rows = [];
  const problems = [];
  try {
    const sizeOf = fs.statSync(path.join(app.data, 'chats.json')).size;
    log(`ui bench: Chromium ${browser.version()}, playwright-core ${require(require.resolve('playwright-core/package.json', { paths: [path.dirname(harnessFile)] })).version}, ` +
      `chats.json ${(sizeOf / 1048576).toFixed(1)} MB (answers of ${answer(0).length} characters)`);

    // 1. Navigation start (the launch address, its 302 included) to the chat's turns in the DOM.
    log(`load: ${LOADS} loads per chat after one warm-up load, each in a new browser context with nothing else running ...`);
    for (const n of PARTS.has('load') ? SIZES : []) {
      const drawn = [], dcl = [], files = [], state = [], list = [], chatAsked = [], chatEnd = [];
      // One load before the first counted one: the program's state answer and Chromium start warm.
      for (let i = n === SIZES[0] ? 0 : 1; i <= LOADS; i++) {
        const r = await loadOurs(browser, app, ids[n], n);
        problems.push(...r.problems);
        if (i === 0) continue;
        drawn.push(r.drawn); dcl.push(r.dcl); files.push(r.files); state.push(r.state); list.push(r.list); chatAsked.push(r.chatAsked); chatEnd.push(r.chat);
      }
      log(`  ${n} turns: in DOM ${drawn.map(f1).join(' ')} ms; medians: app.js answered ${f1(median(files))}, DOMContentLoaded ${f1(median(dcl))}, ` +
        `first /api/state answered ${f1(median(state))}, /api/chats answered ${f1(median(list))}, /api/chat asked ${f1(median(chatAsked))} ` +
        `and answered ${f1(median(chatEnd))}, turns in DOM ${f1(median(drawn))} ms`);
      const m = median(drawn);
      const lt = LOAD_TARGETS[n];
      if (lt) {
        const floors = await loadFloors(browser, app, ids[n], n);
        problems.push(...floors.problems);
        const fm = median(floors.inline), ff = median(floors.files);
        log(`  ${n} turns as a static page over plain HTTP: in DOM ${floors.inline.map(f1).join(' ')} ms; ` +
          `with its style sheet, icon and two scripts (parsed, never run) as files: ${floors.files.map(f1).join(' ')} ms`);
        const t = await loadOurs(browser, app, ids[n], n, true);
        problems.push(...t.problems);
        const ours = t.traced.self, stat = floors.traced.self;
        log(`  ${n} turns, one more load of each under tracing (not counted): main thread busy ${f1(t.traced.busy)} ms in ours, ` +
          `${f1(floors.traced.busy)} ms in the static page\n    most self time (ms), ours: ${topSelf(ours, 8).join(', ')}` +
          `\n    the static page: ${topSelf(stat, 8).join(', ')}\n    ours more than the static page: ${selfAhead(ours, stat, 6)}` +
          `\n    the static page more than ours: ${selfAhead(stat, ours, 4)}`);
        rows.push([`load to first drawn chat, ${n} turns (median of ${LOADS})`, `${f1(m)} ms = ${f2(m / fm)}x the floor`,
          `<= ${lt}x`, m <= lt * fm ? 'met' : 'missed']);
        rows.push([`  floor: the same drawing as one static page served over plain HTTP on loopback, ${n} turns`, `${f1(fm)} ms`, '-', '']);
        rows.push([`  floor with the page's files: that drawing with its style sheet, icon and both scripts (fetched, parsed, never run) as files, same server`,
          `${f1(ff)} ms (ours ${f2(m / ff)}x)`, '-', '']);
      } else {
        rows.push([`load to first drawn chat, ${n} turns (median of ${LOADS})`, `${f1(m)} ms`, '-', '']);
      }
    }

    log(`  (load phase ${((Date.now() - t0) / 1000).toFixed(0)} s into the run)`);
    // 2. One poll-and-redraw: Performance.getMetrics just after one redraw has been painted and
    // just after the next. A cycle counts when exactly one chat poll, and no other call, fell in it.
    // The main thread's CPU time is printed beside the tasks' wall time the target is held against:
    // on a loaded machine the wall time also counts the waits for a core.
    log(`redraw: ${CYCLES} poll cycles per chat while its answer streams (a new piece every 100 ms) ...`);
    for (const n of PARTS.has('redraw') ? SIZES : []) {
      const sent = await app.api('/api/chat/send', { chat: ids[n], text: 'Keep talking', attachments: [] });
      if (!sent.ok) throw new Error('send: ' + JSON.stringify(sent));
      await h.waitFor(async () => (await app.api('/api/chat?id=' + ids[n])).chat.running, 10000, 'the turn to run');
      // The window polls only a chat that runs when it opens.
      const w = await openOn(browser, app, ids[n], n + 1);
      const cdp = await cdpOf(w.page);
      await w.page.evaluate(() => {
        window.__nextRedraw = () => new Promise((res) => {
          const mo = new MutationObserver(() => {
            mo.disconnect();
            requestAnimationFrame(() => setTimeout(() => res(chat.rev), 0));
          });
          mo.observe(document.getElementById('turns'), { childList: true, subtree: true, characterData: true });
        });
      });
      await w.page.evaluate(() => window.__nextRedraw());
      const clean = { TaskDuration: [], ScriptDuration: [], LayoutDuration: [], RecalcStyleDuration: [], ThreadTime: [] };
      const everyTask = [];
      let rev = await w.page.evaluate(() => chat.rev);
      let before = await metrics(cdp);
      let mark = w.requests.length;
      for (let c = 0; c < CYCLES; c++) {
        const nextRev = await w.page.evaluate(() => window.__nextRedraw());
        const after = await metrics(cdp);
        const calls = w.requests.slice(mark);
        mark = w.requests.length;
        const polls = calls.filter((r) => r.path === '/api/chat' && r.method === 'GET').length;
        const ms = (k) => (after[k] - before[k]) * 1000;
        everyTask.push(ms('TaskDuration'));
        if (polls === 1 && calls.length === 1 && nextRev !== rev)
          for (const k of Object.keys(clean)) clean[k].push(ms(k));
        before = after;
        rev = nextRev;
      }
      const tb = await traceBreakdown(browser, w, TRACE_SECONDS);
      // What a redraw of a poll cannot go below: the window's poll stopped, a bare timer makes the
      // change a poll makes (the streamed words added to the answer's last paragraph, the view kept at
      // the bottom) every 450 ms, sampled as the polls are; a cycle counts when no request fell in it.
      await w.page.evaluate(() => {
        clearInterval(pollTimer);
        window.__bare = setInterval(() => {
          const box = document.getElementById('turns');
          const ps = box.lastElementChild.querySelectorAll('.ans > p');
          if (!ps.length) return;
          ps[ps.length - 1].insertAdjacentHTML('beforeend', 'and on and on and on and on ');
          box.scrollTop = box.scrollHeight;
        }, 450);
      });
      await w.page.evaluate(() => window.__nextRedraw());
      const bare = [];
      before = await metrics(cdp);
      mark = w.requests.length;
      for (let c = 0; c < CYCLES; c++) {
        await w.page.evaluate(() => window.__nextRedraw());
        const after = await metrics(cdp);
        if (w.requests.length === mark) bare.push((after.TaskDuration - before.TaskDuration) * 1000);
        mark = w.requests.length;
        before = after;
      }
      await w.page.evaluate(() => {
        clearInterval(window.__bare);
        watchChat();
      });
      // The floor: the same sampling every 450 ms on the stopped chat, which the window no longer polls.
      await app.api('/api/chat/stop?id=' + ids[n], {});
      await w.page.waitForFunction(() => !chat.running, null, { timeout: 10000 });
      await h.sleep(500);
      const floor = [];
      before = await metrics(cdp);
      mark = w.requests.length;
      for (let c = 0; c < BASE_CYCLES; c++) {
        await w.page.evaluate(() => new Promise((r) => setTimeout(() => requestAnimationFrame(() => setTimeout(r, 0)), 450)));
        const after = await metrics(cdp);
        if (w.requests.length === mark) floor.push((after.TaskDuration - before.TaskDuration) * 1000);
        mark = w.requests.length;
        before = after;
      }
      problems.push(...w.problems);
      await cdp.detach();
      await w.close();
      const k = clean.TaskDuration.length;
      log(`  ${n} turns: ${k} clean cycles of ${CYCLES}; median task ${f2(median(clean.TaskDuration))} ms, script ${f2(median(clean.ScriptDuration))}, ` +
        `layout ${f2(median(clean.LayoutDuration))}, style ${f2(median(clean.RecalcStyleDuration))}, main-thread CPU ${f2(median(clean.ThreadTime))}; ` +
        `task over all cycles ${f2(Math.min(...everyTask))}..${f2(Math.max(...everyTask))} ms`);
      log(`    floor without a poll (same sampling, stopped chat): task ${f2(median(floor))} ms, median of ${floor.length}`);
      log(`    the same change by a bare timer, no poll (same sampling, running chat): task ${bare.map(f2).join(' ')} ms`);
      log(`    trace of ${TRACE_SECONDS} s (${tb.polls} polls), main thread ${f1(tb.busy)} ms per poll under tracing; most self time (ms per poll): ${tb.top.join(', ')}`);
      const m = median(clean.TaskDuration);
      const rt = REDRAW_TARGETS[n];
      rows.push([`poll-and-redraw main thread, ${n}+1 turns (median of ${k})`,
        `${f2(m)} ms (CPU ${f2(median(clean.ThreadTime))}, script ${f2(median(clean.ScriptDuration))}, floor ${f2(median(floor))})`,
        rt ? `<= ${rt} ms` : '-', rt ? (m <= rt ? 'met' : 'missed') : '']);
      rows.push([`  floor: the same DOM change and scroll made by a bare 450 ms timer in the page, no poll (median of ${bare.length})`,
        `${f2(median(bare))} ms`, '-', '']);
    }

    log(`  (redraw phase done ${((Date.now() - t0) / 1000).toFixed(0)} s into the run)`);
    if (!PARTS.has('mail')) {
      log('mail: left out (TESS_UI_PARTS)');
    } else if (peers) {
      log(`mail: ${MAIL_MESSAGES} messages in a real Dovecot, ${MAIL_CYCLES} load-and-redraws and searches of the Mail page ...`);
      await mailRedraw(browser, app, peers, rows, problems);
    } else {
      log('mail: /usr/sbin/dovecot is missing (scripts/deps.sh installs it): the Mail page figures are left out');
    }
    if (PARTS.has('heap')) {
      // 3. JS heap after a forced collection, sampled while the window polls the streaming 100-turn chat.
      const n = 100;
      // One character per piece: the streamed answer itself adds next to nothing to the heap.
      ollama.setScript({ rules: [{ role: 'writer', pieces: ['Streaming '], hold: true, hold_ms: 100, hold_piece: '.' }] });
      const sent = await app.api('/api/chat/send', { chat: ids[n], text: 'Keep talking for a long time', attachments: [] });
      if (!sent.ok) throw new Error('send: ' + JSON.stringify(sent));
      await h.waitFor(async () => (await app.api('/api/chat?id=' + ids[n])).chat.running, 10000, 'the turn to run');
      const w = await openOn(browser, app, ids[n], n + 2);
      const cdp = await cdpOf(w.page);
      log(`heap: ${HEAP_WARMUP.toFixed(0)} s warm-up, then ${HEAP_SECONDS} s while the ${n + 2}-turn chat streams, ` +
        `a sample every ${HEAP_EVERY} s after HeapProfiler.collectGarbage ...`);
      await cdp.send('HeapProfiler.collectGarbage');
      const opened = await metrics(cdp);
      await h.sleep(HEAP_WARMUP * 1000);
      const samples = [];
      const hs = Date.now();
      let restarts = 0;
      for (;;) {
        await cdp.send('HeapProfiler.collectGarbage');
        const m = await metrics(cdp);
        samples.push({ t: (Date.now() - hs) / 1000, heap: m.JSHeapUsedSize, nodes: m.Nodes, polls: w.calls('/api/chat').length });
        if (Date.now() - hs >= HEAP_SECONDS * 1000) break;
        await h.sleep(Math.min(HEAP_EVERY * 1000, HEAP_SECONDS * 1000 - (Date.now() - hs)));
        // A turn that ended on its own stops the polls: ask again from the page, as the user would
        // (through CDP, so that no helper script of playwright's lands in the measured heap).
        if (!(await app.api('/api/chat?id=' + ids[n])).chat.running) {
          restarts++;
          await cdp.send('Runtime.evaluate', { expression: "send('Go on')", awaitPromise: true });
        }
      }
      const ran = (Date.now() - hs) / 1000;
      const answerChars = await w.page.evaluate(() => chat.turns[chat.turns.length - 1].answer.length);
      problems.push(...w.problems);
      await cdp.detach();
      await w.close();
      await app.api('/api/chat/stop?id=' + ids[n], {});
      const first = samples[0], last = samples[samples.length - 1];
      const mt = samples.reduce((a, s) => a + s.t, 0) / samples.length;
      const mh = samples.reduce((a, s) => a + s.heap, 0) / samples.length;
      const sxx = samples.reduce((a, s) => a + (s.t - mt) ** 2, 0);
      const lsq = sxx ? samples.reduce((a, s) => a + (s.t - mt) * (s.heap - mh), 0) / sxx : 0;  // bytes per second
      // The median of pairwise slopes: one sample caught with a poll's reply in flight does not tilt it.
      const pairs = [];
      for (let i = 0; i < samples.length; i++)
        for (let j = i + 1; j < samples.length; j++) pairs.push((samples[j].heap - samples[i].heap) / (samples[j].t - samples[i].t));
      const slope = pairs.length ? median(pairs) : 0;
      const peak = Math.max(...samples.map((s) => s.heap));
      log(`  sampled for ${ran.toFixed(1)} s after the warm-up, ${samples.length} samples, ${last.polls - first.polls} polls, ${restarts} restarted turns, ` +
        `streamed answer ${answerChars} characters; nodes ${first.nodes} -> ${last.nodes}`);
      log(`  heap MB: ${mb(opened.JSHeapUsedSize)} on opening; then ${samples.map((s) => mb(s.heap)).join(' ')}; ` +
        `peak ${mb(peak)}, least-squares slope ${f1((lsq * 60) / 1024)} KB/min`);
      const tenMin = (slope * 600) / 1048576;
      rows.push([`JS heap while polling, start -> end over ${ran.toFixed(0)} s`, `${mb(first.heap)} -> ${mb(last.heap)} MB`, 'no growth', '']);
      rows.push(['  slope (median of pairwise slopes), extrapolated to 10 min', `${f1((slope * 60) / 1024)} KB/min, ${f2(tenMin)} MB`,
        `no growth (< ${HEAP_BUDGET_MB} MB per 10 min)`, tenMin < HEAP_BUDGET_MB ? 'met' : 'missed']);

    }
    if (problems.length) log('page problems seen: ' + [...new Set(problems)].slice(0, 5).join(' | '));
    log('');
    table(rows);
    log(`ui bench took ${((Date.now() - t0) / 1000).toFixed(0)} s`);
  } finally {
    await browser.close().catch(() => {});
    await app.stop().catch(() => {});
    await ollama.stop().catch(() => {});
    if (peers) await peers.stop().catch(() => {});
  }
}

main().then(() => process.exit(0), (e) => {
  console.error('ui bench: ' + (e && e.stack ? e.stack : e));
  process.exit(1);
});
