// The registry that the pages of more.js fill in for the shell, and their 1.5 s refresher.

const MORE = {
  act: {},
  change: {},
  // Page id -> function (fromState): loads and draws that page into #page; fromState redraws from the
  // latest state only (the Sources refresh of the shell).
  pages: {},
  // Hooks of the shell's delegated events for fields of these pages (element or event in, nothing out).
  focusout: null,
  input: null,
  keydown: null,
};

// The 1.5 s page refresher: recorder clock, browser, routines and minutes follow here once built.
let moreTickBusy = false;
setInterval(function () {
  // S is declared by app.js, which runs after this file: on a slow machine the first tick can come first.
  if (typeof S === 'undefined' || !S || moreTickBusy) return;
  moreTickBusy = true;
  Promise.resolve().then(function () {
    const work = [meetingsTick()];
    // Nothing is asked while the program cannot be reached (the shell's red banner).
    if (lost) return Promise.all(work);
    if (page === 'browser' && bro && (bro.running || (bro.task && bro.task.running)))
      work.push(loadBrowser().then(showBrowser));
    if (page === 'hooks' && routinesWanted()) work.push(loadRoutines().then(showHooks));
    return Promise.all(work);
  }).finally(function () { moreTickBusy = false; });
}, 1500);
