// The Assistant page: the chat list, the chat, the composer and the mail drafts under an answer.

let chats = [];
let chatID = localStorage.getItem('chat') || '';
let chat = null;
let chatQuery = '';
let attachments = [];
let draft = '';
let pollTimer = 0;
let chatLoads = 0;  // loads of the open chat on their way
let searchTimer = 0;
// Answers already turned into HTML blocks, by turn id: a streaming answer re-renders only its own turn.
const mdMemo = new Map();
const CARET = '<span class="caret"></span>';

// The answer's blocks, and the blinking bar while the turn runs.
function answerBlocks(turn) {
  const hit = mdMemo.get(turn.id);
  let b = hit && hit[0] === turn.answer ? hit[1] : null;
  if (!b) {
    b = mdBlocks(turn.answer);
    mdMemo.set(turn.id, [turn.answer, b]);
  }
  return turn.done ? b : b.concat(CARET);
}

async function loadChats() {
  const r = await api('/api/chats' + (chatQuery ? '?q=' + encodeURIComponent(chatQuery) : ''));
  chats = r.ok && Array.isArray(r.chats) ? r.chats : [];
}

// Loads the open chat; a reply older than the view already shown is dropped. True when the shown
// chat changed. Polls go through the worker; a first load does not wait for it to start.
async function loadChat(polled) {
  chatLoads++;
  try {
    return await loadChatNow(polled);
  } finally {
    chatLoads--;
  }
}

async function loadChatNow(polled) {
  if (!chatID) {
    const had = chat !== null;
    chat = null;
    return had;
  }
  const id = chatID;
  const r = polled ? await getChat(id) : await api('/api/chat?id=' + encodeURIComponent(id));
  if (id !== chatID) return false;
  if (!r.ok || !r.chat) {
    chat = null;
    chatID = '';
    localStorage.removeItem('chat');
    return true;
  }
  if (chat && chat.id === r.chat.id && Number(r.chat.rev) < Number(chat.rev)) return false;
  const changed = !chat || chat.id !== r.chat.id || chat.rev !== r.chat.rev || chat.running !== r.chat.running;
  if (!chat || chat.id !== r.chat.id) mdMemo.clear();
  chat = r.chat;
  return changed;
}

function chatItem(c) {
  return '<div class="chatitem' + (c.id === chatID ? ' on' : '') + '" data-act="openChat" data-id="' + esc(c.id) +
    '">' +
    (c.running ? '<span class="dot"></span>' : '') + div('grow', div('ctitle', esc(c.title)) +
    div('ctime', esc(when(c.updated_at)))) +
    btn('ghost icon cmore', 'chatMenu', ic('more'), ' data-id="' + esc(c.id) + '" title="' + tx('More', 'เพิ่มเติม') +
    '"') + '</div>';
}

function chatListHTML() {
  if (!chats.length)
    return '<div class="small muted pad">' + esc(chatQuery ? t('No chat matches.', 'ไม่พบแชทที่ตรงกัน')
      : t('Your conversations appear here.', 'ประวัติการสนทนาจะอยู่ตรงนี้')) + '</div>';
  return chats.map(chatItem).join('');
}

function turnHTML(tu, last) {
  return turnParts(tu, last).parts.join('');
}

// A turn's drawing as its top-level elements, one element's HTML each; ans is the index of the answer
// block (whose own blocks are in blocks), or -1.
function turnParts(tu, last) {
  const steps = tu.steps || [];
  const parts = ['<div class="qrow"><div class="q">' + esc(tu.question) + '</div></div>'];
  let ans = -1;
  let blocks = [];
  const sizes = [];  // elements per part where it is not one
  if (tu.attached && tu.attached.length)
    parts.push(div('atts', tu.attached.map(function (n) { return span('tag', ic('clip') + esc(n)); }).join('')));
  if (steps.length) parts.push(stepsList(steps));
  if (!tu.done && !tu.answer)
    parts.push(div('thinking small muted', esc(steps.length ? t('Working', 'กำลังทำงาน') : t('Thinking', 'กำลังคิด')) +
      ' ' + CARET));
  if (tu.answer) {
    blocks = answerBlocks(tu);
    ans = parts.length;
    parts.push('<div class="ans">' + blocks.join('') + '</div>');
  }
  if (tu.error) parts.push('<div class="err">' + esc(tu.error) + '</div>');
  (tu.files || []).forEach(function (f, i) { parts.push(madeFileCard(tu, f, i)); });
  const drafts = draftsHTML(tu);
  if (drafts) {
    parts.push(drafts);
    sizes[parts.length - 1] = tu.drafts.length;
  }
  if (tu.done && tu.sources && tu.sources.length) parts.push(sourcesHTML(tu.sources));
  if (tu.done && (tu.answer || tu.error)) parts.push(turnTools(tu, last));
  return { parts: parts, ans: ans, blocks: blocks, sizes: sizes };
}

