/*
 * Runs the file finder over small real trees in a temporary home folder and checks which files
 * come back, in what order and from which roots. A test writes files with chosen modification
 * times, runs one search, then compares the hits, names first and text matches after. The Finder
 * fixture points the environment at the temporary folder before each test and puts it back
 * afterwards, since the environment, the settings and the PDF helper path are shared by the whole
 * process. Word splitting and path shortening are pure string functions, so plain table tests
 * cover them without files.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>

#include "files/filesread.h"
#include "files/localfiles.h"
#include "shell/settings.h"
#include "shell/tempdir.h"

using namespace tess;

namespace {

// Writes a file (parents made) with its modification time at base + t seconds.
void put(const std::string& path, std::string_view bytes, long t = 0) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    // The unnamed stream closes at the end of this statement, so the bytes are on the file before
    // its time is set below. A stream still open then could flush later and move the modification
    // time to now, which would break the order tests.
    std::ofstream(path, std::ios::binary).write(bytes.data(), std::streamsize(bytes.size()));
    // Access and modification time get the same whole second: t = 50 gives 1,700,000,050. Files
    // written in the same instant therefore still sort predictably.
    struct timespec ts[2] = {{1'700'000'000 + t, 0}, {1'700'000'000 + t, 0}};
    ::utimensat(AT_FDCWD, path.c_str(), ts, 0);
}

// Folds the kind of hit into the string, so one vector comparison checks names, order and whether
// each hit came from the name or the text.
std::vector<std::string> names(const std::vector<FoundFile>& v) {
    std::vector<std::string> out;
    for (const auto& f : v) out.push_back(f.Name + (f.ByName ? "" : " (text)"));
    return out;
}

// Saves and restores environment variables a test changes.
class EnvGuard {
public:
    explicit EnvGuard(std::vector<const char*> keys) {
        for (const char* k : keys) {
            const char* v = std::getenv(k);
            // The value is copied because a later setenv may invalidate the pointer from getenv.
            // nullopt keeps an unset variable apart from one set to nothing, so the destructor can
            // unset it again. The keys are kept as bare pointers and must outlive the guard;
            // string literals do.
            saved_.push_back({k, v ? std::optional<std::string>(v) : std::nullopt});
        }
    }
    ~EnvGuard() {
        for (const auto& [k, v] : saved_) {
            if (v)
                ::setenv(k, v->c_str(), 1);
            else
                ::unsetenv(k);
        }
    }

private:
    std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

// Holds each variable that the Finder tests set or unset. One changed by a test but absent here
// would leak into the tests that run after it.
const std::vector<const char*> kEnvKeys = {"HOME",     "XDG_CONFIG_HOME",  "TESSARINE_DOCS_DIR", "TESSARINE_DATA_DIR",
                                           "OneDrive", "OneDriveConsumer", "OneDriveCommercial"};

class Finder : public ::testing::Test {
protected:
    // Built with the fixture, before SetUp changes HOME, so it saves the real values; it restores
    // them only after TearDown.
    EnvGuard env{kEnvKeys};
    TempDir tmp;
    std::string root;
    void SetUp() override {
        ::setenv("HOME", tmp.path.c_str(), 1);
        ::setenv("TESSARINE_DATA_DIR", (tmp / ".data").c_str(), 1);
        resetSettingsForTest();
        // The helper path is not tied to the fixture. Two tests put in a script of their own, and
        // this line brings the built helper back for the next one.
        setPdfTextProgram(TESS_BUILD_DIR "/tessarine-pdftext");
        // The searched tree is a subfolder of the home folder, so helper scripts, marker files and
        // link targets can sit in tmp without being found.
        root = tmp / "root";
        ::mkdir(root.c_str(), 0755);
    }
    void TearDown() override {
        setPdfTextProgram("");
        resetSettingsForTest();
    }
    std::vector<FoundFile> find(std::string_view q, int limit, const FindBudget& b = {}) {
        return findFilesIn(Context::background(), {root}, q, limit, b);
    }
};

}  // namespace

TEST(FinderWords, QueryWords) {
    // Filler words go, and in Thai, written without spaces, they are peeled off the front one
    // after another: ช่วยหาไฟล์รายงาน loses ช่วย, หา and ไฟล์ and leaves รายงาน. The peeling looks
    // at characters, not word ends, so หาดใหญ่ becomes ดใหญ่. Repeated words stay repeated, and a
    // no-break space separates words like a plain one. The curly quote is a literal of its own
    // because the B of Budget would otherwise be read as part of the hex escape.
    struct Case {
        const char* query;
        std::vector<std::string> want;
    } cases[] = {
        {"find the file", {}},
        {"หาไฟล์", {}},
        {"(a) [the] files.", {}},
        {"ที่ ใน ของ เครื่อง", {}},
        {"ค้นหาเอกสารสัญญา", {"สัญญา"}},
        {"ช่วยหาไฟล์รายงาน", {"รายงาน"}},
        {"หาดใหญ่", {"ดใหญ่"}},
        {"\xE2\x80\x9C"
         "Budget"
         "\xE2\x80\x9D,",
         {"budget"}},
        {"it's \"o'clock\"", {"it's", "o'clock"}},
        {"Budget  FINAL\t2024\n", {"budget", "final", "2024"}},
        {"report report", {"report", "report"}},
        {"ÉTÉ\xC2\xA0Ünïcode", {"été", "ünïcode"}},
    };
    for (const auto& c : cases) EXPECT_EQ(queryWords(c.query), c.want) << c.query;
}

TEST(FinderWords, HasAllWordsAndShortFolder) {
    // No words means a match, so a search must itself stop on an empty word list; LimitsOnResults
    // checks that it does.
    EXPECT_TRUE(hasAllWords("anything", {}));
    EXPECT_TRUE(hasAllWords("budget 2024 final.xlsx", {"final", "budget"}));
    EXPECT_FALSE(hasAllWords("budget 2024 final.xlsx", {"budget", "draft"}));
    EXPECT_FALSE(hasAllWords("Budget", {"budget"}));  // callers lower-case both

    // This is a plain TEST without the fixture, so it guards HOME itself.
    EnvGuard env{{"HOME"}};
    ::setenv("HOME", "/home/ann", 1);
    // Home is shortened only at a path boundary: /home/annie/x starts with the letters of
    // /home/ann but stays whole.
    struct Case {
        const char* in;
        const char* want;
    } cases[] = {
        {"/home/ann", "~"}, {"/home/ann/Documents", "~/Documents"}, {"/srv/share/x", "/srv/share/x"},
        {"/home", "/home"}, {"/home/annie/x", "/home/annie/x"},
    };
    for (const auto& c : cases) EXPECT_EQ(shortFolder(c.in), c.want) << c.in;
}

TEST_F(Finder, NameHitsThenTextHitsNewestFirst) {
    put(root + "/Budget 2024 FINAL.XLSX", "not really a workbook", 50);
    put(root + "/old/final budget.pdf", "", 10);
    // The literal is split after the escape because E is a hex digit and would be taken into it.
    put(root + "/tools/budget-final.exe",
        "\x7F"
        "ELF",
        40);                                                        // any type is a name hit
    put(root + "/notes/plan.txt", "The BUDGET is final.", 30);      // text hit
    put(root + "/notes/older.md", "final word on the budget", 20);  // text hit, older
    put(root + "/notes/other.txt", "only the budget", 60);          // not every word
    put(root + "/notes/budget.log", "final", 70);                   // name lacks a word; .log not searched
    auto got = find("budget final", 12);
    // Name hits come first whatever their age: final budget.pdf at second 10 stands before
    // plan.txt at second 30. Within each group the newest leads, 50, 40, 10 and then 30, 20.
    EXPECT_EQ(names(got), (std::vector<std::string>{"Budget 2024 FINAL.XLSX", "budget-final.exe", "final budget.pdf",
                                                    "plan.txt (text)", "older.md (text)"}));
    ASSERT_EQ(got.size(), 5u);
    EXPECT_EQ(got[0].Path, root + "/Budget 2024 FINAL.XLSX");
    // Folder is the display form with ~ for home, while Path stays absolute.
    EXPECT_EQ(got[0].Folder, "~/root");
    EXPECT_EQ(got[0].Size, 21);
    EXPECT_EQ(std::chrono::system_clock::to_time_t(got[0].Modified), 1'700'000'050);
    EXPECT_EQ(got[3].Folder, "~/root/notes");
}

TEST_F(Finder, PrunedFoldersAndPassedOverFiles) {
    // Both words are in each of these bodies, so a file that was read would show up as a text hit.
    const std::string body = "budget final";
    for (const char* p : {"node_modules/a.txt", ".git/b.txt", "Build/c.txt", "Photos.app/d.txt", "AppData/e.txt",
                          "Program Files (x86)/f.txt", "caches/g.txt", "sub/.hidden budget final.txt",
                          "sub/~$budget final.docx", "sub/Thumbs.db", "sub/desktop.ini"})
        put(root + "/" + p, body);
    put(root + "/sub/empty.csv", "");
    // The words stand at the very start, so even reading only the first part of the file would
    // give a hit.
    put(root + "/sub/big.txt", body + std::string(5 << 20, 'x'));  // over 4 MiB: never read
    put(root + "/sub/fine.txt", body);
    EXPECT_EQ(names(find("budget final", 12)), std::vector<std::string>{"fine.txt (text)"});
    // Asking for the exact name finds nothing either: these files are left out of name hits too,
    // and a folder is not a hit by its own name.
    for (const char* q : {"thumbs.db", "desktop.ini", "node_modules", "photos.app"})
        EXPECT_TRUE(find(q, 12).empty()) << q;
}

TEST_F(Finder, LinksAreNotFollowedAndFifosNeverOpened) {
    auto outside = tmp / "outside";
    put(outside + "/budget final.txt", "budget final");
    put(root + "/real/budget final.txt", "budget final", 5);
    ASSERT_EQ(::symlink(outside.c_str(), (root + "/linked").c_str()), 0);
    // A link back to the root would make a walk that follows links go round in circles.
    ASSERT_EQ(::symlink(root.c_str(), (root + "/real/loop").c_str()), 0);
    ASSERT_EQ(::symlink((outside + "/budget final.txt").c_str(), (root + "/budget final link.txt").c_str()), 0);
    ASSERT_EQ(::mkfifo((root + "/budget final pipe.txt").c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo((root + "/words.txt").c_str(), 0600), 0);  // a content candidate by its extension

    // Opening a FIFO for reading blocks until a writer comes, so the search runs on its own thread
    // and the test can time out.
    auto fut = std::async(std::launch::async, [&] { return find("budget final", 12); });
    if (fut.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        for (const char* f : {"/budget final pipe.txt", "/words.txt"}) {
            // Opening the write end releases a stuck reader. This is needed because the future
            // from std::async waits for its thread when destroyed, so leaving through FAIL would
            // hang as well. O_NONBLOCK makes the open fail at once when nobody is reading, hence
            // the check on fd.
            int fd = ::open((root + f).c_str(), O_WRONLY | O_NONBLOCK);
            if (fd >= 0) ::close(fd);
        }
        FAIL() << "the search blocked on a FIFO";
    }
    auto got = fut.get();
    // The linked file and the first pipe have both words in their names, so they are passed over
    // as name hits too.
    ASSERT_EQ(names(got), std::vector<std::string>{"budget final.txt"});
    EXPECT_EQ(got[0].Path, root + "/real/budget final.txt");

    // A root that is itself a link is walked.
    auto viaLink = tmp / "root-link";
    ASSERT_EQ(::symlink(root.c_str(), viaLink.c_str()), 0);
    got = findFilesIn(Context::background(), {viaLink}, "budget final", 12);
    ASSERT_EQ(got.size(), 1u);
    // The path keeps the link's spelling and is not resolved to the real folder.
    EXPECT_EQ(got[0].Path, viaLink + "/real/budget final.txt");
}

TEST_F(Finder, FilesUnderTwoRootsAreReportedOnce) {
    put(root + "/Docs/budget.txt", "x", 2);
    put(root + "/top budget.txt", "x", 1);
    // The second and third root are the same folder spelled differently, and the first lies inside
    // it. Paths come back tidied, without the /./ part.
    auto got = findFilesIn(Context::background(), {root + "/Docs", root + "/./", root}, "budget", 12);
    EXPECT_EQ(names(got), (std::vector<std::string>{"budget.txt", "top budget.txt"}));
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].Path, root + "/Docs/budget.txt");
    EXPECT_EQ(got[1].Path, root + "/top budget.txt");
}

TEST_F(Finder, LimitsOnResults) {
    // A text read would run this helper and leave a mark.
    auto mark = tmp / "text-was-read";
    auto helper = tmp / "helper.sh";
    put(helper, "#!/bin/sh\ntouch '" + mark + "'\necho EMPTY\n");
    ::chmod(helper.c_str(), 0755);
    setPdfTextProgram(helper);

    // Names run from 100 to 114 with times 0 to 14, so a limit of 12 keeps 114 down to 103.
    for (int i = 0; i < 15; i++) put(root + "/names/budget " + std::to_string(100 + i) + ".txt", "x", i);
    // The newest file, and a match only by its text. Fifteen name hits already fill the limit, so
    // the helper must not be started for it.
    put(root + "/names/words.pdf", "budget", 99);
    auto got = find("budget", 12);
    ASSERT_EQ(got.size(), 12u);
    EXPECT_EQ(got.front().Name, "budget 114.txt");
    EXPECT_EQ(got.back().Name, "budget 103.txt");
    EXPECT_FALSE(std::filesystem::exists(mark)) << "no text is read when the names are enough";

    std::filesystem::remove_all(root + "/names");
    for (int i = 0; i < 3; i++) put(root + "/few/report " + std::to_string(i) + ".md", "x", 100 + i);
    // Three name hits leave 9 of the 12 places for text hits: t20 down to t12 get in, t11 and t10
    // drop out.
    for (int i = 0; i < 11; i++) put(root + "/few/t" + std::to_string(10 + i) + ".txt", "annual report", i);
    got = find("report", 12);
    ASSERT_EQ(got.size(), 12u);
    for (size_t i = 0; i < got.size(); i++) EXPECT_EQ(got[i].ByName, i < 3) << i;
    EXPECT_EQ(got[3].Name, "t20.txt");  // newest text hit first
    EXPECT_EQ(got.back().Name, "t12.txt");

    EXPECT_TRUE(find("report", 0).empty());
    EXPECT_TRUE(find("find the file", 12).empty());
    EXPECT_TRUE(findFilesIn(Context::background(), {}, "report", 12).empty());
}

TEST_F(Finder, ContentPhaseReadsItsPdfsThroughOneHelper) {
    auto starts = tmp / "starts";
    auto helper = tmp / "helper.sh";
    // Adds one line per start, then exec replaces the shell with the real helper, which inherits
    // the same pipes and arguments.
    put(helper, "#!/bin/sh\necho start >> '" + starts + "'\nexec '" TESS_BUILD_DIR "/tessarine-pdftext' \"$@\"\n");
    ::chmod(helper.c_str(), 0755);
    setPdfTextProgram(helper);
    // No name contains the query, so all six reach the content phase. Their bodies are broken on
    // purpose: a PDF that gives no text must not cost a new helper.
    for (int i = 0; i < 6; i++) put(root + "/scans/page" + std::to_string(i) + ".pdf", "%PDF-1.4\nnot a body\n", i);
    EXPECT_TRUE(find("ledger", 12).empty());
    std::ifstream log(starts);
    std::string all((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
    // Exactly one line also proves that the helper did run; with no start at all the string would
    // be empty.
    EXPECT_EQ(all, "start\n");
}

TEST_F(Finder, Budgets) {
    for (int i = 0; i < 20; i++) put(root + "/a" + std::to_string(10 + i) + " memo.txt", "memo", 100 - i);
    struct Case {
        // The budget fields are time, entries visited and text reads. Each of the first two rows
        // tightens one of them, and the result limit of 50 is above the 20 files, so only the
        // budget can cut the list.
        const char* name;
        FindBudget budget;
        size_t want;
    } cases[] = {
        // The root is the first entry: 5 entries leave four files.
        {"entries", {std::chrono::milliseconds(8000), 5, 300}, 4},
        {"time", {std::chrono::milliseconds(0), 250000, 300}, 0},
        {"none spent", {}, 20},
    };
    for (const auto& c : cases) EXPECT_EQ(find("memo", 50, c.budget).size(), c.want) << c.name;

    // Text reads: only the newest two candidates are tried.
    std::filesystem::remove_all(root);
    // Writing the files makes the removed root again. All five match by text, so the read budget
    // of 2 alone decides that c4 and c3 are found.
    for (int i = 0; i < 5; i++) put(root + "/c" + std::to_string(i) + ".txt", "needle", i);
    EXPECT_EQ(names(find("needle", 12, {std::chrono::milliseconds(8000), 250000, 2})),
              (std::vector<std::string>{"c4.txt (text)", "c3.txt (text)"}));

    auto [ctx, cancel] = Context::withCancel(Context::background());
    // Cancelled before the search begins, so even files that would match are not returned.
    cancel();
    EXPECT_TRUE(findFilesIn(ctx, {root}, "needle", 12).empty());
}

TEST_F(Finder, RootsOfTheUser) {
    auto home = tmp.path;
    for (const char* d : {"Desktop", "Downloads", "Documents", "เอกสาร", "OneDrive - Corp", "Dropbox", "iCloudDrive",
                          "onedrive2", "Music", "real-pictures", ".config"})
        std::filesystem::create_directories(home + "/" + d);
    put(home + "/Google Drive", "a file, not a folder");
    // Pictures is a link to a folder and counts as a root under its link name.
    ASSERT_EQ(::symlink((home + "/real-pictures").c_str(), (home + "/Pictures").c_str()), 0);
    // The documents entry takes the place of Documents. The music entry names the home folder
    // itself, which is not accepted as a root, so Music is missing from the first list.
    put(home + "/.config/user-dirs.dirs",
        "# written by xdg-user-dirs-update\nXDG_DOCUMENTS_DIR=\"$HOME/เอกสาร\"\nXDG_MUSIC_DIR=\"$HOME\"\n");
    ::setenv("XDG_CONFIG_HOME", (home + "/.config").c_str(), 1);
    ::setenv("TESSARINE_DOCS_DIR", (home + "/Documents/Tessarine AI").c_str(), 1);
    ::setenv("OneDrive", (home + "/OneDrive - Corp/").c_str(), 1);
    ::setenv("OneDriveConsumer", (home + "/missing").c_str(), 1);
    ::unsetenv("OneDriveCommercial");

    // The documents folder set by the variable leads the list although the test never creates it,
    // while the missing OneDriveConsumer folder is dropped. OneDrive - Corp appears once, spelled
    // as in its variable with the slash at the end.
    EXPECT_EQ(findRoots(),
              (std::vector<std::string>{home + "/Documents/Tessarine AI", home + "/Desktop", home + "/เอกสาร",
                                        home + "/Downloads", home + "/OneDrive - Corp/", home + "/Dropbox",
                                        home + "/iCloudDrive", home + "/onedrive2", home + "/Pictures"}));

    // Without the user-dirs file the home folder's own names stand.
    ::setenv("XDG_CONFIG_HOME", (home + "/nowhere").c_str(), 1);
    ::unsetenv("OneDrive");
    auto roots = findRoots();
    EXPECT_EQ(roots[2], home + "/Documents");
    EXPECT_EQ(roots.back(), home + "/Music");
}

TEST_F(Finder, FindFilesOverTheUsersFolders) {
    auto home = tmp.path;
    ::setenv("XDG_CONFIG_HOME", (home + "/.config").c_str(), 1);
    ::unsetenv("TESSARINE_DOCS_DIR");
    // Values from the machine running the test would add real folders to the search.
    for (const char* k : {"OneDrive", "OneDriveConsumer", "OneDriveCommercial"}) ::unsetenv(k);
    // The documents folder lies inside Documents: its file is walked twice but reported once.
    put(home + "/Documents/Tessarine AI/Quarterly Budget.docx", "x", 3);
    put(home + "/Desktop/budget notes.txt", "x", 2);
    put(home + "/Elsewhere/budget.txt", "x", 9);  // not a searched folder
    auto got = findFiles(Context::background(), "budget", 12);
    EXPECT_EQ(names(got), (std::vector<std::string>{"Quarterly Budget.docx", "budget notes.txt"}));
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].Folder, "~/Documents/Tessarine AI");
}

TEST_F(Finder, UserFolderForSavingIsTheHomeOrOneDriveOne) {
    auto home = tmp.path;
    for (const char* d : {"Downloads", "od/Desktop", "od/Downloads", "elsewhere/Desktop", ".config"})
        std::filesystem::create_directories(home + "/" + d);
    // A plain file with the right name must not be taken for the folder, so Desktop has to come
    // from OneDrive or not at all.
    put(home + "/Desktop", "a file, not a folder");
    // The XDG user folders are the finder's business, not this one's.
    put(home + "/.config/user-dirs.dirs", "XDG_DESKTOP_DIR=\"$HOME/elsewhere/Desktop\"\n");
    ::setenv("XDG_CONFIG_HOME", (home + "/.config").c_str(), 1);
    struct Case {
        std::string name, oneDrive, consumer, want;
    };
    // The home folder wins when it has the folder: Downloads exists in both places and the home
    // one is returned. Otherwise the OneDrive variables are tried in turn, so a path that does not
    // exist falls through to the consumer one. A slash at the end of the variable is not doubled,
    // and a folder found nowhere gives an empty string.
    const std::vector<Case> cases = {
        {"Desktop", "", "", ""},
        {"Desktop", "", home + "/od/", home + "/od/Desktop"},
        {"Desktop", home + "/nowhere", home + "/od", home + "/od/Desktop"},
        {"Downloads", home + "/od", "", home + "/Downloads"},
        {"Documents", "", "", ""},
    };
    for (const auto& c : cases) {
        // Both variables are set or unset for each case, so nothing carries over from the row
        // before.
        for (auto [k, v] : {std::pair{"OneDrive", c.oneDrive}, std::pair{"OneDriveConsumer", c.consumer}})
            v.empty() ? ::unsetenv(k) : ::setenv(k, v.c_str(), 1);
        ::setenv("OneDriveCommercial", "", 1);
        EXPECT_EQ(userFolder(c.name), c.want) << c.name << " " << c.oneDrive << " " << c.consumer;
    }
}
