// The chat, memory, upload and documents routes of the built program, with the fake Ollama as its
// model server.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "chat_model.h"
#include "instance.h"
#include "shell/strutil.h"
#include "support/eventually.h"

using namespace std::chrono_literals;
using tess::Json;

namespace {

// Starts the program with its settings pointing at the model server.
bool launch(Instance& in, const std::string& ollamaURL) {
    // The same Instance may be launched again after its program has quit, so the directories may
    // already exist here with the data of the first run in them.
    tess::makeDirs(in.tmp / "home", 0700);
    tess::makeDirs(in.data(), 0700);
    tess::makeDirs(in.tmp / "docs", 0755);
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the program is spawned and can read it.
    std::ofstream(in.data() + "/settings.json")
        << tess::encodeJSON(Json{{"lang", "en"}, {"auto_update", false}, {"ollama_url", ollamaURL}});
    in.extraEnv["TESSARINE_STAY"] = "1";
    ::unlink(in.urlFile().c_str());
    // Port and URL file are cleared before the spawn. After a restart, leftovers of the previous
    // run would otherwise satisfy the wait below before the new process is ready.
    in.port = 0;
    in.pid = in.spawn({});
    // Both signs are needed: the instance data gives the port to talk to, and the URL file holds
    // the key that is cut out below.
    if (!support::eventually([&] { return in.readInstance() && in.exists(in.urlFile()); })) return false;
    in.launch = tess::readFile(in.urlFile()).value_or("");
    // The secret is everything after the first "k=", so a text ending in "?k=abc" gives "abc".
    // Without "k=" the secret is empty and the launch counts as failed.
    auto k = in.launch.find("k=");
    in.secret = k == std::string::npos ? "" : in.launch.substr(k + 2);
    return !in.secret.empty();
}

// For bodies that are valid JSON. Tests that need exact bytes, such as an odd key or an
// overflowing number, call in.post with raw text instead.
Json post(Instance& in, const std::string& path, const Json& body) {
    return in.json(in.post(path, tess::encodeJSON(body)));
}

// Gives the whole answer, with "ok" beside "chat", so that callers can also check the not-found
// answer of a deleted chat.
Json chatOf(Instance& in, const std::string& id) { return in.json(in.get("/api/chat?id=" + id)); }

// Polls as the window does until the turn has ended; revisions never go back meanwhile.
Json waitDone(Instance& in, const std::string& id, std::chrono::seconds limit = support::kPatience) {
    auto until = std::chrono::steady_clock::now() + limit;
    // Starts below zero because a chat loaded from disk has revision 0, which must pass the first
    // comparison.
    int64_t rev = -1;
    while (std::chrono::steady_clock::now() < until) {
        Json r = chatOf(in, id);
        // An answer without ok is not a failure in itself; the chat is asked for again until the
        // limit runs out.
        if (r.value("ok", false)) {
            int64_t now = r["chat"]["rev"];
            EXPECT_GE(now, rev);
            rev = now;
            if (!r["chat"]["running"].get<bool>()) return r["chat"];
        }
        std::this_thread::sleep_for(100ms);
    }
    // ADD_FAILURE marks the test as failed but does not stop it. The null result lets a caller
    // check is_object() before it reads any turns.
    ADD_FAILURE() << "the turn did not end";
    return nullptr;
}

// An empty chat id starts a new chat, and passing the returned id back adds a turn to that chat. A
// refused send is recorded as a failure, and the test goes on with whatever id came back, or "".
std::string sendText(Instance& in, const std::string& text, const std::string& chat = "") {
    Json r = post(in, "/api/chat/send", Json{{"chat", chat}, {"text", text}});
    EXPECT_EQ(r["ok"], true) << tess::encodeJSON(r);
    return r.value("chat", "");
}

// Builds a complete body with one file part. The boundary must stay the same as in kMultipartType,
// and the file name goes in unescaped, so a backslash reaches the server as it is and a quote
// would end the name early.
std::string multipart(const std::string& field, const std::string& filename, const std::string& content) {
    return "--XyZbOuNdArY\r\nContent-Disposition: form-data; name=\"" + field + "\"; filename=\"" + filename +
           "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + content + "\r\n--XyZbOuNdArY--\r\n";
}
const char* const kMultipartType = "multipart/form-data; boundary=XyZbOuNdArY";

// Each call uses a client of its own, so an upload refused halfway cannot disturb the request
// after it. The type can be replaced to send a body that is not multipart.
Json upload(Instance& in, const std::string& body, const char* type = kMultipartType) {
    auto c = in.client();
    return in.json(c.Post("/api/upload", in.window(), body, type));
}

// Counts only what lies directly in the directory. A missing directory gives 0, because the error
// code form leaves the iterator at its end instead of throwing.
size_t entries(const std::string& dir) {
    std::error_code ec;
    size_t n = 0;
    for (auto it = std::filesystem::directory_iterator(dir, ec); !ec && it != std::filesystem::directory_iterator();
         it.increment(ec))
        n++;
    return n;
}

// Keeps only the permission bits. The zeroed struct makes a missing file read as 0, which fails
// the comparisons with 0600 and 0700.
unsigned modeOf(const std::string& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 0777;
}

// 26 × 1,048,576 bytes. It covers the multipart framing as well as the file, which is why it lies
// above the 25 MB named in the refusal.
constexpr size_t kLimit = 27262976;

}  // namespace

