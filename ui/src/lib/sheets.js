// The toast, the sheet (modal) with its error line, and the switch control.

let toastTimer = 0;
function toast(msg) {
  const el = $('#toast');
  if (!el) return;
  el.textContent = msg === null || msg === undefined ? '' : String(msg);
  el.hidden = false;
  clearTimeout(toastTimer);
  toastTimer = setTimeout(function () { el.hidden = true; }, 3200);
}

function modal(html) {
  const m = $('#modal');
  m.innerHTML = '<div class="sheet">' + html + '</div>';
  m.hidden = false;
}

function closeModal() {
  const m = $('#modal');
  if (!m) return;
  m.hidden = true;
  m.innerHTML = '';
}

function sheetOpen() {
  const m = $('#modal');
  return !!(m && !m.hidden);
}

function sheetError(id, msg) {
  const el = $('#' + id);
  if (!el) return;
  el.textContent = msg || '';
  el.hidden = !msg;
}

function sw(key, extraClass) {
  const on = !!(S && S.settings && S.settings[key]);
  return '<button class="sw' + (on ? ' on' : '') + (extraClass || '') + '" role="switch" aria-checked="' + on + '" data-act="toggle" data-key="' + key + '"></button>';
}
