/*
 * Follows a made file from the name and text it is given to the bytes on disk. The helpers that
 * choose a free name, strip code fences and read CSV or Markdown tables are checked first, as
 * plain functions over tables of cases. The MakeFile fixture then runs makeFile in scratch
 * folders, covering content, refusals, name clashes and failed writes. Some tests change
 * process-wide state such as the environment, the umask or the file size limit and put it back, so
 * tests in one process must run one after another.
 */
#include "files/filesmake.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <latch>
#include <thread>

#include "maker_helpers.h"
#include "base/utf8.h"
#include "shell/settings.h"

using namespace tess;
using makertest::Scratch;
using makertest::slurp;

namespace {

// Without a slash rfind returns npos, and npos + 1 wraps to 0, so the whole string comes back.
std::string lastOf(const std::string& p) { return p.substr(p.rfind('/') + 1); }

// Here n counts copies, not bytes: a Thai letter takes three bytes in UTF-8, so 100 of them make
// 300 bytes.
std::string repeat(std::string_view s, int n) {
    std::string out;
    for (int i = 0; i < n; i++) out += s;
    return out;
}

using Rows = std::vector<std::vector<std::string>>;

}  // namespace

// Reserved characters, tabs and line breaks become dashes, other control characters disappear, and
// dots and spaces at the ends are trimmed. For "\x1b[0m" only the escape byte goes and "[0m"
// stays. An extension already in the name is not added again, and numbering of taken names starts
// at 2.
TEST(FreePath, CleansTheNameAndFindsAFreeOne) {
    struct Case {
        const char* what;
        std::string name, ext;
        std::vector<std::string> existing;  // files made first; a trailing "/" makes a folder
        std::string want;
    } cases[] = {
        {"plain", "Report", "docx", {}, "Report.docx"},
        {"extension in any case is not doubled", "Report.DOCX", "docx", {}, "Report.docx"},
        {"surrounding space", "  Report.docx \n", "docx", {}, "Report.docx"},
        {"reserved characters", "a/b:c\\d*e?f\"g<h>i|j", "txt", {}, "a-b-c-d-e-f-g-h-i-j.txt"},
        {"tab, line feed and carriage return", "tab\there\nx\ry", "md", {}, "tab-here-x-y.md"},
        {"other control characters vanish",
         "a\x01"
         "b\x7f"
         "c\x1b[0m\xC2\x85"
         "d",
         "md",
         {},
         "abc[0md.md"},
        {"only dots and spaces", " . .. ", "md", {}, "Tessarine AI.md"},
        {"empty", "", "xlsx", {}, "Tessarine AI.xlsx"},
        {"dots around", "..hidden..", "csv", {}, "hidden.csv"},
        {"taken twice", "Report", "docx", {"Report.docx", "Report 2.docx"}, "Report 3.docx"},
        {"a folder takes the name too", "Report", "docx", {"Report.docx/"}, "Report 2.docx"},
        {"no extension, no dot", "notes", "", {}, "notes"},
        {"no extension, taken", "notes", "", {"notes"}, "notes 2"},
        {"extension lower-cased, dot dropped", "x", ".PDF", {}, "x.pdf"},
        {"extension cannot climb folders", "x", "../../etc", {}, "x.etc"},
        {"extension of separators only", "x", "/", {}, "x"},
        {"Thai is cut to 80 characters", repeat("ก", 100), "txt", {}, repeat("ก", 80) + ".txt"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new folder for each case, so that files made for one case do not count as taken names
        // in the next.
        Scratch dir;
        for (const auto& e : c.existing) {
            // The slash only marks the entry as a folder and is cut off before mkdir.
            if (e.ends_with("/"))
                ::mkdir((dir / e.substr(0, e.size() - 1)).c_str(), 0755);
            else
                makertest::spit(dir / e, "x");
        }
        std::string p = freePath(c.name, c.ext, dir.path);
        EXPECT_EQ(p, dir / c.want);
    }
}

// The link's target does not exist, so a check that follows links would call "Link.md" free. The
// name itself is occupied, and the answer must move on to 2.
TEST(FreePath, DanglingLinkCountsAsTakenAndLongCharactersFitTheFileSystem) {
    Scratch dir;
    ASSERT_EQ(::symlink((dir / "nowhere").c_str(), (dir / "Link.md").c_str()), 0);
    EXPECT_EQ(lastOf(freePath("Link", "md", dir.path)), "Link 2.md");

    // Eighty of these characters take 320 bytes, so the limit of 80 characters is not enough to
    // stay within a 255-byte file name. With ".docx" taking 5 bytes at most 62 fit: 248 + 5 = 253.
    std::string p = freePath(repeat("😀", 80), "docx", dir.path);
    std::string last = lastOf(p);
    EXPECT_LE(last.size(), 255u);
    // The cut has to fall between characters; one made at a byte count could split a four-byte
    // sequence.
    EXPECT_TRUE(validUTF8(last));
    EXPECT_TRUE(last.ends_with("😀.docx")) << last;
}

// The opening fence goes together with its language word, and each fence is removed even if the
// other is missing. Backticks inside a line stay, and a last line of four backticks is content.
// Space is trimmed at the outer ends only, so the indent of an inner line survives.
TEST(StripFence, Cases) {
    struct Case {
        std::string in, want;
    } cases[] = {
        {"```markdown\n# T\n\nx\n```", "# T\n\nx"},
        {"  ```\nx\n```  \n", "x"},
        {"x\ny\n```", "x\ny"},
        {"```json\n{}", "{}"},
        {"  plain\n text  ", "plain\n text"},
        {"```", ""},
        {"a ``` b", "a ``` b"},
        {"```\n````", "````"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(stripFence(c.in), c.want);
    }
}

// Plain fields are trimmed, and a row whose fields are all empty is dropped, so ",,," gives no
// rows. A quote opens a quoted field only at its start, after optional spaces; in a"b it is an
// ordinary character. Text after the closing quote joins the field, and an unclosed quote takes in
// the rest of the input, line breaks included.
TEST(ParseCSV, Cases) {
    struct Case {
        std::string in;
        Rows want;
    } cases[] = {
        {"a,\"b,c\",d", {{"a", "b,c", "d"}}},
        {"\"say \"\"hi\"\"\"", {{"say \"hi\""}}},
        {",,,", {}},
        {"", {}},
        {" x , y ", {{"x", "y"}}},
        {"  \"q\" tail,z", {{"q tail", "z"}}},
        {"a\"b,c", {{"a\"b", "c"}}},
        {"a,b\r\nc,d\r\n", {{"a", "b"}, {"c", "d"}}},
        {"\"multi\nline\",x", {{"multi\nline", "x"}}},
        {"\"unclosed,x\ny", {{"unclosed,x\ny"}}},
        {"one\n,\ntwo", {{"one"}, {"two"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(parseCSV(c.in), c.want);
    }
}

// A comma, a quote, a line feed or a carriage return each forces quoting, and inner quotes are
// doubled. Text outside ASCII needs none.
TEST(CsvField, QuotesOnlyWhenNeeded) {
    std::pair<std::string, std::string> cases[] = {
        {"plain", "plain"},   {"a,b", "\"a,b\""},   {"say \"hi\"", "\"say \"\"hi\"\"\""},
        {"a\nb", "\"a\nb\""}, {"a\rb", "\"a\rb\""}, {"", ""},
        {"ไทย", "ไทย"},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(csvField(in), want) << in;
}

// A heading's name waits for the next table, and a later heading replaces it: "Nothing here"
// followed by "Sheet: Real" gives just Real. Without a name the sheet is numbered. Lines outside a
// table are read as CSV and share the sheet with the table after them, so a lead-in sentence with
// one comma becomes a row of two cells.
TEST(SheetsFrom, HeadingsNameTablesAndOtherLinesAreCSV) {
    struct Case {
        const char* what;
        std::string markdown;
        std::vector<Sheet> want;
    } cases[] = {
        {"two named tables",
         "## Sheet: Sales\n| Month | **Total** |\n|---|:---:|\n| Jan | 5 |\n\n## sheet: Costs\n| Item |\n| Rent |",
         {{"Sales", {{"Month", "Total"}, {"Jan", "5"}}}, {"Costs", {{"Item"}, {"Rent"}}}}},
        {"any heading names the next table", "# Title\n| a |", {{"Title", {{"a"}}}}},
        {"Thai prefixes", "## ชีต: ยอดขาย\n| a |\n## แผ่นงาน:  ต้นทุน\n| b |", {{"ยอดขาย", {{"a"}}}, {"ต้นทุน", {{"b"}}}}},
        {"a heading without a table gives no sheet", "# Nothing here\n## Sheet: Real\n| x |", {{"Real", {{"x"}}}}},
        {"an empty heading is numbered", "| a |\n###\n| b |", {{"Sheet1", {{"a"}}}, {"Sheet2", {{"b"}}}}},
        {"the first sheet is Sheet1", "| a | b |", {{"Sheet1", {{"a", "b"}}}}},
        {"a lead-in sentence is read as CSV",
         "Here are the numbers, as asked:\n\n| a | b |",
         {{"Sheet1", {{"Here are the numbers", "as asked:"}, {"a", "b"}}}}},
        {"blank lines do not end CSV lines", "a,b\n\nc,d", {{"Sheet1", {{"a", "b"}, {"c", "d"}}}}},
        {"nothing", "", {}},
        {"only a heading", "# Title", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto got = sheetsFrom(c.markdown);
        // Stops the test on a wrong count, because the loop below indexes both lists with the same
        // number.
        ASSERT_EQ(got.size(), c.want.size());
        for (size_t i = 0; i < got.size(); i++) {
            EXPECT_EQ(got[i].Name, c.want[i].Name);
            EXPECT_EQ(got[i].Rows, c.want[i].Rows);
        }
    }
}

// A heading mark is removed only when a space follows it, so "#tag" stays, and a run of seven
// marks is not a heading. List dashes and pipes stay too.
TEST(PlainText, HeadingMarksAndBoldMarkersGo) {
    EXPECT_EQ(plainText("# Title\n**bold** and __under__\n- item | x\n####### seven\n#tag"),
              "Title\nbold and under\n- item | x\n####### seven\n#tag");
}

// Gives each test an empty output folder and a separate data folder. Settings outlive the fixture
// object, so they are reset on both sides of a test, and a language chosen in one does not reach
// the next.
class MakeFile : public ::testing::Test {
protected:
    Scratch dir;
    Scratch data;
    std::string savedDataDir;
    // Tells a variable that was unset from one that was set to an empty string, so TearDown can
    // restore either state exactly.
    bool hadDataDir = false;
    // Language changes are saved to settings.json, so the data folder is a scratch one.
    void SetUp() override {
        // The value is copied into a string before setenv runs, since changing the variable may
        // invalidate the pointer from getenv.
        if (const char* v = std::getenv("TESSARINE_DATA_DIR")) {
            hadDataDir = true;
            savedDataDir = v;
        }
        ::setenv("TESSARINE_DATA_DIR", data.path.c_str(), 1);
        resetSettingsForTest();
    }
    void TearDown() override {
        resetSettingsForTest();
        if (hadDataDir)
            ::setenv("TESSARINE_DATA_DIR", savedDataDir.c_str(), 1);
        else
            ::unsetenv("TESSARINE_DATA_DIR");
    }

    // Returns the bytes of the file made. A refusal is reported without ending the test and gives
    // "", so a loop over cases carries on with the next one.
    std::string make(std::string_view kind, std::string_view name, std::string_view content) {
        auto r = makeFile(kind, name, content, dir.path);
        EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().text);
        if (!r) return "";
        EXPECT_EQ(r->path, dir / r->name);
        return slurp(r->path);
    }
};

// CSV starts with a byte order mark, ends each row with CRLF and holds only the first table, so
// "## Other" and its rows are absent. The cell a,1 is written in quotes, and "q" becomes three
// quotes on each side. Text files get CRLF between lines and none at the end, while Markdown loses
// just its fence and keeps its own line endings.
TEST_F(MakeFile, BytesOfTheTextKinds) {
    struct Case {
        const char* kind;
        std::string content, want;
    } cases[] = {
        {"csv", "| H | I |\n|---|---|\n| a,1 | b |\n| c | \"q\" |\n\n## Other\n| x |",
         "\xEF\xBB\xBFH,I\r\n\"a,1\",b\r\nc,\"\"\"q\"\"\"\r\n"},
        {"csv", "Hello, world", "\xEF\xBB\xBFHello,world\r\n"},
        {"txt", "```\n# Title\n**bold** text\n- item\n```", "Title\r\nbold text\r\n- item"},
        {"txt", "# Title\r\nline one\r\nline two\r\n", "Title\r\nline one\r\nline two"},
        {"md", "```markdown\n# T\n\n**x**\n```", "# T\n\n**x**"},
        {"md", "keep\r\nas is", "keep\r\nas is"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.kind) + ": " + c.content);
        EXPECT_EQ(make(c.kind, "out", c.content), c.want);
    }
}

// Both formats are zip packages, so the test pulls out the one part that holds the text or the
// sheet list instead of comparing whole files.
TEST_F(MakeFile, WordAndExcelArePackages) {
    auto doc = makeFile("docx", "Plan.DOCX", "```markdown\n# Plan\n- one\n```", dir.path);
    ASSERT_TRUE(doc) << doc.error().text;
    EXPECT_EQ(doc->name, "Plan.docx");
    std::string xml = makertest::entry(slurp(doc->path), "word/document.xml");
    // The match runs from the end of the opening tag to the closing one, so it also fails if the
    // "# " of the heading is left in the text.
    EXPECT_NE(xml.find(">Plan</w:t>"), std::string::npos);
    EXPECT_EQ(xml.find("```"), std::string::npos) << "the fence is removed";

    auto book = makeFile("xlsx", "Budget", "## Sheet: A\n| h |\n| 1 |\n## Sheet: B\n| k |\n| 2 |", dir.path);
    ASSERT_TRUE(book) << book.error().text;
    EXPECT_EQ(book->name, "Budget.xlsx");
    std::string wb = makertest::entry(slurp(book->path), "xl/workbook.xml");
    // The sheets must keep the order of the Markdown, with ids counted from 1.
    EXPECT_NE(wb.find("<sheet name=\"A\" sheetId=\"1\""), std::string::npos) << wb;
    EXPECT_NE(wb.find("<sheet name=\"B\" sheetId=\"2\""), std::string::npos) << wb;
}

// Kinds are matched exactly, so "DOCX" is refused. The message about the kind is the same in both
// languages, while the one about a missing table follows the user's setting. A table made only of
// its rule line counts as no table.
TEST_F(MakeFile, RefusalsLeaveTheFolderAlone) {
    struct Case {
        const char* kind;
        std::string content;
        bool english;
        std::string want;
    } cases[] = {
        {"pdf", "x", false, "type must be docx, xlsx, csv, txt or md"},
        {"DOCX", "x", false, "type must be docx, xlsx, csv, txt or md"},
        {"", "x", true, "type must be docx, xlsx, csv, txt or md"},
        {"csv", "", false, "ไม่มีตารางให้บันทึก"},
        {"xlsx", "# Only a heading\n\n", false, "ไม่มีตารางให้บันทึก"},
        {"xlsx", "```\n```", true, "There was no table to save."},
        {"csv", "|---|---|", true, "There was no table to save."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.kind) + ": " + c.content);
        // Set for each case, because the language chosen for the previous one is still in force.
        updateSettings([&](Settings& s) { s.Lang = c.english ? "en" : "th"; });
        auto r = makeFile(c.kind, "x", c.content, dir.path);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().text, c.want);
        // The cases share one folder, so a file left behind by any refusal fails this check for
        // the cases after it as well.
        EXPECT_TRUE(dir.names().empty());
    }
}

TEST_F(MakeFile, WordCutNotesAreInTheUsersLanguage) {
    // 64 columns and more padded cells than a document holds: both cuts, each with its note.
    std::string content;
    // One column more than the 63 that are kept, so the column cut applies.
    for (int i = 0; i < 64; i++) content += "|a";
    content += "\n";
    // Each row has a single cell but is padded to the table's width: 400 rows of 63 columns make
    // 25,200 cells from 1,200 bytes of input. The limit is reached through the padding, not the
    // amount of text.
    for (int i = 0; i < 400; i++) content += "|b\n";
    struct Case {
        bool english;
        std::string columns, rows;
    } cases[] = {
        {true, "(the columns after the 63rd were left out)", "(the rest of the table was left out)"},
        {false, "(ตัดคอลัมน์หลังคอลัมน์ที่ 63 ออก)", "(ตัดส่วนที่เหลือของตารางออก)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.english ? "en" : "th");
        updateSettings([&](Settings& s) { s.Lang = c.english ? "en" : "th"; });
        std::string doc = makertest::entry(make("docx", "Wide", content), "word/document.xml");
        // The three bytes are an ellipsis in UTF-8. With the closing tag added in the searches
        // below, the note has to be the entire text of its run.
        const std::string t = "<w:t xml:space=\"preserve\">\xE2\x80\xA6 ";
        size_t cols = doc.find(t + c.columns + "</w:t>");
        size_t rows = doc.find(t + c.rows + "</w:t>");
        EXPECT_NE(cols, std::string::npos) << doc.substr(doc.rfind("</w:tbl>"));
        EXPECT_NE(rows, std::string::npos);
        // Both notes must come after the last table, the one about columns first.
        EXPECT_LT(doc.rfind("</w:tbl>"), cols);
        EXPECT_LT(cols, rows);
    }
}

TEST_F(MakeFile, CreatesAtTheFreeNameWithMode0644) {
    // A umask of 077 would turn a requested 0644 into 0600, so the mode check below passes only if
    // the file gets its mode regardless of the umask.
    mode_t old = ::umask(077);
    auto a = makeFile("md", "Notes", "one", dir.path);
    auto b = makeFile("md", "notes.md", "two", dir.path);
    ::umask(old);
    // The umask is restored before the first ASSERT, because a failing ASSERT leaves the function
    // at once and the process would keep the changed mask.
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->name, "Notes.md");
    // Needs a file system that distinguishes case, as the two names must exist side by side.
    EXPECT_EQ(b->name, "notes.md") << "names differ only in case";
    auto c = makeFile("md", "Notes", "three", dir.path);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->name, "Notes 2.md");
    EXPECT_EQ(slurp(a->path), "one") << "a taken name is never overwritten";
    struct stat st {};
    ASSERT_EQ(::stat(a->path.c_str(), &st), 0);
    // The mask drops the file type bits from st_mode and keeps the permission, set-id and sticky
    // bits.
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    auto d = makeFile("txt", "Bad\x01Name\x1b", "x", dir.path);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->name, "BadName.txt");
}

// Opening the link for writing could create the file it points to. The test expects a new numbered
// file instead and checks that the target is still absent.
TEST_F(MakeFile, NeverFollowsALinkAtTheName) {
    std::string target = dir / "outside-target";
    ASSERT_EQ(::symlink(target.c_str(), (dir / "Report.md").c_str()), 0);
    auto r = makeFile("md", "Report", "secret", dir.path);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->name, "Report 2.md");
    EXPECT_NE(::access(target.c_str(), F_OK), 0) << "the link's target must not be created";
}

