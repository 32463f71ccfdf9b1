// Chat figures: the store's save and load of a large "chats.json", a poll of a long chat, and the
// delay the program adds between the model's first piece and what a poller of /api/chat sees.
// Prints "key value" lines for bench/chat.sh; asserts nothing.
//   chat_bench seed DATA_DIR CHATS TURNS [BIG_TURNS]   writes DATA_DIR/chats.json (chat 0 gets BIG_TURNS)
//   chat_bench store DATA_DIR LOADS SAVES              load, first save, saves after one change
//   chat_bench get DATA_DIR ID RUNS                    Get + the route's JSON encoding, in process
//   chat_bench poll PORT SECRET ID RUNS                GET /api/chat?id=ID over HTTP
//   chat_bench first PORT SECRET FAKE_PORT RUNS        first streamed character, program vs the fake alone
//   chat_bench fsync DIR RUNS                          a 2 KiB file written, synced and renamed
#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "assistant/chats.h"
#include "base/json.h"
#include "base/utf8.h"
#include "os/paths.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using tess::Json;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }
double unixNow() { return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count(); }

double pct(std::vector<double> v, double p) {
    if (v.empty()) return -1;
    std::sort(v.begin(), v.end());
    size_t i = size_t(p * double(v.size() - 1) + 0.5);
    return v[std::min(i, v.size() - 1)];
}
double median(const std::vector<double>& v) { return pct(v, 0.5); }

void put(const char* key, double v) { std::printf("%s %.3f\n", key, v); }
void putAll(const char* key, const std::vector<double>& v) {
    std::printf("%s", key);
    for (double x : v) std::printf(" %.2f", x);
    std::printf("\n");
}

// ---- a store of made-up but realistically sized chats ----

const std::vector<std::string> kEnglish = {
    "The quarterly figures show revenue up 7% against last year, mostly from the northern branches.",
    "According to the ministry's notice [1], the new rate applies from 1 January & covers every province.",
    "You can do this in three steps: open the sheet, pick the column, then choose **Sort A → Z**.",
    "If the value is < 500 the form goes to the clerk; if it is > 500 it needs the manager's signature.",
    "Here is a short summary of the article, with the points that matter for your meeting on Friday.",
    "The flight leaves Suvarnabhumi at 07:45 and lands in Chiang Mai at 09:05 local time.",
    "I could not find an official source for that claim; the two blogs that repeat it cite each other.",
    "A good first draft of the reply keeps it short, thanks them for the quote, and asks for delivery dates.",
    "Interest is calculated monthly: 12,500 × 7% ÷ 12 = 72.92 baht for the first month.",
    "The report [2] lists four risks: supply delays, currency swings, staff turnover and new regulation.",
};
const std::vector<std::string> kThai = {
    "ยอดขายไตรมาสนี้เพิ่มขึ้นร้อยละเจ็ดเมื่อเทียบกับปีที่แล้ว ส่วนใหญ่มาจากสาขาภาคเหนือ",
    "ตามประกาศของกระทรวง [1] อัตราใหม่มีผลตั้งแต่วันที่ 1 มกราคม และใช้กับทุกจังหวัด",
    "ทำได้สามขั้นตอน: เปิดแผ่นงาน เลือกคอลัมน์ แล้วกด **เรียงจากน้อยไปมาก**",
    "ถ้ายอดเงินน้อยกว่า < 500 บาท ส่งให้เจ้าหน้าที่ได้เลย ถ้ามากกว่า > 500 บาท ต้องให้ผู้จัดการเซ็นก่อน",
    "สรุปบทความสั้น ๆ พร้อมประเด็นที่เกี่ยวกับการประชุมวันศุกร์ของคุณ",
    "เที่ยวบินออกจากสุวรรณภูมิเวลา 07:45 น. และถึงเชียงใหม่เวลา 09:05 น.",
    "ไม่พบแหล่งข้อมูลทางการที่ยืนยันเรื่องนี้ บล็อกสองแห่งที่พูดถึงอ้างอิงกันเอง",
    "ร่างคำตอบที่ดีควรสั้น ขอบคุณสำหรับใบเสนอราคา และถามวันส่งของ",
    "ดอกเบี้ยคิดรายเดือน: 12,500 × 7% ÷ 12 = 72.92 บาทสำหรับเดือนแรก",
    "รายงาน [2] ระบุความเสี่ยงสี่ข้อ ได้แก่ ความล่าช้าของวัตถุดิบ ค่าเงิน การลาออกของพนักงาน และกฎระเบียบใหม่",
};

