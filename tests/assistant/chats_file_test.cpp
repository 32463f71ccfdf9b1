// Reading "chats.json" fast: the same chats as the codec's reader for every file, the file's own bytes
// kept only where they are what the store would write, and a store that waits for its file.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <filesystem>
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
                t.Sources = {{"Only title", "", ""},
                             {"Page", "https://x.test/a?b=1&c=2", "excerpt <x>"},
                             {"T", "", "text only"}};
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

// A file as the store writes it, chats of turns; with bytes, the first answer is filler that makes the
// file exactly that long.
std::string storeFileOf(size_t chats, size_t turns, size_t bytes) {
    auto make = [&](size_t filler) {
        Json list = Json::array();
        for (size_t c = 0; c < chats; c++) {
            Chat chat;
            chat.ID = "c" + std::to_string(c);
            chat.Title = c % 2 ? "ไทย <" + std::to_string(c) + ">" : "Chat " + std::to_string(c);
            for (size_t t = 0; t < turns; t++) {
                Turn turn;
                turn.ID = "t" + std::to_string(t);
                turn.Question = "คำถาม \"" + std::to_string(t) + "\"";
                turn.Answer = "line one\nคำตอบ & more";
                turn.Steps = {{"search", "ค้นเว็บ"}};
                turn.Sources = {{"Page", "https://x.test/?a=1&b=2", "excerpt"}};
                turn.Done = true;
                chat.Turns.push_back(turn);
            }
            list.push_back(toJson(chat));
        }
        // The first answer carries the filler, one byte per character.
        if (filler) list[0]["turns"][0]["answer"] = std::string(filler, 'x');
        return encodeJSONIndent(list);
    };
    std::string base = make(0);
    if (!bytes) return base;
    // The filler replaces the first answer.
    size_t rest = make(1).size() - 1;
    EXPECT_LE(rest, bytes);
    std::string out = make(bytes - rest);
    EXPECT_EQ(out.size(), bytes);
    return out;
}

void expectSameChats(const std::vector<LoadedChat>& got, const std::vector<LoadedChat>& want, const std::string& what) {
    ASSERT_EQ(got.size(), want.size()) << what;
    for (size_t i = 0; i < got.size(); i++) {
        EXPECT_EQ(encodeJSON(toJson(got[i].chat)), encodeJSON(toJson(want[i].chat))) << what << ", chat " << i;
        // A kept piece is exactly what the writer would write again.
        if (got[i].piece) {
            EXPECT_EQ(*got[i].piece, written(got[i].chat)) << what << ", chat " << i;
        }
    }
}

TEST_F(ChatsFileTest, StoreWrittenFileKeepsEveryChatsBytes) {
    std::string bytes = storeFile();
    auto got = readChatsBytes(bytes);
    expectSameChats(got, readChatsSlow(bytes), "store file");
    ASSERT_EQ(got.size(), 3u);
    for (const auto& c : got) EXPECT_TRUE(c.piece) << c.chat.Title;
    // The pieces joined are the file itself, so the first save encodes nothing.
    EXPECT_EQ("[\n" + std::string(*got[0].piece) + ",\n" + std::string(*got[1].piece) + ",\n" +
                  std::string(*got[2].piece) + "\n]",
              bytes);
}

TEST_F(ChatsFileTest, FilesOfEverySizeKeepTheirBytesInOneBuffer) {
    // Sizes where the file and the parser's padding end exactly at a page or a 2 MiB boundary, and
    // files large enough for the store's large-file road.
    const size_t pad = 64;
    for (size_t size : {size_t(4096) - pad, size_t(4096) - pad + 1, (size_t(4) << 20) - pad,
                        (size_t(4) << 20) - pad + 1, size_t(9) << 20}) {
        size_t chats = size < 65536 ? 3 : 30;
        std::string bytes = storeFileOf(chats, 2, size);
        { std::ofstream(file(), std::ios::binary) << bytes; }
        int fd = ::open(file().c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        auto read = readChatsFile(fd);
        std::string what = "size " + std::to_string(size);
        ASSERT_TRUE(read) << what;
        const auto& got = *read;
        expectSameChats(got, readChatsSlow(bytes), what);
        ASSERT_EQ(got.size(), chats) << what;
        std::string joined = "[\n";
        for (size_t i = 0; i < got.size(); i++) {
            ASSERT_TRUE(got[i].piece) << what << ", chat " << i;
            EXPECT_TRUE(sameBuffer(got[i].piece, got[0].piece)) << what << ", chat " << i;
            joined += (i ? ",\n" : "") + std::string(*got[i].piece);
        }
        EXPECT_EQ(joined + "\n]", bytes) << what;
    }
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
        {"unknown key",
         replaced(base, "\"title\": \"Third\"", "\"title\": \"Third\",\n  \"extra\": [[1, {\"a\": null}]]"), 2},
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
        for (const auto& l : got) kept += l.piece != nullptr;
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
        EXPECT_EQ(s.Rename(list[0].ID, "Renamed"), "");
        auto after = readChatsBytes(*readFile(file()));
        ASSERT_EQ(after.size(), 3u);
        EXPECT_EQ(after[0].chat.Title, "Renamed");
        EXPECT_EQ(*after[1].piece, *readChatsBytes(bytes)[1].piece);
    }
}

