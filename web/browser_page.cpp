// Page operations of the driver: open, read, click, type, scroll, back, and the scripts they run.
#include <set>
#include <thread>

#include "base/strutil.h"
#include "base/utf8.h"
#include "net/url.h"
#include "shell/settings.h"
#include "web/browser.h"
#include "web/browser_impl.h"

namespace tess {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// Cuts in UTF-16 units as the page counts them, never leaving the high half of a pair at the end.
constexpr const char* kCut = R"js(const cut = (s, n) => {
    if (s.length <= n) return s;
    let k = n;
    const c = s.charCodeAt(k - 1);
    if (c >= 0xD800 && c <= 0xDBFF) k--;
    return s.slice(0, k);
  };)js";

// Numbers the usable elements and stores each number in a data-aw attribute, which the click and
// type scripts look up later. Old marks go first, so numbers from an earlier reading stop
// counting. Only elements near the view are taken: with a height of 800, those starting no lower
// than 2000. Password, card and one-time code fields marked as such are left out, and the list
// ends at 160. A line looks like "[7] input(text) Search".
constexpr const char* kReadScript = R"js((() => {
  const limit = __LIMIT__;
  __CUT__
  for (const e of document.querySelectorAll('[data-aw]')) e.removeAttribute('data-aw');
  const sel = 'a[href],button,input,textarea,select,[role=button],[role=link],[role=tab],[role=menuitem],' +
    '[role=checkbox],[role=option],[contenteditable=true],summary';
  const vh = window.innerHeight;
  const lines = [];
  let n = 0;
  for (const el of document.querySelectorAll(sel)) {
    const r = el.getBoundingClientRect();
    if (r.width < 2 || r.height < 2) continue;
    const cs = getComputedStyle(el);
    if (cs.visibility === 'hidden' || cs.display === 'none') continue;
    if (r.bottom < -50 || r.top > 2.5 * vh) continue;
    const type = (el.getAttribute('type') || '').toLowerCase();
    if (type === 'password' || type === 'hidden') continue;
    const ac = (el.getAttribute('autocomplete') || '').toLowerCase();
    if (['password', 'cc-number', 'cc-csc', 'one-time-code'].some(w => ac.includes(w))) continue;
    n++;
    el.setAttribute('data-aw', String(n));
    let label = '';
    for (const c of [el.getAttribute('aria-label'), el.innerText, el.value, el.getAttribute('placeholder'),
                     el.getAttribute('title'), el.getAttribute('name'), el.getAttribute('href')]) {
      if (typeof c === 'string' && c.trim() !== '') { label = c; break; }
    }
    label = cut(label.trim().replace(/\s+/g, ' '), 80);
    lines.push('[' + n + '] ' + el.tagName.toLowerCase() + (type ? '(' + type + ')' : '') + ' ' + label);
    if (n >= 160) break;
  }
  const body = document.body ? document.body.innerText : '';
  const text = cut(body.replace(/\n{3,}/g, '\n\n'), limit);
  return JSON.stringify({url: location.href, title: document.title, elements: lines.join('\n'), text: text});
})())js";

// Finds the element by the mark from the last reading; after a reload the marks are gone and it
// reports "element not found". act() compares that text literally, so both must change together.
constexpr const char* kClickScript = R"js((() => {
  const el = document.querySelector('[data-aw="__N__"]');
  if (!el) return 'element not found';
  el.scrollIntoView({block: 'center'});
  if (typeof el.focus === 'function') el.focus();
  el.click();
  return 'clicked';
})())js";

// Sets the value through the prototype's own setter, because page frameworks may replace the one
// on the element and miss the change, then sends the input and change events they listen for. Key
// events made by a script don't submit a form by themselves, so the form is submitted separately.
// The 150 ms delay lets the script return first, and a field its own page has removed by then is
// not submitted again.
constexpr const char* kTypeScript = R"js((() => {
  const el = document.querySelector('[data-aw="__N__"]');
  if (!el) return 'element not found';
  const secret = () => (el.getAttribute('type') || '').toLowerCase() === 'password';
  if (secret()) return 'password';
  el.scrollIntoView({block: 'center'});
  el.focus();
  // A field that turns into a password field when focused is not typed into either.
  if (secret()) return 'password';
  const text = __TEXT__;
  if (el.isContentEditable) {
    el.innerText = text;
  } else {
    const proto = Object.getPrototypeOf(el);
    const d = proto && Object.getOwnPropertyDescriptor(proto, 'value');
    if (d && d.set) d.set.call(el, text); else el.value = text;
  }
  el.dispatchEvent(new Event('input', {bubbles: true}));
  el.dispatchEvent(new Event('change', {bubbles: true}));
  if (__SUBMIT__) {
    for (const t of ['keydown', 'keypress', 'keyup'])
      el.dispatchEvent(new KeyboardEvent(t, {key: 'Enter', code: 'Enter', keyCode: 13, which: 13, bubbles: true}));
    const f = el.form;
    if (f) setTimeout(() => {
      if (!el.isConnected) return;
      if (typeof f.requestSubmit === 'function') f.requestSubmit(); else f.submit();
    }, 150);
  }
  return 'typed';
})())js";

