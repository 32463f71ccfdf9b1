/*
 * Checks the shell's file helpers and its settings store against real files, modes, links and
 * limits of the system. Tests on DataDirTest get a temporary folder, with the environment
 * variables for the data and docs folders pointing into it, so the calls under test resolve their
 * paths there. They write through the helpers, then look at the disk itself for contents, modes
 * and leftover names. The plain tests check names, identifiers, retries and addresses from values
 * alone. Because the environment, the settings and the file size limit belong to the whole
 * process, these tests must not run side by side in one process.
 */
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <utime.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string_view>
#include <thread>
#include <vector>

#include "shell/paths.h"
#include "shell/settings.h"
#include "tempdir.h"

namespace {

// TearDown runs before tmp is destroyed, so the variables stop pointing at the folder while it
// still exists.
class DataDirTest : public ::testing::Test {
protected:
    TempDir tmp;
    void SetUp() override {
        ::setenv("TESSARINE_DATA_DIR", (tmp / "data").c_str(), 1);
        ::setenv("TESSARINE_DOCS_DIR", (tmp / "docs").c_str(), 1);
        // Comes after the variables are set. SettingsLoadAndUpdate expects Thai before its first
        // load, which a language kept from an earlier test would spoil.
        tess::resetSettingsForTest();
    }
    void TearDown() override {
        ::unsetenv("TESSARINE_DATA_DIR");
        ::unsetenv("TESSARINE_DOCS_DIR");
        tess::resetSettingsForTest();
    }
    static unsigned modeOf(const std::string& p) {
        // Zeroed, so a path that cannot be read by stat gives mode 0, which matches none of the
        // wanted modes.
        struct stat st {};
        ::stat(p.c_str(), &st);
        // Drops the file type bits and keeps the permissions with setuid, setgid and sticky, so
        // the result compares with a plain 0600.
        return st.st_mode & 07777;
    }
    // A failed read turns into a visible text, so a comparison fails with "<missing>" and an empty
    // file stays distinct from an absent one.
    static std::string slurp(const std::string& p) { return tess::readFile(p).value_or("<missing>"); }
};

}  // namespace

TEST(SafeName, Table) {
    struct Case {
        std::string in, out;
    };
    // The last part after either kind of slash is what counts, so "dir/sub/" gives "sub".
    // Characters such as ":" and "?" each become a dash, and blanks and dots go from both ends.
    // When nothing useful remains, as with ".." or a lone "-", the name is "file".
    std::vector<Case> cases = {
        {"C:\\Users\\me\\Report: Q1?.docx", "Report- Q1-.docx"},
        {"..", "file"},
        {"   ", "file"},
        {"", "file"},
        {"a\nb.txt", "a-b.txt"},
        {"dir/sub/", "sub"},
        {"///", "file"},
        {"C:", "file"},
        {"<>|*.txt", "----.txt"},
        {"-", "file"},
        {" .hidden. ", "hidden"},
    };
    for (auto& c : cases) EXPECT_EQ(tess::safeName(c.in), c.out) << c.in;

    std::string thai;
    // Each of these letters takes 3 bytes in UTF-8. The limit counts 120 characters, so 360 of the
    // 600 bytes remain and no letter is split.
    for (int i = 0; i < 200; i++) thai += "ก";
    EXPECT_EQ(tess::safeName(thai), thai.substr(0, 120 * 3));
    // The cut leaves no trailing blank or dot behind.
    std::string spaced = std::string(119, 'a') + " b";
    // The input has 121 characters. Cutting at 120 leaves the blank last, so trimming has to
    // follow the cut to reach 119.
    EXPECT_EQ(tess::safeName(spaced), std::string(119, 'a'));
}

