// Outgoing mail: the address rule, the recipient check, the header encoders and the message, the
// message also read back by Python's email package.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <re2/re2.h>

#include <string>
#include <vector>

#include "mail/compose.h"
#include "mailtest.h"
#include "base/buildinfo.h"
#include "base/codec.h"
#include "base/json.h"
#include "base/strutil.h"
#include "os/process.h"

namespace {

using namespace tess;
using ::testing::HasSubstr;

using mailtest::kThai;

// Joins n copies of s, and gives an empty string for n = 0. Sizes in the tests below are in bytes,
// so 15 copies of a three-byte Thai letter count as 45.
std::string repeat(const std::string& s, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; i++) out += s;
    return out;
}

// The text of the encoded words, decoded and joined.
std::string decodeWords(const std::vector<std::string>& words) {
    std::string out;
    for (const auto& w : words) {
        // The prefix is 10 characters and the suffix 2, hence the 10 and 12 below:
        // "=?UTF-8?B?YWJj?=" has 16, which leaves the 4 characters "YWJj", decoded to "abc".
        EXPECT_TRUE(startsWith(w, "=?UTF-8?B?") && endsWith(w, "?=")) << w;
        auto d = base64Decode(w.substr(10, w.size() - 12));
        EXPECT_TRUE(d) << w;
        // A word that fails to decode adds nothing, so the remaining words are still checked after
        // the failure is reported.
        out += d.value_or("");
    }
    return out;
}

// Splits at CRLF pairs only, so a lone LF stays inside its line and makes the comparison with the
// expected text fail.
std::vector<std::string> lines(const std::string& s) { return split(s, "\r\n"); }

// The rule is looser than the mail grammar in places and stricter in others: parentheses pass
// unquoted, while blanks, controls, DEL, non-ASCII bytes, quotes, commas, semicolons, backslashes
// and angle brackets are refused. Both sides of the last "@" must be non-empty. The length limit
// is 254 bytes: 250 letters plus the 4 of "@b.c" pass, one more fails.
TEST(MailAddressRule, Table) {
    struct Case {
        std::string address;
        bool ok;
    } cases[] = {
        {"a@b", true},
        {"first.last+tag@example.test", true},
        {"a@b@c", true},  // only the last "@" counts
        {"@example.test", false},
        {"user@", false},
        {"user", false},
        {"", false},
        {"us er@example.test", false},
        {"user@exa\tmple.test", false},
        {"user\x7f@example.test", false},
        {"\xc3\xa9@example.test", false},
        {"<a@b>", false},
        {"a\"b@c", false},
        {"a,b@c", false},
        {"a;b@c", false},
        {"a\\b@c", false},
        {"a(b)@c", true},
        {std::string(250, 'a') + "@b.c", true},  // 254 bytes
        {std::string(251, 'a') + "@b.c", false},
    };
    for (const auto& c : cases) EXPECT_EQ(mailAddressOK(c.address), c.ok) << c.address;
}

// Fixture for tests whose expected sentences depend on the language: Table expects English ones,
// and the other test calls thai() before it expects Thai ones.
class MailRecipients : public mailtest::LangTest {};

std::string show(const std::vector<MailAddr>& list) {
    std::string out;
    for (const auto& a : list) out += (out.empty() ? "" : " | ") + a.name + " <" + a.address + ">";
    return out;
}