// A file the assistant made, with Open and Folder.
function madeFileCard(tu, f, i) {
  const at = ' data-turn="' + esc(tu.id) + '" data-index="' + i + '"';
  return div('filecard', div('badge', ic('file')) + div('grow', '<b>' + esc(f.name) + '</b>' +
    div('small muted mono ell', esc(folderOf(f.path)))) +
    btn('', 'openMade', tx('Open', 'เปิด'), at) + btn('ghost', 'openMade', tx('Folder', 'โฟลเดอร์'), at +
    ' data-folder="1"'));
}

function sourcesHTML(sources) {
  return div('srcs', sources.map(function (s, i) {
    return '<button class="tag src" data-act="openURL" data-url="' + esc(s.url) + '" title="' + esc(s.url) + '">[' +
      (i + 1) + '] ' +
      esc(s.title) + '</button>';
  }).join(''));
}

// Rating, copy, and for the last turn "try again", under a finished answer.
function turnTools(tu, last) {
  const tid = esc(tu.id);
  const rate = function (value, on, title, icon) {
    return btn('ghost icon' + (on ? ' on' : ''), 'rate', ic(icon), ' data-turn="' + tid + '" data-value="' + value +
      '" title="' + title + '"');
  };
  return div('tools', rate('1', tu.rating === 1, tx('Good answer', 'คำตอบดี'), 'up') +
    rate('-1', tu.rating === -1, tx('Not helpful', 'ยังไม่ตรง'), 'down') +
    btn('ghost icon', 'copy', ic('copy'), ' data-turn="' + tid + '" title="' + tx('Copy', 'คัดลอก') + '"') +
    (last && !chat.running ? btn('ghost', 'retry', ic('retry') +
    tx('Try again differently', 'ลองตอบใหม่อีกแบบ'), ' data-turn="' + tid + '"') : '') +
    (tu.model ? span('model', esc(tu.model)) : ''));
}

function helloSuggestions() {
  const clinicReady = !!(S && S.clinic && S.clinic.ready);
  const hasMail = !!(S && S.links && S.links.mail > 0);
  const sug = [
    clinicReady ? t('How many patients are in the queue today?', 'วันนี้ที่คลินิกมีคิวกี่คน')
      : t('Summarise today’s top technology news', 'สรุปข่าวเทคโนโลยีเด่นวันนี้'),
    t('Calculate 7% VAT on 12,500 baht and the total', 'คำนวณ VAT 7% ของ 12,500 บาท และยอดรวม'),
    hasMail ? t('Summarise my unread email', 'สรุปอีเมลที่ยังไม่ได้อ่านให้หน่อย')
      : t('Make an Excel table of a weekly cleaning roster', 'ทำตาราง Excel เวรทำความสะอาดรายสัปดาห์'),
  ];
  return div('sugs', sug.map(function (s) { return btn('', 'suggest', esc(s)); }).join(''));
}

// What to do when the model runner or a model is missing.
function helloNotice() {
  const o = (S && S.ollama) || {};
  const model = (S && S.default_model) || '';
  const cmd = tx('Open “Command Prompt” and run', 'เปิด “Command Prompt” แล้วรัน') +
    ' <code class="mono">ollama pull ' + esc(model) + '</code>';
  if (S && !o.running) {
    return div('notice', '<b>' +
      tx('The AI engine is not installed on this PC yet.', 'ยังไม่พบตัวประมวลผล AI ในเครื่องนี้') + '</b><p>' +
      tx('Tessarine AI answers with a model that runs on your own PC (Ollama) — nothing is sent to a cloud AI.',
        'Tessarine AI ตอบด้วยโมเดลที่ทำงานในเครื่องคุณเอง (Ollama) ไม่ส่งข้อมูลไปที่ AI บนคลาวด์') + '</p><ol><li>' +
      tx('Install Ollama from', 'ติดตั้ง Ollama จาก') +
      ' <a href="#" data-act="openURL" data-url="https://ollama.com/download">ollama.com/download</a></li>' +
      '<li>' + cmd + '</li><li>' + tx('Come back here and ask.', 'กลับมาที่หน้านี้แล้วถามได้เลย') + '</li></ol>');
  }
  if (S && !o.chosen) return div('notice', '<b>' + tx('No AI model is downloaded yet.', 'ยังไม่มีโมเดล AI ในเครื่อง') +
    '</b><p>' + cmd + '</p>');
  return '';
}

