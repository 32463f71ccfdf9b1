/*
 * Passes the meeting requests of the HTTP interface to one Meetings store and turns its results
 * into JSON. A recording runs through three routes: start gives the id, audio sends pieces under
 * that id and returns the heard text, and stop ends it. Problems reported by the store come back
 * as "ok": false with a message for the user. The handlers keep no state of their own, only a
 * pointer to the store.
 */
#include "calendar/meetings_routes.h"

#include "shell/settings.h"
#include "shell/strutil.h"

namespace tess {

namespace {

using namespace std::chrono_literals;

Json failReply(const std::string& message) { return Json{{"ok", false}, {"message", message}}; }

// The store keeps the change and writes it with its next save (a recording goes on whatever the
// disk does); the user is told now that it is not on the computer yet.
Json savedReply(const Meetings& store, const Status& saved) {
    if (saved) return Json{{"ok", true}};
    return failReply(
        store.failedText(L("The meeting could not be saved on this computer.", "บันทึกการประชุมลงในเครื่องนี้ไม่ได้")));
}

// A body that is not an object, a missing field and a value that is not a string all read as "",
// so the handlers need no checks of their own.
std::string textField(const Json& b, std::string_view key) {
    const Json* v = b.is_object() ? jsonField(b, key) : nullptr;
    return v && v->is_string() ? v->get<std::string>() : "";
}

}  // namespace

// Takes one leading plus sign off before parsing: "+75" gives 75. Missing or unreadable text gives
// 0, the start of the recording.
int64_t audioOffset(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    return parseInt<int64_t>(text).value_or(0);
}

void meetingRoutes(Meetings& meetings, Routes& mux) {
    // Each handler copies this pointer, so the store must outlive the routes.
    Meetings* store = &meetings;
    mux.add("/api/meetings", [store](Req& req, httplib::Response& res) {
        Json rows = Json::array();
        for (const auto& r : store->List()) rows.push_back(toJson(r));
        // May wait for the model server when the cached answer is too old. The rows were taken
        // before that wait and "recording" is read after it, so the two can differ by a change
        // made in between.
        std::string model = store->audioModel(req.ctx);
        writeJSON(res, Json{{"ok", true},
                            {"meetings", std::move(rows)},
                            {"audio_model", model},
                            {"recording", store->Recording()}});
    });
    mux.add("/api/meeting", [store](Req& req, httplib::Response& res) {
        std::string id = req.query("id");
        // Any method other than DELETE reads the meeting.
        if (req.method() == "DELETE") {
            return writeJSON(res, savedReply(*store, store->Delete(id)));
        }
        auto m = store->Get(id);
        if (!m) return writeJSON(res, failReply("not found"));
        writeJSON(res, Json{{"ok", true}, {"meeting", toJson(*m)}});
    });
    mux.post("/api/meeting/rename", [store](Req& req, httplib::Response& res) {
        Json b;
        (void)readBody(req, b);
        writeJSON(res, savedReply(*store, store->Rename(req.query("id"), textField(b, "title"))));
    });
    mux.post("/api/meetings/start", [store](Req& req, httplib::Response& res) {
        Json b;
        (void)readBody(req, b);
        auto [m, problem] = store->Start(req.ctx, textField(b, "title"), textField(b, "lang"));
        // The meeting is meaningful only when the problem text is empty, so this comes before its
        // ID is used.
        if (!problem.empty()) return writeJSON(res, failReply(problem));
        writeJSON(res, Json{{"ok", true}, {"id", m.ID}});
    });
    mux.post("/api/meetings/audio", [store](Req& req, httplib::Response& res) {
        const auto& body = req.body(kAudioPieceLimit);
        // A piece that was cut or not fully read is refused before it reaches the store, so part
        // of a piece is never transcribed.
        if (body.cut || body.failed) return writeJSON(res, failReply("the piece of audio is too long"));
        // Covers the whole store call and is derived from the request's context, so the end of the
        // request also ends the work.
        auto [ctx, cancel] = Context::withTimeout(req.ctx, 180s);
        auto heard = store->AddAudio(ctx, req.query("id"), audioOffset(req.query("at")), body.bytes);
        cancel();
        if (!heard) return writeJSON(res, failReply(heard.error().text));
        writeJSON(res, Json{{"ok", true}, {"text", *heard}});
    });
    mux.post("/api/meetings/stop", [store](Req& req, httplib::Response& res) {
        writeJSON(res, savedReply(*store, store->Stop(req.query("id"))));
    });
    mux.post("/api/meeting/summarise", [store](Req& req, httplib::Response& res) {
        // An empty problem means the minutes are under way, not finished; their text is read later
        // through /api/meeting.
        auto problem = store->Summarise(req.query("id"));
        if (!problem.empty()) return writeJSON(res, failReply(problem));
        writeJSON(res, Json{{"ok", true}});
    });
}

}  // namespace tess