// The texts are read as one list: a semicolon separates like a comma, and an address repeated in
// other letter cases is kept once, with its first name and spelling. A bad text refuses the whole
// list, even when good addresses came before it.
TEST_F(MailRecipients, Table) {
    const std::string badStart = "This recipient address does not look right: ";
    // The sentence quotes the text trimmed first and cut afterwards, so 100 characters hold nine
    // copies of 11 and the "n" of the tenth.
    std::string longBad = repeat("no-at-sign ", 15);  // 165 characters
    struct Case {
        const char* what;
        std::vector<std::string> texts;
        std::string want;  // the list shown, or the sentence
    } cases[] = {
        {"one bare address", {"ann@example.test"}, " <ann@example.test>"},
        {"two in one text split by ;",
         {"ann@example.test; bob@example.test"},
         " <ann@example.test> |  <bob@example.test>"},
        {"names, quotes and brackets",
         {"Ann Lee <ann@example.test>, \"Lee, Bob\" <bob@example.test>"},
         "Ann Lee <ann@example.test> | Lee, Bob <bob@example.test>"},
        {"the same address in two letter cases",
         {"Ann <Ann@Example.test>", "ann@example.TEST"},
         "Ann <Ann@Example.test>"},
        {"texts of only commas and blanks are skipped", {" , ; ", "ann@example.test", ""}, " <ann@example.test>"},
        {"empty items between separators",
         {";;ann@example.test,,;bob@example.test;"},
         " <ann@example.test> |  <bob@example.test>"},
        {"a Thai display name", {kThai + " <ann@example.test>"}, kThai + " <ann@example.test>"},
        {"nothing at all", {}, "Add at least one recipient."},
        {"only separators", {" ;, ", ","}, "Add at least one recipient."},
        {"not an address", {"ann at example"}, badStart + "ann at example"},
        {"the text as changed by the ; rule", {" ann@x.test; not one "}, badStart + "ann@x.test, not one"},
        {"an address the rule refuses", {"\"a,b\"@example.test"}, badStart + "a,b@example.test"},
        {"a parsed address without a domain part", {"Ann <ann@>"}, badStart + "Ann <ann@>"},
        {"the null sender", {"Daemon <>"}, badStart + "Daemon <>"},
        {"an error stops at the first bad text", {"ann@example.test", "bad", "bob@example.test"}, badStart + "bad"},
        {"a long text is cut to 100 characters", {longBad}, badStart + std::string(trimASCII(longBad)).substr(0, 100)},
    };
    for (const auto& c : cases) {
        auto r = mailRecipients(c.texts);
        // A single string covers both outcomes, so a list where an error was expected, or the
        // reverse, fails with the actual text printed.
        EXPECT_EQ(r ? show(*r) : r.error().text, c.want) << c.what;
        if (!r) {
            // A refused recipient is the user's to correct, so each error in the table must carry
            // the User kind.
            EXPECT_EQ(r.error().kind, MailError::Kind::User) << c.what;
        }
    }
}

TEST_F(MailRecipients, ParserFailureKeepsACauseAndThaiSentences) {
    auto r = mailRecipients({"not an address"});
    ASSERT_FALSE(r);
    // The parser's own error must stay reachable behind the sentence shown to the user.
    EXPECT_NE(r.error().unwrap(), nullptr);
    // The language is switched before the calls below, since they are the ones that produce the
    // sentences compared.
    thai();
    EXPECT_EQ(mailRecipients({}).error().text, "กรุณาระบุผู้รับอย่างน้อยหนึ่งคน");
    EXPECT_EQ(mailRecipients({"x"}).error().text, "อีเมลผู้รับนี้ดูไม่ถูกต้อง: x");
}

