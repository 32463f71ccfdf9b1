// Until the full front end lands: show that the program answers, and keep the heartbeat.
function api(path, body) {
  return fetch(path, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body || {}) })
    .then(function (r) { return r.json(); });
}
fetch('/api/state').then(function (r) { return r.json(); }).then(function (s) {
  document.getElementById('status').textContent = s.brand + ' ' + s.version;
  api('/api/beat');
});
setInterval(function () { api('/api/beat'); }, 5000);
addEventListener('pagehide', function () { navigator.sendBeacon('/api/bye', '{}'); });