TEST_F(MakeFile, TwoWritersOfOneNameGetTwoFiles) {
    constexpr int kThreads = 8, kRounds = 20;
    // A clash depends on timing, so the race is repeated, each time in a new folder where "Report"
    // is free again.
    for (int round = 0; round < kRounds; round++) {
        std::string folder = dir / ("r" + std::to_string(round));
        ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
        // Holds the threads until all eight have arrived, so they ask for the same name at nearly
        // the same moment.
        std::latch start(kThreads);
        std::vector<std::string> paths(kThreads);
        std::vector<std::thread> ts;
        for (int t = 0; t < kThreads; t++) {
            // The index is captured by value because the loop goes on changing t while the threads
            // run.
            ts.emplace_back([&, t] {
                start.arrive_and_wait();
                auto r = makeFile("txt", "Report", "writer " + std::to_string(t), folder);
                // Each thread writes only its own element of a vector that is never resized, so no
                // lock is needed. After a failure the element stays empty.
                if (r) paths[t] = r->path;
            });
        }
        for (auto& t : ts) t.join();
        // One failed writer would still give eight distinct values, seven paths and one empty
        // string, so the check for an empty path below is needed too.
        std::set<std::string> distinct(paths.begin(), paths.end());
        ASSERT_EQ(distinct.size(), size_t(kThreads)) << "round " << round;
        for (int t = 0; t < kThreads; t++) {
            ASSERT_FALSE(paths[t].empty());
            // Distinct names are not enough: each file must also hold the text of the thread that
            // was given its path.
            EXPECT_EQ(slurp(paths[t]), "writer " + std::to_string(t)) << paths[t];
        }
    }
}

