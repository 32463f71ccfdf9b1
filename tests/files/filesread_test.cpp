/*
 * Drives fileText, PdfBatch, xmlUnescape and readableExts with inputs built on the spot and
 * compares the text or the error message exactly in most cases. The fixture gives each test its
 * own temporary folder, English messages and the built PDF helper; a test writes its input there,
 * calls the reader and checks the Result. Small builders make plain files, shell scripts and ZIP
 * packages, so a Word or Excel case can hold just the XML parts it is about. The PDF tests swap
 * the helper program for scripts that crash, hang or answer wrongly, and count helper starts
 * through a log file. Cases that need python-docx, openpyxl or qpdf are skipped when those do not
 * run.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <random>
#include <utility>
#include <vector>

#include "base/utf8.h"
#include "files/filesread.h"
#include "os/process.h"
#include "shell/settings.h"
#include "shell/tempdir.h"
#include "support/pdf.h"

using namespace tess;
using support::pdfBytes;
using support::textPage;

namespace {

// What follows a text cut by the character limit: a newline, the ellipsis U+2026 as three UTF-8
// bytes, then the word. Expected values append it whole, so a result that reaches exactly the
// limit must lack it.
const std::string kMark = "\n\xE2\x80\xA6(truncated)";

// Binary mode and the view's own length let NUL bytes, invalid UTF-8 and line ends reach the disk
// unchanged. Opening an ofstream this way also truncates, so a test can reuse one name for several
// contents.
void writeBytes(const std::string& path, std::string_view bytes) {
    std::ofstream f(path, std::ios::binary);
    f.write(bytes.data(), std::streamsize(bytes.size()));
}

// The script is started by its path, so it needs both the interpreter line in front and the
// execute bit set after writing.
void writeScript(const std::string& path, std::string_view body) {
    writeBytes(path, "#!/bin/sh\n" + std::string(body) + "\n");
    ::chmod(path.c_str(), 0755);
}

// A ZIP package with the entries in the order given.
void writeZip(const std::string& path, const std::vector<std::pair<std::string, std::string>>& entries) {
    // ZIP_TRUNCATE empties an archive already at this path, which the loops below rely on when
    // they write one file name again and again. The ASSERT macros return from this helper alone,
    // so the calling test goes on after a failure here.
    int err = 0;
    zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    ASSERT_NE(z, nullptr);
    for (const auto& [name, body] : entries) {
        // The last argument 0 leaves the bytes owned by the caller. libzip reads them when the
        // archive is closed, not here, so the entries must stay alive and unchanged until
        // zip_close returns.
        zip_source_t* src = zip_source_buffer(z, body.data(), body.size(), 0);
        ASSERT_GE(zip_file_add(z, name.c_str(), src, 0), 0) << name;
    }
    // zip_close is what compresses and writes the package; until then nothing is on disk for
    // fileText to open.
    ASSERT_EQ(zip_close(z), 0);
}

// Runs a peer program; false when it cannot start or fails.
bool runPeer(const std::vector<std::string>& argv) {
    // The limit is generous because a peer may have to start a Python interpreter and load a
    // module, yet a stuck one still ends.
    RunOptions o;
    o.timeout = std::chrono::seconds(60);
    auto r = runCapture(nullptr, argv, o);
    return r && r->ok();
}
// Importing in a separate interpreter makes a missing module show up as a non-zero exit status,
// which runPeer turns into false.
bool havePython(const char* module) { return runPeer({"/usr/bin/python3", "-c", std::string("import ") + module}); }

// Turns either outcome into one string to compare. A success becomes "<no error: ...>" with the
// text inside, so an unexpected success fails the comparison and shows what was read; the batch
// test also uses this form to expect a success.
std::string errorOf(const Result<std::string>& r) { return r ? "<no error: " + *r + ">" : r.error().text; }

// fileText on a thread, so a read that blocks fails the test instead of hanging it.
Result<std::string> readWithin(const std::string& path, size_t limit, std::chrono::seconds within) {
    // The lambda captures path and limit by value, so the thread does not depend on the caller's
    // references.
    auto fut = std::async(std::launch::async, [=] { return fileText(path, limit); });
    if (fut.wait_for(within) != std::future_status::ready) {
        // Unblock a reader stuck on a FIFO so the test can end.
        int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK);
        // A non-blocking open for writing succeeds on a FIFO only while a reader has it open.
        // Opening and closing it at once gives that reader an end of file, so the thread can
        // finish.
        if (fd >= 0) ::close(fd);
        ADD_FAILURE() << "fileText blocked on " << path;
    }
    // get() waits for the thread however long it takes, and so would the destructor of a future
    // from std::async. That is why a stuck reader has to be released above first.
    return fut.get();
}

// Holds the process-wide state the reader depends on: the data directory variable, the settings
// and the path of the PDF helper. SetUp fixes all three and TearDown undoes them, so a test may
// change the language or the helper without affecting the next one.
class Reader : public ::testing::Test {
protected:
    // googletest builds a new fixture object for each test, so names such as "ok.pdf" can recur in
    // different tests without meeting.
    TempDir tmp;
    void SetUp() override {
        ::setenv("TESSARINE_DATA_DIR", (tmp / "data").c_str(), 1);
        // The environment variable is set before the settings are reset and changed, so the
        // language update that follows belongs to the temporary data directory.
        resetSettingsForTest();
        // The expected messages are written in English, so the language must be fixed rather than
        // taken from the machine.
        updateSettings([](Settings& s) { s.Lang = "en"; });
        // TESS_BUILD_DIR is a string literal from the build, joined with the next literal by the
        // compiler. Tests that want another helper call setPdfTextProgram again after this.
        setPdfTextProgram(TESS_BUILD_DIR "/tessarine-pdftext");
    }
    void TearDown() override {
        setPdfTextProgram("");
        resetSettingsForTest();
        ::unsetenv("TESSARINE_DATA_DIR");
    }
    // Writes the bytes under the temporary folder and returns the full path, ready to hand to
    // fileText. A second call with the same name replaces the contents.
    std::string file(const std::string& name, std::string_view bytes) {
        auto p = tmp / name;
        writeBytes(p, bytes);
        return p;
    }
};

}  // namespace

// ---- kinds, plain text and the cut ---------------------------------------------------------

TEST_F(Reader, PlainTextByExtensionAndContent) {
    // These two mark the edge of the NUL check. After 3999 letters the NUL is the 4000th byte and
    // the file is refused; after 4000 letters it is the 4001st and the file is read, with the NUL
    // kept in the text.
    std::string nul3999(3999, 'a'), nul4000(4000, 'a');
    nul3999 += '\0';
    nul4000 += '\0';
    ::mkdir((tmp / "a.docx").c_str(), 0755);
    // An empty wantErr means success is expected. The "a.docx/notes" case checks that a dot in a
    // folder name is not taken for the file's extension. In the Thai code page 0xA1 to 0xFB map to
    // U+0E01 to U+0E5B, so 0xCA becomes U+0E2A; 0x80 and 0xFC sit outside that range and are
    // replaced, not dropped. "\x7F" is split from "ELF" because E would otherwise be read as
    // another hex digit.
    struct Case {
        const char* name;
        std::string bytes, want, wantErr;
    } cases[] = {
        {"notes.json", "{\"a\": 1}", "{\"a\": 1}", ""},
        {"run.log", "line\n", "line\n", ""},
        {"data.xml", "<a>x</a>", "<a>x</a>", ""},
        {"README", "no extension", "no extension", ""},
        {"a.docx/notes", "inside a dotted folder", "inside a dotted folder", ""},
        {"odd.weird", "any other kind", "any other kind", ""},
        {"empty.txt", "", "", ""},
        {"thai.txt", "สวัสดีครับ", "สวัสดีครับ", ""},
        {"tis620.txt", "\xCA\xC7\xD1\xCA\xB4\xD5", "สวัสดี", ""},
        {"tis620-edges.txt", "A\x80\xA1\xFB\xFC", "A ก\xE0\xB9\x9B ", ""},
        {"nul3999.txt", nul3999, "", "This is not a text file."},
        {"nul4000.txt", nul4000, nul4000, ""},
        {"utf16.txt", std::string("h\0i\0", 4), "", "This is not a text file."},
        {"bin.weird",
         std::string("\x7F"
                     "ELF\0\0",
                     6),
         "", "This is not a text file."},
    };
    for (const auto& c : cases) {
        auto p = file(c.name, c.bytes);
        // The limit is far above the longest case, so no truncation mark can appear in these
        // results.
        auto r = fileText(p, 1000000);
        if (c.wantErr.empty()) {
            ASSERT_TRUE(r) << c.name << ": " << errorOf(r);
            EXPECT_EQ(*r, c.want) << c.name;
        } else {
            EXPECT_EQ(errorOf(r), c.wantErr) << c.name;
        }
    }
}

TEST_F(Reader, RefusedKindsAreNotOpened) {
    // Since no such file exists, getting the message about the kind rather than a missing file
    // proves that the extension is judged before anything is opened. "UPPER.DOC" shows the check
    // ignores case.
    for (const char* name : {"old.doc", "deck.pptx", "sheet.xls", "x.odt", "y.ppt", "z.rtf", "UPPER.DOC"}) {
        auto r = fileText(tmp / name, 100);  // none of them exists
        EXPECT_EQ(errorOf(r), "This file type cannot be read here yet. Save it as .docx, .xlsx, .pdf or .txt.") << name;
    }
}

TEST_F(Reader, MessagesFollowTheLanguage) {
    // The fixture chose English a moment ago, so this also shows that the message is picked when
    // the read fails and not fixed earlier.
    updateSettings([](Settings& s) { s.Lang = "th"; });
    EXPECT_EQ(errorOf(fileText(tmp / "x.doc", 10)), "ยังอ่านไฟล์ชนิดนี้ไม่ได้ บันทึกเป็น .docx .xlsx .pdf หรือ .txt ก่อน");
    EXPECT_EQ(errorOf(fileText(tmp / "missing.pdf", 10)), "เปิด PDF นี้ไม่ได้");
}

TEST_F(Reader, CutByCharacters) {
    // The limit counts characters, not bytes, and the mark is added only when something was left
    // out. Ten letters at limit 10 come back bare; sixteen give the first ten plus the mark.
    struct Case {
        std::string text;
        size_t limit;
        std::string want;
    } cases[] = {
        {"abcdefghijklmnop", 10, "abcdefghij" + kMark},
        {"abcdefghij", 10, "abcdefghij"},
        {"กขคงจฉชซฌญ", 3, "กขค" + kMark},  // 3 bytes a letter: never cut inside one
        {"กขค", 3, "กขค"},
    };
    for (const auto& c : cases) {
        auto r = fileText(file("cut.txt", c.text), c.limit);
        ASSERT_TRUE(r) << errorOf(r);
        EXPECT_EQ(*r, c.want) << c.text << " / " << c.limit;
    }
}

TEST_F(Reader, LargeFilesStopAtTheByteCap) {
    // 8 MiB is 8,388,608 bytes, which leaves a remainder of 2 when divided by 3. That remainder is
    // what puts the cap inside a Thai letter.
    const size_t cap = 8u << 20;
    // UTF-8 Thai: 3 bytes a letter, so the cap falls 2 bytes into a letter. The incomplete letter
    // goes; the rest stays UTF-8 rather than being read as the Thai code page.
    std::string thai;
    while (thai.size() < 12'000'000) thai += "สวัสดี";
    // The character limit is set far above the file's length, so the byte cap alone decides where
    // the text ends.
    auto r = fileText(file("big-thai.txt", thai), 100'000'000);
    ASSERT_TRUE(r) << errorOf(r);
    // 8,388,608 minus the 2 stray bytes gives 8,388,606, or 2,796,202 whole letters. The exact
    // size also shows that the byte cap by itself adds no mark.
    EXPECT_EQ(r->size(), cap - cap % 3);
    EXPECT_TRUE(validUTF8(*r));
    // The result must be an exact prefix of the input, which would not hold if the bytes had been
    // decoded through the code page.
    EXPECT_EQ(thai.compare(0, r->size(), *r), 0);

    // The same cut with a character limit: the mark follows.
    r = fileText(file("big-thai.txt", thai), 5);
    ASSERT_TRUE(r);
    // The repeated word is six code points, and its vowel signs count as characters of their own,
    // so a limit of 5 drops just the final vowel.
    EXPECT_EQ(*r, "สวัสด" + kMark);

    // A long TIS-620 file keeps its last byte at the cap: it is not a UTF-8 tail.
    std::string tis(cap + 100, '\xCA');
    r = fileText(file("big-tis.txt", tis), 100'000'000);
    ASSERT_TRUE(r);
    // Each single TIS-620 byte becomes one character, so the character count equals the byte cap
    // exactly; trimming a supposed partial letter would make it smaller.
    EXPECT_EQ(runeCount(*r), cap);

    // An ASCII file of 12 MB: the first 8 MiB and no mark below the limit.
    r = fileText(file("big.txt", std::string(12'000'000, 'x')), 100'000'000);
    ASSERT_TRUE(r);
    // A size equal to the cap leaves no room for a truncation mark after the text.
    EXPECT_EQ(r->size(), cap);
}

TEST_F(Reader, HtmlToOneLine) {
    auto p = file("page.HTML",
                  "<html><head><title>T</title><STYLE>p{color:red}</STYLE><script>var x = 1 < 2;</script></head>"
                  "<body>\n<p>Hello &amp; <b>World</b></p>\n<noscript>enable js</noscript><p>bye</p></body></html>");
    auto r = fileText(p, 1000);
    ASSERT_TRUE(r) << errorOf(r);
    // The title stays, while style, script and noscript go together with their contents, whatever
    // the case of the tag. Entities are decoded and runs of blanks and line breaks become one
    // space. The bare "<" inside the script must not disturb the search for its end tag.
    EXPECT_EQ(*r, "T Hello & World bye");
    // No NUL test for HTML, and TIS-620 bytes decode too.
    r = fileText(file("tis.htm", std::string("<p>\xCA\xC7\0</p>", 10)), 100);
    ASSERT_TRUE(r);
    // Two Thai letters of 3 bytes and the NUL make 7 bytes. The explicit lengths here and in the
    // input are needed because a plain literal would stop at the NUL.
    EXPECT_EQ(*r, std::string("สว\0", 7));
}

// ---- what is opened ------------------------------------------------------------------------

TEST_F(Reader, OnlyRegularFilesWithoutFollowingLinks) {
    writeBytes(tmp / "real.txt", "secret");
    // The target is a well-formed PDF with text, so a refusal of link.pdf comes from the link and
    // not from the contents.
    writeBytes(tmp / "real.pdf", pdfBytes({textPage("linked")}));
    // Text and HTML report the system's reason, here the wording for ELOOP, which open gives on a
    // link under O_NOFOLLOW. PDF, Word and Excel files give one fixed message for their kind
    // instead.
    struct Case {
        const char* name;
        std::string want;  // the error; plain files give the file system's own
    } cases[] = {
        {"link.txt", "open " + (tmp / "link.txt") + ": too many levels of symbolic links"},
        {"link.html", "open " + (tmp / "link.html") + ": too many levels of symbolic links"},
        {"link.pdf", "This PDF cannot be opened."},
        {"link.docx", "This Word file cannot be opened."},
        {"link.xlsx", "This Excel file cannot be opened."},
    };
    for (const auto& c : cases) {
        // Link and target share a folder, and the link keeps the extension under test, since it is
        // the name passed in that decides which reader runs.
        std::string target = std::string_view(c.name).ends_with(".pdf") ? "real.pdf" : "real.txt";
        ASSERT_EQ(::symlink((tmp / target).c_str(), (tmp / c.name).c_str()), 0);
        EXPECT_EQ(errorOf(fileText(tmp / c.name, 100)), c.want) << c.name;
    }
}

TEST_F(Reader, FifosAndFoldersDoNotBlock) {
    struct Case {
        const char* name;
        std::string want;
    } cases[] = {
        {"pipe.txt", "open " + (tmp / "pipe.txt") + ": invalid argument"},
        {"pipe.html", "open " + (tmp / "pipe.html") + ": invalid argument"},
        {"pipe.pdf", "This PDF cannot be opened."},
        {"pipe.docx", "This Word file cannot be opened."},
        {"pipe.xlsx", "This Excel file cannot be opened."},
    };
    for (const auto& c : cases) {
        // A blocking open for reading waits on a FIFO until a writer appears, and none ever does
        // here. Going through readWithin turns such a wait into a failure after five seconds.
        ASSERT_EQ(::mkfifo((tmp / c.name).c_str(), 0600), 0);
        EXPECT_EQ(errorOf(readWithin(tmp / c.name, 100, std::chrono::seconds(5))), c.want) << c.name;
    }
    ::mkdir((tmp / "dir.txt").c_str(), 0755);
    // A folder can be opened for reading on Linux without an error, so its name ending in .txt
    // must not be enough to treat it as text.
    EXPECT_EQ(errorOf(fileText(tmp / "dir.txt", 100)), "open " + (tmp / "dir.txt") + ": is a directory");
}

TEST_F(Reader, MissingFiles) {
    // A name without an extension takes the plain text path, so "gone" reports the system's reason
    // just as "gone.txt" does.
    struct Case {
        const char* name;
        std::string want;
    } cases[] = {
        {"gone.txt", "open " + (tmp / "gone.txt") + ": no such file or directory"},
        {"gone", "open " + (tmp / "gone") + ": no such file or directory"},
        {"gone.pdf", "This PDF cannot be opened."},
        {"gone.docx", "This Word file cannot be opened."},
        {"gone.xlsx", "This Excel file cannot be opened."},
    };
    for (const auto& c : cases) EXPECT_EQ(errorOf(fileText(tmp / c.name, 100)), c.want) << c.name;
}

// ---- PDF -----------------------------------------------------------------------------------

TEST_F(Reader, PdfThroughTheHelper) {
    auto r = fileText(file("two.PDF", pdfBytes({textPage("Hello PDF"), textPage("Second page")})), 10000);
    ASSERT_TRUE(r) << errorOf(r);
    // Both strings must be present and in page order. The checks look for substrings because the
    // layout between pages is not what this test pins down.
    auto first = r->find("Hello PDF"), second = r->find("Second page");
    EXPECT_NE(first, std::string::npos);
    EXPECT_NE(second, std::string::npos);
    EXPECT_LT(first, second);
    EXPECT_EQ(r->back(), '\n');

    // The first case is a valid page that only fills a rectangle, so it opens but yields no text
    // and gets its own message. An empty file, a header with no body and a file with no header are
    // all told apart from that as PDFs that cannot be opened.
    struct Case {
        const char* name;
        std::string bytes, want;
    } cases[] = {
        {"scan.pdf", pdfBytes({"0 0 100 100 re f"}), "This PDF has no text layer (it is a scan)."},
        {"empty.pdf", "", "This PDF cannot be opened."},
        {"junk.pdf", "%PDF-1.4\nthis is not a PDF body at all\n", "This PDF cannot be opened."},
        {"notpdf.pdf", "plain words", "This PDF cannot be opened."},
    };
    for (const auto& c : cases) EXPECT_EQ(errorOf(fileText(file(c.name, c.bytes), 100)), c.want) << c.name;
}

TEST_F(Reader, PdfPagesStopAtFourTimesTheLimit) {
    // 20 pages of 20 letters: with a limit of 10 the helper stops after the first page that takes
    // the text past 40 bytes, and the result is cut by characters as any other.
    std::vector<std::string> pages;
    // Numbers from 100 to 119 keep each page equally long: "Page100" is 7 characters and the tail
    // 14, making 21. Two pages give at least 42 bytes, which is past the 40 that four times the
    // limit allows.
    for (int i = 0; i < 20; i++) pages.push_back(textPage("Page" + std::to_string(100 + i) + "abcdefghijklmn"));
    auto r = fileText(file("many.pdf", pdfBytes(pages)), 10);
    ASSERT_TRUE(r) << errorOf(r);
    // Ten characters of the first page are "Page" plus "100" plus "abc". Stopping early in the
    // helper must not change this result.
    EXPECT_EQ(*r, "Page100abc" + kMark);
    // One page longer than the helper's answer cap still gives a full cut.
    r = fileText(file("long.pdf", pdfBytes({textPage(std::string(500, 'w'))})), 3);
    ASSERT_TRUE(r) << errorOf(r);
    EXPECT_EQ(*r, "www" + kMark);
}

TEST_F(Reader, LockedPdfCannotBeOpened) {
    auto plain = file("plain.pdf", pdfBytes({textPage("locked words")}));
    auto locked = tmp / "locked.pdf";
    // qpdf takes the user password, the owner password and the key length in bits, then the input
    // and output paths. A missing program and a failed run both skip the test.
    if (!runPeer({"qpdf", "--encrypt", "user", "owner", "256", "--", plain, locked})) GTEST_SKIP() << "qpdf missing";
    EXPECT_EQ(errorOf(fileText(locked, 100)), "This PDF cannot be opened.");
    // An owner password alone does not lock the text.
    auto ownerOnly = tmp / "owner.pdf";
    // An assertion rather than a skip, since the call above has already shown that qpdf runs here.
    ASSERT_TRUE(runPeer({"qpdf", "--encrypt", "", "owner", "256", "--", plain, ownerOnly}));
    auto r = fileText(ownerOnly, 100);
    ASSERT_TRUE(r) << errorOf(r);
    EXPECT_NE(r->find("locked words"), std::string::npos);
}

TEST_F(Reader, HelperFailuresBecomeCannotBeRead) {
    auto pdf = file("ok.pdf", pdfBytes({textPage("fine")}));
    // A good answer is "TEXT", the byte count, a second number and a newline, then the text.
    // "status" sends a full answer but exits with 3, "short" promises 99 bytes and sends 2,
    // "garbage" has no such header, and "flood" writes a million zero bytes that must not be
    // collected without end.
    struct Case {
        const char* name;
        const char* script;  // nullptr: the program does not exist
    } cases[] = {
        {"crash", "kill -SEGV $$"}, {"status", "printf 'TEXT 2 0\\nhi'; exit 3"}, {"short", "printf 'TEXT 99 0\\nhi'"},
        {"garbage", "echo hello"},  {"flood", "head -c 1000000 /dev/zero"},       {"missing", nullptr},
    };
    for (const auto& c : cases) {
        auto prog = tmp / (std::string("helper-") + c.name);
        if (c.script) writeScript(prog, c.script);
        setPdfTextProgram(prog);
        // The PDF itself is sound, so the failure lies with the helper and the message says
        // "read", where a bad PDF would give "opened".
        EXPECT_EQ(errorOf(fileText(pdf, 10)), "This PDF cannot be read.") << c.name;
        // In a batch a whole answer counts whatever the helper does after it, so "status" is read.
        if (std::string_view(c.name) == "status") continue;
        // A new batch for each case, so that no helper started for an earlier case is still
        // serving this one.
        PdfBatch batch;
        EXPECT_EQ(errorOf(fileText(pdf, 10, nullptr, &batch)), "This PDF cannot be read.") << c.name << " in a batch";
    }
}

TEST_F(Reader, HangingHelperIsKilledAtTheDeadline) {
    auto pdf = file("ok.pdf", pdfBytes({textPage("fine")}));
    auto prog = tmp / "helper-hang";
    // exec replaces the shell with sleep, so killing the started process kills the sleeper itself.
    // Without it a child could outlive the shell and keep the output pipe open.
    writeScript(prog, "exec sleep 60");
    setPdfTextProgram(prog);
    auto [ctx, cancel] = Context::withTimeout(Context::background(), std::chrono::milliseconds(300));
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(errorOf(fileText(pdf, 10, ctx)), "This PDF cannot be read.");
    // The deadline is 300 ms and the helper sleeps for 60 s; a bound of 5 s tells a kill from a
    // wait even on a slow machine.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    cancel();
}

// ---- the PDFs of one search through one helper ------------------------------------------------

TEST_F(Reader, BatchGivesWhatSingleReadsGiveFromOneHelper) {
    // A wrapper that logs each start of the real helper.
    auto starts = tmp / "starts";
    auto prog = tmp / "helper-logged";
    // Appending with ">>" adds a line for each start, so the log counts processes. exec then hands
    // the same input, output and arguments to the real helper, which therefore behaves as if
    // started directly.
    writeScript(prog, "echo start >> '" + starts + "'\nexec '" TESS_BUILD_DIR "/tessarine-pdftext' \"$@\"");
    setPdfTextProgram(prog);
    // Each file carries its own limit, and good files are mixed with failing ones, so an answer
    // that slipped by one place would show up as a mismatch. The name with spaces checks that the
    // path is not split on its way to the helper.
    std::vector<std::pair<std::string, size_t>> files = {
        {file("one.pdf", pdfBytes({textPage("Hello PDF"), textPage("Second page")})), 10000},
        {file("scan.pdf", pdfBytes({"0 0 100 100 re f"})), 100},
        {file("junk.pdf", "%PDF-1.4\nthis is not a PDF body at all\n"), 100},
        {tmp / "missing.pdf", 100},
        {file("cut.pdf", pdfBytes({textPage(std::string(500, 'w'))})), 3},
        {file("two words.pdf", pdfBytes({textPage("spaces in the name")})), 100},
    };
    // Results of separate reads, used as the reference for the batch. Errors are stored as strings
    // too, so failures are compared along with texts.
    std::vector<std::string> single;
    for (const auto& [path, limit] : files) {
        auto r = fileText(path, limit);
        single.push_back(r ? *r : "error: " + r.error().text);
    }
    // The single reads have logged their own starts through the same wrapper. Clearing the file
    // leaves only the batch's starts to be counted.
    std::filesystem::remove(starts);
    PdfBatch batch;
    for (size_t i = 0; i < files.size(); i++) {
        auto r = fileText(files[i].first, files[i].second, nullptr, &batch);
        EXPECT_EQ(r ? *r : "error: " + r.error().text, single[i]) << files[i].first;
    }
    std::ifstream log(starts);
    std::string all((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
    // A single line means that the scan, the junk file and the missing file did not make the batch
    // start another helper.
    EXPECT_EQ(all, "start\n") << "one helper for the whole batch";
}

TEST_F(Reader, BatchFileThatCrashesOrHangsTheHelperCostsThatFileOnly) {
    // A stand-in speaking the batch protocol: the file's own bytes as its text, except that a name
    // with "crash" ends the helper with a signal and one with "hang" never answers.
    auto prog = tmp / "helper-batch";
    // A request is a line with the limit and the path's byte count, followed by the path itself,
    // so a path needs no quoting. The flush matters because the program then waits for the next
    // request, and an answer left in its buffer would never arrive. It ends when its input closes,
    // and it logs each start beside its own path.
    writeBytes(prog,
               "#!/usr/bin/python3\n"
               "import os, signal, sys, time\n"
               "open(sys.argv[0] + '.starts', 'a').write('start\\n')\n"
               "inp, out = sys.stdin.buffer, sys.stdout.buffer\n"
               "while True:\n"
               "    head = inp.readline()\n"
               "    if not head: break\n"
               "    limit, n = map(int, head.split())\n"
               "    path = inp.read(n).decode()\n"
               "    if 'crash' in path: os.kill(os.getpid(), signal.SIGSEGV)\n"
               "    if 'hang' in path: time.sleep(60)\n"
               "    text = open(path, 'rb').read()\n"
               "    out.write(b'TEXT %d 0\\n' % len(text) + text)\n"
               "    out.flush()\n");
    ::chmod(prog.c_str(), 0755);
    setPdfTextProgram(prog);
    auto a = file("a.pdf", "first"), crash = file("crash.pdf", "x"), b = file("b.pdf", "second"),
         hang = file("hang.pdf", "x"), c = file("c.pdf", "third");
    PdfBatch batch;
    EXPECT_EQ(errorOf(batch.text(a, 100, nullptr)), "<no error: first>");
    EXPECT_EQ(errorOf(batch.text(crash, 100, nullptr)), "This PDF cannot be read.");
    // The helper died on the previous file, so this answer can only come from a new one.
    EXPECT_EQ(errorOf(batch.text(b, 100, nullptr)), "<no error: second>");
    {
        // The per-file deadline and a search's end take the same way out; the shorter one here.
        auto [ctx, cancel] = Context::withTimeout(Context::background(), std::chrono::milliseconds(300));
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(errorOf(batch.text(hang, 100, ctx)), "This PDF cannot be read.");
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
        cancel();
    }
    EXPECT_EQ(errorOf(batch.text(c, 100, nullptr)), "<no error: third>");
    std::ifstream log(prog + ".starts");
    std::string all((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
    // The first helper serves a.pdf and dies on crash.pdf, the second serves b.pdf and is lost on
    // hang.pdf, the third serves c.pdf. More lines would mean restarts without cause.
    EXPECT_EQ(all, "start\nstart\nstart\n") << "a new helper after the crash and after the hang only";
}

// ---- Word ----------------------------------------------------------------------------------

TEST_F(Reader, WordFromPythonDocx) {
    if (!havePython("docx")) GTEST_SKIP() << "python3-docx missing";
    // The document mixes a line break inside a paragraph, a table, characters that XML must
    // escape, and a tab, as a real writer stores them rather than as the hand-made cases below do.
    auto script = file("mk.py",
                       "import docx, sys\n"
                       "d = docx.Document()\n"
                       "p = d.add_paragraph()\n"
                       "r = p.add_run('Hello'); r.add_break(); p.add_run('World')\n"
                       "t = d.add_table(rows=1, cols=2)\n"
                       "t.cell(0, 0).text = 'A'; t.cell(0, 1).text = 'B'\n"
                       "d.add_paragraph('x < y & \"z\"\\tสวัสดี')\n"
                       "d.save(sys.argv[1])\n");
    auto out = tmp / "made.docx";
    ASSERT_TRUE(runPeer({"/usr/bin/python3", script, out}));
    auto r = fileText(out, 1000);
    ASSERT_TRUE(r) << errorOf(r);
    // The break gives the newline after "Hello". Each table cell holds a paragraph of its own, so
    // "A" and "B" end in newlines; the end of a cell lies outside those paragraphs and adds no
    // tab.
    EXPECT_EQ(*r, "Hello\nWorld\nA\nB\nx < y & \"z\"\tสวัสดี\n");
}

TEST_F(Reader, WordEdgeCases) {
    auto body = [](std::string x) { return "<w:document><w:body>" + x + "</w:body></w:document>"; };
    // A self-closing text element must count as empty instead of running on to the next end tag,
    // and a self-closing paragraph still gives its newline. "&amp;lt;" must become "&lt;" and not
    // "<", which decoding twice would give. No paragraphs is an empty success, while a missing or
    // empty document part is an error. The literal is split after "\xFF" so that the b is not
    // taken as a hex digit.
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> entries;
        std::string want, wantErr;
    } cases[] = {
        {"self-closing runs and paragraphs",
         {{"word/document.xml",
           body("<w:p><w:r><w:t xml:space=\"preserve\"/><w:t>one</w:t></w:r></w:p>"
                "<w:p w:rsidR=\"00A1\"/>"
                "<w:p><w:r><w:t>two</w:t><w:tab/><w:t xml:space=\"preserve\"> three</w:t></w:r></w:p><w:p/>")}},
         "one\n\ntwo\t three\n\n",
         ""},
        {"escapes in one pass",
         {{"word/document.xml", body("<w:p><w:r><w:t>&amp;lt; &lt;b&gt; &quot;&apos; &#39;</w:t></w:r></w:p>")}},
         "&lt; <b> \"' '\n",
         ""},
        {"no paragraphs", {{"word/document.xml", body("<w:sectPr/>")}}, "", ""},
        {"no document part",
         {{"word/other.xml", body("<w:p><w:r><w:t>x</w:t></w:r></w:p>")}},
         "",
         "This Word file cannot be read."},
        {"empty document part", {{"word/document.xml", ""}}, "", "This Word file cannot be read."},
        {"invalid UTF-8 is replaced",
         {{"word/document.xml", body("<w:p><w:r><w:t>a\xFF"
                                     "b</w:t></w:r></w:p>")}},
         "a\xEF\xBF\xBD"
         "b\n",
         ""},
    };
    for (const auto& c : cases) {
        auto p = tmp / "edge.docx";
        writeZip(p, c.entries);
        auto r = fileText(p, 1000);
        if (c.wantErr.empty()) {
            ASSERT_TRUE(r) << c.name << ": " << errorOf(r);
            EXPECT_EQ(*r, c.want) << c.name;
        } else {
            EXPECT_EQ(errorOf(r), c.wantErr) << c.name;
        }
    }
    // A file that is not a ZIP fails at opening, hence "opened" here and "read" for a sound
    // package that lacks its document part.
    EXPECT_EQ(errorOf(fileText(file("notzip.docx", "PK but not really"), 100)), "This Word file cannot be opened.");
}

// The Word reader scans by hand what these two patterns describe: every match of the first, and in
// it every match of the second, left to right. They stay here as its reference.
std::string wordTextByPatterns(std::string_view doc) {
    // After the name comes white space, "/>" or ">", so "<w:pPr>" is no paragraph. The lazy parts
    // stop at the first possible end: in <w:p a="/>"> the tag already ends inside the attribute,
    // which makes it an empty paragraph and leaves the text after it outside.
    static const RE2 paragraph(R"((?s)(<w:p(?:\s[^>]*?)?(?:/>|>.*?</w:p>)))");
    // The whole match tells the kinds apart, and the inner group holds the text between the tags.
    // The white space rule again keeps "<w:tab/>" and "<w:tc>" from matching as text elements.
    static const RE2 run(R"((?s)(<w:t(?:\s[^>]*?)?(?:/>|>(.*?)</w:t>)|<w:tab/>|<w:br/>|</w:tc>))");
    std::string out;
    re2::StringPiece p(doc.data(), doc.size()), pm;
    while (RE2::FindAndConsume(&p, paragraph, &pm)) {
        // Runs are searched within the matched paragraph only, so a text element with no end tag
        // cannot reach into the next paragraph. The pieces are views into doc, which must outlive
        // them.
        re2::StringPiece r(pm), m, text;
        // For a self-closing text element the inner group takes no part in the match and text is
        // empty, so the last branch adds nothing.
        while (RE2::FindAndConsume(&r, run, &m, &text)) {
            if (m == "<w:br/>")
                out += '\n';
            else if (m == "<w:tab/>" || m == "</w:tc>")
                out += '\t';
            else
                out += xmlUnescape(std::string_view(text.data(), text.size()));
        }
        // One newline for each paragraph match, including a self-closing one.
        out += '\n';
    }
    return out;
}

TEST_F(Reader, WordTextAsThePatternsReadIt) {
    // Chosen for tags cut short, slashes in odd places, nesting and the various blanks. RE2's \s
    // covers tab, newline, form feed, carriage return and space but not the vertical tab, so the
    // paragraph written with \v must not count as one.
    std::vector<std::string> docs = {
        "<w:p>a<w:t>b</w:t></w:p>",
        "<w:p><w:t>no end of the paragraph</w:t>",
        "<w:p><w:t>no end of the text</w:p><w:p><w:t>x</w:t></w:p>",
        "<w:pPr><w:p\n w:x=\"1\"><w:t\txml:space=\"preserve\"> sp </w:t></w:p>",
        "<w:p a/><w:p/ ><w:p /><w:t>outside</w:t><w:p ><w:t/></w:p>",
        "<w:p a=\"/>\"><w:t>in</w:t></w:p>",
        "<w:p <w:t>tag in a tag</w:t></w:p>",
        "<w:p><w:tab/><w:tab /><w:br/><w:tc></w:tc><w:tbl><w:t a>&amp;&#x41;</w:t></w:p>",
        "<w:p><w:r><w:drawing><w:txbxContent><w:p><w:t>inner</w:t></w:p></w:txbxContent></w:drawing></w:r>"
        "<w:r><w:t>after</w:t></w:r></w:p>",
        "<w:p><w:t><w:t>twice</w:t></w:t></w:p><w:p",
        "<w:p\r><w:t\f>feeds</w:t></w:p><w:p\v><w:t>vertical tab</w:t></w:p>",
    };
    // And documents drawn from the pieces that make the patterns' edge cases meet.
    const char* pieces[] = {"<w:p",   "<w:p>", "</w:p>", "<w:t", "<w:t>",    "</w:t>",  ">",
                            "/>",     "/",     " ",      "\n",   "<w:tab/>", "<w:br/>", "</w:tc>",
                            "<w:tc>", "x",     "&amp;",  "&lt;", "<w:pPr>",  "<",       "ก"};
    // The fixed seed and a plain remainder instead of a library distribution give the same
    // documents on each run and platform, so a failure can be repeated.
    std::mt19937 rng(12345);
    auto next = [&](size_t n) { return rng() % n; };
    for (int d = 0; d < 400; d++) {
        std::string doc;
        // The count, from 1 to 40 pieces, is drawn once in the loop's first part; drawing it in
        // the condition would change the length while the document grows.
        for (size_t k = 0, n = 1 + next(40); k < n; k++) doc += pieces[next(std::size(pieces))];
        docs.push_back(doc);
    }
    auto p = tmp / "scan.docx";
    for (const auto& doc : docs) {
        writeZip(p, {{"word/document.xml", doc}});
        auto r = fileText(p, 100000);
        ASSERT_TRUE(r) << doc << ": " << errorOf(r);
        // The failing document is printed in full, which is enough to move it into the
        // hand-written list above.
        EXPECT_EQ(*r, wordTextByPatterns(doc)) << doc;
    }
}

// Word keeps a text box twice: as a drawing in mc:Choice and as VML in mc:Fallback.
TEST_F(Reader, WordAlternateContentGivesTheChoiceOnly) {
    auto para = [](const std::string& text) { return "<w:p><w:r><w:t>" + text + "</w:t></w:r></w:p>"; };
    auto box = [](const std::string& paras) { return "<w:txbxContent>" + paras + "</w:txbxContent>"; };
    auto choice = [](const std::string& inner) {
        return "<mc:Choice Requires=\"wps\"><w:drawing><wp:anchor><a:graphic><a:graphicData><wps:wsp><wps:txbx>" +
               inner + "</wps:txbx></wps:wsp></a:graphicData></a:graphic></wp:anchor></w:drawing></mc:Choice>";
    };
    auto fallback = [](const std::string& inner) {
        return "<mc:Fallback><w:pict><v:shape><v:textbox>" + inner + "</v:textbox></v:shape></w:pict></mc:Fallback>";
    };
    auto alt = [](const std::string& branches) {
        return "<mc:AlternateContent>" + branches + "</mc:AlternateContent>";
    };
    // A paragraph whose last run holds the alternatives, as Word writes an anchored text box. (The
    // paragraph pattern ends at the box's first inner paragraph, so nothing may follow the box.)
    auto anchored = [&](const std::string& before, const std::string& altXml) {
        return "<w:p><w:r><w:t>" + before + "</w:t></w:r><w:r>" + altXml + "</w:r></w:p>";
    };
    // The same content goes into both branches, as Word does, so reading the fallback as well
    // would show up as repeated lines.
    const std::string twoLines = box(para("Box one") + para("Box two"));
    const std::string inner = anchored("", alt(choice(box(para("Inner"))) + fallback(box(para("Inner")))));
    // In the first case the outer paragraph runs from "A" to the end tag of the first inner one,
    // which puts "ABox one" on one line. A self-closing choice still counts as the branch taken,
    // so its fallback stays out. A fallback alone is read, and an mc: attribute on a paragraph
    // must not be mistaken for an element.
    struct Case {
        const char* name;
        std::string body, want;
    } cases[] = {
        {"a text box once", para("Before") + anchored("A", alt(choice(twoLines) + fallback(twoLines))) + para("After"),
         "Before\nABox one\nBox two\nAfter\n"},
        {"a nested box in the choice and in the fallback",
         anchored("", alt(choice(box(para("Outer") + inner)) + fallback(box(para("Outer") + inner)))) + para("end"),
         "Outer\nInner\nend\n"},
        {"only the first of two choices",
         anchored("", alt(choice(box(para("first"))) + choice(box(para("second"))) + fallback(box(para("old"))))),
         "first\n"},
        {"a fallback with no choice before it", anchored("", alt(fallback(box(para("old"))))), "old\n"},
        {"an empty choice leaves nothing",
         anchored("x", alt("<mc:Choice Requires=\"wps\"/>" + fallback(box(para("old"))))) + para("y"), "x\ny\n"},
        {"the prefix declaration is no element", "<w:p mc:Ignorable=\"w14\"><w:r><w:t>kept</w:t></w:r></w:p>",
         "kept\n"},
    };
    for (const auto& c : cases) {
        auto p = tmp / "box.docx";
        writeZip(p, {{"word/document.xml", "<w:document><w:body>" + c.body + "</w:body></w:document>"}});
        auto r = fileText(p, 1000);
        ASSERT_TRUE(r) << c.name << ": " << errorOf(r);
        EXPECT_EQ(*r, c.want) << c.name;
    }
}

TEST_F(Reader, ZipEntriesAreReadThroughACap) {
    // 40 MiB of blanks deflate to a few kilobytes; only the first 30 MiB are inflated.
    std::string doc = "<w:p><w:r><w:t>start</w:t></w:r></w:p>";
    doc.append(40u << 20, ' ');
    doc += "<w:p><w:r><w:t>end</w:t></w:r></w:p>";
    auto p = tmp / "bomb.docx";
    writeZip(p, {{"word/document.xml", doc}});
    struct stat st {};
    ::stat(p.c_str(), &st);
    // Confirms that the input is what the test needs: a package under 1 MiB that holds more than
    // 40 MiB of XML.
    EXPECT_LT(st.st_size, 1 << 20);
    auto r = fileText(p, 1000);
    ASSERT_TRUE(r) << errorOf(r);
    // The paragraph "end" lies beyond the inflated part and is missing. Stopping there is neither
    // an error nor a cut by characters, so no mark follows.
    EXPECT_EQ(*r, "start\n");
}

// ---- Excel ---------------------------------------------------------------------------------

namespace {

// Left open on purpose: the caller appends its rel() entries and then the closing tag.
const char* kRelsHead = "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">";
// One relationship from an id to a part. The last segment of the type is what separates a
// worksheet from a chart sheet.
std::string rel(const char* id, const char* target, const char* type = "worksheet") {
    return std::string("<Relationship Id=\"") + id +
           "\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/" + type + "\" Target=\"" +
           target + "\"/>";
}
std::string sheet(const std::string& rows) { return "<worksheet><sheetData>" + rows + "</sheetData></worksheet>"; }
// A cell that carries its own text, so a workbook built from these needs no shared string part.
// The text goes in as raw XML, and a caller must escape it.
std::string inl(const char* ref, const char* text) {
    return std::string("<c r=\"") + ref + "\" t=\"inlineStr\"><is><t>" + text + "</t></is></c>";
}

}  // namespace

TEST_F(Reader, ExcelFromOpenpyxl) {
    if (!havePython("openpyxl")) GTEST_SKIP() << "python3-openpyxl missing";
    // Moving "Three" one place forward puts it before "Two", so the order in the workbook differs
    // from the order in which the sheets were made.
    auto script = file("mk.py",
                       "import openpyxl, sys\n"
                       "wb = openpyxl.Workbook()\n"
                       "ws = wb.active; ws.title = 'Fruit'\n"
                       "ws.append(['Name', 'Qty']); ws.append(['Apple & pear', 3]); ws.append(['กล้วย', 1.5])\n"
                       "wb.create_sheet('Two')['A1'] = 'x'\n"
                       "wb.create_sheet('Three')['B2'] = 'y'\n"
                       "wb.move_sheet('Three', offset=-1)\n"
                       "wb.save(sys.argv[1])\n");
    auto out = tmp / "made.xlsx";
    ASSERT_TRUE(runPeer({"/usr/bin/python3", script, out}));
    // The first sheet has no heading and later ones are numbered by position, not named. The lone
    // value in B2 comes out as plain "y": the absent row 1 and column A are not padded.
    auto r = fileText(out, 1000);
    ASSERT_TRUE(r) << errorOf(r);
    // openpyxl writes non-ASCII as numeric references.
    EXPECT_EQ(*r, "Name\tQty\nApple & pear\t3\nกล้วย\t1.5\n\n## Sheet 2\ny\n\n## Sheet 3\nx\n");
}

// The order comes from the workbook's sheet list, whose ids lead through the relationships to the
// parts. The ids differ in prefix and quotes, and the targets include an absolute path and one
// with "." and ".." steps, so each form has to resolve to its part.
TEST_F(Reader, ExcelSheetsInTheWorkbooksOrder) {
    // The workbook lists sheet2.xml first; relationship targets relative and absolute.
    writeZip(
        tmp / "order.xlsx",
        {{"xl/workbook.xml",
          "<workbook><sheets><sheet name=\"B\" sheetId=\"2\" r:id=\"rId7\"/><sheet name=\"Chart\" sheetId=\"3\" "
          "r:id=\"rId9\"/><sheet name=\"A\" sheetId=\"1\" x:id='rId3'/></sheets></workbook>"},
         {"xl/_rels/workbook.xml.rels", std::string(kRelsHead) + rel("rId3", "/xl/worksheets/sheet1.xml") +
                                            rel("rId7", "./worksheets/../worksheets/sheet2.xml") +
                                            rel("rId9", "chartsheets/sheet1.xml", "chartsheet") + "</Relationships>"},
         {"xl/worksheets/sheet1.xml", sheet("<row r=\"1\">" + inl("A1", "first-file") + "</row>")},
         {"xl/worksheets/sheet2.xml", sheet("<row r=\"1\">" + inl("A1", "second-file") + "</row>")},
         {"xl/chartsheets/sheet1.xml", "<chartsheet/>"}});
    auto r = fileText(tmp / "order.xlsx", 1000);
    ASSERT_TRUE(r) << errorOf(r);
    // The chart sheet is left out and takes no number, so the third entry of the list becomes
    // "Sheet 2".
    EXPECT_EQ(*r, "second-file\n\n## Sheet 2\nfirst-file\n");
}

TEST_F(Reader, ExcelCellsRowsAndSharedStrings) {
    // Index 1 joins the text of its runs and of the phonetic part into "Beta & coph". The two
    // empty items at 2 and 3 must still be counted, or index 4 would not find "Last".
    std::string sst =
        "<sst><si><t>Alpha</t></si><si><r><t>Be</t></r><r><t xml:space=\"preserve\">ta &amp; co</t></r>"
        "<rPh><t>ph</t></rPh></si><si/><si><t/></si><si><t>Last</t></si></sst>";
    // B1 is absent and gets no tab, while the empty D3 keeps its place as an empty field. Indexes
    // that match no shared string, -1, 7 and "word", come out as written. E3 gives its stored
    // value and not the formula, and the boolean stays "1".
    std::string rows =
        "<row r=\"1\"><c r=\"A1\" t=\"s\"><v>0</v></c><c r=\"C1\" t=\"s\"><v>1</v></c><c r=\"D1\" "
        "t=\"s\"><v>4</v></c></row>"
        "<row r=\"2\"/>"  // self-closing: must not swallow row 3
        "<row r=\"3\"><c r=\"A3\" t=\"s\"><v>-1</v></c><c r=\"B3\" t=\"s\"><v>7</v></c><c r=\"C3\" "
        "t=\"s\"><v>word</v></c>"
        "<c r=\"D3\"/><c r=\"E3\"><f>1+1</f><v>2</v></c><c r=\"F3\" t=\"b\"><v>1</v></c></row>"
        "<row r=\"4\"><c r=\"A4\" t=\"inlineStr\"><is><t>a&lt;b</t></is></c><c r=\"B4\" "
        "t=\"str\"><v>x&amp;y</v></c></row>"
        "<row r=\"5\"></row>";
    // There is no workbook part here, so the sheet has to be found by its name, sheet1.xml.
    writeZip(tmp / "cells.xlsx", {{"xl/sharedStrings.xml", sst}, {"xl/worksheets/sheet1.xml", sheet(rows)}});
    auto r = fileText(tmp / "cells.xlsx", 1000);
    ASSERT_TRUE(r) << errorOf(r);
    EXPECT_EQ(*r, "Alpha\tBeta & coph\tLast\n\n-1\t7\tword\t\t2\t1\na<b\tx&y\n\n");
}

TEST_F(Reader, ExcelLimitsAndFailures) {
    std::string many;
    // Each value equals its row number, so the output shows directly at which row the reader
    // stopped.
    for (int i = 1; i <= 1000; i++) many += "<row><c r=\"A\"><v>" + std::to_string(i) + "</v></c></row>";
    std::vector<std::pair<std::string, std::string>> six;
    for (int i = 1; i <= 6; i++)
        six.push_back({"xl/worksheets/sheet" + std::to_string(i) + ".xml",
                       sheet("<row><c r=\"A1\"><v>" + std::to_string(i) + "</v></c></row>")});
    std::string first400;
    for (int i = 1; i <= 400; i++) first400 += std::to_string(i) + "\n";

    // Reading stops after 400 rows of a sheet and after five sheets, with no mark for either.
    // Without a workbook list the parts are tried by number, so a missing sheet2.xml hides
    // sheet3.xml. A first sheet without rows is an error, not an empty text.
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> entries;
        std::string want, wantErr;
    } cases[] = {
        {"1000 rows", {{"xl/worksheets/sheet1.xml", sheet(many)}}, first400, ""},
        {"five sheets of six", six, "1\n\n## Sheet 2\n2\n\n## Sheet 3\n3\n\n## Sheet 4\n4\n\n## Sheet 5\n5\n", ""},
        {"numbering stops at a gap",
         {{"xl/worksheets/sheet1.xml", sheet("<row><c r=\"A1\"><v>1</v></c></row>")},
          {"xl/worksheets/sheet3.xml", sheet("<row><c r=\"A1\"><v>3</v></c></row>")}},
         "1\n",
         ""},
        {"no worksheets", {{"xl/workbook.xml", "<workbook/>"}}, "", "This workbook cannot be read."},
        {"an empty first sheet", {{"xl/worksheets/sheet1.xml", sheet("")}}, "", "This workbook cannot be read."},
    };
    for (const auto& c : cases) {
        auto p = tmp / "limits.xlsx";
        writeZip(p, c.entries);
        auto r = fileText(p, 100000);
        if (c.wantErr.empty()) {
            ASSERT_TRUE(r) << c.name << ": " << errorOf(r);
            EXPECT_EQ(*r, c.want) << c.name;
        } else {
            EXPECT_EQ(errorOf(r), c.wantErr) << c.name;
        }
    }
    EXPECT_EQ(errorOf(fileText(file("notzip.xlsx", "nope"), 100)), "This Excel file cannot be opened.");
}

TEST(ReaderTables, XmlUnescapeAndReadableExts) {
    // 3585 is 0x0E01, so the three references name one letter, with x in either case. Unknown
    // names, zero, the surrogate 0xD800, 1114112 (one past the last code point, 0x10FFFF), a
    // reference with no digits and one with no semicolon all stay as written.
    struct Case {
        const char* in;
        const char* want;
    } cases[] = {
        {"a &lt; b &gt; c", "a < b > c"},
        {"&amp;lt;", "&lt;"},
        {"&quot;&apos;", "\"'"},
        {"&#60; &nbsp; &", "< &nbsp; &"},
        {"&#3585;&#x0E01;&#X0e01;", "กกก"},
        {"&#000000060;&#x0000003C;", "<<"},  // leading zeros do not count against a reference
        {"&#0; &#xD800; &#1114112; &#x; &#12", "&#0; &#xD800; &#1114112; &#x; &#12"},
    };
    for (const auto& c : cases) EXPECT_EQ(xmlUnescape(c.in), c.want) << c.in;
    // The exact count makes an added or removed extension fail here, so that this list is updated
    // along with it.
    EXPECT_EQ(readableExts().size(), 12u);
    for (const char* e : {"pdf", "docx", "xlsx", "htm", "log", "xml", "tsv"})
        EXPECT_TRUE(readableExts().contains(e)) << e;
    EXPECT_FALSE(readableExts().contains("doc"));
    // The set holds lower-case names without the dot and compares them exactly, so a caller must
    // lower-case an extension before looking it up.
    EXPECT_FALSE(readableExts().contains("PDF"));
}
