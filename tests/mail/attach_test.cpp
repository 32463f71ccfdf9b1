// Saving attachments against the real Dovecot: the fixtures' parts, filters, names already there,
// size limits on generated big messages, two saves at once, a cancel part-way; the structure reader
// on hand-made BODYSTRUCTURE values; and writing the files, on a drive without hard links too.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <set>
#include <string>

#include "mail/attach.h"
#include "mail/mailbox.h"
#include "mailtest.h"
#include "shell/codec.h"
#include "shell/paths.h"
#include "shell/process.h"
#include "shell/settings.h"
#include "support/known_peers.h"

namespace {

using namespace tess;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

class Attach : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(support::startDovecot(dovecot_, dir_), "");
        ASSERT_EQ(support::saveMailFixtures(dir_), "");
        mailtest::trustCA(dir_ / "ca.pem");
        ::setenv("XDG_DATA_HOME", (dir_ / "xdg").c_str(), 1);
        makeDirs(dir_ / "data", 0700);
        makeDirs(folder(), 0755);
        resetSettingsForTest();
        updateSettings([](Settings& s) { s.Lang = "en"; });
        store_ = std::make_unique<MailStore>(dir_ / "data");
        MailAccount a;
        a.Email = "alice@example.test";
        a.IMAPHost = a.SMTPHost = "127.0.0.1";
        a.User = support::kAlice;
        a.Password = support::kAlicePass;
        ASSERT_EQ(store_->Save(Context::background(), a).second, "");
    }
    void TearDown() override {
        store_.reset();
        resetSettingsForTest();
    }
    std::string folder() const { return dir_ / "out"; }
    std::set<std::string> files() const {
        std::set<std::string> out;
        for (auto& e : fs::directory_iterator(folder())) out.insert(e.path().filename().string());
        return out;
    }
    static std::vector<std::string> names(const MailStore::Saved& s) {
        std::vector<std::string> out;
        for (const auto& f : s.files) out.push_back(f.Name);
        return out;
    }
    // Delivers a message of one attachment (its bytes as sent, under the transfer encoding) and
    // gives its UID (the fixtures hold 1 to 9).
    void deliver(const std::string& encoding, const std::string& sent) {
        std::string msg =
            "From: big@example.test\r\nTo: alice@example.test\r\nSubject: big\r\nDate: Tue, 15 Dec 2026 10:00:00 "
            "+0700\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=b1\r\n\r\n--b1\r\nContent-Type: "
            "text/plain\r\n\r\nsee attached\r\n--b1\r\nContent-Type: application/pdf; name=big.pdf\r\n"
            "Content-Disposition: attachment\r\nContent-Transfer-Encoding: " +
            encoding + "\r\n\r\n" + sent + "\r\n--b1--\r\n";
        ASSERT_EQ(
            support::runHelper({TESS_DOVEADM, "-c", dir_ / "dovecot.conf", "save", "-u", "alice", "-m", "INBOX"}, msg),
            "");
    }
    std::string rawlog() {
        std::string all;
        for (auto& e : fs::directory_iterator(dir_ / "rawlog/alice"))
            if (e.path().extension() == ".in") all += support::readText(e.path());
        return all;
    }

    support::PeerDir dir_;
    support::Peer dovecot_;
    std::unique_ptr<MailStore> store_;
};

