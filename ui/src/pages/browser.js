// The Browser page: a goal for the assistant to carry out in Chrome or Edge, and its questions.

// The last /api/browser reply, and the goal being typed (kept across redraws).
let bro = null;
let broGoal = '';
// Why the last open failed, said on the page until the browser is open (a toast is gone before the user
// looks); and the error of a task seen to end while the browser was not open, which goes once it is.
let broOpenError = '';
let broStaleError = '';

function broErrorKey(task) {
  return JSON.stringify([task.goal, task.error, (task.steps || []).length]);
}

function broMissing(head) {
  return div('wrap', '<h1>' + head + '</h1>' + div('card', div('empty', '<div class="badge big">' + ic('globe') +
    '</div>' +
    '<b>' + tx('Google Chrome or Microsoft Edge was not found', 'ไม่พบ Google Chrome หรือ Microsoft Edge') + '</b>' +
    tx('Install one of them to let the assistant work on websites for you.',
    'ติดตั้งตัวใดตัวหนึ่งเพื่อให้ผู้ช่วยทำงานบนเว็บไซต์แทนคุณได้'))));
}

function broHead(head) {
  return div('row', '<h1 class="grow">' + head + '</h1>' + (bro.running
    ? btn('danger', 'broClose', tx('Close the browser', 'ปิดเบราว์เซอร์'))
    : btn('primary', 'broStart', ic('globe') + tx('Open the browser', 'เปิดเบราว์เซอร์')))) +
    '<p class="sub">' +
    tx('The assistant gets a browser window of its own (Chrome or Edge, with a separate profile). ' +
      'Sign in to the sites you want it to use there once; it then opens pages, presses and fills in forms for you.',
    'ผู้ช่วยมีหน้าต่างเบราว์เซอร์ของตัวเอง (Chrome หรือ Edge โปรไฟล์แยกต่างหาก) ' +
      'เข้าสู่ระบบเว็บที่ต้องการให้ใช้ในหน้าต่างนั้นครั้งเดียว แล้วผู้ช่วยจะเปิดหน้า กดปุ่ม และกรอกฟอร์มแทนคุณได้') +
      '</p>' + (broOpenError ? '<div class="err" id="bro-open-err" style="margin:-12px 0 14px">' + esc(broOpenError) + '</div>' : '');
}

// The goal box with its run or stop button.
function broGoalBox(task) {
  return '<textarea id="bro-goal" rows="2" placeholder="' +
    tx('e.g. Open the Revenue Department site and find the 2026 corporate tax filing dates',
      'เช่น เปิดเว็บกรมสรรพากร แล้วหากำหนดยื่นภาษีนิติบุคคลปี 2569') + '"' +
    (task.running ? ' disabled>' + esc(task.goal) : '>' + esc(broGoal)) + '</textarea>' +
    div('row', div('grow small faint',
    tx('It asks you before typing anything and before pressing buttons that send, buy, pay or ' +
      'delete. It never fills in passwords or card numbers.',
    'ผู้ช่วยจะถามก่อนพิมพ์ข้อความ และก่อนกดปุ่มที่ส่ง ซื้อ ชำระเงิน หรือลบ · ไม่กรอกรหัสผ่านหรือเลขบัตรให้เด็ดขาด')) +
      (task.running ? btn('danger', 'broStop', ic('stop') + tx('Stop', 'หยุด'))
        : btn('primary', 'broRun', ic('send') + tx('Do it', 'ให้ผู้ช่วยทำ'))));
}

// The task: its question, its steps, and its answer or error.
function broTask(task) {
  const steps = task.steps || [];
  let h = '';
  if (task.ask) {
    h += div('notice', '<b>' + tx('The assistant asks:', 'ผู้ช่วยขอยืนยัน:') + '</b> ' + esc(task.ask) +
      div('row', btn('primary', 'broYes', tx('Yes, go ahead', 'ใช่ ทำเลย')) + btn('', 'broNo', tx('No', 'ไม่'))));
  }
  if (steps.length) h += stepsList(steps);
  if (task.running && !task.ask)
    h += div('thinking small muted', tx('Working', 'กำลังทำงาน') + ' <span class="caret"></span>');
  if (task.answer) h += div('ans', md(task.answer));
  if (task.error && !(bro.running && broErrorKey(task) === broStaleError)) h += div('err', esc(task.error));
  return h;
}

