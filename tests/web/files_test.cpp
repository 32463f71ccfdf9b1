// Document links of pages, the Content-Disposition reader, and guarded downloads into a folder.
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>

#include <filesystem>
#include <set>

#include "base/utf8.h"
#include "shell/tempdir.h"
#include "web/webfiles.h"
#include "web/websearch.h"
#include "webtest.h"

using tess::Context;
using ::testing::ElementsAre;
using webtest::Site;
namespace fs = std::filesystem;

using namespace std::chrono_literals;

namespace {

// Keeps order and duplicates, so comparing the result checks both.
std::vector<std::string> urlsOf(const std::vector<tess::FileLink>& links) {
    std::vector<std::string> u;
    for (auto& l : links) u.push_back(l.URL);
    return u;
}

TEST(DocumentLinks, TheReportsFixture) {
    const std::string base = "http://198.51.100.2:8080/sub/page.html";
    auto links = tess::documentLinks(webtest::fixture("links.html"), base);
    // Ten links are spelled out below and thirty numbered reports follow them, so index 10 is r01
    // and index 39 is r30.
    ASSERT_EQ(links.size(), 40u);
    const std::vector<std::pair<std::string, std::string>> first = {
        {"no", "http://198.51.100.2:8080/sub/in-script.pdf"},  // the raw page counts, scripts too
        {"Menu (PDF)", "http://198.51.100.2:8080/nav/menu.pdf"},
        {"Word version", "http://198.51.100.2:8080/sub/docs/a.docx"},
        {"Report in capitals", "http://198.51.100.2:8080/sub/report.PDF?x=1"},
        // a.pdf#p2 is not found, mailto is never listed, the second report.PDF?x=1 is the same address
        {"Single & quoted", "http://198.51.100.2:8080/sub/single.xlsx"},
        {"Upper-case tag", "http://198.51.100.2:8080/UPPER/Case.Docx"},
        {"Spaced", "http://198.51.100.2:8080/sub/spaced.csv"},
        {"Up one", "http://198.51.100.2:8080/up/one.pptx"},
        {"Other host", "http://cdn.example.net/files/x.zip"},
        {"รายงาน ประจำปี", "https://example.org/%E0%B8%A3%E0%B8%B2%E0%B8%A2%E0%B8%87%E0%B8%B2%E0%B8%99.pdf"},
    };
    for (size_t i = 0; i < first.size(); i++) {
        EXPECT_EQ(links[i].Title, first[i].first) << i;
        EXPECT_EQ(links[i].URL, first[i].second) << i;
    }
    EXPECT_EQ(links[10].URL, "http://198.51.100.2:8080/files/r01.pdf");
    EXPECT_EQ(links[39].URL, "http://198.51.100.2:8080/files/r30.pdf");
    EXPECT_EQ(links[39].Title, "Report 30");
}

TEST(DocumentLinks, SmallPages) {
    struct Case {
        const char* name;
        std::string html;
        std::vector<std::string> want;
    };
    const std::string b = "https://site.example/dir/";
    // Repeats a whole string, because the std::string constructor can only repeat a single byte
    // and the Thai letter below takes three.
    auto times = [](const std::string& s, int n) {
        std::string out;
        for (int i = 0; i < n; i++) out += s;
        return out;
    };
    // 120 letters are 360 bytes in UTF-8. A title cut at 90 bytes would keep 30 letters, so the
    // check for 90 letters below shows that characters are counted.
    const std::string longTitle = times("ก", 120);
    const std::vector<Case> cases = {
        {"an href without quotes is not found", "<a href=n.pdf>n</a>", {}},
        {"navigation, footer and form count",
         "<nav><a href=\"n.pdf\">n</a></nav><footer><a href=\"f.pdf\">f</a></footer><form><a href='o.odt'>o</a></form>",
         {b + "n.pdf", b + "f.pdf", b + "o.odt"}},
        {"dots and queries",
         "<a href=\"./x/../y.rtf\">a</a><a href=\"/abs/z.txt?dl=1\">b</a><a href=\"?page=2\">c</a>",
         {b + "y.rtf", "https://site.example/abs/z.txt?dl=1"}},
        {"the extension is the last one of the last segment",
         "<a href=\"file.pdf/view\">a</a><a href=\"archive.tar.zip\">b</a><a href=\"noext\">c</a>",
         {b + "archive.tar.zip"}},
        {"other schemes",
         "<a href=\"javascript:go('a.pdf')\">a</a><a href=\"data:application/pdf,x.pdf\">b</a>"
         "<a href=\"HTTPS://Other.example/p.pdf\">c</a>",
         {"https://Other.example/p.pdf"}},
        {"a title of 120 characters is cut to 90", "<a href=\"t.pdf\">" + longTitle + "</a>", {b + "t.pdf"}},
        {"a blank in the address", "<a href=\"annual report.pdf\">r</a>", {b + "annual%20report.pdf"}},
    };
    // Each list must match completely and in page order, so an extra link fails as well as a
    // missing one.
    for (auto& c : cases) EXPECT_EQ(urlsOf(tess::documentLinks(c.html, b)), c.want) << c.name;
    auto t = tess::documentLinks("<a href=\"t.pdf\">" + longTitle + "</a>", b);
    ASSERT_EQ(t.size(), 1u);
    EXPECT_EQ(t[0].Title, times("ก", 90));
}

TEST(DocumentLinks, OnlyTheFirst3000AnchorsAreLookedAt) {
    std::string html;
    // Anchors that are not documents use up the limit too. After these 2999, last.pdf is the
    // 3000th anchor and is found; with x.html in between it is the 3001st and is not.
    for (int i = 0; i < 2999; i++) html += "<a href=\"p" + std::to_string(i) + ".html\">x</a>";
    EXPECT_THAT(urlsOf(tess::documentLinks(html + "<a href=\"last.pdf\">l</a>", "http://h.example/")),
                ElementsAre("http://h.example/last.pdf"));
    EXPECT_TRUE(
        tess::documentLinks(html + "<a href=\"x.html\">x</a><a href=\"last.pdf\">l</a>", "http://h.example/").empty());
}

TEST(PageWithFiles, LinksResolveAgainstTheAddressAfterRedirects) {
    Site site;
    ASSERT_TRUE(site.up());
    site.redirect("/moved", "/sub/page.html");
    site.page("/sub/page.html", webtest::fixture("links.html"));
    // The same links under a 404 status, and an anchor served as plain text below, must yield
    // nothing: both the status and the media type have to fit.
    site.page("/gone.html", webtest::fixture("links.html"), "text/html", 404);
    site.page("/plain.txt", "<a href=\"a.pdf\">a</a>", "text/plain");

    auto pf = tess::pageWithFiles(Context::background(), site.url("/moved"));
    ASSERT_EQ(pf.links.size(), 40u);
    // The page was asked for as /moved but came from /sub/page.html. Resolving against the address
    // asked for would give /docs/a.docx.
    EXPECT_EQ(pf.links[2].URL, site.url("/sub/docs/a.docx"));
    EXPECT_THAT(pf.text, ::testing::HasSubstr("Our reports, every year since 1980."));
    // The text leaves out parts of the page whose links still count: "Menu (PDF)" and
    // in-script.pdf are both among the 40 links.
    for (const char* stripped : {"Menu", "Reports ", "Terms", "Privacy", "in-script"})
        EXPECT_THAT(pf.text, ::testing::Not(::testing::HasSubstr(stripped)));

    // A page that fails gives an empty result and no error, so callers see the same as for a page
    // without text or documents.
    for (std::string path : {"/gone.html", "/plain.txt", "/nothing-here"}) {
        auto none = tess::pageWithFiles(Context::background(), site.url(path));
        EXPECT_EQ(none.text, "") << path;
        EXPECT_TRUE(none.links.empty()) << path;
    }
    // Another scheme, local or private hosts and text that is no address all end in the same empty
    // result.
    for (std::string addr : {"ftp://198.51.100.2/a.pdf", "http://192.168.1.1/", "http://localhost/", "nonsense"})
        EXPECT_TRUE(tess::pageWithFiles(Context::background(), addr).links.empty()) << addr;
}

TEST(Disposition, FileNamesAndMediaTypes) {
    struct Case {
        const char* value;
        const char* name;
    };
    // An empty name means that the header gives nothing usable. The extended filename* wins over
    // the plain form, numbered pieces are joined in order, and a charset other than UTF-8, a
    // repeated parameter or an unclosed quote yields no name. In the Windows path each doubled
    // backslash of the header is an escaped single one. Folders are cut off afterwards, so only
    // "evil.pdf" or "passwd" remains.
    const Case cases[] = {
        {"attachment; filename=\"report.pdf\"", "report.pdf"},
        {"attachment; filename=report.pdf", "report.pdf"},
        {"ATTACHMENT; FILENAME=\"Up.pdf\"", "Up.pdf"},
        {"attachment; filename*=UTF-8''%E0%B8%A3%E0%B8%B2%E0%B8%A2%E0%B8%87%E0%B8%B2%E0%B8%99.pdf", "รายงาน.pdf"},
        {"attachment; filename=\"plain.pdf\"; filename*=utf-8''extended.pdf", "extended.pdf"},
        {"attachment; filename*0=\"two \"; filename*1=\"parts.pdf\"", "two parts.pdf"},
        {"attachment; filename*=ISO-8859-1''latin.pdf", ""},
        {"attachment; filename=\"C:\\\\Users\\\\me\\\\evil.pdf\"", "evil.pdf"},
        {"attachment; filename=\"../../etc/passwd\"", "passwd"},
        {"attachment; filename=x.pdf;", "x.pdf"},
        {"attachment", ""},
        {"attachment; filename=", ""},
        {"attachment; filename=a.pdf; filename=b.pdf", ""},
        {"; filename=x.pdf", ""},
        {"attachment; filename=\"unterminated.pdf", ""},
        {"", ""},
    };
    for (auto& c : cases) EXPECT_EQ(tess::dispositionName(c.value), c.name) << c.value;

    // The type is lowered and its parameters are dropped. Without a subtype, as in "text/", the
    // result is empty.
    EXPECT_EQ(tess::mediaTypeOf("Application/PDF; charset=binary"), "application/pdf");
    EXPECT_EQ(tess::mediaTypeOf("text/html;"), "text/html");
    EXPECT_EQ(tess::mediaTypeOf("text/"), "");
    EXPECT_EQ(tess::mediaTypeOf(""), "");
}

// ---- downloads -----------------------------------------------------------------------------------

std::set<std::string> listing(const std::string& dir) {
    // Being a set, the result does not depend on the order in which the folder is read. Hidden
    // files are listed too, so a part file left behind would fail the comparisons that use it.
    std::set<std::string> names;
    for (auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
    return names;
}

// One scripted answer. With the last two fields left out it is a 200 with a short body, while an
// explicit "" makes an empty file.
struct Served {
    std::string path, type, disposition, body = "%PDF-1.4 content";
    int status = 200;
};

void serve(Site& site, const std::vector<Served>& served) {
    for (auto& s : served) {
        // Each handler keeps its own copy of the entry, since it runs long after the loop and may
        // outlive the list, which can be a temporary.
        site.get(s.path, [s](const httplib::Request&, httplib::Response& res) {
            res.status = s.status;
            // Empty fields send no header at all, which is a different case from a header without
            // a value.
            if (!s.disposition.empty()) res.set_header("Content-Disposition", s.disposition);
            res.body = s.body;
            if (!s.type.empty()) res.set_header("Content-Type", s.type);
        });
    }
}

TEST(Download, NamesKindsAndRefusals) {
    Site site;
    ASSERT_TRUE(site.up());
    // Several entries contradict themselves on purpose: /setup.exe claims to be a PDF, and
    // /real.pdf is a PDF whose header names a .docx. The type "///" cannot be read as a media type
    // and is reported as unknown.
    const std::vector<Served> served = {
        {"/doc.pdf", "application/pdf", ""},
        {"/setup.exe", "application/pdf", ""},
        {"/download", "application/pdf", ""},
        {"/", "application/pdf", ""},
        {"/x.bin", "application/octet-stream", ""},
        {"/x.docx", "application/octet-stream", "attachment; filename=\"report.pdf\""},
        {"/get", "application/octet-stream",
         "attachment; filename*=UTF-8''%E0%B8%A3%E0%B8%B2%E0%B8%A2%E0%B8%87%E0%B8%B2%E0%B8%99.pdf"},
        {"/real.pdf", "application/pdf", "attachment; filename=\"other.docx\""},
        {"/blob", "application/octet-stream", ""},
        {"/untyped", "///", ""},
        {"/file", "application/pdf", "attachment; filename=\"tool.exe\""},
        {"/nameless", "image/png", "attachment"},
        {"/broken.pdf", "text/html", "", "<p>oops</p>", 500},
        {"/missing.pdf", "text/html", "", "<p>not here</p>", 404},
        {"/empty.pdf", "application/pdf", "", ""},
        {"/รายงาน.pdf", "application/pdf", ""},  // the server matches the decoded path
        {"/deep/dir/", "text/csv", ""},
        {"/page", "text/html; charset=utf-8", ""},
    };
    serve(site, served);
    // Must be the host that site.url() uses, because the file saved from "/" has no path to be
    // named after and takes the host's name.
    const std::string host = "198.51.100.2";
    struct Case {
        // wanted is the name the caller asks for; left empty, the name comes from the header or
        // the address.
        std::string address, wanted;
        std::string name;   // the saved file's name, or
        std::string error;  // the refusal
    };
    // A definite type settles the extension: "setup.exe" asked for a PDF is saved as
    // "setup.exe.pdf", and "other.docx" becomes "other.pdf". With application/octet-stream the
    // names decide: /x.docx with the header name "report.pdf" gives "report.docx", the stem from
    // the header and the extension from the address. An .exe in the address or the header is
    // refused even when the type says PDF. In "  Notes: draft?  " the outer blanks go, the colon
    // and the question mark turn into dashes, and .html is added from the type.
    const std::vector<Case> cases = {
        {"ftp://" + host + "/doc.pdf", "", "", "the address must be a full http:// or https:// link to the file"},
        {"http:///doc.pdf", "", "", "the address must be a full http:// or https:// link to the file"},
        {"doc.pdf", "", "", "the address must be a full http:// or https:// link to the file"},
        {"http://192.168.1.1/doc.pdf", "", "",
         "that address is on this computer or the local network; only files on the public web can be downloaded"},
        {"http://printer.local/doc.pdf", "", "",
         "that address is on this computer or the local network; only files on the public web can be downloaded"},
        {"/doc.pdf", "", "doc.pdf", ""},
        {"/setup.exe", "", "",
         "that address is a program or an installer (.exe). Only documents, tables, pictures and archives are "
         "downloaded"},
        {"/doc.pdf", "setup.exe", "setup.exe.pdf", ""},
        {"/download?id=3", "", "download.pdf", ""},
        {"/", "", host + ".pdf", ""},
        {"/x.bin", "Annual report.pdf", "Annual report.pdf", ""},
        {"/doc.pdf", "minutes.final", "minutes.final.pdf", ""},
        {"/x.docx", "", "report.docx", ""},
        {"/get", "", "รายงาน.pdf", ""},
        {"/real.pdf", "", "other.pdf", ""},
        {"/blob", "", "",
         "that address is not a document, table, picture or archive (type: application/octet-stream). Programs and "
         "installers are not downloaded"},
        {"/untyped", "", "",
         "that address is not a document, table, picture or archive (type: unknown). Programs and installers are not "
         "downloaded"},
        {"/file", "", "",
         "that address is a program or an installer (.exe). Only documents, tables, pictures and archives are "
         "downloaded"},
        {"/nameless", "", "nameless.png", ""},
        {"/broken.pdf", "", "", "the site answered HTTP 500 for that address"},
        {"/missing.pdf", "", "", "the site answered HTTP 404 for that address"},
        {"/empty.pdf", "", "", "the site sent an empty file"},
        {"/%E0%B8%A3%E0%B8%B2%E0%B8%A2%E0%B8%87%E0%B8%B2%E0%B8%99.pdf", "", "รายงาน.pdf", ""},
        {"/deep/dir/", "", "dir.csv", ""},
        {"/page", "  Notes: draft?  ", "Notes- draft-.html", ""},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.address + " wanted \"" + c.wanted + "\"");
        // A new folder for each case, so that an earlier file can neither cause a numbered name
        // nor appear in the listing.
        TempDir dir;
        // Addresses starting with a slash are served by the test site; the others are passed on as
        // they are.
        std::string addr = c.address[0] == '/' ? site.url(c.address) : c.address;
        auto d = tess::downloadFile(Context::background(), addr, c.wanted, dir.path);
        if (c.error.empty()) {
            ASSERT_TRUE(d) << d.error().text;
            EXPECT_EQ(d->name, c.name);
            EXPECT_EQ(d->path, dir / c.name);
            // Exactly one entry: the part file must be gone once the download has its final name.
            EXPECT_THAT(listing(dir.path), ElementsAre(c.name));
        } else {
            ASSERT_FALSE(d) << d->name;
            EXPECT_EQ(d.error().text, c.error);
            EXPECT_TRUE(listing(dir.path).empty());  // nothing partial stays behind
        }
    }
}

// Every name that appears in a folder while it is watched, hidden part files and renames included.
class FolderWatch {
public:
    // Non-blocking, so that appeared() can empty the queue and return without waiting for more.
    // The kernel queues events only from the moment the watch is added, so the watch has to exist
    // before the download starts.
    explicit FolderWatch(const std::string& dir) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
        // IN_CREATE reports files made in the folder and IN_MOVED_TO those renamed into it, so a
        // name is seen whichever way it arrives.
        ok_ = fd_ >= 0 && ::inotify_add_watch(fd_, dir.c_str(), IN_CREATE | IN_MOVED_TO) >= 0;
    }
    ~FolderWatch() {
        if (fd_ >= 0) ::close(fd_);
    }
    // To be checked before an empty list is believed, since a watch that failed to start reports
    // no names either.
    bool ok() const { return ok_; }
    // Adds what is queued now to the names from earlier calls and returns them all, in order of
    // appearance.
    std::vector<std::string> appeared() {
        // Aligned for inotify_event, because the buffer is read through a pointer of that type.
        alignas(inotify_event) char buf[4096];
        for (;;) {
            ssize_t n = ::read(fd_, buf, sizeof buf);
            // An empty queue makes the read fail with EAGAIN, which is the normal way out of the
            // loop.
            if (n <= 0) break;
            // One read can return several events of different lengths, so the step forward is
            // taken from each event itself.
            for (ssize_t i = 0; i < n;) {
                auto* ev = reinterpret_cast<inotify_event*>(buf + i);
                // len is 0 for an event without a name. Otherwise it counts the padding zeros as
                // well, so the name is read up to its first zero.
                if (ev->len) names_.emplace_back(ev->name);
                // The header's size plus len leads to the next event.
                i += ssize_t(sizeof(inotify_event) + ev->len);
            }
        }
        return names_;
    }

private:
    int fd_;
    bool ok_ = false;
    std::vector<std::string> names_;
};