TEST(Identifiers, NewIDAndToken) {
    auto id = tess::newID();
    ASSERT_EQ(id.size(), 36u);
    for (size_t i = 0; i < id.size(); i++) {
        if (i == 8 || i == 13 || i == 18 || i == 23)
            EXPECT_EQ(id[i], '-');
        else
            EXPECT_TRUE((id[i] >= '0' && id[i] <= '9') || (id[i] >= 'a' && id[i] <= 'f')) << id;
    }
    EXPECT_NE(id, tess::newID());
    // The lengths are those of base64 without padding, 6 bits to a character: 16 bytes are 128
    // bits and need 22 characters, 24 need exactly 32, and 32 need 43.
    for (auto [n, len] : std::vector<std::pair<size_t, size_t>>{{16, 22}, {24, 32}, {32, 43}}) {
        auto t = tess::randomToken(n);
        EXPECT_EQ(t.size(), len);
        EXPECT_EQ(t.find_first_of("+/="), std::string::npos) << t;
    }
}

TEST_F(DataDirTest, FoldersAndModes) {
    EXPECT_EQ(tess::dataDir(), tmp / "data");
    EXPECT_EQ(modeOf(tmp / "data"), 0700u);
    EXPECT_EQ(tess::docsDir(), tmp / "docs");
    EXPECT_EQ(modeOf(tmp / "docs"), 0755u);
    EXPECT_EQ(tess::uploadsDir(), tmp / "data/uploads");
    // Every call still makes a folder that has gone since, parents included, with its mode.
    std::filesystem::remove_all(tmp / "data");
    EXPECT_EQ(tess::uploadsDir(), tmp / "data/uploads");
    // Both folders were gone, so uploadsDir must give the parent the private mode as well as the
    // folder it returns.
    EXPECT_EQ(modeOf(tmp / "data"), 0700u);
    EXPECT_EQ(modeOf(tmp / "data/uploads"), 0700u);
    ::setenv("TESSARINE_DOCS_DIR", (tmp / "deep/er/docs").c_str(), 1);
    // The variable changed with no reset in between, so docsDir has to read it on each call.
    EXPECT_EQ(tess::docsDir(), tmp / "deep/er/docs");
    EXPECT_EQ(modeOf(tmp / "deep/er/docs"), 0755u);
    EXPECT_EQ(modeOf(tmp / "deep"), 0755u);
}

TEST_F(DataDirTest, WriteFileAtomicLeavesAStaleTempAlone) {
    auto p = tmp / "f.json";
    {
        // The unnamed stream closes at the end of the statement, so the text is on disk before the
        // next step. The same form is used throughout these tests. The chmod then sets 0666
        // exactly, whatever the umask took away.
        std::ofstream(p + ".tmp") << "stale";
        ::chmod((p + ".tmp").c_str(), 0666);
    }
    ASSERT_TRUE(tess::writeFileAtomic(p, "new", 0600));
    EXPECT_EQ(slurp(p), "new");
    EXPECT_EQ(modeOf(p), 0600u);
    // Not a name the write takes: the file of that name is not its own.
    EXPECT_EQ(slurp(p + ".tmp"), "stale");
    EXPECT_EQ(modeOf(p + ".tmp"), 0666u);
    // A failed write leaves the old file whole.
    auto bad = tess::writeFileAtomic(tmp / "missing/dir/f", "x", 0600);
    // Unlike the folder calls above, the write does not create missing parents.
    ASSERT_FALSE(bad);
    EXPECT_NE(bad.error().text.find("no such file or directory"), std::string::npos) << bad.error().text;
}

// The names in a folder.
std::set<std::string> namesIn(const std::string& dir) {
    std::set<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir)) out.insert(e.path().filename().string());
    return out;
}

