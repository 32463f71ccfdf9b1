// The toast; the sheet (modal) with its fields, its error line and its foot buttons; the switch control.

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
  // In a sheet that scrolls, the line is brought up above the buttons that stay at its bottom.
  const sheet = msg ? el.closest('.sheet') : null;
  const foot = sheet ? $(':scope > .foot', sheet) : null;
  if (foot) {
    const below = el.getBoundingClientRect().bottom - foot.getBoundingClientRect().top;
    if (below > 0) sheet.scrollTop += Math.ceil(below);
  }
}

// The value of a sheet's field, or "" when the sheet has none of that id.
function field(id) {
  const el = $('#' + id);
  return el ? el.value : '';
}

function sw(key, extraClass) {
  const on = !!(S && S.settings && S.settings[key]);
  return '<button class="sw' + (on ? ' on' : '') + (extraClass || '') + '" role="switch" aria-checked="' + on +
    '" data-act="toggle" data-key="' + key + '"></button>';
}

// The buttons at the foot of a sheet.
function cancelButton() {
  return btn('', 'closeModal', tx('Cancel', 'ยกเลิก'));
}

function closeButton() {
  return btn('primary', 'closeModal', tx('Close', 'ปิด'));
}

function spacer() {
  return '<span class="grow"></span>';
}