TEST(ChatE2E, AQuestionStreamsIntoTheChat) {
    // The ten characters of the reply go out two at a time, giving five pieces 40 ms apart. That
    // leaves the turn running long enough for the first poll to see it.
    ChatModel fake(R"({"models":["gemma4:e4b"],"rules":[
        {"role":"writer","user_contains":"Request: what is 12,500 * 7%","reply":"It is 875.","piece_chars":2,"delay_ms":40}]})");
    ASSERT_NE(fake.port, 0);
    Instance in;
    ASSERT_TRUE(launch(in, fake.url()));
    // The surrounding spaces must be gone from the title, the question and the request to the
    // model. The scripted rule needs the text right after "Request: ", so leading spaces would
    // keep it from matching.
    std::string id = sendText(in, "  what is 12,500 * 7%  ");
    ASSERT_EQ(id.size(), 36u);
    Json first = chatOf(in, id);
    EXPECT_EQ(first["chat"]["running"], true);
    EXPECT_EQ(first["chat"]["title"], "what is 12,500 * 7%");

    Json chat = waitDone(in, id);
    ASSERT_TRUE(chat.is_object());
    const Json& turn = chat["turns"][0];
    EXPECT_EQ(turn["question"], "what is 12,500 * 7%");
    EXPECT_EQ(turn["answer"], "It is 875.");
    EXPECT_EQ(turn["model"], "gemma4:e4b (on this PC)");
    EXPECT_EQ(turn["done"], true);
    EXPECT_TRUE(turn["steps"].is_array());
    EXPECT_FALSE(turn.contains("error"));
    // Question added, model label, five streamed pieces, the end: every change raised the revision.
    EXPECT_GE(chat["rev"].get<int>(), 8);

    auto chats = in.json(in.get("/api/chats"));
    ASSERT_EQ(chats["chats"].size(), 1u);
    EXPECT_EQ(chats["chats"][0]["turns"], 1);
    // 875 occurs only in the answer, not in the question or the title, so this hit shows that the
    // search reads answers too.
    EXPECT_EQ(in.json(in.get("/api/chats?q=875"))["chats"].size(), 1u);
    EXPECT_EQ(in.json(in.get("/api/chats?q=nothing"))["chats"], Json::array());

    // The busy answer while a chat runs, and an empty question.
    EXPECT_EQ(post(in, "/api/chat/send", Json{{"text", "   "}})["message"], "Type a question first.");

    // After a plain turn the learner asks the model about the question.
    bool learned = false;
    // The learner's request comes after the turn has ended, so waitDone does not cover it. Fifty
    // tries 100 ms apart allow it about five seconds.
    for (int i = 0; i < 50 && !learned; i++) {
        for (auto& r : fake.records("/api/chat")) learned = learned || r.value("role", "") == "learner";
        if (!learned) std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(learned);
    // Reads the file while the program is still running: the answer must already be on disk, not
    // just held until the program quits.
    auto saved = tess::parseJSON(tess::readFile(in.data() + "/chats.json").value()).value();
    EXPECT_EQ(saved[0]["turns"][0]["answer"], "It is 875.");
}