struct Maker {
    std::mt19937 rng{20261207};
    int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); }
    bool chance(double p) { return std::uniform_real_distribution<double>(0, 1)(rng) < p; }
    const std::string& sentence(bool thai) {
        // Thai chats still quote English names and figures now and then.
        bool t = thai ? !chance(0.15) : chance(0.05);
        const auto& pool = t ? kThai : kEnglish;
        return pool[size_t(pick(0, int(pool.size()) - 1))];
    }
    // Markdown of about n code points: paragraphs, a list now and then.
    std::string text(size_t n, bool thai) {
        std::string s;
        size_t runes = 0;
        while (runes < n) {
            std::string para;
            bool list = chance(0.3);
            int k = pick(2, 5);
            for (int i = 0; i < k; i++) {
                if (list) para += "- ";
                para += sentence(thai);
                para += list ? "\n" : " ";
            }
            runes += tess::runeCount(para);
            s += para;
            s += "\n\n";
        }
        return s;
    }
    size_t answerRunes() {
        double r = std::uniform_real_distribution<double>(0, 1)(rng);
        if (r < 0.25) return size_t(pick(150, 500));
        if (r < 0.75) return size_t(pick(500, 2000));
        return size_t(pick(2000, 5000));
    }
    tess::Turn turn(bool thai, int64_t when) {
        tess::Turn t;
        t.ID = tess::newID();
        t.Question = tess::cutRunes(text(size_t(pick(20, 160)), thai), 200);
        t.Answer = text(answerRunes(), thai);
        int steps = pick(1, 4);
        for (int i = 0; i < steps; i++)
            t.Steps.push_back({i == 0 ? "search" : "globe",
                               thai ? "ค้นเว็บ “ราคาทองวันนี้”" : "Searching the web for “gold price today”"});
        if (chance(0.5)) {
            int n = pick(2, 5);
            for (int i = 0; i < n; i++)
                t.Sources.push_back({thai ? "ข่าวเศรษฐกิจ ประจำวัน" : "Daily business news",
                                     "https://news.example.com/2026/12/story-" + std::to_string(pick(1000, 9999)),
                                     tess::cutRunes(text(size_t(pick(150, 400)), thai), 400)});
        }
        if (chance(0.05)) t.Files.push_back({"/home/user/Documents/Tessarine/Report.docx", "Report.docx"});
        t.Done = true;
        t.Rating = chance(0.1) ? (chance(0.7) ? 1 : -1) : 0;
        t.Date = tess::Timestamp::local(when, 0);
        t.Model = "gemma4:e4b (on this PC)";
        return t;
    }
};

int seed(const std::string& dir, int chats, int turns, int bigTurns) {
    Maker m;
    int64_t now = int64_t(unixNow());
    Json all = Json::array();
    size_t answerBytes = 0, answerRunes = 0, n = 0;
    std::string bigID;
    for (int c = 0; c < chats; c++) {
        bool thai = m.chance(0.4);
        tess::Chat chat;
        chat.ID = tess::newID();
        int count = c == 0 && bigTurns > 0 ? bigTurns : turns;
        int64_t start = now - int64_t(c + 1) * 86400;
        for (int t = 0; t < count; t++) {
            chat.Turns.push_back(m.turn(thai, start + t * 300));
            answerBytes += chat.Turns.back().Answer.size();
            answerRunes += tess::runeCount(chat.Turns.back().Answer);
            n++;
        }
        chat.Title = tess::cutRunes(chat.Turns[0].Question, tess::kTitleChars);
        chat.CreatedAt = tess::Timestamp::local(start, 0);
        chat.UpdatedAt = chat.Turns.back().Date;
        if (c == 0) bigID = chat.ID;
        all.push_back(tess::toJson(chat));
    }
    tess::makeDirs(dir, 0700);
    std::string bytes = tess::encodeJSONIndent(all);
    if (!tess::writeFileAtomic(tess::joinPath(dir, "chats.json"), bytes, 0600)) return 1;
    std::printf("file_bytes %zu\n", bytes.size());
    std::printf("turns_total %zu\n", n);
    std::printf("answer_bytes_mean %zu\n", answerBytes / std::max<size_t>(n, 1));
    std::printf("answer_chars_mean %zu\n", answerRunes / std::max<size_t>(n, 1));
    std::printf("first_chat %s\n", bigID.c_str());
    return 0;
}

// ---- the store in process ----