function helloHTML() {
  return '<div class="hello"><img src="appicon.png" alt=""><h1>' + tx('What can I help with?', 'ให้ช่วยอะไรดีครับ') +
    '</h1>' +
    '<p class="muted">' +
    tx('Ask anything — I can search the web, find and read your files, read your mail and calendar, ' +
      'work on websites, do exact arithmetic, write Word / Excel files, and do jobs for you every day.',
    'ถามได้ทุกเรื่อง — ค้นเว็บ ค้นและอ่านไฟล์ในเครื่อง อ่านอีเมลและปฏิทิน ทำงานบนเว็บไซต์ คำนวณตัวเลขแม่นยำ ' +
      'สร้างไฟล์ Word / Excel และทำงานประจำให้ทุกวัน') + ' ' +
    tx('I can also look into your clinic.', 'และดูข้อมูลคลินิกของคุณได้') + '</p>' + helloSuggestions() +
    helloNotice() + '</div>';
}

function renderChips() {
  const box = $('#chips');
  if (!box) return;
  box.innerHTML = attachments.map(function (a, i) {
    return span('tag chip', ic('clip') + span('ell', esc(a.name)) +
      '<button class="x" data-act="dropAtt" data-index="' + i + '">✕</button>');
  }).join('');
}

function sendButton() {
  const b = $('#send');
  if (!b) return;
  const running = !!(chat && chat.running);
  const title = running ? t('Stop', 'หยุด') : t('Send', 'ส่ง');
  // Left alone when nothing changed: a poll would otherwise rebuild its icon every time.
  if (b.dataset.act === (running ? 'stop' : 'send') && b.title === title) return;
  b.dataset.act = running ? 'stop' : 'send';
  b.title = title;
  b.innerHTML = ic(running ? 'stop' : 'send');
}

function renderTurns(stick) {
  const box = $('#turns');
  if (!box) return;
  const atBottom = !stick && box.scrollHeight - box.scrollTop - box.clientHeight <= 80;
  if (!chat || !chat.turns || !chat.turns.length) {
    box.innerHTML = helloHTML();
    box.dataset.chat = '';
  } else {
    if (box.dataset.chat !== chat.id) {
      box.innerHTML = '';
      box.dataset.chat = chat.id;
    }
    // Only turns whose drawing changed are replaced, so a selection in older turns survives. A turn
    // the poll kept as it was (the same object) is not even drawn again.
    const n = chat.turns.length;
    const key = (isEn() ? 'en' : 'th') + (chat.running ? '1' : '0');
    if (!box.children.length) {
      // An empty box is filled by one parse: a parse per turn costs several times as much on a long chat.
      const draws = chat.turns.map(function (tu, i) { return turnParts(tu, i === n - 1); });
      box.innerHTML = draws.map(function (d, i) {
        return '<div class="turn" data-turn="' + esc(chat.turns[i].id) + '">' + d.parts.join('') + '</div>';
      }).join('');
      // Each turn must have parsed into its own element; anything else is drawn turn by turn below.
      if (box.children.length !== n) box.innerHTML = '';
      else chat.turns.forEach(function (tu, i) {
        const el = box.children[i];
        if (el.dataset.turn !== tu.id) return;
        el._draw = draws[i];
        el._turn = tu;
        el._key = key;
        el._last = i === n - 1;
      });
    }
    chat.turns.forEach(function (tu, i) {
      const last = i === n - 1;
      let el = box.children[i];
      if (el && el._turn === tu && el._key === key && el._last === last) return;
      const d = turnParts(tu, last);
      if (!el) {
        el = document.createElement('div');
        el.className = 'turn';
        box.appendChild(el);
      }
      // Another turn's element, or one the patch could not follow, is drawn whole.
      if (el.dataset.turn !== tu.id || !el._draw || !patchTurn(el, el._draw, d)) {
        el.dataset.turn = tu.id;
        el.innerHTML = d.parts.join('');
      }
      el._draw = d;
      el._turn = tu;
      el._key = key;
      el._last = last;
    });
    while (box.children.length > n) box.lastElementChild.remove();
  }
  sendButton();
  if (stick || atBottom) box.scrollTop = box.scrollHeight;
}

function webOn() {
  return !(S && S.settings && S.settings.ask_uses_web === false);
}