TEST_F(Attach, TheFixturesPartsWithTheFilterAndTwice) {
    auto saved = store_->SaveAttachments(Context::background(), "", 5, folder(), attachmentWorthKeeping);
    // The picture is big enough to keep; the program is skipped without a word; the uuencoded part
    // is the one message.
    EXPECT_EQ(names(saved), (std::vector<std::string>{"รายงาน ประจำเดือน.pdf", "แผนผัง.png", "evil.pdf"}));
    ASSERT_TRUE(saved.error);
    EXPECT_EQ(saved.error->text, "“notes.txt” is packed in a way this app cannot open (x-uuencode) and was not saved.");
    EXPECT_EQ(files(), (std::set<std::string>{"รายงาน ประจำเดือน.pdf", "แผนผัง.png", "evil.pdf"}));
    std::string pdf = readFile(folder() + "/evil.pdf").value();
    EXPECT_EQ(pdf.rfind("%PDF-1.4", 0), 0u);
    EXPECT_EQ(fs::status(folder() + "/evil.pdf").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);

    auto again = store_->SaveAttachments(Context::background(), "", 5, folder(), attachmentWorthKeeping);
    EXPECT_TRUE(again.files.empty());
    EXPECT_EQ(again.already, (std::vector<std::string>{"รายงาน ประจำเดือน.pdf", "แผนผัง.png", "evil.pdf"}));
    EXPECT_EQ(files().size(), 3u);

    // A file of the same name and size but other bytes is not the attachment: the next name.
    ASSERT_TRUE(writeFileAtomic(folder() + "/evil.pdf", std::string(pdf.size(), 'x'), 0644));
    auto third = store_->SaveAttachments(Context::background(), "", 5, folder(),
                                         [](const std::string& n, int64_t) { return n == "evil.pdf"; });
    EXPECT_EQ(names(third), (std::vector<std::string>{"evil 2.pdf"}));
    EXPECT_FALSE(third.error);
    EXPECT_EQ(readFile(folder() + "/evil 2.pdf").value(), pdf);

    // The forwarded message's document comes from inside the enclosed message.
    auto fwd = store_->SaveAttachments(Context::background(), "", 7, folder(), nullptr);
    EXPECT_EQ(names(fwd), (std::vector<std::string>{"contract.docx"}));
    EXPECT_EQ(readFile(folder() + "/contract.docx").value().rfind("PK\x03\x04", 0), 0u);
    EXPECT_NE(rawlog().find("BODY.PEEK[2.2]"), std::string::npos) << rawlog();
}

TEST_F(Attach, RefusalsThatSaveNothing) {
    struct Case {
        std::string what, key;
        uint32_t uid;
        std::string folder, error;
    };
    std::string file = folder() + "/plain.txt";
    ASSERT_TRUE(writeFileAtomic(file, "x", 0644));
    const std::vector<Case> cases = {
        {"no such account", "nobody", 5, folder(), "That mail account was not found."},
        {"no folder", "", 5, folder() + "/missing", "That folder does not exist."},
        {"a file, not a folder", "", 5, file, "That folder does not exist."},
        {"no such message", "", 77, folder(), "That message is no longer in the inbox."},
    };
    for (const auto& c : cases) {
        auto s = store_->SaveAttachments(Context::background(), c.key, c.uid, c.folder, nullptr);
        ASSERT_TRUE(s.error) << c.what;
        EXPECT_EQ(s.error->text, c.error) << c.what;
        EXPECT_TRUE(s.files.empty()) << c.what;
    }
    EXPECT_EQ(files(), (std::set<std::string>{"plain.txt"}));
}

TEST_F(Attach, BigMessagesWithinAndOverTheLimits) {
    const int64_t MiB = 1048576;
    // 45 MiB of base64: saved whole (33 MiB decoded).
    std::string bytes(33 * MiB + 17, '\0');
    for (size_t i = 0; i < bytes.size(); i++) bytes[i] = char((i * 2654435761u) >> 13);
    std::string b64 = base64Encode(bytes), lines;
    for (size_t i = 0; i < b64.size(); i += 76) lines += b64.substr(i, 76) + "\r\n";
    deliver("base64", lines);  // UID 10
    lines.clear();
    b64.clear();
    // 55 MiB in the binary encoding inside a 56 MiB message: refused before its bytes travel.
    deliver("binary", std::string(55 * MiB, 'a'));  // UID 11
    // A 61 MiB message: refused at its size.
    deliver("7bit", std::string(61 * MiB, 'b'));  // UID 12

    auto ok = store_->SaveAttachments(Context::background(), "", 10, folder(), nullptr);
    EXPECT_FALSE(ok.error) << ok.error->text;
    ASSERT_EQ(names(ok), (std::vector<std::string>{"big.pdf"}));
    EXPECT_EQ(readFile(folder() + "/big.pdf").value() == bytes, true);

    auto binary = store_->SaveAttachments(Context::background(), "", 11, folder(), nullptr);
    ASSERT_TRUE(binary.error);
    EXPECT_EQ(binary.error->text, "“big.pdf” is larger than 50 MB and was not saved.");
    EXPECT_EQ(rawlog().find("UID FETCH 11 (UID BODY.PEEK[2])"), std::string::npos);

    auto huge = store_->SaveAttachments(Context::background(), "", 12, folder(), nullptr);
    ASSERT_TRUE(huge.error);
    EXPECT_EQ(huge.error->text, "That message is larger than 60 MB. Its attachments were not fetched.");
    EXPECT_EQ(files(), (std::set<std::string>{"big.pdf"}));
}