int store(const std::string& dir, int loads, int saves) {
    ::setenv("TESSARINE_DATA_DIR", dir.c_str(), 1);
    std::vector<double> load, cold;
    std::unique_ptr<tess::ChatStore> s;
    for (int i = 0; i < loads; i++) {
        s.reset();
        auto t0 = Clock::now();
        s = tess::newChatStore(nullptr);
        // The store reads its file on a task of its own; the first operation waits for it.
        (void)s->List("");
        load.push_back(ms(Clock::now() - t0));
        // Nothing is cached after a load: the first save encodes every chat.
        t0 = Clock::now();
        s->Save();
        cold.push_back(ms(Clock::now() - t0));
    }
    auto list = s->List("");
    if (list.size() < 3) return 1;
    std::printf("chats_loaded %zu\n", list.size());

    // A poller of a small chat runs all along: its longest wait shows how long the lock is held.
    std::atomic<bool> done{false};
    std::vector<double> getWaits;
    std::string pollID = list.back().ID;
    std::thread reader([&] {
        while (!done) {
            auto t0 = Clock::now();
            auto v = s->Get(pollID);
            getWaits.push_back(ms(Clock::now() - t0));
            std::this_thread::sleep_for(200us);
        }
    });

    std::mt19937 rng(7);
    std::vector<double> warm, fin;
    for (int i = 0; i < saves; i++) {
        // What a streamed piece does: one chat's answer changes, so only its piece is stale.
        const auto& pick = list[1 + rng() % (list.size() - 2)];
        auto v = s->Get(pick.ID);
        if (!v || v->chat.Turns.empty()) continue;
        std::string turn = v->chat.Turns.back().ID;
        s->edit(pick.ID, turn, [](tess::Turn& t) { t.Answer += " ok"; });
        auto t0 = Clock::now();
        s->Save();
        warm.push_back(ms(Clock::now() - t0));
        // The end of a turn: the chat moves to the top and the file is written.
        s->edit(pick.ID, turn, [](tess::Turn& t) { t.Answer += "."; });
        t0 = Clock::now();
        s->finish(pick.ID, turn);
        fin.push_back(ms(Clock::now() - t0));
    }
    done = true;
    reader.join();

    put("load_ms_median", median(load));
    putAll("load_ms_all", load);
    put("cold_save_ms_median", median(cold));
    putAll("cold_save_ms_all", cold);
    put("save_ms_median", median(warm));
    put("save_ms_p95", pct(warm, 0.95));
    putAll("save_ms_all", warm);
    put("finish_ms_median", median(fin));
    put("finish_ms_p95", pct(fin, 0.95));
    put("get_wait_ms_p99", pct(getWaits, 0.99));
    put("get_wait_ms_max", pct(getWaits, 1.0));
    return 0;
}

int get(const std::string& dir, const std::string& id, int runs) {
    ::setenv("TESSARINE_DATA_DIR", dir.c_str(), 1);
    auto s = tess::newChatStore(nullptr);
    std::vector<double> copy, total;
    size_t bytes = 0, turns = 0;
    for (int i = 0; i < runs; i++) {
        auto t0 = Clock::now();
        auto v = s->Get(id);
        auto t1 = Clock::now();
        if (!v) return 1;
        // As the route answers it.
        std::string body = tess::encodeJSON(Json{{"ok", true}, {"chat", tess::toJson(*v)}}) + "\n";
        auto t2 = Clock::now();
        copy.push_back(ms(t1 - t0));
        total.push_back(ms(t2 - t0));
        bytes = body.size();
        turns = v->chat.Turns.size();
    }
    // The route's answer as the store keeps it: built once per change, then shared.
    std::vector<double> cached, rebuilt;
    for (int i = 0; i < runs; i++) {
        auto t0 = Clock::now();
        auto body = s->viewReply(id);
        cached.push_back(ms(Clock::now() - t0));
        if (!body || body->size() != bytes) return 1;
    }
    // After a streamed piece: only the changed turn is encoded again, the rest joined.
    auto v = s->Get(id);
    std::string last = v->chat.Turns.back().ID;
    for (int i = 0; i < runs; i++) {
        s->edit(id, last, [](tess::Turn& t) { t.Answer += "."; });
        auto t0 = Clock::now();
        auto body = s->viewReply(id);
        rebuilt.push_back(ms(Clock::now() - t0));
    }
    std::printf("turns %zu\nbody_bytes %zu\n", turns, bytes);
    put("cached_ms_median", median(cached));
    put("rebuilt_ms_median", median(rebuilt));
    put("get_ms_median", median(copy));
    put("get_encode_ms_median", median(total));
    put("get_encode_ms_p95", pct(total, 0.95));
    return 0;
}