function cbarHTML() {
  const model = (S && S.ollama && S.ollama.chosen) || '';
  return btn('ghost icon', 'attach', ic('clip'), ' title="' + tx('Attach files', 'แนบไฟล์') + '"') +
    btn('ghost', 'toggleWeb', ic('globe') + tx('Web search', 'ค้นเว็บ') + ': <b>' +
    esc(webOn() ? t('on', 'เปิด') : t('off', 'ปิด')) + '</b>',
      ' title="' + tx('Let the assistant search the web', 'ให้ผู้ช่วยค้นเว็บได้') + '"') + spacer() +
    span('small faint', esc(model)) + '<button id="send" class="btn primary round" data-act="send"></button>';
}

// have: the open chat is loaded already and is drawn as it is.
async function renderAsk(have) {
  const pg = $('#page');
  if (!pg) return;
  if (chat && chat.id !== chatID) chat = null;
  const list = div('chatlist', btn('primary wide', 'newChat', ic('plus') + tx('New chat', 'แชทใหม่')) +
    '<input type="search" id="chat-search" placeholder="' + tx('Search chats', 'ค้นหาแชท') + '" value="' +
    esc(chatQuery) + '">' +
    '<div id="chat-items">' + chatListHTML() + '</div>');
  const composer = div('composer', div('cbox', '<div id="chips"></div>' +
    '<textarea id="q" rows="1" placeholder="' + tx('Ask Tessarine AI…', 'ถาม Tessarine AI…') + '">' + esc(draft) +
    '</textarea>' +
    div('cbar', cbarHTML())));
  pg.innerHTML = div('ask', list + div('conv', '<div id="turns"></div>' + composer));
  growBox();
  renderChips();
  renderTurns(true);
  if (!have) {
    await loadChat();
    if (page !== 'ask') return;
    renderTurns(true);
  }
  watchChat();
}

// The chat list and the open chat, asked for together with the first state: a slow model status
// does not hold them up. Drawn at once when there is a chat with turns to show (the greeting needs the
// state) and the state has not come yet: true. When the state came first the replies are kept for
// the first full drawing, so it needs no second round trip: "kept".
async function earlyAsk() {
  const id = chatID;
  if (!id) return false;
  const both = await Promise.all([api('/api/chats'), api('/api/chat?id=' + encodeURIComponent(id))]);
  const l = both[0], r = both[1];
  if (page !== 'ask' || id !== chatID || chat || !l.ok || !r.ok || !r.chat || !Array.isArray(r.chat.turns) ||
      !r.chat.turns.length)
    return false;
  chats = Array.isArray(l.chats) ? l.chats : [];
  chat = r.chat;
  if (S) return 'kept';
  renderAsk(true);
  return true;
}

function growBox() {
  const q = $('#q');
  if (!q) return;
  // Empty, the box keeps its one-row height, measured by nothing: a forced layout here would lay out
  // the whole page once more before its first drawing.
  if (!q.value) {
    q.style.height = '';
    return;
  }
  q.style.height = 'auto';
  q.style.height = Math.min(q.scrollHeight, 180) + 'px';
}

function redrawChatList() {
  const box = $('#chat-items');
  if (box) box.innerHTML = chatListHTML();
}

// Polls the open chat every 450 ms while it runs; a poll never starts while the previous one is open.
function watchChat() {
  clearInterval(pollTimer);
  let open = false;
  pollTimer = setInterval(async function () {
    // A poll waits for a load already on its way (the first drawing's, a rating's) instead of adding a second,
    // and none is made while the program cannot be reached.
    if (open || lost || chatLoads || page !== 'ask' || !chatID || !chat || !chat.running) return;
    open = true;
    try {
      const changed = await loadChat(true);
      if (page !== 'ask') return;
      if (changed) renderTurns(false);
      if (!chat || !chat.running) {
        await loadChats();
        redrawChatList();
        await refreshState();
      }
    } finally {
      open = false;
    }
  }, 450);
}

async function send(text) {
  const box = $('#q');
  const q = String(text !== undefined ? text : box ? box.value : draft).trim();
  if (!q) return;
  const r = await api('/api/chat/send', { chat: chatID, text: q, attachments: attachments });
  if (!r.ok) {
    toast(r.message);
    return;
  }
  chatID = r.chat;
  localStorage.setItem('chat', chatID);
  draft = '';
  attachments = [];
  const b = $('#q');
  if (b) b.value = '';
  growBox();
  renderChips();
  await loadChat();
  await loadChats();
  if (page !== 'ask') return;
  redrawChatList();
  renderTurns(true);
  watchChat();
}

