// The Browser page: a goal for the assistant to carry out in Chrome or Edge, and its questions.

// The last /api/browser reply, and the goal being typed (kept across redraws).
let bro = null;
let broGoal = '';

function viewBrowser() {
  const pg = $('#page');
  if (!pg || page !== 'browser') return;
  const head = esc(t('Browser', 'เบราว์เซอร์'));
  if (!bro) {
    pg.innerHTML = '<div class="wrap"><h1>' + head + '</h1></div>';
    return;
  }
  if (!bro.available) {
    pg.innerHTML = '<div class="wrap"><h1>' + head + '</h1><div class="card"><div class="empty"><div class="badge big">' +
      ic('globe') + '</div><b>' + esc(t('Google Chrome or Microsoft Edge was not found', 'ไม่พบ Google Chrome หรือ Microsoft Edge')) +
      '</b>' + esc(t('Install one of them to let the assistant work on websites for you.',
        'ติดตั้งตัวใดตัวหนึ่งเพื่อให้ผู้ช่วยทำงานบนเว็บไซต์แทนคุณได้')) + '</div></div></div>';
    return;
  }
  const task = bro.task || {};
  const steps = task.steps || [];
  let h = '<div class="wrap"><div class="row"><h1 class="grow">' + head + '</h1>' +
    (bro.running
      ? '<button class="btn danger" data-act="broClose">' + esc(t('Close the browser', 'ปิดเบราว์เซอร์')) + '</button>'
      : '<button class="btn primary" data-act="broStart">' + ic('globe') + esc(t('Open the browser', 'เปิดเบราว์เซอร์')) + '</button>') +
    '</div><p class="sub">' + esc(t('The assistant gets a browser window of its own (Chrome or Edge, with a separate profile). Sign in to the sites you want it to use there once; it then opens pages, presses and fills in forms for you.',
      'ผู้ช่วยมีหน้าต่างเบราว์เซอร์ของตัวเอง (Chrome หรือ Edge โปรไฟล์แยกต่างหาก) เข้าสู่ระบบเว็บที่ต้องการให้ใช้ในหน้าต่างนั้นครั้งเดียว แล้วผู้ช่วยจะเปิดหน้า กดปุ่ม และกรอกฟอร์มแทนคุณได้')) + '</p>';
  h += '<div class="card"><h3>' + esc(t('Ask the assistant to do something on the web', 'สั่งให้ผู้ช่วยทำงานบนเว็บ')) + '</h3>' +
    '<textarea id="bro-goal" rows="2" placeholder="' +
    esc(t('e.g. Open the Revenue Department site and find the 2026 corporate tax filing dates', 'เช่น เปิดเว็บกรมสรรพากร แล้วหากำหนดยื่นภาษีนิติบุคคลปี 2569')) + '"' +
    (task.running ? ' disabled>' + esc(task.goal) : '>' + esc(broGoal)) + '</textarea>' +
    '<div class="row"><div class="grow small faint">' + esc(t('It asks you before typing anything and before pressing buttons that send, buy, pay or delete. It never fills in passwords or card numbers.',
      'ผู้ช่วยจะถามก่อนพิมพ์ข้อความ และก่อนกดปุ่มที่ส่ง ซื้อ ชำระเงิน หรือลบ · ไม่กรอกรหัสผ่านหรือเลขบัตรให้เด็ดขาด')) + '</div>' +
    (task.running
      ? '<button class="btn danger" data-act="broStop">' + ic('stop') + esc(t('Stop', 'หยุด')) + '</button>'
      : '<button class="btn primary" data-act="broRun">' + ic('send') + esc(t('Do it', 'ให้ผู้ช่วยทำ')) + '</button>') + '</div>';
  if (task.ask) {
    h += '<div class="notice"><b>' + esc(t('The assistant asks:', 'ผู้ช่วยขอยืนยัน:')) + '</b> ' + esc(task.ask) +
      '<div class="row"><button class="btn primary" data-act="broYes">' + esc(t('Yes, go ahead', 'ใช่ ทำเลย')) +
      '</button><button class="btn" data-act="broNo">' + esc(t('No', 'ไม่')) + '</button></div></div>';
  }
  if (steps.length)
    h += '<ul class="steps">' + steps.map(function (s) { return '<li>' + ic(s.icon) + '<span>' + esc(s.text) + '</span></li>'; }).join('') + '</ul>';
  if (task.running && !task.ask)
    h += '<div class="thinking small muted">' + esc(t('Working', 'กำลังทำงาน')) + ' <span class="caret"></span></div>';
  if (task.answer) h += '<div class="ans">' + md(task.answer) + '</div>';
  if (task.error) h += '<div class="err">' + esc(task.error) + '</div>';
  h += '</div>';
  if (bro.running) {
    const tabs = bro.tabs || [];
    h += '<div class="card"><h3>' + esc(t('Open tabs', 'แท็บที่เปิดอยู่')) + '</h3>';
    if (!tabs.length) h += '<div class="small muted">' + esc(t('No tab is open.', 'ไม่มีแท็บเปิดอยู่')) + '</div>';
    h += tabs.map(function (x) {
      return '<div class="row frow"><div class="grow"><b class="ell">' + esc(x.title || x.url) + '</b><span class="ell small muted mono">' +
        esc(x.url) + '</span></div>' + (x.active
        ? '<span class="tag acc">' + esc(t('Working here', 'ทำงานในแท็บนี้')) + '</span>'
        : '<button class="btn ghost" data-act="broTab" data-id="' + esc(x.id) + '">' + esc(t('Use this tab', 'ใช้แท็บนี้')) + '</button>') + '</div>';
    }).join('') + '</div>';
  }
  pg.innerHTML = h + '</div>';
}

async function loadBrowser() {
  const r = await api('/api/browser');
  if (r && r.ok) bro = r;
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
    if (!r.ok) toast(r.message);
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
