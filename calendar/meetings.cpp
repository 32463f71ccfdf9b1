// The meeting store: every recorded meeting with its timed transcript and minutes, in "meetings.json".
#include "calendar/meetings.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <thread>

#include "files/localfiles.h"
#include "shell/paths.h"
#include "shell/settings.h"
#include "shell/strutil.h"
#include "shell/text.h"
#include "shell/utf8.h"

namespace tess {

namespace {

using namespace std::chrono_literals;

constexpr size_t kTitleMax = 120;
// Caps stored lengths and offsets at about 1.1 trillion seconds, so adding one to a start time or
// to another length stays far inside int64_t.
constexpr int64_t kSecondsMax = int64_t(1) << 40;

std::string two(int64_t v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%02lld", static_cast<long long>(v));
    return buf;
}

// Minutes are not carried into hours, so 3725 seconds comes out as "[62:05]"; two() pads to two
// digits but lets longer numbers through.
std::string clockOf(int64_t at) { return "[" + two(at / 60) + ":" + two(at % 60) + "]"; }

// Trimming comes first, so a title of nothing but spaces ends up empty. Rename takes that as
// "leave it alone" and Start as "make a default title".
std::string cleanTitle(std::string_view title) { return cutRunes(trimSpace(title), kTitleMax); }

std::string noSpeechText() {
    return L("No speech was heard. Check that the right microphone is chosen and allowed for this window.",
             "ไม่ได้ยินเสียงพูดเลย ตรวจว่าเลือกไมโครโฟนถูกตัวและอนุญาตให้หน้าต่างนี้ใช้ไมโครโฟนแล้ว");
}

// Whole seconds from a to b, never below zero.
int64_t secondsBetween(const Timestamp& a, const Timestamp& b) { return b.sec - a.sec - (b.nsec < a.nsec ? 1 : 0); }

Timestamp plusSeconds(const Timestamp& t, int64_t s) {
    Timestamp out = t;
    out.sec += s;
    return out;
}

// Loudness of s16le samples in sample units, in double.
double rms(std::string_view bytes) {
    // An odd last byte is left out by the division; with no whole sample the result is 0, which
    // also avoids dividing by zero.
    size_t n = bytes.size() / 2;
    if (n == 0) return 0;
    double sum = 0;
    for (size_t i = 0; i < n; i++) {
        auto lo = static_cast<unsigned char>(bytes[2 * i]);
        auto hi = static_cast<unsigned char>(bytes[2 * i + 1]);
        // The low byte comes first and the cast to int16_t restores the sign: bytes 00 80 make
        // 0x8000, which reads as -32768.
        double v = static_cast<int16_t>(static_cast<uint16_t>(lo | (hi << 8)));
        sum += v * v;
    }
    return std::sqrt(sum / static_cast<double>(n));
}

// One meeting as it stands inside the file's array: its encodeJSONIndent text one level deeper.
// Line breaks in the encoded text are all layout (those inside strings are escaped).
std::string storedText(const Meeting& m) {
    std::string flat = encodeJSONIndent(toJson(m));
    // The first line gets its extra space here and later lines get theirs after each newline, so
    // flush can join stored texts without encoding the whole array again.
    std::string out = " ";
    out.reserve(flat.size() + flat.size() / 16);
    for (char c : flat) {
        out += c;
        if (c == '\n') out += ' ';
    }
    return out;
}

}  // namespace

// ---- records ----

std::string Meeting::transcript(bool times) const {
    std::string out;
    for (const auto& s : Segments) {
        if (times) out += clockOf(s.At) + " ";
        out += s.Text;
        out += '\n';
    }
    // The trim removes the newline after the last segment, so a meeting with no segments gives an
    // empty string.
    return std::string(trimSpace(out));
}

Json toJson(const MeetingSegment& s) {
    Json j = Json::object();
    j["at"] = s.At;
    j["text"] = s.Text;
    return j;
}

Json toJson(const Meeting& m) {
    Json j = Json::object();
    j["id"] = m.ID;
    j["title"] = m.Title;
    j["named"] = m.Named;
    j["lang"] = m.Lang;
    j["started"] = formatRFC3339(m.Started);
    // A meeting that has not ended has no "ended" key at all, and readJson then leaves Ended
    // unset.
    if (m.Ended) j["ended"] = formatRFC3339(*m.Ended);
    j["seconds"] = m.Seconds;
    j["status"] = m.Status;
    if (!m.Error.empty()) j["error"] = m.Error;
    Json segs = Json::array();
    for (const auto& s : m.Segments) segs.push_back(toJson(s));
    j["segments"] = std::move(segs);
    j["summary"] = m.Summary;
    if (!m.Model.empty()) j["model"] = m.Model;
    return j;
}

Json toJson(const MeetingRow& r) {
    Json j = Json::object();
    j["id"] = r.ID;
    j["title"] = r.Title;
    j["started"] = formatRFC3339(r.Started);
    j["seconds"] = r.Seconds;
    j["status"] = r.Status;
    j["preview"] = r.Preview;
    return j;
}

void readJson(JsonReader& r, Meeting& m) {
    std::string started, ended;
    r.str("id", m.ID).str("title", m.Title).boolean("named", m.Named).str("lang", m.Lang);
    r.str("started", started).str("ended", ended);
    r.integer("seconds", m.Seconds).str("status", m.Status).str("error", m.Error);
    r.list("segments", m.Segments,
           [](JsonReader& s, MeetingSegment& seg) { s.integer("at", seg.At).str("text", seg.Text); });
    r.str("summary", m.Summary).str("model", m.Model);
    // A time that does not parse leaves the field as it was, so one bad date does not lose the
    // rest of the meeting.
    if (auto t = parseRFC3339(started)) m.Started = *t;
    if (auto t = parseRFC3339(ended)) m.Ended = *t;
    // Lengths from the file stay where arithmetic on them cannot overflow.
    m.Seconds = std::clamp<int64_t>(m.Seconds, 0, kSecondsMax);
    for (auto& s : m.Segments) s.At = std::clamp<int64_t>(s.At, 0, kSecondsMax);
}

// ---- the store ----

Meetings::Meetings(AssistantLink* assistant, std::string file, Clocks clocks, Writer write)
    : assistant_(assistant),
      file_(std::move(file)),
      clocks_(std::move(clocks)),
      write_(std::move(write)) {
    // Without a writer from the caller, the file is replaced atomically with mode 0600, readable
    // and writable by its owner alone.
    if (!write_)
        write_ = [](const std::string& path, std::span<const std::string_view> parts) {
            return writeFileAtomic(path, parts, 0600);
        };
    // Parent of the context each minutes run gets, so cancelling it in the destructor reaches the
    // runs still in progress.
    std::tie(root_, cancelRoot_) = Context::withCancel(Context::background());
    Json j;
    if (loadStoreFile(file_, j, StoreTop::Array, StoreFile::Plain, guard_)) {
        for (const auto& e : j) {
            if (!e.is_object()) continue;
            Meeting m;
            JsonReader r(e);
            readJson(r, m);
            // A meeting cut off mid-recording or mid-minutes by the last run reads as finished.
            if (m.Status != "done") {
                m.Status = "done";
                // The end is rebuilt from the recorded length: started 10:00:00 with 90 seconds
                // gives 10:01:30. readJson has already clamped Seconds, so the sum cannot
                // overflow.
                if (!m.Ended) m.Ended = plusSeconds(m.Started, m.Seconds);
            }
            // AddAudio finds its insert position by binary search, which needs segments ordered by
            // offset. The stable sort keeps segments with equal offsets in file order.
            std::stable_sort(m.Segments.begin(), m.Segments.end(),
                             [](const MeetingSegment& a, const MeetingSegment& b) { return a.At < b.At; });
            list_.push_back(std::move(m));
        }
    }
    // json_ runs parallel to list_ and caches each meeting's encoded text; a null slot means
    // "encode at the next flush", so at first every slot is null.
    json_.resize(list_.size());
}

Meetings::~Meetings() {
    // Cancel before waiting, or shutdown could last as long as a running model call. The wait
    // itself is needed because the tasks use this object's members.
    cancelRoot_();
    tasks_.wait();
}

// The caller holds mu_. The pointer goes into list_, so adding or erasing a meeting can invalidate
// it; code that releases the lock has to look the id up again.
Meeting* Meetings::findLocked(const std::string& id) {
    for (auto& m : list_)
        if (m.ID == id) return &m;
    return nullptr;
}

const Meeting* Meetings::findLocked(const std::string& id) const {
    for (const auto& m : list_)
        if (m.ID == id) return &m;
    return nullptr;
}

// m must be the element inside list_, not a copy, because its index comes from its address. This
// drops the cached text and marks the store as changed; the disk write is left to flush, after mu_
// is released.
void Meetings::saveLocked(const Meeting& m) {
    auto i = static_cast<size_t>(&m - list_.data());
    if (i < json_.size()) json_[i] = nullptr;
    unsaved_ = true;
}

void Meetings::saveLocked() { unsaved_ = true; }

Status Meetings::flush() {
    // saveMu_ is taken before mu_ and held through the write, so writes reach the disk one at a
    // time and in order. Callers must have released mu_ first, since flush locks it itself.
    std::lock_guard saving(saveMu_);
    std::vector<std::shared_ptr<const std::string>> parts;
    std::vector<std::string_view> views;
    {
        std::lock_guard lk(mu_);
        // Nothing new: the last write (perhaps one this call waited for) already holds every change.
        if (!unsaved_) return lastSave_;
        // If the cache has fallen out of step with list_, its slots can't be matched to meetings,
        // so all of them are encoded afresh.
        if (json_.size() != list_.size()) json_.assign(list_.size(), nullptr);
        for (size_t i = 0; i < list_.size(); i++)
            if (!json_[i]) json_[i] = std::make_shared<const std::string>(storedText(list_[i]));
        // Copying the shared pointers keeps these strings alive after mu_ is released. The views
        // point into them, and another thread may clear or erase a json_ slot during the write.
        parts = json_;
        // The bytes encodeJSONIndent gives for the whole array.
        views.reserve(2 * parts.size() + 1);
        if (parts.empty()) views.push_back("[]");
        // Two meetings A and B give five views: "[\n", A, ",\n", B, "\n]". That is where the 2n +
        // 1 reserve comes from.
        for (size_t i = 0; i < parts.size(); i++) {
            views.push_back(i == 0 ? "[\n" : ",\n");
            views.push_back(*parts[i]);
        }
        if (!parts.empty()) views.push_back("\n]");
        // Cleared before the write and under mu_, so a change made during the write sets it again
        // and the next flush picks it up. writing_ keeps Busy true in between.
        unsaved_ = false;
        writing_ = true;
    }
    // A file the load kept is never replaced.
    lastSave_ = guard_.check();
    // The write runs without mu_, so a slow disk does not hold up readers or incoming audio.
    if (lastSave_) lastSave_ = write_(file_, views);
    std::lock_guard lk(mu_);
    writing_ = false;
    return lastSave_;
}

bool Meetings::Busy() const {
    std::lock_guard lk(mu_);
    // Covers minutes owed to a stopped meeting, changes not yet written and a write in progress.
    // An open recording does not by itself count as busy.
    if (!finishWaiting_.empty() || unsaved_ || writing_) return true;
    for (const auto& m : list_)
        if (m.Status == "summarising") return true;
    return false;
}

std::string Meetings::Recording() const {
    std::lock_guard lk(mu_);
    return live_;
}

std::vector<MeetingRow> Meetings::List() const {
    std::lock_guard lk(mu_);
    std::vector<MeetingRow> rows;
    rows.reserve(list_.size());
    // Walks backwards, so the meeting added last comes first.
    for (auto it = list_.rbegin(); it != list_.rend(); ++it) {
        // Before there are minutes, the preview is taken from the transcript, without clock marks.
        std::string from = it->Summary.empty() ? it->transcript(false) : it->Summary;
        std::string plain;
        plain.reserve(from.size());
        // Heading and emphasis marks go before the cut, so they use up none of the 160 characters.
        for (char c : from)
            if (c != '#' && c != '*') plain += c;
        rows.push_back({it->ID, it->Title, it->Started, it->Seconds, it->Status, cutRunes(foldSpace(plain), 160)});
    }
    return rows;
}

std::optional<Meeting> Meetings::Get(const std::string& id) const {
    std::lock_guard lk(mu_);
    // Returns a copy made under the lock, so the caller can use it while the store goes on
    // changing.
    if (const Meeting* m = findLocked(id)) return *m;
    return std::nullopt;
}

Status Meetings::Delete(const std::string& id) {
    {
        std::lock_guard lk(mu_);
        auto it = std::find_if(list_.begin(), list_.end(), [&](const Meeting& m) { return m.ID == id; });
        // An unknown id counts as success and writes nothing, so deleting twice is harmless.
        if (it == list_.end()) return {};
        // The cache slot goes first: its index is computed from the iterator, which the erase from
        // list_ invalidates.
        if (json_.size() == list_.size()) json_.erase(json_.begin() + (it - list_.begin()));
        list_.erase(it);
        // Deleting the meeting being recorded also ends the recording, so a new one can start. A
        // piece still being transcribed finds no meeting afterwards and its text is dropped.
        if (live_ == id) live_.clear();
        finishWaiting_.erase(id);
        saveLocked();
    }
    return flush();
}

Status Meetings::Rename(const std::string& id, std::string_view title) {
    std::string t = cleanTitle(title);
    if (t.empty()) return {};
    {
        std::lock_guard lk(mu_);
        Meeting* m = findLocked(id);
        if (!m) return {};
        m->Title = t;
        // Marks the title as chosen by the user, which keeps minutes begun later from replacing
        // it.
        m->Named = true;
        saveLocked(*m);
    }
    return flush();
}

std::pair<Meeting, std::string> Meetings::Start(const Ctx& ctx, std::string_view title, std::string lang) {
    // Looked up before mu_ is taken, so a slow answer does not block the rest of the store.
    std::string model = audioModel(ctx);
    if (model.empty())
        return {{},
                L("The AI on this PC cannot hear yet. Install Ollama, then run:  ollama pull gemma4:e4b  (a model that "
                  "understands sound, such as Gemma 4, is needed for meetings).",
                  "AI ในเครื่องนี้ยังฟังเสียงไม่ได้ ติดตั้ง Ollama แล้วรันคำสั่ง:  ollama pull gemma4:e4b  "
                  "(การถอดเสียงประชุมต้องใช้โมเดลที่เข้าใจเสียง เช่น Gemma 4)")};
    // Any value other than "en" or "auto" becomes Thai, including an empty one.
    if (lang != "en" && lang != "auto") lang = "th";
    std::string busyText = L("A meeting is already being recorded.", "กำลังอัดการประชุมอยู่แล้ว");
    std::string t = cleanTitle(title);
    std::unique_lock lk(mu_);
    // Checked under the same lock that later sets live_, so of two simultaneous starts one gets
    // the busy text.
    if (!live_.empty()) return {{}, busyText};
    Meeting m;
    m.ID = newID();
    m.Started = clocks_.wall();
    m.Named = !t.empty();
    // The default title uses the start's day, month and time, with hour and minute padded as in
    // "09:07". Named stays false, so the minutes may supply a better title.
    if (t.empty()) {
        CivilTime c = civil(m.Started);
        t = L("Meeting ", "ประชุม ") + std::to_string(c.day) + " " + std::string(monthAbbrev(c.month)) + " " +
            two(c.hour) + ":" + two(c.minute);
    }
    m.Title = t;
    m.Lang = lang;
    m.Status = "recording";
    m.Model = model;
    list_.push_back(m);
    if (json_.size() + 1 == list_.size()) json_.push_back(nullptr);
    live_ = m.ID;
    // Has to be the stored element: saveLocked works out the slot from the address, and m is a
    // separate copy kept for the return value.
    saveLocked(list_.back());
    lk.unlock();
    (void)flush();  // kept; the first piece writes again
    return {m, ""};
}

Result<std::string> Meetings::AddAudio(const Ctx& ctx, const std::string& id, int64_t at, std::string_view samples) {
    std::string model, lang;
    {
        std::lock_guard lk(mu_);
        const Meeting* m = findLocked(id);
        if (!m || id != live_) return fail(L("This meeting is not being recorded.", "ไม่ได้อัดการประชุมนี้อยู่"));
        // Copied out because m may dangle once the lock is released for the transcription.
        model = m->Model;
        lang = m->Lang;
        // Counted until the piece is stored, so a stop meanwhile leaves the minutes to the last piece.
        hearing_[id]++;
    }
    std::optional<Job> job;
    auto done = [&](Meeting* m) {
        // Runs with mu_ held, once for each counted piece, with null if the meeting was deleted.
        // When the count reaches zero and Stop has left a mark in finishWaiting_, this piece
        // finishes the meeting; the resulting job is started after the lock is released.
        if (--hearing_[id] <= 0) {
            hearing_.erase(id);
            auto w = finishWaiting_.find(id);
            if (w != finishWaiting_.end()) {
                finishWaiting_.erase(w);
                if (m) job = finishLocked(*m);
            }
        }
    };

    // Clears the lowest bit of the size to keep whole 16-bit samples: 16001 bytes become 16000.
    std::string_view even = samples.substr(0, samples.size() & ~size_t(1));
    std::string heard;
    // At 32000 bytes a second, 16000 bytes is half a second. Shorter or quieter pieces skip the
    // model but still count towards the meeting's length below.
    if (even.size() >= 16000 && rms(even) >= 90.0) {
        // One piece at a time across the process; a request that gives up stops waiting.
        Result<std::string> r = [&]() -> Result<std::string> {
            // Waits in 50 ms steps instead of blocking outright, so a cancelled request is noticed
            // while another piece holds the model.
            while (!hear_.try_lock_for(50ms)) {
                if (ctx && ctx->done()) return std::unexpected(ctx->err().value_or(Error::cancelled()));
            }
            std::lock_guard held(hear_, std::adopt_lock);
            return transcribe(ctx, assistant_->modelBase(), model, lang, even);
        }();
        if (!r) {
            {
                std::lock_guard lk(mu_);
                Meeting* m = findLocked(id);
                // Set before done, because finishing the meeting there clears this error or
                // replaces it with the no-speech note.
                if (m) m->Error = r.error().text;
                done(m);
                if (m) saveLocked(*m);
            }
            (void)flush();  // kept; the next piece writes again
            if (job) startMinutes(std::move(*job));
            return std::unexpected(r.error());
        }
        heard = std::move(*r);
    }

    {
        std::lock_guard lk(mu_);
        Meeting* m = findLocked(id);
        if (!m) {
            done(nullptr);
            return std::string();
        }
        // Held between 0 and the meeting's own length so far plus a minute: a hostile offset can
        // neither overflow nor stretch the meeting.
        int64_t elapsed = std::max<int64_t>(0, secondsBetween(m->Started, m->Ended ? *m->Ended : clocks_.wall()));
        int64_t offset = std::clamp<int64_t>(at, 0, elapsed + 60);
        // Counts whole seconds: 80000 bytes last 2.5 seconds and add 2, so a piece at offset 30
        // ends at 32. Seconds only grows here, so a late piece with an early offset cannot shorten
        // the meeting.
        int64_t end = offset + static_cast<int64_t>(even.size() / 32000);
        if (end > m->Seconds) m->Seconds = end;
        if (!heard.empty()) {
            m->Error.clear();
            MeetingSegment seg{offset, heard};
            // Pieces can arrive out of order, so the place is found by offset. upper_bound puts a
            // segment after those with the same offset, which keeps their order of arrival.
            auto pos = std::upper_bound(m->Segments.begin(), m->Segments.end(), seg,
                                        [](const MeetingSegment& a, const MeetingSegment& b) { return a.At < b.At; });
            m->Segments.insert(pos, std::move(seg));
        }
        // Comes after the insert, so if this is the last piece, the job's transcript includes its
        // text.
        done(m);
        saveLocked(*m);
    }
    (void)flush();  // kept; the next piece writes again
    if (job) startMinutes(std::move(*job));
    return heard;
}

// Takes a snapshot under mu_, so the model can work on it without the lock. The title and Named go
// along so runMinutes can tell whether the title may be replaced.
Meetings::Job Meetings::minutesJobLocked(Meeting& m) {
    m.Status = "summarising";
    m.Error.clear();
    return {m.ID, m.transcript(true), m.Title, m.Named};
}

std::optional<Meetings::Job> Meetings::finishLocked(Meeting& m) {
    // With nothing heard there is no model call: the meeting ends with a note. Otherwise the
    // caller gets a job to start once it has released mu_.
    if (m.Segments.empty()) {
        m.Status = "done";
        m.Error = noSpeechText();
        saveLocked(m);
        return std::nullopt;
    }
    Job j = minutesJobLocked(m);
    saveLocked(m);
    return j;
}

Status Meetings::Stop(const std::string& id) {
    std::optional<Job> job;
    {
        std::lock_guard lk(mu_);
        Meeting* m = findLocked(id);
        // A second Stop, or one for a meeting that is not being recorded, succeeds without
        // changing anything.
        if (!m || id != live_) return {};
        // From here AddAudio refuses new pieces for this meeting and another recording can start,
        // even while earlier pieces are still being transcribed.
        live_.clear();
        m->Ended = clocks_.wall();
        // The clock difference is in whole seconds: from 10:00:00.9 to 10:01:00.1 is 59. The
        // larger value wins, since the audio may already have counted further.
        m->Seconds = std::max(m->Seconds, secondsBetween(m->Started, *m->Ended));
        if (hearing_.count(id)) {
            // Pieces still being heard: the last one back writes the minutes (or the no-speech note).
            m->Status = "summarising";
            finishWaiting_[id] = true;
            saveLocked(*m);
        } else {
            m->Status = "done";
            job = finishLocked(*m);
        }
    }
    // The stopped state is saved before the minutes begin, and the returned status is about this
    // save, not about the minutes.
    Status saved = flush();
    if (job) startMinutes(std::move(*job));
    return saved;
}

// Returns text to show the user, or an empty string when the minutes were started or are already
// on their way. An existing summary stays until the new one replaces it.
std::string Meetings::Summarise(const std::string& id) {
    Job job;
    {
        std::lock_guard lk(mu_);
        Meeting* m = findLocked(id);
        if (!m) return "not found";
        if (id == live_) return L("Stop the recording first.", "หยุดอัดก่อน");
        if (m->Status == "summarising") return "";
        if (m->Segments.empty()) return L("Nothing was heard in this meeting.", "การประชุมนี้ไม่มีข้อความที่ถอดได้");
        job = minutesJobLocked(*m);
        saveLocked(*m);
    }
    (void)flush();  // kept; the minutes' own save writes again
    startMinutes(std::move(job));
    return "";
}

void Meetings::startMinutes(Job job) {
    // Copied first because the job is moved into the task, and the failure path below still needs
    // the id.
    std::string id = job.id;
    if (tasks_.start([this, job = std::move(job)]() mutable { runMinutes(std::move(job)); })) return;
    // No thread to write them on: the meeting ends as with a failed model call, never "summarising".
    std::lock_guard lk(mu_);
    Meeting* m = findLocked(id);
    if (!m) return;
    m->Status = "done";
    m->Error = L("The minutes could not be started.", "เริ่มเขียนบันทึกการประชุมไม่ได้");
    saveLocked();
}

void Meetings::runMinutes(Job job) {
    // The run ends after 20 minutes at the latest if the model call heeds its context, or sooner
    // when the destructor cancels root_.
    auto [ctx, cancel] = Context::withTimeout(root_, 20min);
    Result<Minutes> r = [&]() -> Result<Minutes> {
        auto engine = assistant_->engine(ctx);
        if (!engine) return std::unexpected(engine.error());
        return writeMinutes(ctx, **engine, job.transcript);
    }();
    cancel();
    {
        std::lock_guard lk(mu_);
        // The model ran without the lock, so the meeting is looked up again; if it was deleted
        // meanwhile, the result is dropped.
        Meeting* m = findLocked(job.id);
        if (!m) return;
        m->Status = "done";
        if (!r) {
            // A failed run sets just the error, so minutes from an earlier run survive.
            m->Error = r.error().text;
        } else {
            m->Summary = r->text;
            // The model's title is taken only if the user had not named the meeting when the job
            // was made and the title is still the same. A rename to "Budget" during the run
            // therefore stays.
            if (!job.named && !r->title.empty() && m->Title == job.title) m->Title = cutRunes(r->title, kTitleMax);
        }
        saveLocked(*m);
    }
    (void)flush();  // kept; the next change writes again
}

std::vector<std::string> Meetings::Search(std::string_view query, int n) const {
    std::vector<std::string> words;
    // A blank query leaves no words, and the search then returns the newest meetings without
    // filtering or quotes.
    for (auto& w : split(foldSpace(lowerSimple(query)), " "))
        if (!w.empty()) words.push_back(w);
    std::vector<std::string> blocks;
    std::lock_guard lk(mu_);
    // Goes from the newest backwards and stops at n blocks; an n of zero or less returns nothing.
    for (auto it = list_.rbegin(); it != list_.rend() && static_cast<int>(blocks.size()) < n; ++it) {
        const Meeting& m = *it;
        // The words may be spread over title, minutes and transcript. The newlines between the
        // parts keep a word from matching across a joint.
        if (!words.empty() && !hasAllWords(lowerSimple(m.Title + "\n" + m.Summary + "\n" + m.transcript(false)), words))
            continue;
        std::vector<std::string> quotes;
        if (!words.empty()) {
            for (const auto& s : m.Segments) {
                // Takes the first six matching segments in time order. One word is enough for a
                // quote, and a meeting that matched through its title or minutes may have none.
                if (quotes.size() >= 6) break;
                std::string low = lowerSimple(s.Text);
                bool any = false;
                for (const auto& w : words) any = any || low.find(w) != std::string::npos;
                if (any) quotes.push_back(clockOf(s.At) + " " + cutRunes(s.Text, 300));
            }
        }
        CivilTime c = civil(m.Started);
        char when[64];
        std::snprintf(when, sizeof when, "%04d-%02d-%02d %02d:%02d", c.year, c.month, c.day, c.hour, c.minute);
        // Minutes are rounded up: 61 seconds gives (61 + 59) / 60 = 2, while 0 stays 0.
        std::string b = "Meeting “" + m.Title + "” — " + when + ", " + std::to_string((m.Seconds + 59) / 60) +
                        " min\n" + cutRunes(m.Summary, 1800);
        if (!quotes.empty()) b += "\nSaid in the meeting:\n" + join(quotes, "\n");
        blocks.push_back(std::move(b));
    }
    return blocks;
}

std::vector<Meeting> Meetings::Since(const Timestamp& instant) const {
    std::lock_guard lk(mu_);
    std::vector<Meeting> out;
    for (const auto& m : list_)
        if (m.Started > instant) out.push_back(m);
    return out;
}

std::unique_ptr<Meetings> newMeetings(AssistantLink* assistant) {
    // No writer is passed, so the constructor's atomic one is used.
    return std::make_unique<Meetings>(assistant, joinPath(dataDir(), "meetings.json"), Meetings::Clocks{});
}

}  // namespace tess