TEST_F(ChatsFileTest, AFailedReadIsNotTheEndOfTheFile) {
    // A folder opens for reading, and then every read of it fails.
    int fd = ::open(tmp.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_FALSE(readChatsFile(fd)) << "read as a file of no chats";
    // Files that hold no chats read whole.
    for (const char* bytes : {"[]", "null"}) {
        std::ofstream(file(), std::ios::binary) << bytes;
        auto got = readChatsFile(::open(file().c_str(), O_RDONLY | O_CLOEXEC));
        ASSERT_TRUE(got) << bytes;
        EXPECT_TRUE(got->empty()) << bytes;
    }
    EXPECT_FALSE(readChatsFile(-1));
}

TEST_F(ChatsFileTest, AFileTooLargeToHoldIsKeptNotReplaced) {
    // A sparse file far larger than the machine's memory: its buffer cannot be had. Only where the
    // system refuses such a mapping; where it grants any, the load would go on to fill it.
    constexpr off_t kHuge = off_t(1) << 42;
    int overcommit = -1;
    std::ifstream("/proc/sys/vm/overcommit_memory") >> overcommit;
    struct sysinfo si {};
    ::sysinfo(&si);
    if (overcommit == 1 || (uint64_t(si.totalram) + si.totalswap) * si.mem_unit >= uint64_t(kHuge))
        GTEST_SKIP() << "this system may grant a mapping of 4 TiB";
    {
        int fd = ::open(file().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        bool sized = ::ftruncate(fd, kHuge) == 0;
        ::close(fd);
        if (!sized) GTEST_SKIP() << "no sparse file of 4 TiB here";
    }
    AppStores app;
    {
        ChatStore s(&app, file());
        EXPECT_TRUE(s.List("").empty());
        // The briefing posts a chat of its own: the save must not replace what was not read.
        s.Post("Briefing", "q", "a");
        EXPECT_EQ(s.List("").size(), 1u) << "kept in memory";
    }
    // Memory running out says nothing about the file: it stays where it is, whole.
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(tmp.path)) names.push_back(e.path().filename());
    EXPECT_EQ(names, std::vector<std::string>{"chats.json"});
    EXPECT_EQ(std::filesystem::file_size(file()), uintmax_t(kHuge));
}

// What the store wrote is what encoding its chats afresh gives, in the file's order.
void expectFileIsTheEncoding(ChatStore& s, const std::string& file, const std::string& after) {
    auto bytes = readFile(file);
    ASSERT_TRUE(bytes) << after;
    Json list = Json::array();
    for (const auto& c : readChatsSlow(*bytes)) list.push_back(toJson(s.Get(c.chat.ID)->chat));
    EXPECT_EQ(list.size(), s.List("").size()) << after;
    EXPECT_EQ(*bytes, encodeJSONIndent(list)) << after;
}

TEST_F(ChatsFileTest, TheLoadedBufferGoesOnceMostOfItIsNoLongerNeeded) {
    AppStores app;
    {
        // The first chat carries most of the file.
        std::string bytes = storeFileOf(10, 3, 3 * storeFileOf(10, 3, 0).size());
        std::ofstream(file(), std::ios::binary) << bytes;
    }
    {
        ChatStore s(&app, file());
        EXPECT_EQ(s.loadedBytesHeld(), readFile(file())->size());
        EXPECT_EQ(s.Delete("c0"), "");
        EXPECT_EQ(s.loadedBytesHeld(), 0u) << "the unchanged chats now hold less than half of the buffer";
        expectFileIsTheEncoding(s, file(), "the large chat deleted");
        EXPECT_EQ(s.Rename("c1", "Renamed"), "");
        expectFileIsTheEncoding(s, file(), "a rename after the buffer went");
    }

    // Ten chats of the same size: a chat that changed or went no longer needs its bytes.
    { std::ofstream(file(), std::ios::binary) << storeFileOf(10, 3, 0); }
    ChatStore s(&app, file());
    size_t size = s.loadedBytesHeld();
    EXPECT_EQ(size, readFile(file())->size());
    struct Change {
        const char* what;
        std::function<void()> op;
        bool held;  // the unchanged chats still hold at least half of the buffer
    } changes[] = {
        {"one deleted", [&] { EXPECT_EQ(s.Delete("c9"), ""); }, true},
        {"one renamed", [&] { EXPECT_EQ(s.Rename("c8", "New"), ""); }, true},
        {"one rated", [&] { s.Rate("c7", "t0", 1); }, true},
        {"one more deleted", [&] { EXPECT_EQ(s.Delete("c6"), ""); }, true},
        {"past half",
         [&] {
             EXPECT_EQ(s.Delete("c5"), "");
             EXPECT_EQ(s.Delete("c4"), "");
         },
         false},
        {"saved again", [&] { s.Save(); }, false},
    };
    for (const auto& c : changes) {
        c.op();
        EXPECT_EQ(s.loadedBytesHeld(), c.held ? size : 0u) << c.what;
        expectFileIsTheEncoding(s, file(), c.what);
    }
}

}  // namespace