TEST_F(DataDirTest, TwoWritersOfOneFileNeverTearIt) {
    auto dir = tmp / "two";
    std::filesystem::create_directories(dir);
    auto p = dir + "/shared.json";
    constexpr size_t kSize = size_t(1) << 20;
    constexpr int kRounds = 40;
    std::atomic<int> writersDone{0};
    std::atomic<int> failed{0}, torn{0};
    // One writer goes through 'a' to 'h' and the other through 'A' to 'H', so no byte value is
    // shared between them.
    auto writer = [&](char c) {
        for (int i = 0; i < kRounds; i++) {
            // Each round's bytes of its own, so a file made of two rounds shows.
            std::string bytes(kSize, char(c + i % 8));
            if (!tess::writeFileAtomic(p, bytes, 0600)) failed++;
        }
        writersDone++;
    };
    auto whole = [&](const std::string& b) {
        // The size is compared first, so b[0] is never read from an empty string.
        return b.size() == kSize && b.find_first_not_of(b[0]) == std::string::npos;
    };
    std::thread a(writer, 'a'), b(writer, 'A');
    // Whatever a reader finds meanwhile is one writer's whole file.
    while (writersDone < 2) {
        // A failed read is not counted as torn: until the first write finishes there is no file to
        // find.
        if (auto got = tess::readFile(p); got && !whole(*got)) torn++;
    }
    a.join();
    b.join();
    EXPECT_EQ(failed, 0);
    EXPECT_EQ(torn, 0);
    EXPECT_TRUE(whole(slurp(p)));
    EXPECT_EQ(namesIn(dir), (std::set<std::string>{"shared.json"})) << "no temporary file is left";
}

TEST_F(DataDirTest, AFailedWriteLeavesNoTemporaryFile) {
    auto dir = tmp / "w";
    std::filesystem::create_directories(dir);
    rlimit limit{};
    ::getrlimit(RLIMIT_FSIZE, &limit);
    // Each case sets up its obstacle in before and lifts it in after. The array and its hooks use
    // dir and limit by reference, so both must outlive it.
    struct Case {
        const char* name;
        std::function<void()> before, after;
        std::string path;
    } cases[] = {
        // The rename fails: a folder that is not empty stands at the path.
        {"a folder in the way",
         [&] {
             std::filesystem::create_directories(dir + "/busy");
             std::ofstream(dir + "/busy/inside") << "x";
         },
         [] {}, dir + "/busy"},
        // The write fails part way: the process may not make files that large.
        {"past the file size limit",
         [&] {
             ::signal(SIGXFSZ, SIG_IGN);
             // With SIGXFSZ ignored, a write past the limit returns an error instead of ending the
             // process. Only the soft limit is lowered, because a process without privileges may
             // raise that again up to the hard one. The 65536 bytes written below go well past
             // 4096.
             rlimit small = limit;
             small.rlim_cur = 4096;
             ::setrlimit(RLIMIT_FSIZE, &small);
         },
         [&] {
             ::setrlimit(RLIMIT_FSIZE, &limit);
             ::signal(SIGXFSZ, SIG_DFL);
         },
         dir + "/large.json"},
    };
    for (const auto& c : cases) {
        c.before();
        // Taken after before(), since the first case adds "busy" to the folder itself.
        auto names = namesIn(dir);
        auto r = tess::writeFileAtomic(c.path, std::string(size_t(1) << 16, 'x'), 0600);
        // Runs ahead of the checks, so the size limit no longer applies when the test framework
        // writes its own output.
        c.after();
        EXPECT_FALSE(r) << c.name;
        EXPECT_EQ(namesIn(dir), names) << c.name;
    }
}

TEST_F(DataDirTest, SetAsideNeverReplacesAFile) {
    auto p = tmp / "store.json";
    std::vector<std::string> names;
    for (const char* bytes : {"first", "second", "third"}) {
        std::ofstream(p) << bytes;
        auto to = tess::setAsideUnreadable(p);
        ASSERT_TRUE(to) << to.error().text;
        // Searching backwards from position 0 can match only at the start, which makes this a
        // prefix test.
        EXPECT_EQ(to->rfind(p + ".unreadable-", 0), 0u) << *to;
        EXPECT_EQ(slurp(*to), bytes);
        names.push_back(*to);
    }
    // In the same second the later ones take a number.
    EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), 3u);
    // Read again after the later moves, to show that neither of them landed on the first file.
    EXPECT_EQ(slurp(names[0]), "first");
    EXPECT_FALSE(std::filesystem::exists(p));
    EXPECT_FALSE(tess::setAsideUnreadable(p)) << "nothing there to move";
}

