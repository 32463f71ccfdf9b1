/*
 * Runs the assistant's tool calls and prepares the text and facts around them. perform is the
 * guarded entry: it notes outside content, refuses outward tools after clinic records were used,
 * then lets dispatch try its own names, performMore and the clinic prefix in that order. The tools
 * share the chat's Handles, whose positions counted from 1 are the M, D and F numbers that
 * handleNumber reads and knownItems prints. liftArguments, repeatKey and callLabel work on a
 * call's JSON, while resultsText, plannerFacts and contextFacts gather what the agent and its
 * stores hold.
 */
#include "assistant/agent_more.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <map>
#include <mutex>
#include <set>
#include <tuple>

#include "assistant/agent_mail.h"
#include "assistant/agent_mail_save.h"
#include "assistant/agent_tools.h"
#include "assistant/memory.h"
#include "assistant/stores.h"
#include "assistant/tidy.h"
#include "shell/fsys.h"
#include "shell/settings.h"
#include "shell/strutil.h"
#include "shell/utf8.h"
#include "web/browser.h"

namespace tess {

// ---- shared by the tool files ----

std::string textArg(const Json& args, std::string_view key) {
    // Missing keys, values that are not strings and arguments that are no object all give "", as
    // does a blank string, so callers need only one test for "not given". A number such as
    // {"mail": 3} counts as not given too.
    const Json* v = args.is_object() ? jsonField(args, key) : nullptr;
    if (!v || !v->is_string()) return "";
    return std::string(trimSpace(v->get_ref<const std::string&>()));
}

bool trueArg(const Json& args, std::string_view key) {
    const Json* v = args.is_object() ? jsonField(args, key) : nullptr;
    // Only a JSON true counts; the string "true" or the number 1 is false.
    return v && v->is_boolean() && v->get<bool>();
}

Handles& handlesOf(Agent& a) {
    // Created on first use, so callers need no null check. The reference stays good as long as the
    // agent keeps this Handles object.
    if (!a.h) a.h = std::make_shared<Handles>();
    return *a.h;
}

// In characters. 48000 stands in when the agent has no engine.
int64_t budgetOf(const Agent& a) { return a.engine ? int64_t(a.engine->CharBudget()) : 48000; }

const char* const kMailOff = "Mail is not connected. The user can add their mailbox in the Mail page.";

// The source's number, counted from 1; a source with the same address and title keeps its number.
size_t addSource(Agent& a, const std::string& title, const std::string& url, const std::string& text) {
    // Both address and title must match. A repeated source keeps the text stored the first time;
    // the new text is dropped.
    for (size_t i = 0; i < a.sources.size(); i++)
        if (a.sources[i].URL == url && a.sources[i].Title == title) return i + 1;
    a.sources.push_back({title, url, text});
    return a.sources.size();
}

namespace {

// ---- arguments and small helpers ----

bool hasKeyFold(const Json& obj, std::string_view key) { return jsonField(obj, key) != nullptr; }

void eraseKeyFold(Json& obj, std::string_view key) {
    // Goes on after a hit, because an object can hold several spellings of one key, such as "Args"
    // and "args". erase returns the next position, so the iterator moves on by itself only when
    // nothing was erased.
    for (auto it = obj.begin(); it != obj.end();) {
        if (equalFoldKey(it.key(), key))
            it = obj.erase(it);
        else
            ++it;
    }
}

std::string curly(std::string_view s) { return "“" + std::string(s) + "”"; }

// Tools whose results carry content from outside the user's own requests.
const std::set<std::string_view> kOutsideTools = {"calendar",
                                                  "read_web",
                                                  "list_mail",
                                                  "read_file",
                                                  "read_mail",
                                                  "drive_list",
                                                  "drive_read",
                                                  "web_search",
                                                  "run_webhook",
                                                  "search_mail",
                                                  "browser_page",
                                                  "browser_task",
                                                  "drive_search",
                                                  "list_meetings",
                                                  "save_from_web",
                                                  "search_meetings",
                                                  "save_mail_attachments"};

// Tools that send data out, refused once clinic records were read. A routine runs later without
// anyone watching, so setting one up counts as sending out too.
const std::set<std::string_view> kOutwardTools = {"web_search",   "read_web",  "save_from_web",   "run_webhook",
                                                  "browser_task", "send_mail", "upload_to_drive", "schedule_task"};

// Returned by perform in place of the tool's result, so the model reads why the call was refused
// and can still answer from what it has.
const char* const kClinicRefusal =
    "FAILED: clinic records were read in this request, so nothing may be sent to the web or to a webhook in the same "
    "request. Answer from what is in Results; the user can ask for the web part separately.";

std::string dispatch(Agent& a, const Ctx& ctx, const std::string& tool, const Json& args) {
    // One copy of the settings for the whole call, so the web and webhook tools work from the same
    // values even if the user changes them meanwhile.
    Settings s = getSettings();
    if (tool == "create_file") return createFile(a, ctx, args);
    if (tool == "calculate") return calculate(a, args);
    if (tool == "search_chats") return searchChats(a, args);
    if (tool == "list_files") return listFiles();
    if (tool == "find_files") return findFilesTool(a, ctx, args);
    if (tool == "read_file") return readFileTool(a, ctx, args);
    if (tool == "schedule_task") return scheduleTask(a, args);
    if (tool == "run_webhook") return runWebhook(a, ctx, args, s);
    if (tool == "web_search") return webSearch(a, ctx, args, s);
    if (tool == "read_web") return readWeb(a, ctx, args, s);
    if (tool == "save_from_web") return saveFromWeb(a, ctx, args, s);
    // nullopt means the name is unknown there, and the search goes on. A failed tool returns text
    // and so ends it here.
    if (auto more = performMore(a, ctx, tool, args)) return *more;
    if (startsWith(tool, "clinic_")) return clinicTool(a, ctx, tool, args);
    return "FAILED: there is no tool named " + tool + ".";
}

// Compact JSON with sorted keys and integral numbers without a fraction.
void writeKey(std::string& out, const Json& v, int depth) {
    // Bounds the recursion for deeply nested input; deeper parts are written as encodeJSON gives
    // them.
    if (depth > 64) {
        out += encodeJSON(v);
        return;
    }
    if (v.is_object()) {
        // The map puts the keys in order. It holds pointers into v, which stays unchanged while
        // they are used.
        std::map<std::string, const Json*> sorted;
        for (auto it = v.begin(); it != v.end(); ++it) sorted[it.key()] = &it.value();
        out += '{';
        bool first = true;
        for (const auto& [k, val] : sorted) {
            if (!first) out += ',';
            first = false;
            out += encodeJSON(Json(k));
            out += ':';
            writeKey(out, *val, depth + 1);
        }
        out += '}';
    } else if (v.is_array()) {
        out += '[';
        bool first = true;
        for (const auto& e : v) {
            if (!first) out += ',';
            first = false;
            writeKey(out, e, depth + 1);
        }
        out += ']';
    } else if (v.is_number()) {
        double d = v.get<double>();
        char buf[40];
        // 3 and 3.0 both become "3". Below 1e15 a whole double is exact and fits a long long;
        // everything else is written with 17 significant digits, enough to tell any two doubles
        // apart.
        if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 1e15)
            std::snprintf(buf, sizeof buf, "%lld", static_cast<long long>(d));
        else
            std::snprintf(buf, sizeof buf, "%.17g", d);
        out += buf;
    } else {
        out += encodeJSON(v);
    }
}

bool asciiWordChar(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// An English word counts only where it stands as a word ("excluding" is no "excl", "password" no
// "word"); Thai words and file extensions count anywhere.
bool mentions(std::string_view text, std::string_view word) {
    // The word must not be empty, and both texts must already be in the same case. A leading dot
    // marks a file extension, and a byte from 0x80 up marks text outside ASCII; both switch the
    // word check off.
    bool english = word.front() != '.';
    for (char c : word)
        if (static_cast<unsigned char>(c) >= 0x80) english = false;
    for (size_t at = text.find(word); at != std::string_view::npos; at = text.find(word, at + 1)) {
        if (!english) return true;
        size_t end = at + word.size();
        // Only ASCII letters and digits count as neighbours, so "excel" is found directly between
        // Thai letters, which are written without spaces, but not in "excel2". A failed spot does
        // not end the search; the next one is tried.
        if ((at == 0 || !asciiWordChar(text[at - 1])) && (end == text.size() || !asciiWordChar(text[end]))) return true;
    }
    return false;
}

}  // namespace

// ---- handles ----

int64_t handleNumber(std::string_view text, char letter) {
    // Spaces go and letters become capitals, so letter must be given as a capital. For 'M', "m 12"
    // and "12" give 12, "M3x" gives 3, "M-2" gives -2 and "D3" gives 0.
    std::string s;
    for (char c : trimSpace(text))
        if (c != ' ') s += c;
    for (char& c : s)
        if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
    if (s.empty()) return 0;
    size_t i = 0;
    if (s[0] == letter)
        i = 1;
    else if (s[0] < '0' || s[0] > '9')
        return 0;
    bool negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
    // One sign at most: the digits that follow it, and whatever comes after them is ignored.
    size_t from = i;
    while (i < s.size() && isDigit(s[i])) i++;
    auto n = parseInt<int64_t>(std::string_view(s).substr(from, i - from));
    // No digits, or a number too large for parseInt, end as 0, which is no handle because
    // numbering starts at 1.
    if (!n) return 0;
    return negative ? -*n : *n;
}

std::string knownItems(const Handles& h) {
    std::vector<std::string> lines;
    // Only the newest entries are shown, to keep the prompt short: with 20 mails the loop starts
    // at index 5 and lists M6 to M20. Older handles still work in read_mail.
    for (size_t i = h.Mails.size() > 15 ? h.Mails.size() - 15 : 0; i < h.Mails.size(); i++) {
        // An empty slot is skipped but keeps its number, since the handle is the position in the
        // list.
        if (!h.Mails[i]) continue;
        const MailMessage& m = *h.Mails[i];
        CivilTime c = civil(m.Date);
        lines.push_back("M" + std::to_string(i + 1) + " = email from " +
                        cutRunes(m.FromName.empty() ? m.From : m.FromName, 40) + " — “" + cutRunes(m.Subject, 70) +
                        "” (" + std::to_string(c.day) + " " + std::string(monthAbbrev(c.month)) + ")");
    }
    for (size_t i = h.Drive.size() > 12 ? h.Drive.size() - 12 : 0; i < h.Drive.size(); i++) {
        if (!h.Drive[i]) continue;
        const DriveFile& f = *h.Drive[i];
        lines.push_back("D" + std::to_string(i + 1) + " = Drive " + (f.Folder ? "folder" : "file") + " “" +
                        cutRunes(f.Name, 70) + "”");
    }
    for (size_t i = h.Found.size() > 12 ? h.Found.size() - 12 : 0; i < h.Found.size(); i++) {
        const FoundFile& f = h.Found[i];
        lines.push_back("F" + std::to_string(i + 1) + " = file “" + cutRunes(f.Name, 70) + "” (" + f.Folder + ")");
    }
    // No heading without items, so the caller can add the result as it is.
    if (lines.empty()) return "";
    return "\nKnown items from this conversation (use these handles):\n" + join(lines, "\n") + "\n";
}

std::string mailStamp(const Timestamp& t) {
    // Year first and zero-padded, so the model can compare dates as text, for example 2024-03-05
    // 09:07.
    CivilTime c = civil(t);
    char date[48];
    std::snprintf(date, sizeof date, "%04d-%02d-%02d %02d:%02d", c.year, c.month, c.day, c.hour, c.minute);
    return date;
}

std::string mailLine(int64_t n, const MailMessage& m) {
    std::string date = mailStamp(m.Date);
    // "Name <address>" when both are known, otherwise whichever there is.
    std::string sender = !m.FromName.empty() && !m.From.empty() ? m.FromName + " <" + m.From + ">"
                         : !m.FromName.empty()                  ? m.FromName
                                                                : m.From;
    // The order of the fields must match the heading that mailListing writes above these lines.
    return "M" + std::to_string(n) + " | " + date + " | " + cutRunes(sender, 70) + " | " + cutRunes(m.Subject, 120) +
           " | " + (m.Seen ? "read" : "UNREAD") + " | " + cutRunes(m.Snippet, 140);
}

std::string driveLine(int64_t n, const DriveFile& f) {
    CivilTime c = civil(f.Modified);
    char date[32];
    std::snprintf(date, sizeof date, "%04d-%02d-%02d", c.year, c.month, c.day);
    // Left out for folders and for files whose size is 0 or less.
    std::string size = !f.Folder && f.Size >= 1 ? " | " + sizeText(f.Size) : "";
    return "D" + std::to_string(n) + " | " + f.Name + " | " + (f.Folder ? "folder" : "file") + " | " + date + size;
}

// ---- tools ----

std::string perform(Agent& a, const Ctx& ctx, const std::string& tool, const Json& args) {
    // Set before the tool runs, so the mark stays even when the call is refused or fails.
    if (kOutsideTools.contains(tool)) a.readOutside = true;
    // Must come before dispatch, so that nothing has left yet when the call is refused. send_mail
    // is covered although it only writes a draft.
    if (a.usedClinic && kOutwardTools.contains(tool)) return kClinicRefusal;
    // An exception from a tool becomes a FAILED text like any other failure, so one broken tool
    // does not end the whole request.
    try {
        // Arguments that are no object are replaced by an empty one, so the tools answer with
        // their own "missing argument" texts.
        return dispatch(a, ctx, tool, args.is_object() ? args : Json::object());
    } catch (const std::exception& e) {
        return "FAILED: " + std::string(e.what());
    } catch (...) {
        return "FAILED: the tool stopped unexpectedly.";
    }
}

std::optional<std::string> performMore(Agent& a, const Ctx& ctx, const std::string& tool, const Json& args) {
    if (tool == "calendar") return calendarTool(a, ctx, args);
    // mailTool gives nullopt for names it does not know, and save_mail_attachments is one of them,
    // hence its own line below.
    if (auto mail = mailTool(a, ctx, tool, args)) return mail;
    if (tool == "save_mail_attachments") return saveMailAttachments(a, ctx, args);
    if (tool == "drive_search" || tool == "drive_list" || tool == "drive_read" || tool == "upload_to_drive")
        return driveTool(a, ctx, tool, args);
    if (tool == "browser_page") return browserPage(a, ctx);
    if (tool == "browser_task") return browserTask(a, ctx, args);
    if (tool == "search_meetings" || tool == "list_meetings") return searchMeetings(a, args);
    return std::nullopt;
}

std::string sizeText(int64_t n) {
    char buf[48];
    // Megabytes get one decimal, kilobytes are rounded down: 1572864 gives "1.5 MB", 1536 gives "1
    // KB" and 1023 gives "1023 bytes".
    if (n >= 1048576)
        std::snprintf(buf, sizeof buf, "%.1f MB", double(n) / 1048576.0);
    else if (n < 1024)
        std::snprintf(buf, sizeof buf, "%lld bytes", (long long)n);
    else
        std::snprintf(buf, sizeof buf, "%lld KB", (long long)(n / 1024));
    return buf;
}

// ---- the planner loop's pieces ----

std::string wantedFile(std::string_view question) {
    // The order decides, as the first hit wins. The general phrases for "make a file" come last,
    // so "make a file in excel" gives xlsx and only a request naming no format falls back to docx.
    // Common misspellings are listed too.
    static const std::vector<std::pair<std::string_view, std::vector<std::string_view>>> kinds = {
        {"xlsx", {"excel", "xlsx", "เอ็กเซล", "เอกเซล", "สเปรดชีต", "spreadsheet", "exel", "excl"}},
        {"csv", {"csv"}},
        {"docx", {"word", "docx", "เวิร์ด", "ไฟล์เอกสาร"}},
        {"txt", {".txt", "txt", "ไฟล์ข้อความ", "text file", "เท็กซ์"}},
        {"md", {"markdown", ".md"}},
        {"docx",
         {"ทำเป็นไฟล์", "สร้างไฟล์", "เป็นไฟล์", "ทำไฟล์", "ออกเป็นไฟล์", "make a file", "as a file", "ทำรายงาน", "ทำเอกสาร"}},
    };
    // The question is put in lower case, so words added to the table must be in lower case as
    // well.
    std::string q = lowerSimple(question);
    for (const auto& [kind, words] : kinds)
        for (auto w : words)
            if (mentions(q, w)) return std::string(kind);
    return "";
}

Json liftArguments(const Json& call) {
    if (!call.is_object()) return Json::object();
    // Brings nested arguments up to the top level: {"tool": "read_mail", "arguments": {"mail":
    // "M1"}} becomes {"tool": "read_mail", "mail": "M1"}. The wrappers are looked up in call while
    // args is changed, so the iterators stay valid and only one level is unwrapped.
    Json args = call;
    for (const char* nest : {"arguments", "args", "parameters", "params", "input"}) {
        const Json* inner = jsonField(call, nest);
        // A wrapper name holding a plain value, such as "input": "text", is an ordinary argument
        // and stays.
        if (!inner || !inner->is_object()) continue;
        // A key already present wins, so top-level values beat nested ones and an earlier wrapper
        // beats a later one.
        for (auto it = inner->begin(); it != inner->end(); ++it)
            if (!hasKeyFold(args, it.key())) args[it.key()] = it.value();
        eraseKeyFold(args, nest);
    }
    return args;
}

std::string repeatKey(const std::string& tool, const Json& args) {
    // Calls that mean the same give the same key: {"b": 1.0, "a": "x"} and {"a": "x", "b": 1} both
    // end in {"a":"x","b":1}. Text values are compared exactly, including their case and spaces.
    std::string out = tool + "|";
    writeKey(out, args, 0);
    return out;
}

std::string callLabel(const Json& args) {
    // The first key with text wins, so the order runs from the most telling to the least: a call
    // with both "query" and "to" is labelled by its query.
    for (const char* key : {"query", "expression", "url", "name", "file", "mail", "goal", "to", "from", "type"}) {
        std::string v = textArg(args, key);
        if (!v.empty()) return curly(cutRunes(v, 80));
    }
    return "";
}

std::string resultsText(const Agent& a) {
    std::string joined = join(a.results, "\n\n");
    // Six tenths of the budget, which leaves room for the rest of the prompt, but at least 6000:
    // 48000 gives 28800, while 9000 would give 5400 and is raised to 6000.
    size_t budget = size_t(std::max<int64_t>(6000, budgetOf(a) * 6 / 10));
    // Counted in characters, not bytes, because a Thai letter takes three bytes in UTF-8. The
    // truncation mark is added on top of the budget.
    if (runeCount(joined) <= budget) return joined;
    return cutRunes(joined, budget) + "\n…(truncated)";
}

std::string tidy(const Agent& a, std::string_view text) { return tidyReply(text, !a.sources.empty()); }

namespace {

// Whether a browser for the browser tools is installed. The search walks PATH for six names, which
// is too slow for every planner round: the browser found last is only checked to be still there.
bool browserInstalled() {
    struct Found {
        std::mutex mu;
        std::string path;
    };
    static auto* found = new Found();  // outlives every thread
    {
        std::lock_guard lk(found->mu);
        fsys::Info st;
        // A remembered path that has vanished, or is now a folder, leads to a new search below.
        if (!found->path.empty() && fsys::stat(found->path, st) == 0 && !st.isDir()) return true;
    }
    // The slow search runs without the lock, so other threads are not held up. Two of them may
    // search at once; the later result is the one kept.
    std::string path = browserExecutable();
    std::lock_guard lk(found->mu);
    // When nothing was found the path is empty, so the next call searches again and notices a
    // browser installed in the meantime.
    found->path = path;
    return !path.empty();
}

}  // namespace

// The order matters: each pointer is tested before it is used. A true result therefore proves that
// a.app and its clinic exist, which plannerFacts and contextFacts rely on.
bool clinicOn(const Agent& a) { return a.app && a.app->clinic && a.app->clinic->Ready() && a.app->clinic->HasTools(); }

PlannerFacts plannerFacts(const Agent& a) {
    PlannerFacts f;
    // Whatever is not set below keeps the default of PlannerFacts, as happens for an agent without
    // an app.
    f.web = getSettings().AskUsesWeb;
    f.clinic = clinicOn(a);
    if (f.clinic) {
        std::tie(f.shopName, f.shopCode) = a.app->clinic->ShopLabel();
        f.clinicCatalog = a.app->clinic->Catalog();
    }
    if (a.app) {
        if (a.app->hooks)
            for (const auto& w : a.app->hooks->List())
                if (w.Enabled) f.webhooks.emplace_back(w.Name, w.Method);
        f.calendar = a.app->calendars && a.app->calendars->Connected();
        f.mail = a.app->mail && a.app->mail->Connected();
        f.drive = a.app->drive && a.app->drive->Connected();
        // Meetings count only once at least one is stored; the other services count when they are
        // connected.
        f.meetings = a.app->meetings && !a.app->meetings->List().empty();
    }
    f.browser = browserInstalled();
    return f;
}

ContextFacts contextFacts(Agent& a) {
    ContextFacts f;
    std::time_t now = std::time(nullptr);
    // Local time, as the user sees it. localtime_r fills the caller's struct, while localtime
    // shares one buffer between threads.
    localtime_r(&now, &f.now);
    Settings s = getSettings();
    f.web = s.AskUsesWeb;
    f.clinic = clinicOn(a);
    if (f.clinic) f.shopName = a.app->clinic->ShopLabel().first;
    if (a.app) {
        if (a.app->calendars) f.calendarLinks = a.app->calendars->LinkCount();
        // Lists the address of every account without asking whether the mailbox is connected.
        if (a.app->mail)
            for (const auto& acc : a.app->mail->Accounts()) f.mailAddresses.push_back(acc.Email);
        f.drive = a.app->drive && a.app->drive->Connected();
        // What was remembered is passed on only while the learning setting is on; with it off,
        // memory keeps its default.
        if (s.AILearns && a.app->memory) f.memory = a.app->memory->Context();
    }
    // handlesOf may have to create the list, which is why this function takes the agent as
    // non-const, unlike plannerFacts.
    f.knownItems = knownItems(handlesOf(a));
    f.hint = a.hint;
    return f;
}

}  // namespace tess