// Dovecot gives a Content-Type it cannot read as an empty type: the structure still serves, and
// only the attachment travels.
TEST_F(Attach, ABrokenContentTypeKeepsTheStructure) {
    std::string msg =
        "From: a@example.test\r\nTo: alice@example.test\r\nSubject: broken\r\nMIME-Version: 1.0\r\n"
        "Content-Type: multipart/mixed; boundary=b1\r\n\r\n--b1\r\nContent-Type: text\r\n\r\nno subtype\r\n"
        "--b1\r\nContent-Type: <html>\r\n\r\na tag\r\n--b1\r\nContent-Type: application/pdf; name=r.pdf\r\n"
        "Content-Transfer-Encoding: base64\r\n\r\n" +
        base64Encode("%PDF-1.4 r") + "\r\n--b1--\r\n";
    ASSERT_EQ(
        support::runHelper({TESS_DOVEADM, "-c", dir_ / "dovecot.conf", "save", "-u", "alice", "-m", "INBOX"}, msg),
        "");  // UID 10
    auto saved = store_->SaveAttachments(Context::background(), "", 10, folder(), nullptr);
    EXPECT_FALSE(saved.error) << saved.error->text;
    EXPECT_EQ(names(saved), (std::vector<std::string>{"r.pdf"}));
    EXPECT_EQ(readFile(folder() + "/r.pdf").value(), "%PDF-1.4 r");
    std::string log = rawlog();
    EXPECT_NE(log.find("UID FETCH 10 (UID BODY.PEEK[3])"), std::string::npos) << log;
    EXPECT_EQ(log.find("BODY.PEEK[]"), std::string::npos) << log;
}

TEST_F(Attach, TwoSavesAtOnceAndACancelPartWay) {
    auto one = std::async(std::launch::async,
                          [&] { return store_->SaveAttachments(Context::background(), "", 5, folder(), nullptr); });
    auto two = std::async(std::launch::async,
                          [&] { return store_->SaveAttachments(Context::background(), "", 5, folder(), nullptr); });
    auto a = one.get(), b = two.get();
    // Each attachment is either written or found there by each save; nothing half-written is left.
    EXPECT_EQ(a.files.size() + a.already.size(), 3u);
    EXPECT_EQ(b.files.size() + b.already.size(), 3u);
    for (const auto& name : files()) {
        EXPECT_EQ(name.find(".part"), std::string::npos) << name;
        std::string got = readFile(folder() + "/" + name).value();
        if (name.find(".pdf") != std::string::npos) {
            EXPECT_EQ(got.rfind("%PDF-1.4", 0), 0u) << name;
        }
    }
    fs::remove_all(folder());
    makeDirs(folder(), 0755);

    auto [ctx, cancel] = Context::withCancel(Context::background());
    int calls = 0;
    auto part = store_->SaveAttachments(ctx, "", 5, folder(), [&](const std::string&, int64_t) {
        if (++calls == 3) cancel();
        return true;
    });
    EXPECT_EQ(names(part), (std::vector<std::string>{"รายงาน ประจำเดือน.pdf", "แผนผัง.png"}));
    ASSERT_TRUE(part.error);
    EXPECT_EQ(part.error->text, "Cancelled.");
    EXPECT_EQ(files().size(), 2u);
}

