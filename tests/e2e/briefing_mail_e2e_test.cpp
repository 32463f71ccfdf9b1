// The daily briefing of the whole program reads the mailbox: a real Dovecot in the test's own network,
// the fake Ollama writing the briefing, and what the briefing's model request was given.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "chat_model.h"
#include "instance.h"
#include "support/eventually.h"
#include "support/known_peers.h"

namespace {

using tess::Json;
using namespace std::chrono_literals;

// Follows one mail from a real server into the text the model is asked to summarise. The program
// must first finish a sync of its own, which gives a known start of nine unread; then one mail is
// marked as read behind its back and a briefing is run by hand. If the model's text says eight,
// the briefing fetched the mailbox again and did not use the stored state.
TEST(BriefingMail, ListsTheUnreadMailAfterItsOwnSync) {
    support::PeerDir dir;
    support::Peer dovecot;
    ASSERT_EQ(support::startDovecot(dovecot, dir), "");
    ASSERT_EQ(support::saveMailFixtures(dir), "");
    ChatModel model;
    ASSERT_GT(model.port, 0);
    Instance app;
    app.settings = tess::encodeJSON(
        Json{{"auto_update", false}, {"lang", "en"}, {"ai_learns", false}, {"ollama_url", model.url()}});
    // OpenSSL takes its trusted certificates from this variable, so it must be set before the
    // program starts and connects to the mail server.
    app.extraEnv["SSL_CERT_FILE"] = dir / "ca.pem";
    app.extraEnv["TESSARINE_STAY"] = "1";
    ASSERT_TRUE(app.start());
    ASSERT_EQ(app.json(app.post("/api/mail/account", support::aliceAccountJson())).value("ok", false), true);
    auto count = [&](const char* key) {
        Json list = app.json(app.get("/api/mail"));
        const Json* accounts = list.is_object() ? &list["accounts"] : nullptr;
        // -1 means no account is listed yet and 0 that the field is missing or zero, so neither
        // can pass for the nine mails awaited.
        return accounts && accounts->is_array() && !accounts->empty() ? (*accounts)[0].value(key, 0) : -1;
    };
    support::eventually([&] { return count("total") == 9; }, support::kPatience, 50ms);
    ASSERT_EQ(count("unread"), 9);

    // Read elsewhere after the program's last sync: only the briefing's own sync can know.
    ASSERT_EQ(support::runHelper({TESS_DOVEADM, "-c", dir / "dovecot.conf", "flags", "add", "-u", support::kAlice,
                                  "\\Seen", "mailbox", "INBOX", "uid", "5"}),
              "");
    Json ran = app.json(app.post("/api/briefing/run"));
    ASSERT_EQ(ran.value("ok", false), true) << ran;

    auto asked = model.userTexts("other");
    ASSERT_EQ(asked.size(), 1u);
    const std::string& material = asked[0];
    EXPECT_NE(material.find("\nEmail — 8 unread:\n"), std::string::npos) << material;
    for (const char* line :
         {"| from Khun Nok | นัดหมาย invoice 2026 | กรุณายืนยันนัดหมายภายในวันศุกร์ quarterly\n",
          "| from archive@example.test | Long archive note | ", "| from Sales Dept | “สวัสดีครับ ประชุมพรุ่งนี้” | "})
        EXPECT_NE(material.find(line), std::string::npos) << line << "\n" << material;
    // The mail that was marked as read must be gone from the list as well as from the count.
    EXPECT_EQ(material.find("Monthly report with attachments"), std::string::npos) << material;

    Json chat = app.json(app.get("/api/chat?id=" + ran.value("chat", ""))).value("chat", Json::object());
    ASSERT_EQ(chat.value("turns", Json::array()).size(), 1u) << chat;
    EXPECT_EQ(chat["turns"][0].value("answer", ""), "OK.");
}

}  // namespace