TEST(Download, ARefusedAnswerNeverReachesTheFolder) {
    Site site;
    ASSERT_TRUE(site.up());
    serve(site, {
                    {"/doc.pdf", "application/pdf", ""},
                    {"/missing.pdf", "text/html", "", "<p>not here</p>", 404},
                    {"/broken.pdf", "application/pdf", "", "%PDF-1.4 half", 500},
                    {"/setup.exe", "application/pdf", ""},
                    {"/blob", "application/octet-stream", ""},
                    {"/file", "application/pdf", "attachment; filename=\"tool.exe\""},
                });
    // Declares 10 GiB and trickles; gives up on its own after 15 s, so a download that read on fails
    // with another text.
    std::atomic<size_t> sent{0};
    site.get("/huge.zip", [&](const httplib::Request&, httplib::Response& res) {
        auto until = std::chrono::steady_clock::now() + 15s;
        // The cast comes before the shift because 10 << 30 does not fit in an int.
        res.set_content_provider(size_t(10) << 30, "application/zip",
                                 [&, until](size_t, size_t, httplib::DataSink& sink) {
                                     // Returning false ends the response, either after the 15 s or
                                     // as soon as the client has hung up and the write fails.
                                     if (std::chrono::steady_clock::now() > until || !sink.write("PK\x03\x04", 4))
                                         return false;
                                     sent += 4;
                                     site.nap(20ms);
                                     return true;
                                 });
    });
    struct Case {
        std::string path, error;
    };
    const Case cases[] = {
        {"/missing.pdf", "the site answered HTTP 404 for that address"},
        {"/broken.pdf", "the site answered HTTP 500 for that address"},
        {"/setup.exe",
         "that address is a program or an installer (.exe). Only documents, tables, pictures and archives are "
         "downloaded"},
        {"/file",
         "that address is a program or an installer (.exe). Only documents, tables, pictures and archives are "
         "downloaded"},
        {"/blob",
         "that address is not a document, table, picture or archive (type: application/octet-stream). Programs and "
         "installers are not downloaded"},
        {"/huge.zip", "the file is larger than 100 MB"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.path);
        TempDir dir;
        FolderWatch watch(dir.path);
        ASSERT_TRUE(watch.ok());
        auto d = tess::downloadFile(Context::background(), site.url(c.path), "", dir.path);
        ASSERT_FALSE(d) << d->name;
        EXPECT_EQ(d.error().text, c.error);
        // Stricter than an empty listing: a part file that was created and deleted again would
        // still have been recorded.
        EXPECT_THAT(watch.appeared(), ::testing::IsEmpty());
    }
    EXPECT_LT(sent.load(), size_t(1) << 20);

    // The watch does see a download that is kept: its hidden part file, then its own name.
    TempDir dir;
    FolderWatch watch(dir.path);
    ASSERT_TRUE(tess::downloadFile(Context::background(), site.url("/doc.pdf"), "", dir.path));
    auto names = watch.appeared();
    // Without this counterpart the empty lists above would prove little, since a watch that sees
    // nothing would pass them too.
    ASSERT_EQ(names.size(), 2u);
    EXPECT_THAT(names[0], ::testing::AllOf(::testing::StartsWith("."), ::testing::EndsWith(".part")));
    EXPECT_EQ(names[1], "doc.pdf");
}

