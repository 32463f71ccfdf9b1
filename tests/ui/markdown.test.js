'use strict';
// The front end's pure functions, run inside the served page: Markdown, escaping and formatting.
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const h = require('./harness');

let app, browser, w;
before(async () => {
  app = await h.startApp({ settings: { lang: 'en' } });
  browser = await h.startBrowser();
  w = await h.openPage(browser, app);
});
after(async () => {
  await w.close();
  await browser.close();
  await app.stop();
});

const mdCases = [
  ['null gives nothing', null, ''],
  ['plain line', 'hello', '<p>hello</p>'],
  ['tags and ampersands stay text', '<img src=x onerror=alert(1)> & "q" \'a\'',
    '<p>&lt;img src=x onerror=alert(1)&gt; &amp; &quot;q&quot; &#39;a&#39;</p>'],
  ['two lines make one paragraph with a break', 'a\nb', '<p>a<br>b</p>'],
  ['a blank line starts a new paragraph', 'a\n\nb', '<p>a</p><p>b</p>'],
  ['windows line endings', 'a\r\nb\r\n\r\nc', '<p>a<br>b</p><p>c</p>'],
  ['bold, code and citations', '**x** `y` [1] [12] [123]',
    '<p><b>x</b> <code>y</code> <sup>[1]</sup> <sup>[12]</sup> [123]</p>'],
  ['bold is the shortest pair', '**a** and **b**', '<p><b>a</b> and <b>b</b></p>'],
  ['empty bold stays', '****', '<p>****</p>'],
  ['code does not protect from bold', '`**a**`', '<p><code><b>a</b></code></p>'],
  ['markup inside code is escaped', '`<b>`', '<p><code>&lt;b&gt;</code></p>'],
  ['headings of one to six marks', '# A\n###### B', '<h3>A</h3><h3>B</h3>'],
  ['seven marks make a paragraph', '####### C', '<p>####### C</p>'],
  ['a mark without a space is text', '#tag', '<p>#tag</p>'],
  ['bullets of three kinds', '- a\n* b\n• c', '<ul><li>a</li><li>b</li><li>c</li></ul>'],
  ['two asterisks at the start are bold, not a bullet', '**bold** text', '<p><b>bold</b> text</p>'],
  ['numbered list does not keep the number', '3. a\n4) b', '<ol><li>a</li><li>b</li></ol>'],
  ['bullet then number make two lists', '- a\n1. b', '<ul><li>a</li></ul><ol><li>b</li></ol>'],
  ['indented items are flat', '- a\n    - b', '<ul><li>a</li><li>b</li></ul>'],
  ['a plain line closes the list', '- a\ntext', '<ul><li>a</li></ul><p>text</p>'],
  ['table with a header, a rule and a row, then a paragraph', '| h1 | h2 |\n|---|:-:|\n| 1 | **2** |\nafter',
    '<table><tr><th>h1</th><th>h2</th></tr><tr><td>1</td><td><b>2</b></td></tr></table><p>after</p>'],
  ['rows of any length; an empty cell is no rule', '| a |\n| | - |\n|x|y|z|',
    '<table><tr><th>a</th></tr><tr><td></td><td>-</td></tr><tr><td>x</td><td>y</td><td>z</td></tr></table>'],
  ['markup in cells is escaped', '| <b> |', '<table><tr><th>&lt;b&gt;</th></tr></table>'],
  ['a paragraph before a table is closed first', 'p\n| a |', '<p>p</p><table><tr><th>a</th></tr></table>'],
  ['code block keeps lines as they are', '```js\n  x < 1\n**y**\n```', '<pre>  x &lt; 1\n**y**\n</pre>'],
  ['an unclosed fence shows the rest as code', 'a\n```\nb\n# c', '<p>a</p><pre>b\n# c\n</pre>'],
  ['a fence closes an open list', '- a\n```\nz\n```', '<ul><li>a</li></ul><pre>z\n</pre>'],
  ['lone dash is text', '-', '<p>-</p>'],
];

test('md renders the small Markdown subset, escaping first', async () => {
  const got = await w.page.evaluate((cases) => cases.map((c) => md(c[1])), mdCases);
  mdCases.forEach((c, i) => assert.equal(got[i], c[2], c[0]));
});

