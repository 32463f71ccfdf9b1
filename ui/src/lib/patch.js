// Patches a drawn chat in place: only the turns and the answer blocks that changed.

// Replaces only the children of el that differ between two drawings of it (lists of HTML pieces, each
// of one element unless sizes says otherwise): what both share at the start and at the end keeps its
// nodes, so a streaming answer's finished blocks, its blinking bar and any selection in them stay.
// False when el did not hold old or the new pieces did not parse as counted; the caller then draws el
// whole.
function patchChildren(el, old, now, oldSizes, nowSizes) {
  if (el.children.length !== pieceCount(oldSizes, 0, old.length)) return false;
  const max = Math.min(old.length, now.length);
  let a = 0;
  while (a < max && old[a] === now[a]) a++;
  let b = 0;
  while (b < max - a && old[old.length - 1 - b] === now[now.length - 1 - b]) b++;
  const first = pieceCount(oldSizes, 0, a);
  if (old.length - b - a === 1 && now.length - b - a === 1 && grow(el.children[first], old[a], now[a])) return true;
  for (let i = first + pieceCount(oldSizes, a, old.length - b) - 1; i >= first; i--) el.children[i].remove();
  const mid = now.slice(a, now.length - b).join('');
  if (mid) {
    if (b) el.children[first].insertAdjacentHTML('beforebegin', mid);
    else el.insertAdjacentHTML('beforeend', mid);
  }
  return el.children.length === pieceCount(nowSizes, 0, now.length);
}

// A paragraph, heading or code block whose text only grew gets the new text added to its end: the
// line it is on is laid out again, not the whole block. old must not be empty inside, since a parse of
// the whole block would drop a newline at the start of a code block.
function grow(node, old, now) {
  const m = /^<(p|pre|h3)>/.exec(old);
  if (!m || !node || node.tagName !== m[1].toUpperCase()) return false;
  const close = '</' + m[1] + '>';
  const head = old.length - close.length;
  if (head <= m[0].length || !old.endsWith(close) || !now.endsWith(close) || now.length <= old.length || !now.startsWith(old.slice(0, head)))
    return false;
  node.insertAdjacentHTML('beforeend', now.slice(head, now.length - close.length));
  return true;
}

// Elements in the pieces from to to.
function pieceCount(sizes, from, to) {
  let k = 0;
  for (let i = from; i < to; i++) k += sizes && sizes[i] !== undefined ? sizes[i] : 1;
  return k;
}

// A turn drawn before as o, now as d: an answer that only grew is patched block by block inside its
// own element.
function patchTurn(el, o, d) {
  if (el.children.length !== pieceCount(o.sizes, 0, o.parts.length)) return false;
  let old = o.parts;
  if (o.ans >= 0 && o.ans === d.ans && old[o.ans] !== d.parts[d.ans]) {
    if (!patchChildren(el.children[pieceCount(o.sizes, 0, o.ans)], o.blocks, d.blocks)) return false;
    old = old.slice();
    old[o.ans] = d.parts[d.ans];
  }
  return patchChildren(el, old, d.parts, o.sizes, d.sizes);
}
