// Reading "chats.json" fast: the same chats as the codec's reader for every file, the file's own bytes
// kept only where they are what the store would write, and a store that waits for its file.
#include <gtest/gtest.h>
#include <fcntl.h>

#include <fstream>
#include <string>

#include "assistant/chats.h"
#include "assistant/chats_file.h"
#include "assistant/stores.h"
#include "shell/paths.h"
#include "shell/strutil.h"
#include "shell/tempdir.h"

using namespace tess;

namespace {

std::string replaced(std::string s, std::string_view from, std::string_view to) {
    auto at = s.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) s.replace(at, from.size(), to);
    return s;
}

// The first string value of key replaced by the JSON text value.
std::string withValue(std::string s, std::string_view key, std::string_view value) {
    std::string k = "\"" + std::string(key) + "\": \"";
    auto at = s.find(k);
    EXPECT_NE(at, std::string::npos) << key;
    if (at == std::string::npos) return s;
    auto end = s.find('"', at + k.size());
    s.replace(at + k.size() - 1, end + 1 - (at + k.size() - 1), value);
    return s;
}

// What the store's writer makes of one chat inside the file.
std::string written(const Chat& c) { return " " + replaceAll(encodeJSONIndent(toJson(c)), "\n", "\n "); }

class ChatsFileTest : public ::testing::Test {
protected:
    TempDir tmp;
    std::string file() const { return tmp / "chats.json"; }

    // A file the store itself wrote: every kind of field, escapes and both scripts.
    std::string storeFile() {
        {
            AppStores app;
            ChatStore s(&app, file());
            std::string a = s.Post("Plain", "q", "a");
            std::string b = s.Post("ไทย <b> & \xE2\x80\xA8 \"quoted\" \\ \x01 tab\t", "คำถาม", "คำตอบ\nบรรทัดสอง");
            auto v = s.Get(b);
            std::string turn = v->chat.Turns[0].ID;
            s.edit(b, turn, [](Turn& t) {
                t.Steps = {{"search", "ค้นเว็บ"}, {"globe", "Reading"}};
                t.Sources = {{"Only title", "", ""}, {"Page", "https://x.test/a?b=1&c=2", "excerpt <x>"}, {"T", "", "text only"}};
                t.Files = {{"/home/u/Documents/Report.docx", "Report.docx"}};
                t.Drafts = {{"acc", "a@x.test, b@x.test", "Re: hi", "Body\r\n", true}};
                t.Attached = {"one.pdf", "สอง.xlsx"};
                t.Error = "The model failed.";
                t.Rating = -1;
                t.Model = "gemma4:e4b (on this PC)";
            });
            s.Post("Third", "q3", "");
            s.Save();
            (void)a;
        }
        return *readFile(file());
    }
};

void expectSameChats(const std::vector<LoadedChat>& got, const std::vector<LoadedChat>& want, const std::string& what) {
    ASSERT_EQ(got.size(), want.size()) << what;
    for (size_t i = 0; i < got.size(); i++) {
        EXPECT_EQ(encodeJSON(toJson(got[i].chat)), encodeJSON(toJson(want[i].chat))) << what << ", chat " << i;
        // A kept piece is exactly what the writer would write again.
        if (!got[i].piece.empty()) {
            EXPECT_EQ(got[i].piece, written(got[i].chat)) << what << ", chat " << i;
        }
    }
}

TEST_F(ChatsFileTest, StoreWrittenFileKeepsEveryChatsBytes) {
    std::string bytes = storeFile();
    auto got = readChatsBytes(bytes);
    expectSameChats(got, readChatsSlow(bytes), "store file");
    ASSERT_EQ(got.size(), 3u);
    for (const auto& c : got) EXPECT_FALSE(c.piece.empty()) << c.chat.Title;
    // The pieces joined are the file itself, so the first save encodes nothing.
    EXPECT_EQ("[\n" + got[0].piece + ",\n" + got[1].piece + ",\n" + got[2].piece + "\n]", bytes);
}