// Moves by 80% of the window height, so part of the last view stays visible: 800 of 1000 pixels.
// The sign is filled with "" for down and "-" for up.
constexpr const char* kScrollScript =
    "(() => { window.scrollBy(0, __SIGN__0.8 * window.innerHeight); return 'scrolled'; })()";

// Replaces each placeholder in one pass, so replaced text is never looked at again.
std::string fill(std::string_view script, const std::vector<std::pair<std::string, std::string>>& subs) {
    std::string out;
    size_t i = 0;
    while (i < script.size()) {
        bool hit = false;
        for (const auto& [k, v] : subs) {
            // At each position the first matching placeholder wins. Near the end of the script
            // compare() sees a shorter piece, which doesn't match, so nothing is read past the
            // end.
            if (script.compare(i, k.size(), k) == 0) {
                out += v;
                i += k.size();
                hit = true;
                break;
            }
        }
        if (!hit) out.push_back(script[i++]);
    }
    return out;
}

bool blankURL(std::string u) {
    if (!u.empty() && u.back() == '/') u.pop_back();
    return u.empty() || u == "about:blank" || u == "chrome://newtab" || u == "edge://newtab" ||
           u == "chrome://new-tab-page";
}

// Waits d; false when ctx ended first.
bool browserSleep(const Ctx& ctx, Clock::duration d) {
    // Without a context there is nothing to interrupt the wait, so it sleeps the full time.
    if (!ctx) {
        std::this_thread::sleep_for(d);
        return true;
    }
    return !ctx->waitFor(d);
}

std::string notOnPage(int n) {
    return L("Element [" + std::to_string(n) + "] is not on the page any more.",
             "ไม่พบองค์ประกอบ [" + std::to_string(n) + "] บนหน้านี้แล้ว");
}

bool deadlineOf(const Error& e) { return e.isTimedOut(); }

}  // namespace

std::string browserReadingScript(int limit) {
    return fill(kReadScript, {{"__LIMIT__", std::to_string(limit < 1 ? 5000 : limit)}, {"__CUT__", kCut}});
}

Result<std::string> browserURL(std::string_view text) {
    std::string t(trimSpace(text));
    if (!t.empty() && t.find("://") == std::string::npos) t = "https://" + t;
    auto u = parseURL(t);
    if (!t.empty() && u && (u->scheme == "http" || u->scheme == "https") && !u->hostname().empty()) return u->str();
    return fail(L("Only web addresses (http or https) can be opened: ", "เปิดได้เฉพาะที่อยู่เว็บ (http หรือ https): ") +
                cutRunes(text, 120));
}

// Recognises errors that only mean the page went away while a script was running. Callers treat
// these as a sign of navigation: act() and Back() carry on, and Snapshot() tries again.
bool browserNavigated(const Error& e) {
    if (e.text == cdpClosedText) return true;
    std::string t = asciiLower(e.text);
    for (const char* w : {"context was destroyed", "cannot find context", "cannot find default execution context",
                          "navigated or closed"})
        if (t.find(w) != std::string::npos) return true;
    return false;
}

// Waits until the page is complete or the deadline passes. It reports neither outcome, so callers
// must check their context afterwards. A closed connection ends the wait at once.
void Browser::waitForLoad(const Ctx& ctx, const TabConnPtr& tab, Clock::time_point deadline) {
    for (;;) {
        // The pause comes before the first check, so a navigation that was just triggered has time
        // to begin; otherwise the old page could still answer "complete".
        if (!browserSleep(ctx, 250ms)) return;
        if (!tab->cdp->alive()) return;
        if (Clock::now() >= deadline) break;
        if (tab->isLoading()) continue;
        // A single question to the page may take 3 seconds at most, and never more than the time
        // left. A failed one just leads to another round.
        auto left = std::min<Clock::duration>(deadline - Clock::now(), 3s);
        if (auto r = tab->eval(ctx, "document.readyState", left); r && *r == "complete") break;
    }
    // A last short pause for scripts that fill the page after it has loaded.
    browserSleep(ctx, 300ms);
}