// Each turn lists the models afresh before its planner and its writer, which follow over the same
// connection; a model removed between two turns is not the second turn's.
TEST(ChatE2E, EachTurnListsTheModelsAgainOverOneConnection) {
    ChatModel fake(R"({"models":["gemma4:e4b","gemma4:12b"],"rules":[{"role":"writer","reply":"Answered."}]})");
    ASSERT_NE(fake.port, 0);
    Instance in;
    ASSERT_TRUE(launch(in, fake.url()));
    struct Case {
        const char* question;
        const char* model;  // the one chosen from the models of the moment
    } turns[] = {{"first question", "gemma4:12b"}, {"second question", "gemma4:e4b"}};
    std::string id;
    // The first pass has an empty id and opens the chat; the second adds to the same chat, which
    // is why the checks look at turns.back().
    for (const auto& t : turns) {
        SCOPED_TRACE(t.question);
        // The fake's log keeps growing, so the checks below start at this position and see only
        // the requests of the current turn.
        size_t from = fake.records().size();
        id = sendText(in, t.question, id);
        Json chat = waitDone(in, id);
        ASSERT_TRUE(chat.is_object());
        EXPECT_EQ(chat["turns"].back()["answer"], "Answered.");
        EXPECT_EQ(chat["turns"].back()["model"], std::string(t.model) + " (on this PC)");
        std::vector<std::string> asked;
        std::set<int> connections;
        auto all = fake.records();
        for (size_t i = from; i < all.size(); i++) {
            // Requests that are not chats carry no role. Indexing then yields null, which the
            // string check turns into "".
            const Json& r = all[i]["role"];
            std::string role = r.is_string() ? r.get<std::string>() : "";
            // The learner runs after the turn and may or may not be in the log yet, so counting it
            // would make the expected list depend on timing.
            if (role == "learner") continue;
            asked.push_back(role.empty() ? all[i].value("path", "") : role);
            // The client's source port identifies the TCP connection: requests sharing one port
            // came over one connection, so the set must end with a single member.
            connections.insert(all[i].value("client_port", -1));
            if (role == "writer") {
                EXPECT_EQ(all[i]["body"]["model"], t.model);
            }
        }
        // The order matters as well as the content: the models are listed and one is looked up
        // before the planner and then the writer are asked.
        EXPECT_EQ(asked, (std::vector<std::string>{"/api/tags", "/api/show", "planner", "writer"}));
        EXPECT_EQ(connections.size(), 1u);
        // The learner after the turn is done before the next turn starts.
        EXPECT_TRUE(support::eventually([&] {
            auto recs = fake.records();
            for (size_t i = from; i < recs.size(); i++)
                if (recs[i]["role"] == "learner" && !recs[i]["end"].is_null()) return true;
            return false;
        }));
        // Replaces the whole script, so the writer rule has to be repeated along with the shorter
        // model list. It comes after the wait for the learner, whose request would otherwise run
        // into the change.
        ASSERT_TRUE(
            fake.script(Json::parse(R"({"models":["gemma4:e4b"],"rules":[{"role":"writer","reply":"Answered."}]})")));
    }
}

TEST(ChatE2E, StopMidStreamKeepsThePartialAnswer) {
    // The scripted reply begins with "Partial " and is then held open with further dots, so the
    // turn is still running when the test sends the second question and the stop.
    ChatModel fake(R"({"models":["gemma4:e4b"],"rules":[
        {"role":"writer","pieces":["Partial "],"hold":true,"hold_ms":100,"hold_piece":"."}]})");
    ASSERT_NE(fake.port, 0);
    Instance in;
    ASSERT_TRUE(launch(in, fake.url()));
    std::string id = sendText(in, "tell me a long story");
    // Sent to the same chat while its answer is held open. The refusal is about this chat, so the
    // id must go along.
    Json busy = post(in, "/api/chat/send", Json{{"chat", id}, {"text", "another"}});
    EXPECT_EQ(busy["ok"], false);
    EXPECT_EQ(busy["message"], "The assistant is still answering in this chat.");

    std::string answer;
    // The result of the wait is not used. The answer is kept outside the lambda so that the
    // assertion below can print the last text seen if the dots never came.
    support::eventually(
        [&] {
            answer = chatOf(in, id)["chat"]["turns"][0]["answer"].get<std::string>();
            return answer.find("Partial ..") != std::string::npos;
        },
        support::kPatience, 50ms);
    ASSERT_NE(answer.find("Partial .."), std::string::npos) << answer;
    // Taken just before the stop, so the two-second bound covers the stop request and the wait
    // together. The five seconds given to waitDone only keep a failing run short.
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(in.json(in.post("/api/chat/stop?id=" + id)), (Json{{"ok", true}}));
    Json chat = waitDone(in, id, 5s);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
    const Json& turn = chat["turns"][0];
    // Tests for a prefix, not equality: more dots can arrive between the last poll and the stop,
    // and they belong to the kept answer.
    EXPECT_EQ(turn["answer"].get<std::string>().rfind("Partial ..", 0), 0u);
    EXPECT_FALSE(turn.contains("error"));
    EXPECT_EQ(turn["done"], true);
    // The chat can be done before the fake notices the closed stream, so its record is polled for
    // up to about three seconds.
    bool gone = false;
    for (int i = 0; i < 30 && !gone; i++) {
        for (auto& r : fake.records("/api/chat"))
            if (r.value("role", "") == "writer") gone = r.value("disconnected", false);
        if (!gone) std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(gone) << "the stream was closed";
    // No learning after a stopped turn.
    for (auto& r : fake.records("/api/chat")) EXPECT_NE(r.value("role", ""), "learner");
}