// The limit of 42 bytes comes out as 56 base64 characters, and with the 12 of prefix and suffix as
// a word of 68, the bound checked below. A piece ends early rather than split a character: 41
// letters and a three-byte Thai letter would make 44, so the pieces are 41 and 3. Bytes that form
// no valid character may be parted anywhere, as 41 letters, ff and fe give 42 and 1.
TEST(MailEncodedWords, PiecesOfAtMost42BytesNeverInsideACharacter) {
    std::string thai15 = repeat("\xe0\xb8\x81", 15);  // 45 bytes
    struct Case {
        const char* what;
        std::string text;
        std::vector<size_t> pieces;  // decoded bytes per word
    } cases[] = {
        {"empty", "", {}},
        {"short", "abc", {3}},
        {"exactly 42", std::string(42, 'a'), {42}},
        {"43 bytes", std::string(43, 'a'), {42, 1}},
        {"Thai characters stay whole", thai15, {42, 3}},
        {"a character that would cross 42 moves on", std::string(41, 'a') + "\xe0\xb8\x81", {41, 3}},
        {"an invalid byte is a character of one byte", std::string(41, 'a') + "\xff\xfe", {42, 1}},
        {"a cut sequence counts byte by byte", std::string(40, 'a') + "\xe0\xb8" + "bc", {42, 2}},
    };
    for (const auto& c : cases) {
        auto words = mailEncodedWords(c.text);
        // The counts must agree before the loop, which uses the same index for the words and the
        // expected pieces.
        ASSERT_EQ(words.size(), c.pieces.size()) << c.what;
        for (size_t i = 0; i < words.size(); i++) {
            EXPECT_EQ(decodeWords({words[i]}).size(), c.pieces[i]) << c.what;
            EXPECT_LE(words[i].size(), 68u) << c.what;
        }
        // Joined again, the words must give back the exact input, invalid bytes included: this
        // encoder cleans nothing.
        EXPECT_EQ(decodeWords(words), c.text) << c.what;
    }
    // The cases above decode with the project's own base64Decode, so one literal result is
    // compared as well.
    EXPECT_EQ(mailEncodedWords("abc"), std::vector<std::string>{"=?UTF-8?B?YWJj?="});
}

// The column tells how much of the first line is taken before the first word. A break is CRLF and
// a blank, and that blank counts as column 1 of the new line. In the fourth case the second w70
// ends at 1 + 70 = 71, "abcdef" fits exactly at 71 + 1 + 6 = 78, and "g" would reach 80, so it
// moves on. A word too long for any line gets one of its own.
TEST(MailFold, BreaksBeforeAWordThatWouldPassColumn78) {
    std::string w70(70, 'w');
    struct Case {
        const char* what;
        size_t column;
        std::vector<std::string> words;
        std::string want;
    } cases[] = {
        {"no words", 9, {}, ""},
        {"one long word is never split", 9, {std::string(100, 'x')}, std::string(100, 'x')},
        {"fits exactly at 78", 4, {w70, "abc"}, w70 + " abc"},  // 4 + 70 + 1 + 3 = 78
        {"one more breaks", 5, {w70, "abc"}, w70 + "\r\n abc"},
        {"after a break the line starts at 1", 4, {w70, w70, "abcdef", "g"}, w70 + "\r\n " + w70 + " abcdef\r\n g"},
        {"a long word after a break", 4, {"a", std::string(90, 'z'), "b"}, "a\r\n " + std::string(90, 'z') + "\r\n b"},
    };
    for (const auto& c : cases) EXPECT_EQ(mailFold(c.column, c.words), c.want) << c.what;
}

// The value of a folded header unfolded: CRLF + blank removed between words.
std::string unfoldWords(const std::string& v) {
    std::vector<std::string> words;
    // Trimming removes the blank that starts a continuation line, which would otherwise give an
    // empty word that fails the prefix check in decodeWords.
    for (auto& line : lines(v))
        for (auto& w : split(std::string(trimASCII(line)), " ")) words.push_back(w);
    return decodeWords(words);
}

// Cleaning comes before the choice of form: controls and runs of blanks become one blank, the ends
// are trimmed and invalid bytes dropped. The result stays plain if it is ASCII of at most 900
// bytes, otherwise it becomes folded encoded words.
TEST(MailSubject, Table) {
    std::string ascii900(900, 's');
    struct Case {
        const char* what;
        // The literal with the invalid byte is written in two parts because a hex escape takes
        // every hex digit that follows: joined, the "e" would become part of the escape.
        std::string subject;
        std::string want;  // plain value, or "" with encoded set
        bool encoded;
        std::string text;  // the encoded words' text
    } cases[] = {
        {"blank", "   ", "", false, ""},
        {"runs of blanks and controls", "\t Re:  lunch\r\n\x01 today\x7f ", "Re: lunch today", false, ""},
        {"invalid bytes dropped",
         "caf\xff"
         "e",
         "cafe", false, ""},
        {"900 ASCII bytes as they are", ascii900, ascii900, false, ""},
        {"901 ASCII bytes are encoded", ascii900 + "s", "", true, ascii900 + "s"},
        {"a non-ASCII character is encoded", "Hello " + kThai, "", true, "Hello " + kThai},
        {"encoded text is the cleaned text", "  a\tb  " + kThai + "\xff ", "", true, "a b " + kThai},
    };
    for (const auto& c : cases) {
        std::string v = mailSubject(c.subject);
        // An encoded value is not compared literally: its start, its decoded text and its line
        // lengths are checked instead.
        if (!c.encoded) {
            EXPECT_EQ(v, c.want) << c.what;
            continue;
        }
        EXPECT_TRUE(startsWith(v, "=?UTF-8?B?")) << c.what;
        EXPECT_EQ(unfoldWords(v), c.text) << c.what;
        auto ls = lines(v);
        // The first line also carries "Subject: ", 9 characters that are not in the value, so it
        // has only 69 left of the 78.
        for (size_t i = 0; i < ls.size(); i++) EXPECT_LE(ls[i].size() + (i == 0 ? 9 : 0), 78u) << c.what;
    }
}