// No value means the tabs could not be listed, which is not the same as an empty list: act() then
// skips its search for new tabs.
std::optional<std::vector<std::string>> Browser::tabIDs(const Ctx& ctx) {
    auto t = targets(ctx);
    if (!t) return std::nullopt;
    std::vector<std::string> ids;
    for (const auto& e : t->second) ids.push_back(e.ID);
    return ids;
}

Status Browser::Open(const Ctx& ctx, const std::string& address, bool newTab) {
    auto url = browserURL(address);
    if (!url) return std::unexpected(url.error());
    // The lock lives until the method returns, so operations on the browser don't overlap. The
    // page operations below open the same way.
    auto lock = begin(ctx, true);
    if (!lock) return std::unexpected(lock.error());
    if (auto st = start(ctx); !st) return st;
    auto [c, cancel] = Context::withTimeout(ctx, 45s);
    auto t = targets(c);
    if (!t) return std::unexpected(t.error());
    auto picked = pick(t->second);
    // A blank tab is reused even when a new one was asked for; without newTab, any picked tab is
    // reused.
    if (!picked || (newTab && !blankURL(picked->URL))) {
        Json created;
        auto st = cdpHTTP(c, t->first, "PUT", "/json/new?about:blank", &created);
        std::string id;
        if (st) JsonReader(created).str("id", id);
        if (!st || id.empty()) return fail(L("A new tab could not be opened.", "เปิดแท็บใหม่ไม่ได้"));
        // Makes the new tab the current one before page() is asked for a connection.
        setCurrent(id);
    }
    auto tab = page(c);
    if (!tab) return std::unexpected(tab.error());
    // One deadline covers both the navigate call and the load: if the call takes 4 seconds, 6 are
    // left for waiting.
    auto deadline = Clock::now() + 10s;
    auto [nc, ncancel] = Context::withDeadline(c, deadline);
    auto r = (*tab)->cdp->call(nc, "Page.navigate", Json{{"url", *url}});
    ncancel();
    if (r) {
        std::string errorText;
        if (r->is_object()) JsonReader(*r).str("errorText", errorText);
        // The browser reports a failed navigation, such as an unknown host, inside a reply that
        // otherwise succeeded, so the text has to be checked as well.
        if (!errorText.empty())
            return fail(
                L("Could not open " + *url + " (" + errorText + ")", "เปิด " + *url + " ไม่ได้ (" + errorText + ")"));
        // A page still loading at the deadline is not an error; whatever it shows by then can be
        // read.
        waitForLoad(c, *tab, deadline);
        if (auto e = c->err()) return std::unexpected(*e);
        return {};
    }
    // Separates the 10-second limit of the navigate call from an ended outer context, which is
    // returned as its own error.
    if (!c->done() && deadlineOf(r.error()))
        return fail(L("The site took too long to answer: ", "เว็บไซต์ตอบช้าเกินไป: ") + *url);
    return std::unexpected(r.error());
}

Result<BrowserPage> Browser::Snapshot(const Ctx& ctx, int limit) {
    auto lock = begin(ctx, true);
    if (!lock) return std::unexpected(lock.error());
    auto [c, cancel] = Context::withTimeout(ctx, 30s);
    if (limit < 1) limit = 5000;
    std::string script = browserReadingScript(limit);
    const auto unreadable = [] { return fail(L("Couldn't read this page.", "อ่านหน้านี้ไม่ได้")); };
    // Tries again only when the page navigated during the reading, and asks for the tab afresh
    // each time. Any other error, or a reply that is not a JSON object, gives up at once.
    for (int attempt = 1; attempt <= 3; ++attempt) {
        auto tab = page(c);
        if (!tab) return std::unexpected(tab.error());
        auto r = (*tab)->eval(c, script, 15s);
        if (r) {
            auto j = parseJSON(*r);
            if (!j || !j->is_object()) return unreadable();
            BrowserPage p;
            JsonReader rd(*j);
            readJson(rd, p);
            return p;
        }
        if (attempt < 3 && browserNavigated(r.error()) && browserSleep(c, 400ms)) continue;
        return unreadable();
    }
    return unreadable();
}