TEST(ChatE2E, MemoryPhraseIsAnsweredWithoutTheModel) {
    ChatModel fake;
    ASSERT_NE(fake.port, 0);
    Instance in;
    ASSERT_TRUE(launch(in, fake.url()));
    // The opening words are the command and are not stored: what is remembered is "my clinic opens
    // at 9".
    std::string id = sendText(in, "Remember that my clinic opens at 9");
    // Done when the send answered.
    Json chat = chatOf(in, id)["chat"];
    EXPECT_EQ(chat["running"], false);
    EXPECT_EQ(chat["turns"][0]["answer"], "Noted. I'll keep that in mind from now on.");
    EXPECT_FALSE(chat["turns"][0].contains("model"));
    EXPECT_TRUE(fake.records("/api/chat").empty());
    EXPECT_TRUE(fake.records("/api/tags").empty());

    Json mem = in.json(in.get("/api/memory"));
    ASSERT_EQ(mem["items"].size(), 1u);
    EXPECT_EQ(mem["items"][0]["text"], "my clinic opens at 9");
    EXPECT_EQ(mem["items"][0]["learned"], false);

    // Differs from the stored text only in case and the final mark, and still counts as a
    // duplicate.
    Json refused = post(in, "/api/memory", Json{{"text", "MY clinic opens at 9!"}});
    EXPECT_EQ(refused, (Json{{"ok", false}, {"message", "That is already remembered (or too short)."}}));
    // An empty body is treated like a text that is too short and gets the same message, not an
    // error about the format.
    EXPECT_EQ(in.json(in.post("/api/memory", ""))["message"], "That is already remembered (or too short).");
    Json added = post(in, "/api/memory", Json{{"text", "I prefer short answers"}});
    ASSERT_EQ(added["items"].size(), 2u);
    EXPECT_EQ(added["items"][0]["text"], "I prefer short answers");
    // The list is newest first, so the item remembered first is now at index 1.
    std::string first = added["items"][1]["id"];
    auto c = in.client();
    EXPECT_EQ(in.json(c.Delete(("/api/memory?id=" + first).c_str(), in.window()))["items"].size(), 1u);
    EXPECT_EQ(in.json(c.Delete("/api/memory?id=all", in.window())), (Json{{"ok", true}, {"items", Json::array()}}));
    // An emptied memory is saved as null, unlike an emptied chat list, which is saved as [].
    EXPECT_EQ(tess::readFile(in.data() + "/memory.json").value(), "null");
}