// Display names are cleaned like subjects, then quoted, with a backslash before each quote and
// backslash. A name that is blank after cleaning leaves the bare address without brackets. The
// local part is quoted only if it is no dot-atom, which matters because mailAddressOK lets
// "a(b)@c" through and unquoted parentheses would read as a comment.
TEST(MailToHeader, Table) {
    struct Case {
        const char* what;
        std::vector<MailAddr> to;
        std::string want;
    } cases[] = {
        {"bare", {{"", "ann@example.test"}}, "ann@example.test"},
        {"blank name is none", {{" \t ", "ann@example.test"}}, "ann@example.test"},
        {"ASCII name", {{"  Ann   Lee ", "ann@example.test"}}, "\"Ann Lee\" <ann@example.test>"},
        {"quotes and backslashes escaped", {{"A \"B\" \\C", "a@x.test"}}, "\"A \\\"B\\\" \\\\C\" <a@x.test>"},
        {"a local part that is no dot-atom is quoted", {{"Ann", "a(b)@x.test"}}, "\"Ann\" <\"a(b)\"@x.test>"},
        {"a dotted local part is a dot-atom", {{"Ann", "a.b@x.test"}}, "\"Ann\" <a.b@x.test>"},
        {"two dots in a row are not", {{"Ann", "a..b@x.test"}}, "\"Ann\" <\"a..b\"@x.test>"},
        {"commas between recipients only",
         {{"", "a@x.test"}, {"B", "b@x.test"}, {"", "c@x.test"}},
         "a@x.test, \"B\" <b@x.test>, c@x.test"},
    };
    for (const auto& c : cases) EXPECT_EQ(mailToHeader(c.to), c.want) << c.what;

    // A Thai name: its encoded words, then the address in brackets, the comma after the bracket.
    std::string v = mailToHeader({{kThai + " " + kThai + " " + kThai, "ann@example.test"}, {"", "bob@example.test"}});
    // Folding turned some blanks into CRLF and a blank, so this restores the value to one line
    // whatever the break positions.
    std::string flat = replaceAll(v, "\r\n ", " ");
    EXPECT_THAT(flat, HasSubstr("?= <ann@example.test>, bob@example.test"));
    // Everything before the first " <" is the first recipient's name, so the split yields its
    // encoded words alone.
    auto words = split(flat.substr(0, flat.find(" <")), " ");
    EXPECT_EQ(words.size(), 2u);  // 62 bytes: 42 + 20
    EXPECT_EQ(decodeWords(words), kThai + " " + kThai + " " + kThai);
    for (auto& line : lines(v)) EXPECT_LE(line.size(), 78u);
}

