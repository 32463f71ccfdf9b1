// A chat's records as JSON: the store file's form and the window's.
#include "assistant/chats.h"

#include "base/json.h"
#include "base/timestamp.h"

namespace tess {

// ---- records as JSON ----

namespace {

// The item's type picks the toJson overload, so a record that gains a list needs only an overload
// for its items. Starting from Json::array() makes an empty vector come out as [] and not as null.
template <class T>
Json listJson(const std::vector<T>& items) {
    Json a = Json::array();
    for (const auto& i : items) a.push_back(toJson(i));
    return a;
}

// Shared by the Chat and ChatView forms, so a field added here reaches both the stored record and
// the view.
void chatFields(Json& j, const Chat& c) {
    j["id"] = c.ID;
    j["title"] = c.Title;
    j["created_at"] = formatRFC3339(c.CreatedAt);
    j["updated_at"] = formatRFC3339(c.UpdatedAt);
    j["turns"] = listJson(c.Turns);
}

}  // namespace

Json toJson(const Step& s) { return Json{{"icon", s.Icon}, {"text", s.Text}}; }

// The title is written even when empty, while url and text are left out, so whoever reads this
// must take a missing key as an empty string.
Json toJson(const Source& s) {
    Json j = Json::object();
    j["title"] = s.Title;
    if (!s.URL.empty()) j["url"] = s.URL;
    if (!s.Text.empty()) j["text"] = s.Text;
    return j;
}

Json toJson(const MadeFile& f) { return Json{{"path", f.Path}, {"name", f.Name}}; }

Json toJson(const MailDraft& d) {
    return Json{{"account", d.Account}, {"to", d.To}, {"subject", d.Subject}, {"body", d.Body}, {"sent", d.Sent}};
}

// Steps, sources and files are written even when empty, as []; drafts, error and model appear only
// when they hold something. A key renamed here must be renamed in readJson for Turn too, or the
// value is no longer found on loading.
Json toJson(const Turn& t) {
    Json j = Json::object();
    j["id"] = t.ID;
    j["question"] = t.Question;
    j["answer"] = t.Answer;
    j["steps"] = listJson(t.Steps);
    j["sources"] = listJson(t.Sources);
    j["files"] = listJson(t.Files);
    if (!t.Drafts.empty()) j["drafts"] = listJson(t.Drafts);
    j["attached"] = t.Attached;
    if (!t.Error.empty()) j["error"] = t.Error;
    j["done"] = t.Done;
    j["rating"] = t.Rating;
    j["date"] = formatRFC3339(t.Date);
    if (!t.Model.empty()) j["model"] = t.Model;
    return j;
}

Json toJson(const Chat& c) {
    Json j = Json::object();
    chatFields(j, c);
    return j;
}

// Here "turns" takes s.Turns as it stands, where the full chat has a list of turn records under
// the same key.
Json toJson(const ChatSummary& s) {
    Json j = Json::object();
    j["id"] = s.ID;
    j["title"] = s.Title;
    j["updated_at"] = formatRFC3339(s.UpdatedAt);
    j["turns"] = s.Turns;
    j["running"] = s.Running;
    return j;
}

// The chat's own fields come first, then running and rev. readJson for Chat asks for neither, so
// they do not come back from JSON.
Json toJson(const ChatView& v) {
    Json j = Json::object();
    chatFields(j, v.chat);
    j["running"] = v.Running;
    j["rev"] = v.Rev;
    return j;
}

void readJson(JsonReader& r, Step& s) { r.str("icon", s.Icon).str("text", s.Text); }
void readJson(JsonReader& r, Source& s) { r.str("title", s.Title).str("url", s.URL).str("text", s.Text); }
void readJson(JsonReader& r, MadeFile& f) { r.str("path", f.Path).str("name", f.Name); }
void readJson(JsonReader& r, MailDraft& d) {
    r.str("account", d.Account).str("to", d.To).str("subject", d.Subject).str("body", d.Body).boolean("sent", d.Sent);
}

// Each list gets a small lambda that hands the item to the readJson overload of its type. The done
// flag is taken here as the JSON has it; marking loaded turns as done is not this function's work.
void readJson(JsonReader& r, Turn& t) {
    r.str("id", t.ID).str("question", t.Question).str("answer", t.Answer);
    r.list("steps", t.Steps, [](JsonReader& s, Step& v) { readJson(s, v); });
    r.list("sources", t.Sources, [](JsonReader& s, Source& v) { readJson(s, v); });
    r.list("files", t.Files, [](JsonReader& s, MadeFile& v) { readJson(s, v); });
    r.list("drafts", t.Drafts, [](JsonReader& s, MailDraft& v) { readJson(s, v); });
    r.strings("attached", t.Attached).str("error", t.Error).boolean("done", t.Done);
    // Only the three ratings mean something; anything else in a file is "not rated".
    int64_t rating = 0;
    r.integer("rating", rating);
    // The test is made on the 64-bit value before it is narrowed: 1 and -1 pass, 5 becomes 0, and
    // 4294967297 also becomes 0 where a cast made first could have wrapped it to 1.
    t.Rating = rating == 1 || rating == -1 ? int(rating) : 0;
    r.time("date", t.Date);
    r.str("model", t.Model);
}

void readJson(JsonReader& r, Chat& c) {
    r.str("id", c.ID).str("title", c.Title);
    r.time("created_at", c.CreatedAt).time("updated_at", c.UpdatedAt);
    r.list("turns", c.Turns, [](JsonReader& s, Turn& v) { readJson(s, v); });
}

}  // namespace tess