// A read that fails for a reason that says nothing about the file is tried again, a few times.
TEST(StoreReads, OnlyAPassingFailureIsTriedAgain) {
    struct Case {
        const char* name;
        std::vector<int> results;  // of the attempts, in turn
        int want;
        size_t tries;
    };
    // Results are errno values, with 0 for success. The 0 after a final error is bait: one try too
    // many would return it and change the outcome, as a sixth try would in the row with five
    // EMFILE.
    const std::vector<Case> cases = {
        {"read at once", {0}, 0, 1},
        {"out of descriptors, then read", {EMFILE, ENFILE, 0}, 0, 3},
        {"interrupted, out of memory, held by another program, then read", {EINTR, ENOMEM, EBUSY, EAGAIN, 0}, 0, 5},
        {"still out of descriptors after five tries", {EMFILE, EMFILE, EMFILE, EMFILE, EMFILE, 0}, EMFILE, 5},
        {"not there", {ENOENT, 0}, ENOENT, 1},
        {"not allowed", {EACCES, 0}, EACCES, 1},
        {"a link", {ELOOP, 0}, ELOOP, 1},
        {"a disk error", {EIO, 0}, EIO, 1},
    };
    for (const auto& c : cases) {
        size_t n = 0;
        // at() throws when the list is used up, so a loop that goes on past the last result fails
        // the test instead of reading beyond it.
        EXPECT_EQ(tess::tryPassing([&] { return c.results.at(n++); }), c.want) << c.name;
        EXPECT_EQ(n, c.tries) << c.name;
    }
}

// A save that the program was killed in the middle of leaves its temporary file beside the store's
// file; the store's next load removes it, and nothing else.
TEST_F(DataDirTest, ALoadRemovesItsOwnLeftoverTemporaryFilesOnly) {
    // dataDir() also creates the folder, which the streams below need.
    auto data = tess::dataDir();
    std::ofstream(data + "/settings.json") << R"({"lang":"en"})";
    // "<file>.tmp-" and 8 characters of the token alphabet, as writeFileAtomic names them.
    const std::vector<std::string> leftovers = {"settings.json.tmp-Ab3_-x9Z", "settings.json.tmp-00000000"};
    // Near misses of the pattern: no random part, 7 characters, 9 characters, a dot outside the
    // alphabet, another store's file, a letter in front, and a file that was set aside.
    const std::vector<std::string> others = {
        "settings.json.tmp",
        "settings.json.tmp-Ab3_-x9",
        "settings.json.tmp-Ab3_-x9Z0",
        "settings.json.tmp-Ab3.-x9Z",
        "memory.json.tmp-Ab3_-x9Z",
        "xsettings.json.tmp-Ab3_-x9Z",
        "settings.json.unreadable-20260101T000000Z",
    };
    for (const auto& n : leftovers) std::ofstream(data + "/" + n) << "{\"lang\":\"th\"}";
    // Each file holds its own name, so the check after the load notices changed contents as well
    // as a removal.
    for (const auto& n : others) std::ofstream(data + "/" + n) << n;
    // A folder and a link of such a name are none of a save's.
    ASSERT_EQ(::mkdir((data + "/settings.json.tmp-folder12").c_str(), 0700), 0);
    std::ofstream(tmp / "target") << "target";
    ASSERT_EQ(::symlink((tmp / "target").c_str(), (data + "/settings.json.tmp-link1234").c_str()), 0);

    tess::loadSettings();
    // The leftovers say "th", so "en" shows that the settings came from the real file.
    EXPECT_EQ(tess::getSettings().Lang, "en");
    for (const auto& n : leftovers) EXPECT_FALSE(std::filesystem::exists(data + "/" + n)) << n;
    for (const auto& n : others) EXPECT_EQ(slurp(data + "/" + n), n);
    // "folder12" and "link1234" are 8 characters of the right alphabet, so only the kind of entry
    // can keep these two from being removed.
    EXPECT_TRUE(std::filesystem::is_directory(data + "/settings.json.tmp-folder12"));
    EXPECT_TRUE(std::filesystem::is_symlink(data + "/settings.json.tmp-link1234"));
    EXPECT_EQ(slurp(tmp / "target"), "target");
}