// Shared path of Click() and Type(); the caller must already hold the operation lock. Runs the
// script, waits for the page to settle and follows a tab the action opened. The result is the
// script's own word, or "" when the page navigated before it could answer.
Result<std::string> Browser::act(const Ctx& ctx, int n, const std::string& script) {
    auto tab = page(ctx);
    if (!tab) return std::unexpected(tab.error());
    // Listed before the script runs, since a new tab is recognised only by its absence from this
    // list.
    auto before = tabIDs(ctx);
    std::string result;
    auto r = (*tab)->eval(ctx, script, 15s);
    if (r) {
        result = *r;
    } else if (!browserNavigated(r.error())) {
        if (deadlineOf(r.error()) && !ctx->done()) return fail(L("The page did not respond.", "หน้าเว็บไม่ตอบสนอง"));
        return std::unexpected(r.error());
    }
    if (result == "element not found") return fail(notOnPage(n));
    waitForLoad(ctx, *tab, Clock::now() + 10s);
    if (before) {
        std::set<std::string> known(before->begin(), before->end());
        if (auto now = tabIDs(ctx)) {
            for (const auto& id : *now) {
                if (known.count(id)) continue;
                // The first unknown tab becomes the current one, so the next reading shows what
                // the click opened; further new tabs are left alone.
                setCurrent(id);
                if (auto nt = page(ctx)) waitForLoad(ctx, *nt, Clock::now() + 10s);
                break;
            }
        }
    }
    // The waits above end silently when the context does, so it is checked here before success is
    // reported.
    if (auto e = ctx->err()) return std::unexpected(*e);
    return result;
}

Status Browser::Click(const Ctx& ctx, int n) {
    auto lock = begin(ctx, true);
    if (!lock) return std::unexpected(lock.error());
    auto [c, cancel] = Context::withTimeout(ctx, 45s);
    auto r = act(c, n, fill(kClickScript, {{"__N__", std::to_string(n)}}));
    if (!r) return std::unexpected(r.error());
    return {};
}

Status Browser::Type(const Ctx& ctx, int n, const std::string& text, bool submit) {
    auto lock = begin(ctx, true);
    if (!lock) return std::unexpected(lock.error());
    auto [c, cancel] = Context::withTimeout(ctx, 45s);
    // JSON encoding turns the text into a quoted script literal, so quotes and line breaks in it
    // can't end the string early.
    std::string script = fill(kTypeScript, {{"__N__", std::to_string(n)},
                                            {"__TEXT__", encodeJSON(Json(text))},
                                            {"__SUBMIT__", submit ? "true" : "false"}});
    auto r = act(c, n, script);
    if (!r) return std::unexpected(r.error());
    // The script's refusal comes back as a normal result, so it has to be turned into an error
    // here.
    if (*r == "password")
        return fail(L("The assistant does not type passwords. Type it yourself in the browser window.",
                      "ผู้ช่วยไม่พิมพ์รหัสผ่าน กรุณาพิมพ์เองในหน้าต่างเบราว์เซอร์"));
    return {};
}

Status Browser::Scroll(const Ctx& ctx, bool down) {
    auto lock = begin(ctx, true);
    if (!lock) return std::unexpected(lock.error());
    auto [c, cancel] = Context::withTimeout(ctx, 20s);
    auto tab = page(c);
    if (!tab) return std::unexpected(tab.error());
    // Runs no load wait, since scrolling alone doesn't navigate.
    auto r = (*tab)->eval(c, fill(kScrollScript, {{"__SIGN__", down ? "" : "-"}}), 10s);
    if (!r) return std::unexpected(r.error());
    return {};
}

Status Browser::Back(const Ctx& ctx) {
    auto lock = begin(ctx, true);
    if (!lock) return std::unexpected(lock.error());
    auto [c, cancel] = Context::withTimeout(ctx, 30s);
    auto tab = page(c);
    if (!tab) return std::unexpected(tab.error());
    auto r = (*tab)->eval(c, "history.back(); 'went back'", 10s);
    // Going back may destroy the page before the script can answer, so that error counts as
    // success. With no earlier page nothing moves, and this still succeeds.
    if (!r && !browserNavigated(r.error())) return std::unexpected(r.error());
    waitForLoad(c, *tab, Clock::now() + 10s);
    if (auto e = c->err()) return std::unexpected(*e);
    return {};
}

}  // namespace tess