// Date, weekday and time are those of the timestamp's own zone, not of UTC.
// 1969-12-31T23:00:00-01:00 is midnight of 1 January 1970 in UTC, yet the header must say Wed, 31
// Dec 1969. The zone loses its colon, and Z becomes +0000.
TEST(MailDateHeader, DayMonthAndZone) {
    struct Case {
        const char* rfc3339;
        std::string want;
    } cases[] = {
        {"2026-12-07T14:29:05+07:00", "Mon, 07 Dec 2026 14:29:05 +0700"},
        {"2026-12-06T23:59:59-03:30", "Sun, 06 Dec 2026 23:59:59 -0330"},
        {"2027-01-01T00:00:00Z", "Fri, 01 Jan 2027 00:00:00 +0000"},
        {"1969-12-31T23:00:00-01:00", "Wed, 31 Dec 1969 23:00:00 -0100"},
        {"2024-02-29T12:00:00+05:45", "Thu, 29 Feb 2024 12:00:00 +0545"},
    };
    for (const auto& c : cases) {
        auto t = parseRFC3339(c.rfc3339);
        // Stops here if the text does not parse, because the next line dereferences the result.
        ASSERT_TRUE(t) << c.rfc3339;
        EXPECT_EQ(mailDateHeader(*t), c.want) << c.rfc3339;
    }
}

// The header block and the body of a composed message.
struct Parts {
    // One entry per physical line: a folded field would take several and shift the indexes after
    // it, so tests that use fixed indexes keep their fields short.
    std::vector<std::string> header;
    std::string body;
};
Parts partsOf(const std::string& m) {
    // The first empty line ends the header, and the 4 bytes of CRLF CRLF belong to neither part.
    // Later empty lines stay in the body.
    size_t end = m.find("\r\n\r\n");
    EXPECT_NE(end, std::string::npos);
    return {lines(m.substr(0, end)), m.substr(end + 4)};
}

// A fixed moment with its zone, which makes the Date field predictable in each composed message.
Timestamp when() { return *parseRFC3339("2026-12-07T14:29:05+07:00"); }

TEST(MailCompose, HeaderFieldsInOrder) {
    std::string m = mailCompose("me@example.test", {{"Ann", "ann@example.test"}}, "Hi", "Hello", when());
    auto p = partsOf(m);
    // The indexes below need all nine lines, so a wrong count ends the test and prints the
    // message.
    ASSERT_EQ(p.header.size(), 9u) << m;
    EXPECT_EQ(p.header[0], "From: me@example.test");
    EXPECT_EQ(p.header[1], "To: \"Ann\" <ann@example.test>");
    EXPECT_EQ(p.header[2], "Subject: Hi");
    EXPECT_EQ(p.header[3], "Date: Mon, 07 Dec 2026 14:29:05 +0700");
    // The identifier differs from message to message, so only its shape is compared: 32 lowercase
    // hex digits, then the domain of the From address.
    EXPECT_TRUE(RE2::FullMatch(p.header[4], "Message-ID: <[0-9a-f]{32}@example\\.test>")) << p.header[4];
    EXPECT_EQ(p.header[5], "MIME-Version: 1.0");
    // Taken from the build's version constant, so a new version needs no change here.
    EXPECT_EQ(p.header[6], "X-Mailer: TessarineAI-Windows/" + std::string(appVersion));
    EXPECT_EQ(p.header[7], "Content-Type: text/plain; charset=UTF-8");
    EXPECT_EQ(p.header[8], "Content-Transfer-Encoding: quoted-printable");
    EXPECT_EQ(p.body, "Hello\r\n");
    // A fresh Message-ID every time.
    EXPECT_NE(partsOf(mailCompose("me@example.test", {{"", "a@x.test"}}, "Hi", "Hello", when())).header[4],
              p.header[4]);
    // A blank subject stays an empty value.
    EXPECT_EQ(partsOf(mailCompose("me@example.test", {{"", "a@x.test"}}, " ", "x", when())).header[2], "Subject: ");
}