// ---- over HTTP ----

struct Program {
    std::string host, cookie;
    httplib::Client cli;
    Program(int port, const std::string& secret)
        : host("127.0.0.1:" + std::to_string(port)),
          cookie("tessarine=" + secret),
          cli("127.0.0.1", port) {
        cli.set_keep_alive(true);
        // As a browser does; without it a request's body waits for the server's delayed ACK.
        cli.set_tcp_nodelay(true);
        cli.set_connection_timeout(5);
        cli.set_read_timeout(30);
    }
    httplib::Headers headers() const { return {{"Host", host}, {"Cookie", cookie}}; }
    httplib::Result get(const std::string& path) { return cli.Get(path.c_str(), headers()); }
    httplib::Result post(const std::string& path, const std::string& body) {
        return cli.Post(path.c_str(), headers(), body, "application/json");
    }
};

// A bare keep-alive GET client: httplib's client reads large bodies in 4 KiB steps and would be most
// of what a poll of a long chat costs.
struct RawGet {
    int fd = -1;
    std::string buf;
    explicit RawGet(int port) {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(uint16_t(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        int yes = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            ::close(fd);
            fd = -1;
        }
    }
    ~RawGet() {
        if (fd >= 0) ::close(fd);
    }
    bool fill() {
        char tmp[1 << 18];
        ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
        if (n <= 0) return false;
        buf.append(tmp, size_t(n));
        return true;
    }
    // The body of a 200 answer with a Content-Length, or nothing.
    std::optional<std::string> get(const std::string& req) {
        if (fd < 0 || ::send(fd, req.data(), req.size(), MSG_NOSIGNAL) != ssize_t(req.size())) return std::nullopt;
        size_t end;
        while ((end = buf.find("\r\n\r\n")) == std::string::npos)
            if (!fill()) return std::nullopt;
        std::string head = tess::lowerSimple(buf.substr(0, end));
        auto cl = head.find("\r\ncontent-length:");
        if (head.rfind("http/1.1 200", 0) != 0 || cl == std::string::npos) return std::nullopt;
        size_t len = std::strtoul(head.c_str() + cl + 17, nullptr, 10);
        while (buf.size() < end + 4 + len)
            if (!fill()) return std::nullopt;
        std::string body = buf.substr(end + 4, len);
        buf.erase(0, end + 4 + len);
        return body;
    }
};

int poll(int port, const std::string& secret, const std::string& id, int runs) {
    RawGet c(port);
    std::string req = "GET /api/chat?id=" + id + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                      "\r\nCookie: tessarine=" + secret + "\r\n\r\n";
    std::vector<double> t;
    size_t bytes = 0;
    for (int i = 0; i < runs + 5; i++) {
        auto t0 = Clock::now();
        auto body = c.get(req);
        double d = ms(Clock::now() - t0);
        if (!body) return 1;
        bytes = body->size();
        if (i >= 5) t.push_back(d);  // the first few warm the connection
    }
    std::printf("body_bytes %zu\n", bytes);
    put("poll_ms_median", median(t));
    put("poll_ms_p95", pct(t, 0.95));
    put("poll_ms_p99", pct(t, 0.99));
    put("poll_ms_max", pct(t, 1.0));
    return 0;
}

// The fake's records, oldest first.
std::vector<Json> fakeRecords(int fakePort) {
    httplib::Client c("127.0.0.1", fakePort);
    c.set_read_timeout(10);
    auto r = c.Get("/_fake/requests");
    std::vector<Json> out;
    if (!r) return out;
    auto all = tess::parseJSON(r->body).value_or(Json::array());
    if (all.is_object() && all.contains("requests")) all = all["requests"];
    if (!all.is_array()) return out;
    for (auto& rec : all)
        if (rec.is_object()) out.push_back(rec);
    return out;
}

double num(const Json& j, const char* key) {
    const Json* v = tess::jsonField(j, key);
    return v && v->is_number() ? v->get<double>() : -1;
}
std::string text(const Json& j, const char* key) {
    const Json* v = tess::jsonField(j, key);
    return v && v->is_string() ? v->get<std::string>() : "";
}

// Waits until no request to the fake is open (the learner of the last turn included).
void fakeQuiet(int fakePort) {
    auto until = Clock::now() + 5s;
    while (Clock::now() < until) {
        bool open = false;
        for (auto& r : fakeRecords(fakePort)) open = open || !tess::jsonField(r, "end") || r["end"].is_null();
        if (!open) return;
        std::this_thread::sleep_for(10ms);
    }
}

// The last turn's answer in a poll reply, or nothing when the reply is not a chat.
std::optional<std::string> lastAnswer(const std::string& body, bool& running) {
    auto j = tess::parseJSON(body);
    if (!j || !j->is_object() || !j->contains("chat")) return std::nullopt;
    const Json& c = (*j)["chat"];
    running = c.value("running", false);
    if (!c.contains("turns") || !c["turns"].is_array() || c["turns"].empty()) return std::string();
    return c["turns"].back().value("answer", "");
}

struct Direct {
    double total = -1;    // send to the first content piece
    double arrive = -1;   // Unix time the fake took the request
    double firstAt = -1;  // Unix time of the first piece
};

// The program's own writer request sent again straight to the fake, streamed.
Direct direct(int fakePort, const std::string& body) {
    Direct d;
    httplib::Client c("127.0.0.1", fakePort);
    c.set_read_timeout(30);
    c.set_tcp_nodelay(true);
    httplib::Request req;
    req.method = "POST";
    req.path = "/api/chat";
    req.body = body;
    req.set_header("Content-Type", "application/json");
    std::string buf;
    Clock::time_point t0;
    req.content_receiver = [&](const char* data, size_t len, uint64_t, uint64_t) {
        if (d.total >= 0) return true;
        buf.append(data, len);
        size_t nl;
        while ((nl = buf.find('\n')) != std::string::npos) {
            auto line = tess::parseJSON(std::string_view(buf).substr(0, nl));
            buf.erase(0, nl + 1);
            if (line && line->is_object() && line->contains("message") && (*line)["message"].is_object() &&
                !(*line)["message"].value("content", "").empty()) {
                d.total = ms(Clock::now() - t0);
                d.firstAt = unixNow();
                break;
            }
        }
        return true;
    };
    double sentAt = unixNow();
    t0 = Clock::now();
    c.send(req);
    for (auto& r : fakeRecords(fakePort))
        if (num(r, "start") >= sentAt && text(r, "path") == "/api/chat") d.arrive = num(r, "start");
    return d;
}

int first(int port, const std::string& secret, int fakePort, int runs) {
    Program p(port, secret);
    std::vector<double> prog, dir, added, before, after, dirAfter, streamAdded, sendMs;
    std::string roles;
    // Per request of a turn, in order: when it reached the fake and when it ended, after the send.
    std::vector<std::string> stepName;
    std::vector<std::vector<double>> stepStart, stepEnd;
    for (int i = 0; i <= runs; i++) {  // run 0 warms up and is not counted
        fakeQuiet(fakePort);
        std::string q = "bench question " + std::to_string(i) + ": what does the quarterly report say?";
        double sentAt = unixNow();
        auto t0 = Clock::now();
        auto r = p.post("/api/chat/send", tess::encodeJSON(Json{{"chat", ""}, {"text", q}}));
        double sendTook = ms(Clock::now() - t0);
        if (!r || r->status != 200) return 1;
        auto sent = tess::parseJSON(r->body).value_or(Json::object());
        std::string id = sent.is_object() ? sent.value("chat", "") : "";
        if (id.empty()) return 1;
        double seen = -1, seenAt = -1;
        bool running = true;
        auto until = Clock::now() + 30s;
        while (running && Clock::now() < until) {
            auto g = p.get("/api/chat?id=" + id);
            if (g && g->status == 200) {
                auto a = lastAnswer(g->body, running);
                if (seen < 0 && a && !a->empty()) {
                    seen = ms(Clock::now() - t0);
                    seenAt = unixNow();
                }
            }
            // As fast as is reasonable until the first character, then at the window's leisure.
            std::this_thread::sleep_for(seen < 0 ? 1ms : 20ms);
        }
        if (seen < 0) {
            std::fprintf(stderr, "chat_bench: no answer appeared for question %d\n", i);
            return 1;
        }
        // Which requests the turn made, and the writer's body to send again alone.
        Json writer;
        std::string seq;
        std::vector<std::pair<double, double>> steps;
        for (auto& rec : fakeRecords(fakePort)) {
            if (num(rec, "start") < sentAt) continue;
            std::string role = text(rec, "role"), path = text(rec, "path");
            if (role == "learner") continue;
            seq += (seq.empty() ? "" : ",") + (role.empty() ? path : role);
            if (writer.is_null()) {
                steps.push_back({(num(rec, "start") - sentAt) * 1000, (num(rec, "end") - sentAt) * 1000});
                if (i > 0 && steps.size() > stepName.size()) {
                    stepName.push_back(role.empty() ? path : role);
                    stepStart.emplace_back();
                    stepEnd.emplace_back();
                }
            }
            if (role == "writer" && writer.is_null()) writer = rec;
        }
        if (writer.is_null() || !writer.contains("body")) {
            std::fprintf(stderr, "chat_bench: no writer request seen for question %d\n", i);
            return 1;
        }
        fakeQuiet(fakePort);
        Direct d = direct(fakePort, tess::encodeJSON(writer["body"]));
        if (d.total < 0) return 1;
        if (i == 0) continue;
        roles = seq;
        for (size_t k = 0; k < steps.size() && k < stepName.size(); k++) {
            stepStart[k].push_back(steps[k].first);
            stepEnd[k].push_back(steps[k].second);
        }
        prog.push_back(seen);
        dir.push_back(d.total);
        added.push_back(seen - d.total);
        sendMs.push_back(sendTook);
        double wArrive = num(writer, "start");
        before.push_back((wArrive - sentAt) * 1000);
        after.push_back((seenAt - wArrive) * 1000);
        if (d.arrive > 0) {
            dirAfter.push_back((d.firstAt - d.arrive) * 1000);
            streamAdded.push_back((seenAt - wArrive) * 1000 - (d.firstAt - d.arrive) * 1000);
        }
    }
    std::printf("runs %zu\nrequests %s\n", prog.size(), roles.c_str());
    put("program_ms_median", median(prog));
    putAll("program_ms_all", prog);
    put("direct_ms_median", median(dir));
    putAll("direct_ms_all", dir);
    put("added_ms_median", median(added));
    putAll("added_ms_all", added);
    put("send_ms_median", median(sendMs));
    put("before_writer_ms_median", median(before));
    put("writer_to_seen_ms_median", median(after));
    put("direct_arrive_to_piece_ms_median", median(dirAfter));
    put("stream_added_ms_median", median(streamAdded));
    for (size_t k = 0; k < stepName.size(); k++)
        std::printf("step %s %.2f %.2f\n", stepName[k].c_str(), median(stepStart[k]), median(stepEnd[k]));
    putAll("stream_added_ms_all", streamAdded);
    return 0;
}

// A small store file written as the store writes it: the floor under every save that reaches the disk.
int syncWrite(const std::string& dir, int runs) {
    tess::makeDirs(dir, 0700);
    std::string bytes(2048, 'x');
    std::vector<double> t;
    for (int i = 0; i < runs; i++) {
        auto t0 = Clock::now();
        if (!tess::writeFileAtomic(tess::joinPath(dir, "small.json"), bytes, 0600)) return 1;
        t.push_back(ms(Clock::now() - t0));
    }
    put("small_write_ms_median", median(t));
    putAll("small_write_ms_all", t);
    return 0;
}

int usage() {
    std::fprintf(stderr,
                 "usage: chat_bench seed DIR CHATS TURNS [BIG_TURNS] | store DIR LOADS SAVES | get DIR ID RUNS |\n"
                 "       poll PORT SECRET ID RUNS | first PORT SECRET FAKE_PORT RUNS | fsync DIR RUNS\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> a(argv + 1, argv + argc);
    if (a.empty()) return usage();
    try {
        if (a[0] == "seed" && a.size() >= 4)
            return seed(a[1], std::stoi(a[2]), std::stoi(a[3]), a.size() > 4 ? std::stoi(a[4]) : 0);
        if (a[0] == "store" && a.size() == 4) return store(a[1], std::stoi(a[2]), std::stoi(a[3]));
        if (a[0] == "fsync" && a.size() == 3) return syncWrite(a[1], std::stoi(a[2]));
        if (a[0] == "get" && a.size() == 4) return get(a[1], a[2], std::stoi(a[3]));
        if (a[0] == "poll" && a.size() == 5) return poll(std::stoi(a[1]), a[2], a[3], std::stoi(a[4]));
        if (a[0] == "first" && a.size() == 5) return first(std::stoi(a[1]), a[2], std::stoi(a[3]), std::stoi(a[4]));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "chat_bench: %s\n", e.what());
        return 1;
    }
    return usage();
}
