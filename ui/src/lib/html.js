// Small builders of the HTML every page draws: escaped texts in the user's language and the elements around them.

function tx(en, th) {
  return esc(t(en, th));
}

function div(cls, inner) {
  return (cls ? '<div class="' + cls + '">' : '<div>') + inner + '</div>';
}

function span(cls, inner) {
  return (cls ? '<span class="' + cls + '">' : '<span>') + inner + '</span>';
}

// A button of class "btn" (plus cls) that runs the action act; attrs are more attributes, each with
// its leading space.
function btn(cls, act, inner, attrs) {
  return '<button class="btn' + (cls ? ' ' + cls : '') + '" data-act="' + act + '"' + (attrs || '') + '>' + inner +
    '</button>';
}

// An option of a select; value and text are HTML already escaped.
function option(value, selected, text) {
  return '<option value="' + value + '"' + (selected ? ' selected' : '') + '>' + text + '</option>';
}

// The steps of a running task (the assistant's tools, the browser's actions), each with its icon.
function stepsList(steps) {
  return '<ul class="steps">' + steps.map(function (s) { return '<li>' + ic(s.icon) + span('', esc(s.text)) +
    '</li>'; }).join('') +
    '</ul>';
}
