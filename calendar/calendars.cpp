// The calendar links, their cached downloads and the events between two times.
#include <algorithm>
#include <thread>

#include "calendar/calendar_ics.h"
#include "shell/buildinfo.h"
#include "shell/fsys.h"
#include "shell/http.h"
#include "shell/json.h"
#include "shell/paths.h"
#include "shell/secure.h"
#include "shell/settings.h"
#include "shell/strutil.h"
#include "shell/url.h"
#include "shell/utf8.h"

namespace tess {

namespace {

// Limits for the link list, one download in bytes (10 * 1024 * 1024) and the work of Events. The
// message in mayAddLocked spells out 20 and the one in fetchCalendar 10 MB, so a new limit needs
// both languages of its message changed too.
constexpr size_t kMaxLinks = 20;
constexpr size_t kMaxDownload = 10'485'760;
constexpr size_t kPerEvent = 500;
constexpr size_t kPerAnswer = 500;

int64_t systemNow() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace

// One link with what was last read from it. The event list is const and replaced as a whole, so a
// reader that copied the pointer under mu_ keeps a steady list while Refresh installs a new one.
// An empty checked means the feed is due at once.
struct Calendars::Feed {
    CalendarLink link;
    std::shared_ptr<const std::vector<icsEvent>> events = std::make_shared<std::vector<icsEvent>>();
    bool loaded = false;
    std::optional<int64_t> checked;
    bool failed = false;