TEST(Download, RedirectsWithinTheirLimit) {
    Site site;
    site.get(R"(/r/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
        // Each step counts down by one and 1 leads to the file, so /r/7 takes exactly seven
        // redirects and /r/8 takes eight, one too many.
        int n = std::stoi(req.matches[1]);
        res.status = 302;
        res.set_header("Location", n == 1 ? "/final/report.pdf" : "/r/" + std::to_string(n - 1));
    });
    site.page("/final/report.pdf", "%PDF-1.4 final", "application/pdf");
    // Redirect targets are checked like first addresses: one that is not a web address ends the
    // download.
    site.redirect("/mail", "mailto:someone@example.org");
    struct Case {
        std::string path, name, error;
    };
    const Case cases[] = {
        {"/r/7", "report.pdf", ""},  // seven redirects are followed; the name comes from the final address
        {"/r/8", "", "could not reach the site: too many redirects"},
        {"/mail", "", "could not reach the site: redirect to something that is not a web address"},
    };
    for (auto& c : cases) {
        TempDir dir;
        auto d = tess::downloadFile(Context::background(), site.url(c.path), "", dir.path);
        if (c.error.empty()) {
            ASSERT_TRUE(d) << c.path << ": " << d.error().text;
            EXPECT_EQ(d->name, c.name);
        } else {
            ASSERT_FALSE(d) << c.path;
            EXPECT_EQ(d.error().text, c.error);
            EXPECT_TRUE(listing(dir.path).empty());
        }
    }
}