TEST_F(ChatsFileTest, AnyOtherFileReadsAsTheCodecReadsIt) {
    std::string base = storeFile();
    struct Case {
        const char* name;
        std::string bytes;
        int pieces;  // chats whose own bytes are kept; -1: not looked at
    } cases[] = {
        {"a turn cut off by a stop is marked done", replaced(base, "\"done\": true", "\"done\": false"), 2},
        {"compact", encodeJSON(*parseJSON(base)), 0},
        {"a trailing line break", base + "\n", 0},
        {"key in another case", replaced(base, "\"title\": \"Third\"", "\"Title\": \"Third\""), 2},
        {"key twice", replaced(base, "\"title\": \"Third\"", "\"title\": \"x\",\n  \"title\": \"Third\""), 2},
        {"unknown key", replaced(base, "\"title\": \"Third\"", "\"title\": \"Third\",\n  \"extra\": [[1, {\"a\": null}]]"), 2},
        {"null list", replaced(base, "\"steps\": []", "\"steps\": null"), 2},
        {"list of other things", replaced(base, "\"steps\": []", "\"steps\": [1, \"x\", null]"), 2},
        {"wrong type", replaced(base, "\"question\": \"q3\"", "\"question\": 3"), 2},
        {"rating out of range", replaced(base, "\"rating\": -1", "\"rating\": 7"), 2},
        {"rating as a fraction", replaced(base, "\"rating\": -1", "\"rating\": -1.0"), 2},
        {"huge rating", replaced(base, "\"rating\": -1", "\"rating\": 99999999999999999999"), 2},
        // A stamp keeps the offset it was written with, so it is written again the same.
        {"time in another zone", withValue(base, "created_at", "\"2020-01-01T00:00:00-05:00\""), 3},
        {"time with a zero fraction", withValue(base, "created_at", "\"2020-01-01T00:00:00.000Z\""), 2},
        {"bad time", withValue(base, "date", "\"soon\""), 2},
        {"other escapes", replaced(base, "\"q3\"", "\"\\u0071\\/3\""), 2},
        {"raw <", replaced(base, "\"q3\"", "\"<q3>\""), 2},
        {"invalid UTF-8", replaced(base, "\"q3\"", "\"q\xff\xfe\""), -1},
        {"lone surrogate", replaced(base, "\"q3\"", "\"q\\ud800\""), -1},
        {"not chats in the array", "[\n 1,\n \"x\",\n null,\n [],\n {}\n]", 0},
        {"empty", "[]", 0},
        {"not an array", "{\"id\": 1}", 0},
        {"cut off", base.substr(0, base.size() / 2), 0},
        {"garbage after", base + "]", 0},
        {"nothing", "", 0},
    };
    for (const auto& c : cases) {
        auto got = readChatsBytes(c.bytes);
        expectSameChats(got, readChatsSlow(c.bytes), c.name);
        if (c.pieces < 0) continue;
        int kept = 0;
        for (const auto& l : got) kept += !l.piece.empty();
        EXPECT_EQ(kept, c.pieces) << c.name;
    }
}

TEST_F(ChatsFileTest, NestingBeyondTheCodecsBoundGivesNoChats) {
    std::string base = storeFile();
    for (int depth : {400, 510, 511, 512}) {
        // The array, the chat and the unknown key's value make depth + 2 levels.
        std::string deep = std::string(size_t(depth), '[') + std::string(size_t(depth), ']');
        std::string bytes = replaced(base, "\"title\": \"Third\"", "\"title\": \"Third\",\n  \"deep\": " + deep);
        auto slow = readChatsSlow(bytes);
        expectSameChats(readChatsBytes(bytes), slow, "depth " + std::to_string(depth));
        EXPECT_EQ(slow.empty(), depth + 2 > jsonMaxDepth) << depth;
    }
}

TEST_F(ChatsFileTest, StoreWaitsForItsFileAndSavesItUnchanged) {
    std::string bytes = storeFile();
    AppStores app;
    {
        ChatStore s(&app, file());
        // Opened at once: a file removed right after the store was made is still what it reads.
        ::unlink(file().c_str());
        EXPECT_EQ(s.List("").size(), 3u);
        s.Save();
        EXPECT_EQ(*readFile(file()), bytes) << "the first save writes the same bytes";
    }
    {
        // A save asked for while the file loads waits for it: it never writes an empty list.
        ChatStore s(&app, file());
        s.Save();
        EXPECT_EQ(*readFile(file()), bytes);
        auto list = s.List("");
        ASSERT_EQ(list.size(), 3u);
        s.Rename(list[0].ID, "Renamed");
        auto after = readChatsBytes(*readFile(file()));
        ASSERT_EQ(after.size(), 3u);
        EXPECT_EQ(after[0].chat.Title, "Renamed");
        EXPECT_EQ(after[1].piece, readChatsBytes(bytes)[1].piece);
    }
}

}  // namespace