TEST(ChatE2E, UploadsAndTheirLimit) {
    Instance in;
    // No model server is expected at this address. Uploads do not need one, and the turn at the
    // end of the test relies on its absence.
    ASSERT_TRUE(launch(in, "http://127.0.0.1:9"));
    std::string uploads = in.data() + "/uploads";
    const std::string tooLarge = "The file is too large (25 MB at most).";

    // The client's folders are cut off at the backslashes, the colon becomes a dash, and the
    // upper-case extension is accepted: the stored name is "Report- Q1.PDF".
    Json ok = upload(in, multipart("file", "C:\\Users\\me\\Report: Q1.PDF", "%PDF-1.4 hello"));
    ASSERT_EQ(ok["ok"], true) << tess::encodeJSON(ok);
    std::string id = ok["id"], name = ok["name"];
    EXPECT_EQ(id.size(), 22u);
    EXPECT_EQ(name, "Report- Q1.PDF");
    std::string path = uploads + "/" + id + "/" + name;
    EXPECT_EQ(tess::readFile(path).value_or(""), "%PDF-1.4 hello");
    EXPECT_EQ(modeOf(path), 0600u);
    EXPECT_EQ(modeOf(uploads + "/" + id), 0700u);
    Json again = upload(in, multipart("file", "Report: Q1.PDF", "x"));
    EXPECT_NE(again["id"], id) << "the same name gets a folder of its own";

    // A name without an extension is refused by kind. The three bodies after it, with a wrong
    // field name, a wrong content type and a broken part, all get the size message instead.
    EXPECT_EQ(upload(in, multipart("file", "notes", "x"))["message"],
              "This kind of file cannot be read. Use PDF, Word (.docx), Excel (.xlsx), CSV, text or HTML.");
    EXPECT_EQ(upload(in, multipart("other", "a.txt", "x"))["message"], tooLarge);
    EXPECT_EQ(upload(in, "{}", "application/json")["message"], tooLarge);
    EXPECT_EQ(upload(in, "--XyZbOuNdArY\r\nnot a part", kMultipartType)["message"], tooLarge);
    EXPECT_EQ(in.json(in.get("/api/upload")).is_null(), true) << "POST only";
    // Two uploads have been accepted so far, and the refused ones must not have left a folder
    // behind.
    EXPECT_EQ(entries(uploads), 2u);

    // The limit counts the whole body: exactly 26 MiB is taken, one byte more is not.
    std::string frame = multipart("file", "big.txt", "");
    // The frame is the same body with empty content, so filling up the difference makes the whole
    // body exactly kLimit bytes. The name must be the same in both, or the sum is off.
    std::string content(kLimit - frame.size(), 'a');
    Json atLimit = upload(in, multipart("file", "big.txt", content));
    ASSERT_EQ(atLimit["ok"], true);
    struct stat st {};
    ASSERT_EQ(::stat((uploads + "/" + atLimit["id"].get<std::string>() + "/big.txt").c_str(), &st), 0);
    EXPECT_EQ(size_t(st.st_size), content.size());
    // One more character makes the body kLimit + 1 bytes, the smallest size that is refused.
    content += 'a';
    EXPECT_EQ(upload(in, multipart("file", "big.txt", content))["message"], tooLarge);
    EXPECT_EQ(entries(uploads), 3u) << "nothing is left of a refused upload";

    // Without a length the body is counted as it streams in.
    std::string body = multipart("file", "chunked.txt", std::string(kLimit + 10, 'b'));
    // This form of Post is given no size, so httplib sends the body chunked and the server cannot
    // refuse it from a Content-Length header.
    auto c = in.client();
    auto r = c.Post(
        "/api/upload", in.window(),
        [&](size_t offset, httplib::DataSink& sink) {
            // Hands over up to 1 MiB per call. The body takes 26 full pieces and a short last one,
            // after which done() ends the chunked stream.
            size_t n = std::min<size_t>(1 << 20, body.size() - offset);
            sink.write(body.data() + offset, n);
            if (offset + n == body.size()) sink.done();
            return true;
        },
        kMultipartType);
    EXPECT_EQ(in.json(r)["message"], tooLarge);
    EXPECT_EQ(entries(uploads), 3u);

    // Attachments are found by id and name; anything else is dropped without a word.
    Json sent = post(in, "/api/chat/send",
                     Json{{"text", "read these"},
                          {"attachments", Json::array({Json{{"id", id}, {"name", name}},
                                                       Json{{"id", id.substr(0, 15)}, {"name", name}},
                                                       Json{{"id", "../../" + id}, {"name", name}},
                                                       Json{{"id", "abcdefghijklmnopqrstuv"}, {"name", "gone.txt"}},
                                                       Json{{"id", id}, {"name", "../" + id + "/" + name}}, "junk"})}});
    // Unusable entries do not fail the send, not even the plain string that is no object.
    ASSERT_EQ(sent["ok"], true);
    Json chat = waitDone(in, sent["chat"]);
    // Of the six entries two remain, both under the plain stored name. No path sent in a name
    // shows up in the turn.
    EXPECT_EQ(chat["turns"][0]["attached"], Json::array({name, name}));
    EXPECT_NE(chat["turns"][0].value("error", "").find("not running"), std::string::npos)
        << "no model server: the turn says so";
    EXPECT_FALSE(chat["turns"][0].contains("model"));
}