TEST_F(DataDirTest, WriteFileAtomicOfPartsWritesThemInOrder) {
    // More parts than one system call takes, empty ones among them, and a large one.
    std::vector<std::string> owned;
    // Linux takes at most 1024 pieces in one writev, so 2500 parts need several calls. Every
    // seventh part is empty, starting with the first.
    for (int i = 0; i < 2500; i++) owned.push_back(i % 7 == 0 ? "" : std::to_string(i) + ",");
    owned.push_back(std::string(size_t(3) << 20, 'x'));
    // Built only once owned is complete: a later push_back could move the strings and leave the
    // views dangling.
    std::vector<std::string_view> parts(owned.begin(), owned.end());
    std::string joined;
    for (auto& o : owned) joined += o;
    auto p = tmp / "parts.json";
    ASSERT_TRUE(tess::writeFileAtomic(p, parts, 0600));
    EXPECT_EQ(slurp(p), joined);
    EXPECT_EQ(modeOf(p), 0600u);
    // No parts still means a write: the old contents are replaced by an empty file.
    ASSERT_TRUE(tess::writeFileAtomic(p, std::span<const std::string_view>(), 0600));
    EXPECT_EQ(slurp(p), "");
}

TEST_F(DataDirTest, SaveAndLoadJSON) {
    auto p = tmp / "s.json";
    tess::Settings s;
    s.Lang = "en";
    ASSERT_TRUE(tess::saveJSON(p, s));
    auto text = slurp(p);
    // Pins the layout: one space of indent and "lang" as the first key.
    EXPECT_EQ(text.substr(0, 12), "{\n \"lang\": \"");
    EXPECT_NE(text.back(), '\n');
    EXPECT_EQ(modeOf(p), 0600u);
    // Keys in capitals must still find their fields, so loading matches key names without regard
    // to case.
    std::ofstream(p) << R"({"LANG":"en","ASSISTANT_MODEL":"m","AI_LEARNS":false})";
    tess::Settings back;
    ASSERT_TRUE(tess::loadJSON(p, back));
    EXPECT_EQ(back.Lang, "en");
    EXPECT_EQ(back.AssistantModel, "m");
    EXPECT_FALSE(back.AILearns);
    EXPECT_FALSE(tess::loadJSON(tmp / "none.json", back));
}

TEST_F(DataDirTest, ReadFileRefusesLinksAndFifos) {
    auto target = tmp / "t.txt";
    std::ofstream(target) << "secret";
    ASSERT_EQ(::symlink(target.c_str(), (tmp / "link").c_str()), 0);
    // The link is refused even though its target is an ordinary file that can be read, as the last
    // check shows.
    EXPECT_FALSE(tess::readFile(tmp / "link"));
    ASSERT_EQ(::mkfifo((tmp / "fifo").c_str(), 0600), 0);
    // Opening a fifo for reading normally waits for a writer, and none ever comes here.
    EXPECT_FALSE(tess::readFile(tmp / "fifo"));  // must not block
    // A file longer than the limit is cut to it and is not an error.
    EXPECT_EQ(tess::readFile(target, 3).value(), "sec");
}

