// The delegated events of every page, the timers and the start-up.

Object.assign(act, MORE.act);
Object.assign(change, MORE.change);

document.addEventListener('click', function (e) {
  const m = $('#modal');
  if (m && !m.hidden && e.target === m) {
    closeModal();
    return;
  }
  const el = e.target.closest ? e.target.closest('[data-act]') : null;
  if (!el) return;
  e.preventDefault();
  if (el.disabled || el.classList.contains('disabled')) return;
  const f = Object.prototype.hasOwnProperty.call(act, el.dataset.act) ? act[el.dataset.act] : null;
  if (f) f(el, e);
});

document.addEventListener('change', function (e) {
  const el = e.target;
  if (el.id === 'filepick') {
    const list = Array.from(el.files || []);
    uploadFiles(list).then(function () { el.value = ''; });
    return;
  }
  const c = el.closest ? el.closest('[data-change]') : null;
  if (c && Object.prototype.hasOwnProperty.call(change, c.dataset.change)) change[c.dataset.change](c);
});

document.addEventListener('focusout', function (e) {
  if (MORE.focusout) MORE.focusout(e.target);
});

document.addEventListener('input', function (e) {
  const el = e.target;
  if (el.id === 'q') {
    draft = el.value;
    growBox();
  } else if (el.id === 'chat-search') {
    chatQuery = el.value;
    clearTimeout(searchTimer);
    searchTimer = setTimeout(async function () {
      await loadChats();
      if (page === 'ask') redrawChatList();
    }, 250);
  } else if (MORE.input) {
    MORE.input(el);
  }
});

document.addEventListener('submit', function (e) { e.preventDefault(); });

document.addEventListener('keydown', function (e) {
  if (e.key === 'Escape' && sheetOpen()) {
    closeModal();
    return;
  }
  if (e.target && e.target.id === 'q' && e.key === 'Enter' && !e.shiftKey) {
    if (e.isComposing || e.keyCode === 229) return;
    e.preventDefault();
    if (!(chat && chat.running)) send();
    return;
  }
  if (MORE.keydown) MORE.keydown(e);
});

// ---- timers and start-up ------------------------------------------------------------------------

// A timer's run never starts while its previous run is still waiting for its reply.
const timers = [];
function every(ms, fn) {
  let open = false;
  timers.push(setInterval(function () {
    if (open) return;
    open = true;
    Promise.resolve().then(fn).catch(function () {}).finally(function () { open = false; });
  }, ms));
}
function stopTimers() {
  timers.forEach(clearInterval);
  clearInterval(pollTimer);
}

// While the red banner shows, no beat is sent and the state is asked again after 8, 16 and 32 s, then
// every minute: each request would only fail again (and the browser logs every failure).
let lostTicks = 0;
every(5000, function () { return lost ? null : api('/api/beat', {}); });
every(4000, function () {
  if (lost && ++lostTicks < Math.min(15, 2 ** lost.count)) return null;
  lostTicks = 0;
  return refreshState();
});
addEventListener('pagehide', function () { navigator.sendBeacon('/api/bye'); });

(async function start() {
  // Drawn before the state in the language of the last one, the page is also laid out in it: set
  // later, the language would have every line of an early drawn chat laid out again.
  setPageLang(lastLang || 'th');
  const early = earlyAsk();
  for (let i = 0; i < 20; i++) {
    if (await refreshState(true)) break;
    if (i < 19) await sleep(300);
  }
  if (!S) {
    stopTimers();
    document.body.innerHTML = div('center', '<b>Tessarine AI</b><p>เปิดโปรแกรมจากเมนู Start เพื่อใช้งาน</p>');
    return;
  }
  api('/api/beat', {});
  // The sidebar was drawn by the state refresh.
  const drawn = await early;
  if (page !== 'ask') return;
  // What the early drawing could not know: the language, the model and the web switch. Drawn in
  // another language, the page is drawn again from the chat and the list it already has.
  if (drawn === 'kept' || (drawn && isEn() !== (lastLang === 'en'))) {
    renderAsk(true);
  } else if (!drawn) {
    renderPage();
  } else {
    const bar = $('.cbar');
    if (bar) bar.innerHTML = cbarHTML();
    sendButton();
  }
})();