// Line ends are normalised and trailing blank lines dropped before encoding, and exactly one CRLF
// closes the body. Only the last blank or tab of a line is escaped: "c" with two blanks becomes "c
// =20". A line of 76 fits as it is, but a broken one keeps 75 characters because the soft break's
// "=" takes the last place. An escape moves whole: after 74 letters "=3D" would end at 77, so the
// break comes before it.
TEST(MailCompose, BodyForms) {
    std::string line200(200, 'q');
    struct Case {
        const char* what;
        std::string body;
        std::string want;  // quoted-printable body as sent
    } cases[] = {
        {"empty body is one line end", "", "\r\n"},
        {"line ends made CRLF, trailing blank lines dropped", "a\nb\r\nc\rd\n\n\r\n\n", "a\r\nb\r\nc\r\nd\r\n"},
        {"= and controls encoded", "1+1=2\tok\x01", "1+1=3D2\tok=01\r\n"},
        {"blank before a line end encoded", "a \nb\t\nc  ", "a=20\r\nb=09\r\nc =20\r\n"},
        {"a long line gets soft breaks of 76", line200,
         std::string(75, 'q') + "=\r\n" + std::string(75, 'q') + "=\r\n" + std::string(50, 'q') + "\r\n"},
        {"exactly 76 needs no break", std::string(76, 'q'), std::string(76, 'q') + "\r\n"},
        {"77 breaks after 75", std::string(77, 'q'), std::string(75, 'q') + "=\r\nqq\r\n"},
        {"an escape is never split", std::string(74, 'q') + "=x", std::string(74, 'q') + "=\r\n=3Dx\r\n"},
        {"invalid bytes dropped first", "ok\xff\xfe", "ok\r\n"},
        {"a leading dot stays (SMTP stuffs it)", ".\n.x", ".\r\n.x\r\n"},
    };
    for (const auto& c : cases) {
        auto p = partsOf(mailCompose("me@x.test", {{"", "a@x.test"}}, "s", c.body, when()));
        // The transfer encoding is the last header line. All bodies in this table are ASCII once
        // cleaned, so each must stay quoted-printable.
        EXPECT_EQ(p.header.back(), "Content-Transfer-Encoding: quoted-printable") << c.what;
        EXPECT_EQ(p.body, c.want) << c.what;
        for (auto& l : lines(p.body)) {
            // The 76 includes the "=" of a soft break, but not the CRLF.
            EXPECT_LE(l.size(), 76u) << c.what;
        }
    }

    // One Thai character makes it base64, in lines of 76, each ending with CRLF.
    std::string thaiBody = std::string(200, 'a') + "\n" + kThai + "\n\n";
    auto p = partsOf(mailCompose("me@x.test", {{"", "a@x.test"}}, "s", thaiBody, when()));
    EXPECT_EQ(p.header.back(), "Content-Transfer-Encoding: base64");
    ASSERT_TRUE(endsWith(p.body, "\r\n"));
    // The final CRLF is cut off first, so that splitting leaves no empty last piece and the last
    // entry is the real last line.
    auto ls = lines(p.body.substr(0, p.body.size() - 2));
    std::string joined;
    for (size_t i = 0; i < ls.size(); i++) {
        // Every line but the last must be full, and the last one holds what remains.
        if (i + 1 < ls.size()) {
            EXPECT_EQ(ls[i].size(), 76u);
        }
        joined += ls[i];
    }
    // The line ends inside the encoded text are CRLF too, and the two newlines at the end of the
    // input have become one.
    EXPECT_EQ(base64Decode(joined).value_or("?"), std::string(200, 'a') + "\r\n" + kThai + "\r\n");
}