TEST(Download, AtMost100MiBWithOrWithoutALength) {
    // 100 × 1024 × 1024 bytes, the limit that the error text calls 100 MB.
    constexpr size_t kLimit = 104857600;
    Site site;
    // Hides the function of the same name inside this test. The handler copies size and withLength
    // because it runs after this call has returned.
    auto serve = [&](const std::string& path, size_t size, bool withLength) {
        site.get(path, [size, withLength](const httplib::Request&, httplib::Response& res) {
            // Sends the piece at an offset, at most 64 KiB of it. The limit is exactly 1600 such
            // blocks, so the files one byte over end with a piece of a single byte.
            auto chunkOf = [size](size_t offset, size_t, httplib::DataSink& sink) {
                static const std::string block(1 << 16, 'x');
                size_t n = std::min(block.size(), size - offset);
                return sink.write(block.data(), n);
            };
            if (withLength) {
                // With a declared length the size is known from the headers, before any of the
                // body is read.
                res.set_content_provider(size, "application/zip", chunkOf);
            } else {
                // The count has to last from one piece to the next after the handler has returned,
                // and to stay the same one if the provider is copied, hence the shared pointer.
                auto sent = std::make_shared<size_t>(0);
                res.set_chunked_content_provider("application/zip",
                                                 [size, sent, chunkOf](size_t, httplib::DataSink& sink) {
                                                     // A chunked body has no length, so done() is what
                                                     // tells the client that it is complete.
                                                     if (*sent >= size) {
                                                         sink.done();
                                                         return true;
                                                     }
                                                     size_t n = std::min<size_t>(1 << 16, size - *sent);
                                                     *sent += n;
                                                     // *sent has already moved on by n, so this piece
                                                     // starts at *sent - n.
                                                     return chunkOf(*sent - n, n, sink);
                                                 });
            }
        });
    };
    // A file of exactly the limit is accepted and one more byte is refused. For the chunked files
    // that byte only shows while the body is being counted.
    serve("/exact-length.zip", kLimit, true);
    serve("/exact-chunked.zip", kLimit, false);
    serve("/over-length.zip", kLimit + 1, true);
    serve("/over-chunked.zip", kLimit + 1, false);
    for (std::string p : {"/exact-length.zip", "/exact-chunked.zip"}) {
        TempDir dir;
        auto d = tess::downloadFile(Context::background(), site.url(p), "", dir.path);
        ASSERT_TRUE(d) << p << ": " << d.error().text;
        EXPECT_EQ(fs::file_size(d->path), kLimit) << p;
    }
    for (std::string p : {"/over-length.zip", "/over-chunked.zip"}) {
        TempDir dir;
        auto d = tess::downloadFile(Context::background(), site.url(p), "", dir.path);
        ASSERT_FALSE(d) << p;
        EXPECT_EQ(d.error().text, "the file is larger than 100 MB") << p;
        // The chunked file is refused after much of it may have been received, and even then no
        // part of it may stay.
        EXPECT_TRUE(listing(dir.path).empty()) << p;
    }
}