TEST(AttachStructure, ReadsPartsPathsAndNames) {
    auto parse = [](const std::string& text) {
        ImapParser p(nullptr, "(BODYSTRUCTURE " + text + ")", 0);
        auto vals = p.values(0);
        EXPECT_TRUE(vals && vals->size() == 1 && (*vals)[0].list.size() == 2) << text;
        return vals && !vals->empty() && (*vals)[0].list.size() == 2 ? (*vals)[0].list[1] : ImapVal{};
    };
    std::vector<MailPart> parts;
    // Mixed: text, a PDF with an RFC 2231 Thai name, a forwarded message holding a docx.
    ImapVal mixed = parse(
        "((\"text\" \"plain\" (\"charset\" \"utf-8\") NIL NIL \"7bit\" 10 1 NIL NIL NIL)"
        "(\"application\" \"pdf\" (\"name\" \"x.pdf\") NIL NIL \"base64\" 78 NIL "
        "(\"attachment\" (\"filename*0*\" \"UTF-8''%E0%B8%A3%E0%B8%B2\" \"filename*1*\" \"%E0%B8%A2.pdf\")) NIL)"
        "(\"message\" \"rfc822\" NIL NIL NIL \"7bit\" 300 (NIL NIL NIL NIL NIL NIL NIL NIL NIL NIL) "
        "((\"text\" \"plain\" NIL NIL NIL \"7bit\" 3 1)(\"application\" \"msword\" (\"name\" \"=?utf-8?B?4LiB?=.doc\") "
        "\"<c1>\" NIL \"BASE64\" 156 NIL NIL) \"mixed\") 9) \"mixed\" (\"boundary\" \"b\"))");
    ASSERT_TRUE(imapStructure(mixed, "", 0, parts));
    ASSERT_EQ(parts.size(), 4u);
    EXPECT_EQ(parts[0].path, "1");
    EXPECT_EQ(parts[1].path, "2");
    EXPECT_EQ(parts[1].name, "ราย.pdf");
    EXPECT_EQ(parts[1].disp, "attachment");
    EXPECT_EQ(parts[1].decodedSize(), 57);
    EXPECT_EQ(parts[2].path, "3.1");
    EXPECT_EQ(parts[3].path, "3.2");
    EXPECT_EQ(parts[3].name, "ก.doc");
    EXPECT_EQ(parts[3].cid, "c1");
    EXPECT_EQ(parts[3].encoding, "base64");
    EXPECT_EQ(parts[3].media, "application/msword");

    // A single part is section 1; shapes that cannot be read give false.
    parts.clear();
    ASSERT_TRUE(imapStructure(parse("(\"application\" \"pdf\" NIL NIL NIL \"base64\" x)"), "", 0, parts));
    EXPECT_EQ(parts[0].path, "1");
    EXPECT_EQ(parts[0].size, 0);
    // Dovecot's shape for the types "text" and "<html>": plain text, as the walk reads them.
    parts.clear();
    ASSERT_TRUE(
        imapStructure(parse("((\"text\" \"\" (\"charset\" \"us-ascii\") NIL NIL \"7bit\" 10 0 NIL NIL NIL NIL)"
                            "(\"\" \"\" NIL NIL NIL \"7bit\" 10 NIL NIL NIL NIL)"
                            "(\"application\" \"pdf\" (\"name\" \"r.pdf\") NIL NIL \"base64\" 8 NIL NIL NIL NIL)"
                            " \"mixed\" (\"boundary\" \"XX\") NIL NIL NIL)"),
                      "", 0, parts));
    ASSERT_EQ(parts.size(), 3u);
    EXPECT_EQ(parts[0].media, "text/plain");
    EXPECT_EQ(parts[1].media, "text/plain");
    EXPECT_EQ(parts[2].path, "3");
    EXPECT_FALSE(parts[1].attached());
    std::string deep = "(\"text\" \"plain\" NIL NIL NIL \"7bit\" 1)";
    for (int i = 0; i < 22; i++) deep = "(" + deep + " \"mixed\")";
    for (const std::string& bad : {std::string("()"), std::string("((\"text\" \"plain\" NIL NIL NIL \"7bit\" 1))"),
                                   std::string("(\"text\" \"plain\" NIL NIL NIL \"7bit\")"), deep}) {
        std::vector<MailPart> out;
        EXPECT_FALSE(imapStructure(parse(bad), "", 0, out)) << bad;
    }
}

// Free names, identical files found, another save's ".part" skipped, and the publishing step that
// never replaces a name taken after it was looked at: in dir, which may be on any file system.
void checkWriting(const std::string& dir) {
    struct Case {
        std::string name, bytes, saved, existing;
    };
    const std::vector<Case> cases = {
        {"report.pdf", "one", "report.pdf", ""},   {"report.pdf", "one", "", "report.pdf"},
        {"report.pdf", "two", "report 2.pdf", ""},  // same size, other bytes
        {"report.pdf", "two", "", "report 2.pdf"}, {"report.pdf", "three", "report 3.pdf", ""},
        {"a:b?.txt", "x", "a-b-.txt", ""},         {"noext", "x", "noext", ""},
    };
    for (const auto& c : cases) {
        auto w = mailWriteFile(dir, c.name, c.bytes);
        ASSERT_FALSE(w.error) << c.name << ": " << w.error->text << " (" << w.error->unwrap()->text << ")";
        EXPECT_EQ(w.existing, c.existing) << c.name << " " << c.bytes;
        if (!c.saved.empty()) {
            EXPECT_EQ(w.name, c.saved);
            EXPECT_EQ(readFile(dir + "/" + c.saved).value(), c.bytes);
        }
    }
    // A ".part" of another save in progress is left alone and its name skipped.
    ASSERT_TRUE(writeFileAtomic(dir + "/busy.txt.part", "half", 0644));
    auto w = mailWriteFile(dir, "busy.txt", "whole");
    EXPECT_EQ(w.name, "busy 2.txt");
    EXPECT_EQ(readFile(dir + "/busy.txt.part").value(), "half");
    for (auto& e : fs::directory_iterator(dir))
        EXPECT_TRUE(e.path().extension() != ".part" || e.path().filename() == "busy.txt.part") << e.path();

    // Another program took the name between the look and the publishing.
    std::string part = dir + "/late.pdf.part", taken = dir + "/late.pdf", free = dir + "/late 2.pdf";
    ASSERT_TRUE(writeFileAtomic(part, "ours", 0644));
    ASSERT_TRUE(writeFileAtomic(taken, "theirs", 0644));
    EXPECT_EQ(mailPublishFile(part, taken, "ours"), EEXIST);
    EXPECT_EQ(readFile(taken).value(), "theirs");
    EXPECT_EQ(mailPublishFile(part, free, "ours"), 0);
    EXPECT_EQ(readFile(free).value(), "ours");
}