TEST_F(MakeFile, AFailedWriteLeavesNoPartialFile) {
    // A file size limit makes the write fail part-way, as a full disk would.
    struct rlimit saved {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    // Going past the limit raises SIGXFSZ, which ends the process by default. With the signal
    // ignored, write fails with EFBIG, the "file too large" in the expected message.
    auto oldHandler = ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = saved;
    // Only the soft limit is lowered, since an unprivileged process may raise that again up to the
    // hard one. At 4,096 bytes the 100,000-byte content fails after part of it is on disk.
    small.rlim_cur = 4096;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    auto r = makeFile("md", "Big", std::string(100000, 'x'), dir.path);
    ::setrlimit(RLIMIT_FSIZE, &saved);
    ::signal(SIGXFSZ, oldHandler);
    // The limit and the signal handler are put back before any ASSERT can leave the function,
    // because both apply to the whole process.
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text, "write " + (dir / "Big.md") + ": file too large");
    EXPECT_TRUE(dir.names().empty()) << "the partial file must be removed";
}

// A failure names the operation, the full path of the file and the system's reason in lower case.
// The expected name is "x.md" in both cases, so a folder that cannot be searched does not make the
// name count as taken.
TEST_F(MakeFile, FileSystemErrorsArePassedOn) {
    auto missing = makeFile("md", "x", "y", dir / "no-such-folder");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text, "open " + (dir / "no-such-folder/x.md") + ": no such file or directory");
    makertest::spit(dir / "plain-file", "");
    auto notDir = makeFile("md", "x", "y", dir / "plain-file");
    ASSERT_FALSE(notDir);
    EXPECT_EQ(notDir.error().text, "open " + (dir / "plain-file/x.md") + ": not a directory");
}

// Comparing addresses shows that each call returns the same object instead of compiling the
// patterns again.
TEST(MakerTables, BuiltOnceAndComplete) {
    const MakerTables& t = makerTables();
    EXPECT_EQ(&t, &makerTables());
    // RE2 reports a bad pattern through ok() rather than by throwing, so a mistake in one would
    // otherwise show up only as text that never matches.
    for (const RE2* re : {&t.headingMark, &t.listItem, &t.heading, &t.tableRule, &t.number}) EXPECT_TRUE(re->ok());
    // A kind added here also belongs in the refusal message that lists the accepted types, which
    // RefusalsLeaveTheFolderAlone compares word for word.
    EXPECT_EQ(fileKinds(), (std::set<std::string, std::less<>>{"csv", "docx", "md", "txt", "xlsx"}));
}