// What Python's email package reads from a message: subject, recipients, body text and the
// longest line.
Json pythonReads(const std::string& message) {
    // The script reads stdin as bytes, since text mode would translate line ends and hide a bare
    // LF. It parses the message twice, with the newer policy for most fields and the classic
    // parser for the names in To.
    static const char* script = R"(
import sys, json, email, email.policy, email.header, email.utils
raw = sys.stdin.buffer.read()
m = email.message_from_bytes(raw, policy=email.policy.default)
# Display names through the classic decoder: the newer parser puts a blank between adjacent
# encoded words of a phrase, which RFC 2047 says to drop.
old = email.message_from_bytes(raw)
to = [[str(email.header.make_header(email.header.decode_header(n))), a]
      for n, a in email.utils.getaddresses(old.get_all("To"))]
print(json.dumps({
  "subject": str(m["Subject"]),
  "to": to,
  "from": str(m["From"]),
  "date": m["Date"].datetime.isoformat(),
  "body": m.get_content().replace("\r\n", "\n"),
  "defects": len(m.defects) + sum(len(m[h].defects) for h in ("Subject", "To")),
  "longest": max(len(l) for l in raw.split(b"\r\n")),
  "bare_lf": b"\n" in raw.replace(b"\r\n", b""),
}))
)";
    RunOptions opt;
    opt.input = message;
    // A hung interpreter fails the test after a minute instead of blocking the run.
    opt.timeout = std::chrono::seconds(60);
    auto r = runCapture(Context::background(), {TESS_PYTHON3, "-c", script}, opt);
    EXPECT_TRUE(r && r->ok()) << (r ? r->err : r.error().text);
    // The empty object makes the caller fall back on its defaults, which are chosen to fail: "?"
    // for texts, -1 defects, 9999 for the longest line and true for bare_lf. Output that is not
    // JSON ends the same way.
    if (!r || !r->ok()) return Json::object();
    return parseJSON(r->out).value_or(Json::object());
}

// Checks the composer against an independent reader, so a mistake shared by the project's encoder
// and decoder would still show.
TEST(MailCompose, PythonsEmailPackageReadsItBack) {
    std::string longThaiName = repeat(kThai, 6);
    // The blank after the last repetition is trimmed by the subject's cleaning, which is why the
    // expected subject is trimmed as well.
    std::string thaiSubject = "Re: " + repeat(kThai + " ", 12);
    struct Case {
        const char* what;
        std::vector<MailAddr> to;
        std::string subject, body;
        std::string wantSubject, wantBody;
    } cases[] = {
        {"ASCII",
         {{"Ann Lee", "ann@example.test"}, {"", "bob@example.test"}},
         "Lunch",
         "See you at 12.\n\n",
         "Lunch",
         "See you at 12.\n"},
        {"Thai subject, names and body",
         {{longThaiName, "ann@example.test"}, {"Bob \"B\" Smith", "bob@example.test"}},
         thaiSubject,
         kThai + "\r\n" + std::string(300, 'x') + "\n",
         std::string(trimASCII(thaiSubject)),
         kThai + "\n" + std::string(300, 'x') + "\n"},
        {"long ASCII subject encoded",
         {{"", "a@x.test"}},
         std::string(950, 'y'),
         "=\n. \n",
         std::string(950, 'y'),
         "=\n. \n"},
    };
    for (const auto& c : cases) {
        std::string m = mailCompose("me@example.test", c.to, c.subject, c.body, when());
        Json got = pythonReads(m);
        EXPECT_EQ(got.value("subject", "?"), c.wantSubject) << c.what;
        // The script turns CRLF into LF, so the expected bodies use plain newlines. They end in
        // just one, even where the input had two.
        EXPECT_EQ(got.value("body", "?"), c.wantBody) << c.what;
        EXPECT_EQ(got.value("from", "?"), "me@example.test") << c.what;
        EXPECT_EQ(got.value("date", "?"), "2026-12-07T14:29:05+07:00") << c.what;
        EXPECT_EQ(got.value("defects", -1), 0) << c.what;
        // 998 is the most characters RFC 5322 allows in a line without its CRLF. It covers the
        // whole message, header and body.
        EXPECT_LE(got.value("longest", 9999), 998) << c.what;
        EXPECT_FALSE(got.value("bare_lf", true)) << c.what;
        Json to = got.value("to", Json::array());
        // Must hold before the loop, which reads the parsed list at each index of the expected
        // one.
        ASSERT_EQ(to.size(), c.to.size()) << c.what;
        for (size_t i = 0; i < c.to.size(); i++) {
            // Names come back without quotes or backslashes, so Bob "B" Smith must survive the
            // escaping in mailToHeader and Python's unescaping unchanged.
            EXPECT_EQ(to[i][0].get<std::string>(), c.to[i].name) << c.what;
            EXPECT_EQ(to[i][1].get<std::string>(), c.to[i].address) << c.what;
        }
    }
}

}  // namespace