TEST(AttachStructure, WriteFileNames) {
    resetSettingsForTest();
    updateSettings([](Settings& s) { s.Lang = "en"; });
    std::string dir = (fs::temp_directory_path() / ("attach-names-" + std::to_string(::getpid()))).string();
    fs::remove_all(dir);
    makeDirs(dir, 0755);
    checkWriting(dir);
    // A folder that cannot be written: the sentence, and no ".part" left.
    ::chmod(dir.c_str(), 0555);
    auto denied = mailWriteFile(dir, "new.txt", "x");
    ::chmod(dir.c_str(), 0755);
    if (::geteuid() != 0) {
        ASSERT_TRUE(denied.error);
        EXPECT_EQ(denied.error->text, "Could not write “new.txt” into that folder.");
    }
    EXPECT_FALSE(fs::exists(dir + "/new.txt.part"));
    fs::remove_all(dir);
    resetSettingsForTest();
}

// A folder on a file system without hard links, as on FAT32 and exFAT drives and many network shares:
// an exFAT image mounted through FUSE from a loop device (root only). The mount is in the test
// binary's own mount namespace; it goes with the drive.
class NoLinksDrive {
public:
    NoLinksDrive() {
        dir_ = (fs::temp_directory_path() / ("attach-exfat-" + std::to_string(::getpid()))).string();
        fs::remove_all(dir_);
        makeDirs(folder(), 0755);
        std::string image = dir_ + "/drive.img";
        if (!writeFileAtomic(image, "", 0600) || ::truncate(image.c_str(), 32 << 20) != 0) {
            why_ = "cannot make " + image;
            return;
        }
        why_ = run({TESS_MKFS_EXFAT, image});
        if (why_.empty()) why_ = run({TESS_MOUNT, "-t", "exfat-fuse", "-o", "loop", image, folder()});
        mounted_ = why_.empty();
    }
    ~NoLinksDrive() {
        if (mounted_ && !run({TESS_UMOUNT, folder()}).empty()) return;  // never remove through a mount
        fs::remove_all(dir_);
    }
    NoLinksDrive(const NoLinksDrive&) = delete;
    NoLinksDrive& operator=(const NoLinksDrive&) = delete;

    std::string folder() const { return dir_ + "/drive"; }
    const std::string& error() const { return why_; }

private:
    static std::string run(const std::vector<std::string>& argv) {
        if (argv[0].empty()) return "not installed (scripts/deps.sh installs exfatprogs and exfat-fuse)";
        auto r = runCapture(Context::background(), argv);
        if (!r) return argv[0] + ": " + r.error().text;
        if (!r->ok()) return argv[0] + " failed: " + r->err + r->out;
        return "";
    }
    std::string dir_, why_;
    bool mounted_ = false;
};

TEST(AttachStructure, WriteFileWithoutHardLinks) {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting an exFAT image from a loop device needs root";
    resetSettingsForTest();
    updateSettings([](Settings& s) { s.Lang = "en"; });
    NoLinksDrive drive;
    ASSERT_EQ(drive.error(), "");
    std::string dir = drive.folder();
    ASSERT_TRUE(writeFileAtomic(dir + "/probe", "x", 0644));
    ASSERT_NE(::link((dir + "/probe").c_str(), (dir + "/probe2").c_str()), 0) << "this drive makes links";
    fs::remove(dir + "/probe");
    checkWriting(dir);
    resetSettingsForTest();
}

}  // namespace
