'use strict';
// A scripted stand-in for the chat routes, answered inside the browser (page.route), so the Assistant
// page's own logic can be driven step by step: growing answers, slow or out-of-order replies, payloads.

let seq = 0;
const newId = (p) => p + '-' + (++seq).toString(36).padStart(6, '0');

function turn(question, extra = {}) {
  return { id: newId('turn'), question, answer: '', steps: [], sources: [], files: [], attached: [], done: false, rating: 0,
    date: new Date().toISOString(), ...extra };
}

class ChatMock {
  constructor() {
    this.chats = new Map();
    this.inflight = 0;
    this.maxInflight = 0;
    this.delayMs = 0;
    this.holdNext = null;  // a promise the next /api/chat reply waits on, answered with its snapshot
    this.uploads = [];
    this.uploadAnswer = (name) => ({ ok: true, id: newId('upload-id-0000000'), name });
  }

  add(title, turns, extra = {}) {
    const id = newId('chat');
    const c = { id, title, created_at: new Date().toISOString(), updated_at: new Date().toISOString(), turns, running: false, rev: 1, ...extra };
    this.chats.set(id, c);
    return c;
  }

  // Changes a chat as the server would: every change raises rev.
  change(id, fn) {
    const c = this.chats.get(id);
    fn(c, c.turns[c.turns.length - 1]);
    c.rev++;
    c.updated_at = new Date().toISOString();
  }

  list() {
    return [...this.chats.values()].reverse().map((c) => ({ id: c.id, title: c.title, updated_at: c.updated_at, turns: c.turns.length, running: c.running }));
  }

  async install(page) {
    await page.route((u) => u.pathname.startsWith('/api/chat') || u.pathname === '/api/upload', (route) => this.answer(route));
  }

  async answer(route) {
    const req = route.request();
    const u = new URL(req.url());
    const id = u.searchParams.get('id') || '';
    let body = {};
    try {
      body = JSON.parse(req.postData() || '{}');
    } catch (e) { /* multipart */ }
    const reply = (json) => route.fulfill({ json });
    switch (u.pathname) {
      case '/api/chats':
        return reply({ ok: true, chats: this.list() });
      case '/api/chat': {
        if (req.method() === 'DELETE') {
          this.chats.delete(id);
          return reply({ ok: true });
        }
        const c = this.chats.get(id);
        const snap = c ? JSON.parse(JSON.stringify(c)) : null;
        const hold = this.holdNext;
        this.holdNext = null;
        this.inflight++;
        this.maxInflight = Math.max(this.maxInflight, this.inflight);
        if (hold) await hold;
        if (this.delayMs) await new Promise((r) => setTimeout(r, this.delayMs));
        this.inflight--;
        return reply(snap ? { ok: true, chat: snap } : { ok: false, message: 'not found' });
      }
      case '/api/chat/send': {
        let c = this.chats.get(body.chat);
        if (c && c.running) return reply({ ok: false, message: 'The assistant is still answering in this chat.' });
        if (!c) c = this.add(String(body.text).slice(0, 60), []);
        c.turns.push(turn(body.text, { attached: (body.attachments || []).map((a) => a.name) }));
        c.running = true;
        c.rev++;
        return reply({ ok: true, chat: c.id });
      }
      case '/api/chat/stop':
        if (this.chats.has(id) && this.chats.get(id).running)
          this.change(id, (c, t) => { c.running = false; t.done = true; });
        return reply({ ok: true });
      case '/api/chat/rename':
        if (this.chats.has(id) && String(body.title).trim()) this.change(id, (c) => { c.title = String(body.title).trim(); });
        return reply({ ok: true });
      case '/api/chat/rate':
        if (this.chats.has(id) && (body.value === 1 || body.value === -1))
          this.change(id, (c) => {
            const t = c.turns.find((x) => x.id === body.turn);
            if (t) t.rating = t.rating === body.value ? 0 : body.value;
          });
        return reply({ ok: true });
      case '/api/chat/retry': {
        const c = this.chats.get(id);
        const t = c && c.turns.find((x) => x.id === body.turn);
        if (!t) return reply({ ok: false, message: 'not found' });
        c.turns.push(turn(t.question));
        c.running = true;
        c.rev++;
        return reply({ ok: true, chat: c.id });
      }
      case '/api/upload': {
        const m = /filename="([^"]*)"/.exec(req.postDataBuffer().toString('latin1'));
        const name = m ? Buffer.from(m[1], 'latin1').toString('utf8') : '';
        const rec = { name, start: Date.now() };
        this.uploads.push(rec);
        await new Promise((r) => setTimeout(r, 60));
        rec.end = Date.now();
        return reply(this.uploadAnswer(name));
      }
      default:
        return route.continue();
    }
  }
}

module.exports = { ChatMock, turn };