test('esc, size, folderOf and hhmm', async () => {
  const cases = [
    ['esc(null)', 'esc(null)', ''],
    ['esc(undefined)', 'esc(undefined)', ''],
    ['esc of the five characters', 'esc(`&<>"\'`)', '&amp;&lt;&gt;&quot;&#39;'],
    ['esc of a number', 'esc(5)', '5'],
    ['size 0', 'size(0)', '1 KB'],
    ['size 1536', 'size(1536)', '2 KB'],
    ['size exactly 1 MiB', 'size(1048576)', '1024 KB'],
    ['size above 1 MiB', 'size(1048577 + 104857)', '1.1 MB'],
    ['folderOf windows path', 'folderOf("C:\\\\Users\\\\a\\\\b.docx")', 'C:\\Users\\a'],
    ['folderOf slash path', 'folderOf("/home/u/doc.txt")', '/home/u'],
    ['folderOf mixed', 'folderOf("C:/a\\\\b/c")', 'C:/a\\b'],
    ['folderOf bare name', 'folderOf("x.txt")', ''],
    ['hhmm rounds', 'hhmm(59.6)', '01:00'],
    ['hhmm never negative', 'hhmm(-5)', '00:00'],
    ['hhmm does not wrap minutes', 'hhmm(3725)', '62:05'],
  ];
  const got = await w.page.evaluate((cs) => cs.map((c) => String(eval(c[1]))), cases);
  cases.forEach((c, i) => assert.equal(got[i], c[2], c[0]));
});

test('when shows a time today and a date otherwise, as the language\'s locale writes them', async () => {
  const r = await w.page.evaluate(() => {
    const now = new Date();
    const was = S.settings.lang;
    // Every month, a one- and a two-digit day, years whose last two digits differ by era.
    const dates = [];
    for (let m = 0; m < 12; m++) dates.push(new Date(2026, m, m % 2 ? 7 : 28, 14, 0));
    dates.push(new Date(2000, 0, 1, 0, 0), new Date(1957, 5, 30, 23, 59), new Date(2043, 11, 31, 12, 0));
    const times = [[9, 5], [0, 0], [23, 59], [12, 30]].map((x) => new Date(now.getFullYear(), now.getMonth(), now.getDate(), x[0], x[1]));
    const out = {};
    for (const lang of ['en', 'th']) {
      S.settings.lang = lang;
      const l = lang === 'en' ? 'en-GB' : 'th-TH';
      out[lang] = {
        dates: dates.map((d) => [when(d.toISOString()), d.toLocaleDateString(l, { day: 'numeric', month: 'short', year: '2-digit' })]),
        times: times.map((d) => [when(d.toISOString()), d.toLocaleTimeString(l, { hour: '2-digit', minute: '2-digit' })]),
      };
    }
    S.settings.lang = was;
    return { empty: when(''), bad: when('not a date'), ...out };
  });
  assert.equal(r.empty, '');
  assert.equal(r.bad, '');
  for (const lang of ['en', 'th'])
    for (const [got, want] of [...r[lang].dates, ...r[lang].times]) assert.equal(got, want, lang);
  assert.notEqual(r.en.dates[0][0], r.th.dates[0][0], 'the Thai date differs (Buddhist era)');
});

test('ic draws the named icon and the file icon for an unknown or inherited name', async () => {
  const r = await w.page.evaluate(() => ({
    file: ic('file'), unknown: ic('nope'), proto: ic('constructor'), proto2: ic('__proto__'), chat: ic('chat'),
    names: Object.keys(P).sort(),
  }));
  assert.equal(r.unknown, r.file);
  assert.equal(r.proto, r.file);
  assert.equal(r.proto2, r.file);
  assert.notEqual(r.chat, r.file);
  assert.match(r.chat, /^<svg class="ic" viewBox="0 0 24 24"/);
  assert.deepEqual(r.names, ['bolt', 'brain', 'cal', 'calc', 'chat', 'check', 'clinic', 'clip', 'clock', 'cloud', 'copy', 'cpu',
    'down', 'down2', 'file', 'folder', 'gear', 'globe', 'help', 'lock', 'mail', 'mic', 'more', 'newfile', 'paperclip', 'pin',
    'plug', 'plus', 'read', 'retry', 'search', 'send', 'stop', 'up', 'up2', 'x']);
  await w.assertClean();
});