TEST(ChatE2E, RenameRateRetryDelete) {
    ChatModel fake(R"({"models":["gemma4:e4b"],"rules":[{"role":"writer","reply":"First answer."}]})");
    ASSERT_NE(fake.port, 0);
    Instance in;
    ASSERT_TRUE(launch(in, fake.url()));
    std::string id = sendText(in, "how do I file my taxes");
    Json chat = waitDone(in, id);
    std::string turn = chat["turns"][0]["id"];

    // The key is matched without regard to case, and the title is trimmed like a question.
    EXPECT_EQ(in.json(in.post("/api/chat/rename?id=" + id, R"({"TITLE":"  Taxes 2026  "})")), (Json{{"ok", true}}));
    EXPECT_EQ(chatOf(in, id)["chat"]["title"], "Taxes 2026");
    // A blank title is ignored: the earlier one stays, as the next check shows.
    in.post("/api/chat/rename?id=" + id, R"({"title":"   "})");
    EXPECT_EQ(chatOf(in, id)["chat"]["title"], "Taxes 2026");

    // The cases run in order on one turn, and rating is what the turn holds afterwards. 2, 1.0,
    // "1" and 1e400 are ignored and leave 0; only the integers 1 and -1 count. The first -1 sets
    // the rating, the second takes it back to 0, and 1 then sets it anew. The bodies are raw text
    // so that 1.0 and 1e400 arrive exactly as written.
    struct RateCase {
        std::string body;
        int rating;
    } rates[] = {
        {R"({"turn":")" + turn + R"(","value":2})", 0},   {R"({"turn":")" + turn + R"(","value":1.0})", 0},
        {R"({"turn":")" + turn + R"(","value":"1"})", 0}, {R"({"turn":")" + turn + R"(","value":1e400})", 0},
        {R"({"turn":")" + turn + R"(","value":-1})", -1}, {R"({"turn":")" + turn + R"(","value":-1})", 0},
        {R"({"turn":")" + turn + R"(","value":1})", 1},
    };
    for (const auto& c : rates) {
        // An ignored value is still answered with ok, so only the rating read back tells the cases
        // apart.
        EXPECT_EQ(in.json(in.post("/api/chat/rate?id=" + id, c.body)), (Json{{"ok", true}})) << c.body;
        EXPECT_EQ(chatOf(in, id)["chat"]["turns"][0]["rating"], c.rating) << c.body;
    }
    // One JSON object per line. Of the seven requests only the -1 and the 1 that set a rating add
    // a line; the ignored values and the withdrawal add none.
    std::ifstream fb(in.data() + "/feedback.jsonl");
    std::vector<Json> lines;
    for (std::string l; std::getline(fb, l);) lines.push_back(tess::parseJSON(l).value_or(nullptr));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0]["rating"], -1);
    EXPECT_EQ(lines[1]["rating"], 1);
    EXPECT_EQ(lines[1]["answer"], "First answer.");
    EXPECT_EQ(lines[1]["model"], "gemma4:e4b (on this PC)");

    // A different reply lets the checks tell the retried answer from the first one.
    ASSERT_TRUE(fake.script(
        Json::parse(R"({"models":["gemma4:e4b"],"rules":[{"role":"writer","reply":"A better answer."}]})")));
    // A retry adds a new turn with the same question and leaves the old turn and its answer in
    // place.
    Json retried = post(in, "/api/chat/retry?id=" + id, Json{{"turn", turn}});
    EXPECT_EQ(retried, (Json{{"ok", true}, {"chat", id}}));
    chat = waitDone(in, id);
    ASSERT_EQ(chat["turns"].size(), 2u);
    EXPECT_EQ(chat["turns"][1]["question"], "how do I file my taxes");
    EXPECT_EQ(chat["turns"][1]["answer"], "A better answer.");
    EXPECT_EQ(chat["turns"][0]["answer"], "First answer.");
    EXPECT_EQ(post(in, "/api/chat/retry?id=" + id, Json{{"turn", "nope"}}),
              (Json{{"ok", false}, {"message", "not found"}}));

    auto c = in.client();
    EXPECT_EQ(in.json(c.Delete(("/api/chat?id=" + id).c_str(), in.window())), (Json{{"ok", true}}));
    EXPECT_EQ(chatOf(in, id), (Json{{"ok", false}, {"message", "not found"}}));
    EXPECT_EQ(in.json(in.post("/api/chat?id=" + id)), (Json{{"ok", false}, {"message", "not found"}}));
    EXPECT_EQ(in.json(in.get("/api/chats")), (Json{{"ok", true}, {"chats", Json::array()}}));
    EXPECT_EQ(tess::readFile(in.data() + "/chats.json").value(), "[]");
}