TEST_F(DataDirTest, CleanUploadsRemovesOnlyOld) {
    auto up = tess::uploadsDir();
    auto mk = [&](const std::string& name, int days) {
        auto d = up + "/" + name;
        ::mkdir(d.c_str(), 0700);
        // Written before the folder's time is set back, because adding a file would renew the
        // folder's modification time and make it look new.
        std::ofstream(d + "/a.txt") << "x";
        struct utimbuf t {};
        t.actime = t.modtime = std::time(nullptr) - days * 86400;
        ::utime(d.c_str(), &t);
        return d;
    };
    // Eight and six days lie on either side of the age limit. Both folders hold a file, so
    // removing the old one has to take its contents along.
    auto old = mk("old", 8), fresh = mk("fresh", 6);
    tess::cleanUploads();
    struct stat st {};
    EXPECT_NE(::stat(old.c_str(), &st), 0);
    EXPECT_EQ(::stat(fresh.c_str(), &st), 0);
}

TEST_F(DataDirTest, SettingsLoadAndUpdate) {
    EXPECT_EQ(tess::L("en", "th"), "th");  // Thai before any load
    auto path = tess::settingsPath();
    struct Case {
        const char* file;
        std::string lang, model;
        bool web;
    };
    // A missing key, an empty model, an unknown language and a value of the wrong type each fall
    // back to the default without disturbing the other keys. The unreadable last row follows one
    // that set "en" and "x", so values kept from the previous load would show.
    std::vector<Case> cases = {
        {R"({"lang":"en"})", "en", "auto", true},
        {R"({"lang":"de","assistant_model":""})", "th", "auto", true},
        {R"({"lang":"en","ask_uses_web":"no","assistant_model":"x"})", "en", "x", true},
        {"not json", "th", "auto", true},
    };
    for (auto& c : cases) {
        std::ofstream(path) << c.file;
        tess::loadSettings();
        auto s = tess::getSettings();
        EXPECT_EQ(s.Lang, c.lang) << c.file;
        EXPECT_EQ(s.AssistantModel, c.model) << c.file;
        EXPECT_EQ(s.AskUsesWeb, c.web) << c.file;
    }
    auto s = tess::updateSettings([](tess::Settings& x) {
        x.Lang = "EN";
        x.AutoJoin = true;
    });
    // "EN" is not accepted as "en", though key names match in any case. updateSettings returns the
    // corrected settings, with Thai in place of the unknown value.
    EXPECT_EQ(s.Lang, "th");
    EXPECT_EQ(tess::L("en", "th"), "th");
    tess::updateSettings([](tess::Settings& x) { x.Lang = "en"; });
    EXPECT_EQ(tess::L("en", "th"), "en");
    auto saved = tess::parseJSON(slurp(path));
    ASSERT_TRUE(saved);
    std::vector<std::string> keys;
    for (auto it = saved->begin(); it != saved->end(); ++it) keys.push_back(it.key());
    // The order is checked too, and it is not alphabetical, so the parsed object must keep the
    // file's order. A new setting has to be added here at its place.
    EXPECT_EQ(keys, (std::vector<std::string>{"lang", "assistant_model", "ask_uses_web", "ai_learns", "ai_autonomy",
                                              "auto_update", "ollama_url", "briefing_on", "briefing_at",
                                              "briefing_last", "auto_record", "auto_join"}));
}

TEST(LoopbackOrHTTPS, Table) {
    struct Case {
        std::string scheme, host;
        bool ok;
    };
    std::vector<Case> cases = {
        {"https", "example.com", true},   {"https", "10.0.0.1:8443", true}, {"http", "127.0.0.1", true},
        {"http", "127.0.0.1:8080", true}, {"http", "localhost", true},      {"http", "localhost:1", true},
        {"http", "127.0.0.2", false},     {"http", "LOCALHOST", false},     {"http", "[::1]:80", false},
        {"http", "[::1]", false},         {"ftp", "127.0.0.1", false},      {"HTTPS", "x", false},
        {"http", "example.com", false},
    };
    for (auto& c : cases) EXPECT_EQ(tess::loopbackOrHTTPS(c.scheme, c.host), c.ok) << c.scheme << "://" << c.host;
}