    // A failed attempt is retried after 2 minutes, a good one after 15: with checked at 1000, the
    // feed is due from 1120 if it failed and from 1900 if it did not.
    bool stale(int64_t now) const {
        if (!checked) return true;
        return now - *checked >= (failed ? 120 : 900);
    }
};

// Brings a pasted link into the form in which it is stored, compared and fetched. Either the
// address or problem is filled, so callers test problem first. mayAddLocked finds duplicates by
// plain string comparison, which is why the text has to pass through here beforehand.
CalURL calURL(std::string_view typed) {
    std::string s = trimmed(typed);
    if (s.empty()) return {"", L("Paste the calendar's .ics link first.", "กรุณาวางลิงก์ .ics ของปฏิทินก่อน")};
    for (std::string_view prefix : {"webcal://", "webcals://"})
        if (s.size() >= prefix.size() && equalFoldASCII(std::string_view(s).substr(0, prefix.size()), prefix)) {
            s = "https://" + s.substr(prefix.size());
            break;
        }
    auto u = parseURL(s);
    if (!u || u->hostname().empty())
        return {"", L("This is not a web address. A calendar link starts with https:// or webcal://.",
                      "นี่ไม่ใช่ที่อยู่เว็บ ลิงก์ปฏิทินต้องขึ้นต้นด้วย https:// หรือ webcal://")};
    u->scheme = asciiLower(u->scheme);
    if (u->scheme != "https" && u->scheme != "http")
        return {"", L("Only https:// (or webcal://) calendar links can be used.",
                      "ใช้ได้เฉพาะลิงก์ปฏิทินแบบ https:// (หรือ webcal://) เท่านั้น")};
    // The part after # is not sent to a server, so two links that differ there alone name the same
    // calendar. Clearing it lets the duplicate check see them as equal.
    u->fragment.clear();
    return {u->str(), ""};
}

// Loads the saved links and their cached downloads without using the network, so Events has
// something to show before a refresh succeeds. If the list cannot be loaded, feeds_ stays empty;
// guard_, which was handed to the load, is asked again by saveLocked before the file is written.
Calendars::Calendars(CalendarsOptions options) : opts_(std::move(options)) {
    // Settled first, because linksPath and cachePath build on it.
    if (opts_.dataDir.empty()) opts_.dataDir = dataDir();
    http::ClientOptions co;
    co.timeout = std::chrono::seconds(20);
    co.userAgent = "TessarineAI-Windows/" + std::string(appVersion);
    co.acceptEncoding = true;
    // A private address must not travel in clear after an https start.
    co.refuseHttpsToHttp = true;
    client_ = std::make_unique<http::Client>(co);

    Json rows;
    if (!loadStoreFile(linksPath(), rows, StoreTop::Array, StoreFile::Protected, guard_)) return;
    for (const auto& row : rows) {
        if (!row.is_object()) continue;
        auto f = std::make_shared<Feed>();
        std::string lastOK;
        JsonReader(row)
            .str("id", f->link.ID)
            .str("name", f->link.Name)
            .str("url", f->link.URL)
            .integer("events", f->link.Events)
            .str("last_ok", lastOK)
            .str("last_error", f->link.LastError);
        // The id becomes a file name in cachePath, so a row whose id holds a slash or backslash is
        // skipped: it could point outside the calendars folder. Rows without an id or address are
        // skipped as well, and the next save leaves them out.
        const std::string& id = f->link.ID;
        if (id.empty() || f->link.URL.empty() || id.find('/') != std::string::npos ||
            id.find('\\') != std::string::npos)
            continue;
        if (!lastOK.empty()) f->link.LastOK = parseRFC3339(lastOK);
        f->link.Host = urlHostname(f->link.URL);
        removeLeftoverTemps(cachePath(id));
        // The cached copy is optional. Without a readable one the row still joins the list, but
        // loaded stays false and checked stays empty, so the next Refresh fetches it.
        if (auto data = readFile(cachePath(id), kMaxDownload + 1)) {
            if (auto parsed = parseICS(*data)) {
                f->events = std::make_shared<std::vector<icsEvent>>(std::move(parsed->events));
                f->loaded = true;
            }
        }
        // A recent good download is not repeated at start.
        if (f->link.LastOK && f->link.LastError.empty() && f->loaded) f->checked = f->link.LastOK->sec;
        feeds_.push_back(std::move(f));
    }
}

Calendars::~Calendars() = default;

// Ages in Feed::stale and the times in LastOK come from this one clock, which opts_.now replaces
// when it is set.
int64_t Calendars::nowSec() const { return opts_.now ? opts_.now() : systemNow(); }
std::string Calendars::linksPath() const { return joinPath(opts_.dataDir, "calendars.dat"); }
std::string Calendars::cachePath(const std::string& id) const {
    return joinPath(joinPath(opts_.dataDir, "calendars"), id + ".ics");
}

void Calendars::writeCache(const std::string& id, std::string_view data) const {
    try {
        makeDirs(joinPath(opts_.dataDir, "calendars"), 0700);
        (void)writeFileAtomic(cachePath(id), data, 0600);
    } catch (...) {
        // The cache only saves a download at start; without it the link is fetched again.
    }
}

// Writes the whole list, so callers change feeds_ first; Add and Remove undo their change when
// this fails. The caller must hold mu_. When the guard refuses, nothing is written. The events are
// not in the rows: they come back from the cache file at the next start.
Status Calendars::saveLocked() const {
    if (auto kept = guard_.check(); !kept) return kept;
    Json rows = Json::array();
    for (const auto& f : feeds_) {
        Json r = Json::object();
        r["id"] = f->link.ID;
        r["name"] = f->link.Name;
        r["url"] = f->link.URL;
        r["events"] = f->link.Events;
        if (f->link.LastOK) r["last_ok"] = formatRFC3339(*f->link.LastOK);
        if (!f->link.LastError.empty()) r["last_error"] = f->link.LastError;
        rows.push_back(std::move(r));
    }
    return saveSecret(linksPath(), rows);
}

bool Calendars::Connected() const {
    std::lock_guard lk(mu_);
    return !feeds_.empty();
}

std::vector<CalendarLink> Calendars::Links() const {
    std::lock_guard lk(mu_);
    std::vector<CalendarLink> out;
    out.reserve(feeds_.size());
    for (const auto& f : feeds_) out.push_back(f->link);
    return out;
}

size_t Calendars::LinkCount() const {
    std::lock_guard lk(mu_);
    return feeds_.size();
}

// Gives the reason why a link cannot be added, or an empty text if it can. The caller must hold
// mu_; it is not taken here because Add has to check and insert under one lock.
std::string Calendars::mayAddLocked(const std::string& url) const {
    if (feeds_.size() >= kMaxLinks)
        return L("There are already 20 calendars. Remove one first.", "มีปฏิทินครบ 20 รายการแล้ว กรุณาลบออกก่อน");
    for (const auto& f : feeds_)
        if (f->link.URL == url)
            return L("This calendar is already added (“" + f->link.Name + "”).",
                     "เพิ่มปฏิทินนี้ไว้แล้ว (“" + f->link.Name + "”)");
    return "";
}

// An early check that spares a useless download. The list can change once the lock is released, so
// Add asks again before it inserts.
std::string Calendars::mayAdd(const std::string& url) const {
    std::lock_guard lk(mu_);
    return mayAddLocked(url);
}

// Downloads and parses one address. It changes no feed and takes no lock, so Refresh can run
// several at once. The result holds either a problem or the data, name and events.
calFetched Calendars::fetchCalendar(const Ctx& parent, const std::string& address) const {
    calFetched out;
    auto [ctx, cancel] = Context::withTimeout(parent, std::chrono::seconds(20));
    http::Request req;
    req.url = address;
    req.headers = {{"Accept", "text/calendar, text/plain;q=0.8, */*;q=0.5"}};
    // One byte above the limit, so a body of exactly 10 MB passes and a larger one can be told by
    // its size below.
    req.maxBody = kMaxDownload + 1;
    auto r = client_->send(ctx, req);
    // Tells this function's own 20 seconds from a caller that gave up: ctx has ended but parent
    // has not. It must be read before cancel, which ends ctx as well.
    bool late = ctx->done() && !parent->done();
    cancel();
    if (!r) {
        std::string reason;
        if (r.error().isTimedOut() || late) {
            reason = L("the server took too long to answer", "เซิร์ฟเวอร์ตอบช้าเกินไป");
        } else {
            // The address is the user's secret: never part of a message.
            reason = cutRunes(replaceAll(r.error().text, address, "…"), 200);
        }
        out.problem = L("The calendar could not be reached: ", "เชื่อมต่อปฏิทินไม่ได้: ") + reason;
        return out;
    }
    if (r->status != 200) {
        std::string n = std::to_string(r->status);
        out.problem =
            L("The calendar link answered HTTP " + n + ". It may have been reset, or sharing was switched off.",
              "ลิงก์ปฏิทินตอบกลับ HTTP " + n + " ลิงก์อาจถูกรีเซ็ต หรือปิดการแชร์ไปแล้ว");
        return out;
    }
    if (r->body.size() > kMaxDownload) {
        out.problem = L("This calendar is larger than 10 MB.", "ปฏิทินนี้มีขนาดเกิน 10 MB");
        return out;
    }
    auto parsed = parseICS(r->body);
    if (!parsed) {
        out.problem =
            L("This link is not a calendar in iCalendar (.ics) format. In Google Calendar use “Secret address "
              "in iCal format”; in Outlook publish the calendar and use its ICS link.",
              "ลิงก์นี้ไม่ใช่ปฏิทินรูปแบบ iCalendar (.ics) ใน Google Calendar ให้ใช้ “ที่อยู่ลับในรูปแบบ "
              "iCal” ส่วน Outlook ให้เผยแพร่ปฏิทินแล้วใช้ลิงก์ ICS");
        return out;
    }
    // Moved only after parsing, which reads from the body. This raw text is what writeCache stores
    // and the next start parses again.
    out.data = std::move(r->body);
    out.name = std::move(parsed->name);
    out.events = std::move(parsed->events);
    return out;
}

// Downloads before it takes mu_, so a slow server does not block readers of the list. The link
// enters the list only once its download has parsed. Returns the new link with an empty text, or
// an empty link with the reason.
std::pair<CalendarLink, std::string> Calendars::Add(const Ctx& ctx, std::string_view name, std::string_view address) {
    CalURL u = calURL(address);
    if (!u.problem.empty()) return {{}, u.problem};
    if (auto p = mayAdd(u.url); !p.empty()) return {{}, p};
    calFetched got = fetchCalendar(ctx, u.url);
    if (!got.problem.empty()) return {{}, got.problem};

    auto f = std::make_shared<Feed>();
    std::string n = trimmed(name);
    // The name falls back in steps when blank: the typed one, then the calendar's own, then the
    // host.
    if (n.empty()) n = trimmed(got.name);
    f->link.Host = urlHostname(u.url);
    if (n.empty()) n = f->link.Host;
    f->link.ID = newID();
    f->link.Name = cutRunes(n, 80);
    f->link.URL = u.url;
    f->link.Events = int64_t(got.events.size());
    int64_t now = nowSec();
    f->link.LastOK = localZone().show(now);
    f->events = std::make_shared<std::vector<icsEvent>>(std::move(got.events));
    f->loaded = true;
    f->checked = now;

    std::lock_guard lk(mu_);
    // Another request may have added a link while this one downloaded.
    if (auto p = mayAddLocked(u.url); !p.empty()) return {{}, p};
    writeCache(f->link.ID, got.data);
    feeds_.push_back(f);
    if (!saveLocked()) {
        // mu_ is still held and the new feed is the last one, so pop_back takes out just that
        // feed; the cache file written a moment ago goes with it.
        feeds_.pop_back();
        fsys::remove(cachePath(f->link.ID));
        return {{},
                guard_.failedText(
                    L("The calendar link could not be saved on this computer.", "บันทึกลิงก์ปฏิทินลงในเครื่องนี้ไม่ได้"))};
    }
    return {f->link, ""};
}

// An unknown id counts as removed and gives an empty text, so a second call for the same id
// succeeds too. The cache file is deleted after the list is saved; if the save fails, the feed
// returns to its old position.
std::string Calendars::Remove(const std::string& id) {
    std::string notSaved =
        guard_.failedText(L("The calendar link could not be removed on this computer.", "ลบลิงก์ปฏิทินออกจากเครื่องนี้ไม่ได้"));
    std::lock_guard lk(mu_);
    auto it = std::find_if(feeds_.begin(), feeds_.end(), [&](const auto& f) { return f->link.ID == id; });
    if (it == feeds_.end()) return "";
    auto feed = *it;
    size_t at = size_t(it - feeds_.begin());
    feeds_.erase(it);
    // The private address stays listed while the file still holds it.
    if (!saveLocked()) {
        feeds_.insert(feeds_.begin() + long(at), std::move(feed));
        return notSaved;
    }
    fsys::remove(cachePath(id));
    return "";
}

// Works in three stages: pick the due feeds under mu_, download with mu_ free, apply the results
// under mu_. The list may change during the middle stage, so jobs carry copies of id and address,
// and results are matched to the list again.
void Calendars::Refresh(const Ctx& ctx, bool force) {
    // Lock order: refreshMu_, then mu_. A forced refresh (the user asked) waits its turn; any other
    // caller leaves a running refresh alone and reads the last good events at once.
    std::unique_lock refresh(refreshMu_, std::defer_lock);
    if (force)
        refresh.lock();
    else if (!refresh.try_lock())
        return;
    struct Job {
        std::string id, address;
        calFetched result;
    };
    std::vector<Job> jobs;
    {
        std::lock_guard lk(mu_);
        int64_t now = nowSec();
        for (const auto& f : feeds_)
            if (force || f->stale(now)) jobs.push_back({f->link.ID, f->link.URL, {}});
    }
    if (jobs.empty()) return;
    {
        // jobs is not resized while the threads run, so their pointers stay valid and each thread
        // writes its own result. The joins must come before the results are read and before jobs
        // goes out of scope.
        std::vector<std::thread> threads;
        threads.reserve(jobs.size());
        for (auto& j : jobs) threads.emplace_back([&, jp = &j] { jp->result = fetchCalendar(ctx, jp->address); });
        for (auto& t : threads) t.join();
    }
    std::lock_guard lk(mu_);
    bool applied = false;
    int64_t now = nowSec();
    for (auto& j : jobs) {
        auto it = std::find_if(feeds_.begin(), feeds_.end(),
                               [&](const auto& f) { return f->link.ID == j.id && f->link.URL == j.address; });
        if (it == feeds_.end()) continue;  // removed or replaced meanwhile
        Feed& f = **it;
        if (!j.result.problem.empty()) {
            // A caller that gave up is no reason to mark the calendar as failed.
            if (ctx->done()) continue;
            // The old events and LastOK stay as they are, so a failing link goes on showing its
            // last good events.
            f.checked = now;
            f.failed = true;
            f.link.LastError = j.result.problem;
        } else {
            f.link.Events = int64_t(j.result.events.size());
            f.events = std::make_shared<std::vector<icsEvent>>(std::move(j.result.events));
            f.loaded = true;
            f.checked = now;
            f.failed = false;
            f.link.LastOK = localZone().show(now);
            f.link.LastError.clear();
            writeCache(f.link.ID, j.result.data);
        }
        applied = true;
    }
    // One save for the whole batch. If it fails, the new results stay in use in memory.
    if (applied) (void)saveLocked();
}

// Refreshes the due feeds, expands the loaded calendars and keeps the first 500 events over them
// together. A feed whose latest download failed still counts as loaded if it has older events.
// Once ctx ends or the budget is spent, further calendars are passed over and the answer holds
// what was found so far.
Result<std::vector<CalEvent>> Calendars::Events(const Ctx& ctx, int64_t from, int64_t to) {
    if (!Connected()) return fail(L("No calendar is connected yet.", "ยังไม่ได้เชื่อมต่อปฏิทิน"));
    Refresh(ctx, false);

    // The expansion works on a snapshot, so a large calendar never holds the store lock.
    struct Snap {
        std::shared_ptr<const std::vector<icsEvent>> events;
        std::string name, lastError;
        bool loaded;
    };
    std::vector<Snap> snaps;
    {
        std::lock_guard lk(mu_);
        for (const auto& f : feeds_) snaps.push_back({f->events, f->link.Name, f->link.LastError, f->loaded});
    }

    const std::string untitled = L("Untitled event", "นัดหมายไม่มีชื่อ");
    // A small entry for sorting. title and ev point into the snapshots or at untitled, so both
    // must outlive the heap; strings are copied only for events that reach the answer.
    struct Light {
        int64_t start, end;
        bool allDay;
        const std::string* title;
        const icsEvent* ev;
        size_t feed;
        uint64_t seq;
    };
    // The answer's order; the sequence number last makes the heap equal a stable sort.
    auto before = [](const Light& a, const Light& b) {
        if (a.start != b.start) return a.start < b.start;
        if (a.allDay != b.allDay) return a.allDay;
        if (int c = a.title->compare(*b.title); c != 0) return c < 0;
        return a.seq < b.seq;
    };
    std::vector<Light> heap;  // the best kPerAnswer so far, the worst on top
    heap.reserve(kPerAnswer);
    uint64_t seq = 0;
    bool anyLoaded = false;
    std::string lastError;
    ExpandBudget budget;
    budget.limit = opts_.expandBudget;
    for (size_t i = 0; i < snaps.size(); i++) {
        const Snap& s = snaps[i];
        if (!s.loaded) {
            if (!s.lastError.empty()) lastError = s.lastError;
            continue;
        }
        anyLoaded = true;
        if (opts_.expandHook) opts_.expandHook();
        if (ctx->done() || budget.spent()) continue;
        expandICS(*s.events, from, to, kPerEvent, budget, [&](const icsInstance& in) {
            Light l{in.start, in.end, in.ev->AllDay, in.ev->Title.empty() ? &untitled : &in.ev->Title, in.ev, i, seq++};
            // Up to 500 entries, every event goes in. After that a newcomer has to sort before the
            // top, the latest one kept, and takes its place. With a top that starts at 900, an
            // event at 850 replaces it and one at 950 is dropped.
            if (heap.size() < kPerAnswer) {
                heap.push_back(l);
                std::push_heap(heap.begin(), heap.end(), before);
            } else if (before(l, heap.front())) {
                std::pop_heap(heap.begin(), heap.end(), before);
                heap.back() = l;
                std::push_heap(heap.begin(), heap.end(), before);
            }
        });
    }
    if (!anyLoaded) {
        if (!lastError.empty()) return fail(lastError);
        return fail(L("The calendar could not be read.", "อ่านปฏิทินไม่ได้"));
    }
    // Needs the ordering the heap was built with, and leaves the earliest event first.
    std::sort_heap(heap.begin(), heap.end(), before);
    Zone local = localZone();
    std::vector<CalEvent> out;
    out.reserve(heap.size());
    for (const auto& l : heap) {
        CalEvent e;
        e.Title = *l.title;
        e.Location = l.ev->Location;
        e.Notes = cutRunes(l.ev->Notes, 500);
        e.Calendar = snaps[l.feed].name;
        e.Start = local.show(l.start);
        e.End = local.show(l.end);
        e.AllDay = l.allDay;
        out.push_back(std::move(e));
    }
    return out;
}

// Gives the host but leaves out the address, which is the user's secret. last_ok and last_error
// appear only when they have a value.
Json toJson(const CalendarLink& l) {
    Json j = Json::object();
    j["id"] = l.ID;
    j["name"] = l.Name;
    j["host"] = l.Host;
    j["events"] = l.Events;
    if (l.LastOK) j["last_ok"] = formatRFC3339(*l.LastOK);
    if (!l.LastError.empty()) j["last_error"] = l.LastError;
    return j;
}

Json toJson(const CalEvent& e) {
    Json j = Json::object();
    j["title"] = e.Title;
    if (!e.Location.empty()) j["location"] = e.Location;
    if (!e.Notes.empty()) j["notes"] = e.Notes;
    j["calendar"] = e.Calendar;
    j["start"] = formatRFC3339(e.Start);
    j["end"] = formatRFC3339(e.End);
    j["all_day"] = e.AllDay;
    return j;
}

std::unique_ptr<Calendars> newCalendars() { return std::make_unique<Calendars>(); }

}  // namespace tess
