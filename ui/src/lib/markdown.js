// Markdown of the answers, as HTML blocks.

function inl(s) {
  let h = esc(s);
  if (h.indexOf('**') >= 0) h = h.replace(/\*\*(.+?)\*\*/g, '<b>$1</b>');
  if (h.indexOf('`') >= 0) h = h.replace(/`([^`]+)`/g, '<code>$1</code>');
  if (h.indexOf('[') >= 0) h = h.replace(/\[(\d{1,2})\]/g, '<sup>[$1]</sup>');
  return h;
}

function md(text) {
  return mdBlocks(text).join('');
}

// The answer as its top-level blocks, one element's HTML each, so a redraw can keep the blocks that
// did not change.
function mdBlocks(text) {
  if (text === null || text === undefined) return [];
  const lines = String(text).replace(/\r/g, '').split('\n');
  const out = [];
  let list = '';
  let items = '';
  let para = [];
  let rows = [];
  let code = null;
  const flushPara = function () {
    if (para.length) out.push('<p>' + para.map(inl).join('<br>') + '</p>');
    para = [];
  };
  const flushList = function () {
    if (list) out.push('<' + list + '>' + items + '</' + list + '>');
    list = '';
    items = '';
  };
  const flushTable = function () {
    if (rows.length) {
      out.push('<table>' + rows.map(function (r, i) {
        const tag = i ? 'td' : 'th';
        return '<tr>' + r.map(function (c) { return '<' + tag + '>' + inl(c) + '</' + tag + '>'; }).join('') + '</tr>';
      }).join('') + '</table>');
    }
    rows = [];
  };
  const openList = function (kind) {
    if (list !== kind) {
      flushList();
      list = kind;
    }
  };
  for (const raw of lines) {
    if (code !== null) {
      if (raw.trim().startsWith('```')) {
        out.push('<pre>' + esc(code) + '</pre>');
        code = null;
      } else {
        code += raw + '\n';
      }
      continue;
    }
    const line = raw.trim();
    if (line.startsWith('```')) {
      flushPara();
      flushList();
      flushTable();
      code = '';
      continue;
    }
    if (line.startsWith('|')) {
      flushPara();
      flushList();
      let s = line.slice(1);
      if (s.endsWith('|')) s = s.slice(0, -1);
      const cells = s.split('|').map(function (c) { return c.trim(); });
      const rule = cells.every(function (c) { return c !== '' && /^[-: ]+$/.test(c); });
      if (!rule) rows.push(cells);
      continue;
    }
    flushTable();
    if (!line) {
      flushPara();
      flushList();
      continue;
    }
    let m;
    if ((m = /^#{1,6}\s+(.+)$/.exec(line))) {
      flushPara();
      flushList();
      out.push('<h3>' + inl(m[1]) + '</h3>');
    } else if ((m = /^[-*•]\s+(.+)$/.exec(line))) {
      flushPara();
      openList('ul');
      items += '<li>' + inl(m[1]) + '</li>';
    } else if ((m = /^\d+[.)]\s+(.+)$/.exec(line))) {
      flushPara();
      openList('ol');
      items += '<li>' + inl(m[1]) + '</li>';
    } else {
      flushList();
      para.push(line);
    }
  }
  if (code !== null) out.push('<pre>' + esc(code) + '</pre>');
  flushPara();
  flushList();
  flushTable();
  return out;
}