TEST(Download, AnExistingFileIsNeverReplacedOrFollowed) {
    Site site;
    site.page("/doc.pdf", "%PDF-1.4 new", "application/pdf");
    TempDir dir, elsewhere;
    { std::ofstream(dir / "doc.pdf") << "mine"; }
    { std::ofstream(elsewhere / "target") << "outside"; }
    // The second name is taken by a link that leads out of the folder. Opening "doc 2.pdf" for
    // writing would follow it and overwrite the target, so the link has to count as an existing
    // file, and the download moves on to "doc 3.pdf".
    fs::create_symlink(elsewhere / "target", dir / "doc 2.pdf");
    auto d = tess::downloadFile(Context::background(), site.url("/doc.pdf"), "", dir.path);
    ASSERT_TRUE(d) << d.error().text;
    EXPECT_EQ(d->name, "doc 3.pdf");
    auto read = [](const std::string& p) {
        std::ifstream in(p);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    EXPECT_EQ(read(dir / "doc.pdf"), "mine");
    // The file behind the link is unchanged, so nothing was written through it.
    EXPECT_EQ(read(elsewhere / "target"), "outside");
    EXPECT_EQ(read(dir / "doc 3.pdf"), "%PDF-1.4 new");
    // In the sorted set the numbered names come first, because a blank sorts before a dot.
    EXPECT_THAT(listing(dir.path), ElementsAre("doc 2.pdf", "doc 3.pdf", "doc.pdf"));
}

TEST(Download, DownloadsOfTheSameNameAtOnceKeepApart) {
    Site site;
    site.get("/same.pdf", [&](const httplib::Request& req, httplib::Response& res) {
        site.nap(100ms);  // all of them hold their bodies at the same time
        res.set_content("%PDF-1.4 copy " + req.get_param_value("n"), "application/pdf");
    });
    TempDir dir;
    std::vector<std::thread> ts;
    // Sized in advance so that each thread writes only its own element and no lock is needed. The
    // starting value is an error, so a slot that was never filled fails the check below.
    std::vector<tess::Result<tess::DownloadedFile>> rs(6, std::unexpected(tess::Error::failed("not run")));
    // i is captured by value because the loop changes it while the threads run.
    for (int i = 0; i < 6; i++)
        ts.emplace_back([&, i] {
            rs[i] =
                tess::downloadFile(Context::background(), site.url("/same.pdf?n=" + std::to_string(i)), "", dir.path);
        });
    for (auto& t : ts) t.join();
    std::set<std::string> names, bodies;
    for (auto& r : rs) {
        ASSERT_TRUE(r) << r.error().text;
        // Which download gets which number depends on timing, so names and bodies are compared as
        // sets.
        names.insert(r->name);
        std::ifstream in(r->path);
        bodies.insert(std::string(std::istreambuf_iterator<char>(in), {}));
    }
    EXPECT_THAT(names, ElementsAre("same 2.pdf", "same 3.pdf", "same 4.pdf", "same 5.pdf", "same 6.pdf", "same.pdf"));
    // Six different bodies in six files: no copy replaced another or got mixed with it.
    EXPECT_EQ(bodies.size(), 6u);
    EXPECT_EQ(listing(dir.path), names);
}

TEST(Download, AFolderThatTakesNoFileAndACancelledCopy) {
    Site site;
    site.page("/doc.pdf", "%PDF-1.4", "application/pdf");
    site.get("/slow.pdf", [&](const httplib::Request&, httplib::Response& res) {
        // The provider never calls done(), so the body has no end of its own and the download is
        // still running when the cancel comes.
        res.set_chunked_content_provider("application/pdf", [&](size_t, httplib::DataSink& sink) {
            sink.write("%PDF-", 5);
            site.nap(50ms);
            return true;
        });
    });
    TempDir dir;
    std::string missing = dir / "no-such-folder";
    // A missing folder is reported with its path and is not created by the download.
    auto d = tess::downloadFile(Context::background(), site.url("/doc.pdf"), "", missing);
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().text, "could not write into " + missing);

    auto [ctx, cancel] = Context::withCancel(Context::background());
    // downloadFile blocks this thread, so the cancel has to come from another one, 300 ms into the
    // copy.
    std::thread stopper([&] {
        std::this_thread::sleep_for(300ms);
        cancel();
    });
    auto c = tess::downloadFile(ctx, site.url("/slow.pdf"), "", dir.path);
    // Joined before the assertions, because a failed ASSERT returns at once and destroying a
    // thread that was not joined ends the whole program.
    stopper.join();
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().text, "stopped before it finished");
    // The unfinished part file is removed on cancelling too.
    EXPECT_TRUE(listing(dir.path).empty());
}

}  // namespace