function broTabRow(x) {
  return div('row frow', div('grow', '<b class="ell">' + esc(x.title || x.url) + '</b>' +
    span('ell small muted mono', esc(x.url))) +
    (x.active ? span('tag acc', tx('Working here', 'ทำงานในแท็บนี้'))
      : btn('ghost', 'broTab', tx('Use this tab', 'ใช้แท็บนี้'), ' data-id="' + esc(x.id) + '"')));
}

function broTabs() {
  const tabs = bro.tabs || [];
  return div('card', '<h3>' + tx('Open tabs', 'แท็บที่เปิดอยู่') + '</h3>' +
    (tabs.length ? '' : div('small muted', tx('No tab is open.', 'ไม่มีแท็บเปิดอยู่'))) + tabs.map(broTabRow).join(''));
}

function viewBrowser() {
  const pg = $('#page');
  if (!pg || page !== 'browser') return;
  const head = tx('Browser', 'เบราว์เซอร์');
  if (!bro) {
    pg.innerHTML = div('wrap', '<h1>' + head + '</h1>');
    return;
  }
  if (!bro.available) {
    pg.innerHTML = broMissing(head);
    return;
  }
  const task = bro.task || {};
  const work = div('card', '<h3>' + tx('Ask the assistant to do something on the web', 'สั่งให้ผู้ช่วยทำงานบนเว็บ') +
    '</h3>' +
    broGoalBox(task) + broTask(task));
  pg.innerHTML = div('wrap', broHead(head) + work + (bro.running ? broTabs() : ''));
}

async function loadBrowser() {
  const r = await api('/api/browser');
  if (!r || !r.ok) return;
  bro = r;
  const task = bro.task || {};
  if (bro.running) broOpenError = '';
  else if (!task.running && task.error) broStaleError = broErrorKey(task);
}

// Redraws unless the user is typing a new goal: the box keeps its text and its focus.
function showBrowser() {
  if (page !== 'browser') return;
  const g = $('#bro-goal');
  const running = !!(bro && bro.task && bro.task.running);
  if (g && !running && document.activeElement === g) {
    broGoal = g.value;
    return;
  }
  viewBrowser();
}

MORE.pages.browser = async function () {
  viewBrowser();
  await loadBrowser();
  showBrowser();
};

async function broReload() {
  await loadBrowser();
  showBrowser();
}

Object.assign(MORE.act, {
  broStart: async function (el) {
    el.disabled = true;
    const r = await api('/api/browser/start', {});
    broOpenError = r.ok ? '' : r.message;
    await broReload();
  },
  broClose: async function () {
    await api('/api/browser/close', {});
    await broReload();
  },
  broTab: async function (el) {
    const r = await api('/api/browser/tab', { id: el.dataset.id || '' });
    if (!r.ok) toast(r.message);
    await broReload();
  },
  broRun: async function () {
    const g = $('#bro-goal');
    if (g) broGoal = g.value;
    const r = await api('/api/browser/task', { goal: broGoal });
    if (!r.ok) {
      toast(r.message);
      return;
    }
    if (g) g.blur();
    await broReload();
  },
  broStop: async function () {
    await api('/api/browser/stop', {});
    await broReload();
  },
  broYes: async function () { await broAnswer(true); },
  broNo: async function () { await broAnswer(false); },
});

// The banner on every page and this page's notice answer the same way.
async function broAnswer(yes) {
  await api('/api/browser/answer', { yes: yes });
  await refreshState();
  if (page === 'browser') await broReload();
}

const broPrevInput = MORE.input;
MORE.input = function (el) {
  if (el.id === 'bro-goal') broGoal = el.value;
  else if (broPrevInput) broPrevInput(el);
};