async function uploadFiles(list) {
  for (const f of list) {
    if (attachments.length >= 5) {
      toast(t('Up to 5 files per question.', 'แนบได้ไม่เกิน 5 ไฟล์ต่อคำถาม'));
      break;
    }
    const fd = new FormData();
    fd.append('file', f, f.name);
    const r = await api('/api/upload', fd);
    if (r.ok) attachments.push({ id: r.id, name: r.name });
    else toast(r.message);
  }
  renderChips();
}

function turnOf(id) {
  return chat && chat.turns ? chat.turns.find(function (x) { return x.id === id; }) : null;
}

Object.assign(act, {
  newChat: function () {
    chatID = '';
    chat = null;
    localStorage.removeItem('chat');
    renderAsk();
  },
  openChat: function (el) {
    chatID = el.dataset.id;
    localStorage.setItem('chat', chatID);
    renderAsk();
  },
  chatMenu: function (el) {
    const id = el.dataset.id;
    const c = chats.find(function (x) { return x.id === id; }) || (chat && chat.id === id ? chat : {});
    modal('<h3>' + tx('Chat', 'แชท') + '</h3>' +
      '<label class="f">' + tx('Title', 'ชื่อแชท') + '<input type="text" id="chat-title" value="' + esc(c.title) +
      '"></label>' +
      div('foot', btn('danger', 'chatDelete', tx('Delete chat', 'ลบแชท'), ' data-id="' + esc(id) + '"') + spacer() +
      cancelButton() +
        btn('primary', 'chatRename', tx('Save', 'บันทึก'), ' data-id="' + esc(id) + '"')));
  },
  chatRename: async function (el) {
    const f = $('#chat-title');
    const r = await api('/api/chat/rename?id=' + encodeURIComponent(el.dataset.id), { title: f ? f.value : '' });
    closeModal();
    if (!r.ok) toast(r.message);
    await loadChats();
    redrawChatList();
  },
  chatDelete: async function (el) {
    const id = el.dataset.id;
    const r = await api('/api/chat?id=' + encodeURIComponent(id), undefined, 'DELETE');
    closeModal();
    if (!r.ok) return toast(r.message);
    if (id === chatID) {
      chatID = '';
      chat = null;
      localStorage.removeItem('chat');
    }
    renderPage();
  },
  send: function () { send(); },
  suggest: function (el) { send(el.textContent); },
  stop: function () {
    if (chatID) api('/api/chat/stop?id=' + encodeURIComponent(chatID), {});
  },
  attach: function () { $('#filepick').click(); },
  dropAtt: function (el) {
    attachments.splice(Number(el.dataset.index), 1);
    renderChips();
  },
  toggleWeb: async function () {
    const q = $('#q');
    if (q) draft = q.value;
    await setSetting('ask_uses_web', !webOn());
    if (page === 'ask') renderAsk();
  },
  rate: async function (el) {
    await api('/api/chat/rate?id=' +
      encodeURIComponent(chatID), { turn: el.dataset.turn, value: Number(el.dataset.value) });
    await loadChat();
    renderTurns(false);
  },
  retry: async function (el) {
    const r = await api('/api/chat/retry?id=' + encodeURIComponent(chatID), { turn: el.dataset.turn });
    if (!r.ok) {
      toast(r.message);
      return;
    }
    await loadChat();
    renderTurns(true);
    watchChat();
  },
  copy: function (el) {
    const tu = turnOf(el.dataset.turn);
    if (!tu || !navigator.clipboard) return;
    navigator.clipboard.writeText(tu.answer || '').then(function () { toast(t('Copied', 'คัดลอกแล้ว')); },
      function () {});
  },
  openMade: async function (el) {
    const r = await api('/api/files/open', { chat: chatID, turn: el.dataset.turn, index: Number(el.dataset.index),
      folder: el.dataset.folder === '1' });
    if (!r.ok) toast(r.message);
  },
});

// Mail draft cards under an answer.
function draftsHTML(turn) {
  return (turn.drafts || []).map(function (d, i) {
    const right = d.sent
      ? span('tag ok', ic('check') + tx('Sent', 'ส่งแล้ว'))
      : btn('primary', 'mailDraft', tx('Check and send', 'ตรวจและส่ง'), ' data-turn="' + esc(turn.id) +
        '" data-index="' + i + '"');
    return div('filecard', div('badge', ic('mail')) + div('grow', '<b>' +
      esc(d.subject || t('(no subject)', '(ไม่มีหัวเรื่อง)')) + '</b>' +
      div('small muted', tx('To', 'ถึง') + ': ' + esc(d.to)) + div('small clamp2', esc(d.body))) + right);
  }).join('');
}