TEST(ChatE2E, ChatsSurviveARestart) {
    ChatModel fake(R"({"models":["gemma4:e4b"],"rules":[{"role":"writer","reply":"Kept answer."}]})");
    ASSERT_NE(fake.port, 0);
    Instance in;
    ASSERT_TRUE(launch(in, fake.url()));
    std::string id = sendText(in, "something to keep");
    Json before = waitDone(in, id);
    ASSERT_TRUE(before.is_object());
    // The quit request is a second run of the program that tells the first one to end. The first
    // must have exited before the next launch, which uses the same data directory.
    EXPECT_EQ(in.run({"--quit"}), 0);
    ASSERT_EQ(Instance::waitExit(in.pid, 10s), 0);

    ASSERT_TRUE(launch(in, fake.url()));
    Json after = chatOf(in, id);
    ASSERT_EQ(after["ok"], true);
    EXPECT_EQ(after["chat"]["rev"], 0) << "revisions start again at each start";
    // Compares the turns in full, so any field lost or altered by saving and loading shows up. The
    // unchanged updated_at shows that loading does not count as a change.
    EXPECT_EQ(after["chat"]["turns"], before["turns"]);
    EXPECT_EQ(after["chat"]["updated_at"], before["updated_at"]);
    EXPECT_EQ(in.json(in.get("/api/chats"))["chats"][0]["id"], id);
}

TEST(ChatE2E, DocumentsFolderListAndOpen) {
    Instance in;
    auto bin = in.tmp / "bin";
    tess::makeDirs(bin, 0700);
    auto log = in.tmp / "open.log";
    std::ofstream(bin + "/xdg-open") << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> " << log << "\n";
    ::chmod((bin + "/xdg-open").c_str(), 0755);
    // Must be set before launch, since the program takes its environment when it is spawned.
    in.extraEnv["PATH"] = bin + ":/usr/bin:/bin";
    std::string docs = in.tmp / "docs";
    tess::makeDirs(docs, 0755);
    // A turn with a made file, as the agent leaves it.
    tess::makeDirs(in.data(), 0700);
    // The space and the "$" are deliberate: if the path went through a shell unquoted, "$file"
    // would be expanded and the logged path would differ.
    std::ofstream(docs + "/Made $file.docx") << "made";
    // Written before the start because the program loads its chats then. The second file,
    // gone.docx, is listed in the turn but never created.
    std::ofstream(in.data() + "/chats.json") << tess::encodeJSON(Json::array({Json{
        {"id", "c1"},
        {"title", "T"},
        {"created_at", "2026-12-07T10:00:00+07:00"},
        {"updated_at", "2026-12-07T10:00:00+07:00"},
        {"turns", Json::array({Json{
                      {"id", "t1"},
                      {"question", "make it"},
                      {"answer", "done"},
                      {"files", Json::array({Json{{"path", docs + "/Made $file.docx"}, {"name", "Made $file.docx"}},
                                             Json{{"path", docs + "/gone.docx"}, {"name", "gone.docx"}}})},
                      {"done", false},
                      {"date", "2026-12-07T10:00:00+07:00"}}})}}}));
    ASSERT_TRUE(launch(in, "http://127.0.0.1:9"));
    // The stored turn says done is false. No turn can still be running after a start, so it has to
    // be loaded as done.
    EXPECT_EQ(chatOf(in, "c1")["chat"]["turns"][0]["done"], true);

    EXPECT_EQ(in.json(in.get("/api/files"))["folder"], docs);
    // Of the four entries made here only older.txt may be listed: hidden files, names starting
    // with "~$" and folders are left out.
    std::ofstream(docs + "/older.txt") << "12345";
    std::ofstream(docs + "/.hidden") << "x";
    std::ofstream(docs + "/~$lock.docx") << "x";
    tess::makeDirs(docs + "/sub", 0755);
    // The list is newest first. Without this old time, older.txt, which was written later, would
    // not reliably come second.
    struct timespec times[2] = {{1700000000, 0}, {1700000000, 0}};
    ::utimensat(AT_FDCWD, (docs + "/older.txt").c_str(), times, 0);
    Json files = in.json(in.get("/api/files"));
    ASSERT_EQ(files["files"].size(), 2u) << tess::encodeJSON(files);
    EXPECT_EQ(files["files"][0]["name"], "Made $file.docx");
    EXPECT_EQ(files["files"][1]["name"], "older.txt");
    EXPECT_EQ(files["files"][1]["size"], 5);

    const std::string gone = "The file is no longer there.";
    // A body names either a turn's file by chat, turn and index, or a file in the folder by its
    // exact name. A missing index means 0, and "folder" opens the folder holding the file. An
    // index that is negative, too large or a string opens nothing, while an empty body opens the
    // documents folder.
    struct Case {
        std::string body;
        std::string opened;  // "" when the answer is the no-longer-there message
    } cases[] = {
        {R"({"chat":"c1","turn":"t1","index":0})", docs + "/Made $file.docx"},
        {R"({"chat":"c1","turn":"t1","index":0,"folder":true})", docs},
        {R"({"chat":"c1","turn":"t1"})", docs + "/Made $file.docx"},
        {R"({"chat":"c1","turn":"t1","index":1})", ""},
        {R"({"chat":"c1","turn":"t1","index":-1})", ""},
        {R"({"chat":"c1","turn":"t1","index":2})", ""},
        {R"({"chat":"c1","turn":"t1","index":99999999999999999999})", ""},
        {R"({"chat":"c1","turn":"t1","index":1e30})", ""},
        {R"({"chat":"c1","turn":"t1","index":"0"})", ""},
        {R"({"chat":"c1","turn":"t9","index":0})", ""},
        {R"({"chat":"c9","turn":"t1","index":0})", ""},
        {R"({"name":"older.txt"})", docs + "/older.txt"},
        {R"({"name":"OLDER.txt"})", ""},
        {R"({"name":"../chats.json"})", ""},
        {"", docs},
    };
    // Collects the expected log, one path per line, for the five cases that open something.
    std::string want;
    for (const auto& c : cases) {
        Json r = in.json(in.post("/api/files/open", c.body));
        if (c.opened.empty()) {
            EXPECT_EQ(r, (Json{{"ok", false}, {"message", gone}})) << c.body;
        } else {
            EXPECT_EQ(r, (Json{{"ok", true}})) << c.body;
            want += c.opened + "\n";
        }
    }
    std::string got;
    support::eventually(
        [&] {
            got = tess::readFile(log).value_or("");
            // The answer can arrive before the opener has written its line, so the log is polled
            // until it is at least as long as expected.
            return got.size() >= want.size();
        },
        support::kPatience, 20ms);
    // Each opener runs on its own; compare the lines as a set.
    auto sorted = [](const std::string& s) {
        // Sorting a vector keeps duplicates, which matters because the made file is opened twice.
        std::vector<std::string> v = tess::split(s, "\n");
        std::sort(v.begin(), v.end());
        return v;
    };
    EXPECT_EQ(sorted(got), sorted(want));
}

TEST(ChatE2E, BodiesAreReadOnAKeptConnection) {
    Instance in;
    ASSERT_TRUE(launch(in, "http://127.0.0.1:9"));
    // One client serves the whole test, unlike upload(), which makes a new one per call. With
    // keep-alive set, the requests can follow each other on one connection.
    auto c = in.client();
    c.set_keep_alive(true);
    // A body a route has no use for must not be left to spoil the next request on the connection.
    for (const char* path : {"/api/chat/stop?id=x", "/api/chat?id=x", "/api/chats", "/api/files", "/api/memory",
                             "/api/chat/rename?id=x"}) {
        auto r = c.Post(path, in.window(), R"({"unused":"body"})", "application/json");
        ASSERT_TRUE(r) << path;
        EXPECT_EQ(r->status, 200) << path;
        // The check that matters: body bytes left unread would be taken for the start of this
        // request and break it.
        auto next = c.Get("/api/chats", in.window());
        ASSERT_TRUE(next) << path;
        EXPECT_EQ(in.json(next)["ok"], true) << path;
    }
    // Covers an accepted file, a refused kind and a body over the limit. The content of the last
    // is already kLimit bytes, so the framing pushes it past.
    for (const auto& body : {multipart("file", "a.txt", "text"), multipart("file", "a.exe", "MZ"),
                             multipart("file", "big.txt", std::string(kLimit, 'z'))}) {
        // The body is sent from where it lies: copying 27 MB first took a loaded machine longer than
        // the server keeps an idle connection, which then closed under the request.
        auto r = c.Post(
            "/api/upload", in.window(), body.size(),
            [&](size_t offset, size_t length, httplib::DataSink& sink) {
                return sink.write(body.data() + offset, length);
            },
            kMultipartType);
        ASSERT_TRUE(r) << httplib::to_string(r.error()) << " after a body of " << body.size() << " bytes";
        // Only the presence of ok is checked, since the three bodies are not all accepted. What
        // counts is that an answer came and the connection still works.
        EXPECT_TRUE(in.json(r).contains("ok"));
        auto next = c.Get("/api/chats", in.window());
        ASSERT_TRUE(next);
        EXPECT_EQ(in.json(next)["ok"], true);
    }
}
