// Transfer encodings, media fields and their parameters, the part walk, file names and HTML text.
#include <gtest/gtest.h>

#include <re2/re2.h>

#include <algorithm>
#include <random>
#include <string>

#include "base/codec.h"
#include "base/strutil.h"
#include "base/text.h"
#include "base/utf8.h"
#include "mail/imap.h"
#include "mail/mime.h"

namespace {

using namespace tess;

// Each row goes through mailDecodeBody with its encoding name as written, so "BASE64 " also shows
// that case and an outer blank in the name don't matter. Malformed input has no error result here:
// what can be decoded is, and an encoding name that isn't known gives the input back unchanged. In
// the row with a remainder of one, "aGVs" and "bG8x" give "hello1", and the ninth character holds
// only six bits, less than a byte, so it is dropped.
TEST(MailDecodeBody, LenientBase64AndQuotedPrintable) {
    struct Case {
        const char* what;
        std::string in, enc, want;
    } cases[] = {
        {"base64 clean", "aGVsbG8gd29ybGQ=", "base64", "hello world"},
        {"base64 break inside a quartet, no padding", "aGVs\r\nbG8gd29y\r\nbGQ", "BASE64 ", "hello world"},
        {"base64 stray characters", "aGV*sb#G8=", "base64", "hello"},
        {"base64 unpadded", "aGVsbG8x", "base64", "hello1"},
        {"base64 remainder of one", "aGVsbG8xY", "base64", "hello1"},
        {"qp soft breaks", "a=\r\nb=\nc", "quoted-printable", "abc"},
        {"qp blanks after a soft break", "a=  \r\nb", "quoted-printable", "ab"},
        {"qp blanks before a soft break kept", "a  =\r\nb", "quoted-printable", "a  b"},
        {"qp trailing blanks of a hard line dropped", "a  \r\nb", "quoted-printable", "a\r\nb"},
        {"qp hard line ends pass", "a\r\nb\nc", "quoted-printable", "a\r\nb\nc"},
        {"qp hex either case", "=C3=a9", "quoted-printable", "\xc3\xa9"},
        {"qp bad escape stays", "a=ZZb=4", "quoted-printable", "a=ZZb=4"},
        {"qp final = dropped", "abc=", "quoted-printable", "abc"},
        {"qp raw 8-bit passes", "\xe0\xb8\x81=20x", "quoted-printable", "\xe0\xb8\x81 x"},
        // A stray raw control byte is skipped and the rest still decodes.
        {"qp stray control byte skipped",
         "ab\x01"
         "cd=41",
         "quoted-printable", "abcdA"},
        {"qp DEL skipped",
         "a\x7f"
         "b",
         "quoted-printable", "ab"},
        {"qp tab kept", "a\tb", "quoted-printable", "a\tb"},
        {"7bit unchanged", "=41", "7bit", "=41"},
        {"unknown unchanged", "=41", "x-uuencode", "=41"},
    };
    // EXPECT rather than ASSERT, so one failing row doesn't hide the rows after it.
    for (const auto& c : cases) EXPECT_EQ(mailDecodeBody(c.in, c.enc), c.want) << c.what;
}

// The type comes back in lower case while parameter values keep theirs, and quotes go but the
// blank inside them stays: a boundary must match its delimiter lines exactly.
TEST(MailMedia, StrictParseAndPatternFallback) {
    auto m = mailMedia("Multipart/Mixed; boundary=\"b 1\"; charset=UTF-8");
    EXPECT_EQ(m.type, "multipart/mixed");
    EXPECT_EQ(m.params["boundary"], "b 1");
    EXPECT_EQ(m.params["charset"], "UTF-8");

    // RFC 2231 pieces, the Thai name split inside a UTF-8 sequence.
    std::string thai = "\xe0\xb8\xa3\xe0\xb8\xb2\xe0\xb8\xa2\xe0\xb8\x87\xe0\xb8\xb2\xe0\xb8\x99.pdf";  // รายงาน.pdf
    std::string pct;
    // The unsigned loop variable matters: a signed char of 0x80 or more would be sign-extended and
    // print as FFFFFFE0 instead of E0.
    for (unsigned char c : thai) {
        // Room for "%", two hex digits and the closing NUL.
        char buf[4];
        std::snprintf(buf, sizeof buf, "%%%02X", c);
        pct += buf;
    }
    // Twelve characters of pct are four bytes: the first three-byte letter and one byte of the
    // second. Neither piece is whole UTF-8 by itself, so the bytes have to be joined before they
    // are judged as text.
    auto d = mailMedia("attachment; filename*0*=UTF-8''" + pct.substr(0, 12) + "; filename*1*=" + pct.substr(12));
    EXPECT_EQ(d.type, "attachment");
    EXPECT_EQ(d.params["filename"], thai);

    // A field the strict parser refuses: the type before ";" and the pattern's parameters.
    auto f = mailMedia("text/plain; charset=\"tis-620\" ;; name=a b.txt");
    EXPECT_EQ(f.type, "text/plain");
    EXPECT_EQ(f.params["charset"], "tis-620");
    // Without quotes the value ends at the blank, so "b.txt" is lost.
    EXPECT_EQ(f.params["name"], "a");
    auto dup = mailMedia("text/plain; charset=a; charset=b");
    EXPECT_EQ(dup.params["charset"], "b");  // the later match wins
    EXPECT_TRUE(mailMedia("  ").type.empty());
    EXPECT_TRUE(mailMedia("").params.empty());
}

// The braces fill ImapVal by position, kind first and then the text, so a change in the order of
// its fields reaches this helper.
ImapVal atomV(std::string s) { return ImapVal{'s', std::move(s), {}}; }
// A flat list in which names and values take turns, the shape imapParam reads.
ImapVal listV(std::vector<std::string> items) {
    ImapVal v;
    v.kind = 'l';
    for (auto& s : items) v.list.push_back(atomV(s));
    return v;
}

// Only names that end in "*" have their value percent-decoded: in the mixed row piece 1 stays
// "%41" while piece 0 turns %E9 into U+00E9. Pieces are ordered by number, not by place in the
// list, and the charset named in piece 0 also covers later pieces, as in the TIS-620 row, where
// name*1* names none.
TEST(MailParams, PiecesCharsetsAndPercent) {
    struct Case {
        const char* what;
        // An odd element at the end has no value and is passed over, so {name, x, charset} still
        // gives "x".
        std::vector<std::string> pairs;
        std::string want;
    } cases[] = {
        {"plain", {"NAME", "report.pdf"}, "report.pdf"},
        {"plain with an encoded word",
         {"name", "=?utf-8?B?4LmB4Lic4LiZ4Lic4Lix4LiH?=.png"},
         "\xe0\xb9\x81\xe0\xb8\x9c\xe0\xb8\x99\xe0\xb8\x9c\xe0\xb8\xb1\xe0\xb8\x87.png"},
        {"last plain wins", {"name", "a", "name", "b"}, "b"},
        {"name* alone", {"name*", "utf-8''caf%C3%A9"}, "caf\xc3\xa9"},
        {"pieces, percent and not", {"name*1", "%41", "name*0*", "iso-8859-1'en'caf%E9-"}, "caf\xc3\xa9-%41"},
        {"pieces stop at a gap", {"name*0", "a", "name*1", "b", "name*3", "d"}, "ab"},
        {"no piece 0", {"name*1", "b"}, ""},
        {"pieces over the plain value", {"name", "plain", "name*0", "pie", "name*1", "ce"}, "piece"},
        {"TIS-620 pieces",
         {"name*0*", "tis-620''%CA%C7", "name*1*", "%D1%CA%B4%D5"},
         "\xe0\xb8\xaa\xe0\xb8\xa7\xe0\xb8\xb1\xe0\xb8\xaa\xe0\xb8\x94\xe0\xb8\xb5"},
        {"blanks folded", {"name*0", "a  ", "name*1", "  b "}, "a b"},
        {"numbers past 99 ignored", {"name*0", "a", "name*100", "z"}, "a"},
        {"a trailing single element", {"name", "x", "charset"}, "x"},
        {"absent", {"charset", "utf-8"}, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(imapParam(listV(c.pairs), "name"), c.want) << c.what;
    // A value that was never filled in reads like a list without the parameter: an empty string.
    EXPECT_EQ(imapParam(ImapVal{}, "name"), "");

    // %41 and %4a become "A" and "J". The other two stay as written: "zz" is not hex, and "%4"
    // ends before its second digit.
    EXPECT_EQ(mailPercent("%41%4a%zz%4"), "AJ%zz%4");
    EXPECT_EQ(mailPercent("100%"), "100%");
}

MailParts walk(const std::string& msg) {
    // Growing the vector moves the strings, and a moved string hands over its heap buffer, so
    // views into earlier messages stay valid. That holds only for messages too long to be stored
    // inside the string object itself, as the ones in these tests are.
    static std::vector<std::string> keep;  // the walk's views point into the message
    keep.push_back(msg);
    // The split works on the kept copy, not on msg, which is often a temporary that is gone once
    // the caller's statement ends.
    auto s = mailSplit(keep.back());
    MailParts p;
    mailWalk(s.header, s.body, 0, p);
    return p;
}

TEST(MailWalk, TextAndAttachments) {
    // Plain beats HTML in an alternative.
    auto alt = walk(
        "Content-Type: multipart/alternative; boundary=\"alt\"\r\n\r\npreamble\r\n--alt\r\n"
        "Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: base64\r\n\r\n"
        "4Lii4Lit4LiU\r\n--alt\r\nContent-Type: text/html\r\n\r\n<p>HTML</p>\r\n--alt--\r\nepilogue");
    // ASSERT, because the next line indexes the vector. The count of one also shows that the
    // preamble and the epilogue were not taken as text.
    ASSERT_EQ(alt.plain.size(), 1u);
    EXPECT_EQ(alt.plain[0], "\xe0\xb8\xa2\xe0\xb8\xad\xe0\xb8\x94");
    // The HTML is still collected; the choice between the two is made in text().
    EXPECT_EQ(alt.html.size(), 1u);
    EXPECT_EQ(alt.text(), "\xe0\xb8\xa2\xe0\xb8\xad\xe0\xb8\x94");

    // White space only in plain: the HTML gives the text.
    auto ws = walk(
        "Content-Type: multipart/alternative; boundary=b\r\n\r\n--b\r\n\r\n  \r\n\r\n--b\r\n"
        "Content-Type: text/html\r\n\r\n<p>one</p><p>two</p>\r\n--b--\r\n");
    EXPECT_EQ(ws.text(), "one\ntwo");

    // Six parts, three of them attachments. The image with only a Content-ID and the PDF without a
    // name are left out. The second image has no name either, but its disposition says attachment,
    // so it is kept and named after its media type.
    auto mixed = walk(
        "Content-Type: multipart/mixed; boundary=m\r\n\r\n--m\r\nContent-Type: text/plain\r\n\r\nhello\r\n"
        "--m\r\nContent-Type: text/plain; name=notes.txt\r\nContent-Disposition: attachment\r\n\r\nN\r\n"
        "--m\r\nContent-Type: image/png\r\nContent-ID: <sig@x>\r\n\r\nPNG\r\n"
        "--m\r\nContent-Type: image/png\r\nContent-ID: <sig2@x>\r\nContent-Disposition: attachment\r\n\r\nPNG2\r\n"
        "--m\r\nContent-Type: application/pdf\r\n\r\nnameless\r\n"
        "--m\r\nContent-Type: application/pdf; name=report\r\nContent-Transfer-Encoding: BASE64\r\n\r\nJVBE\r\n"
        "--m--\r\n");
    // notes.txt is text/plain too, but its disposition keeps it out of the message text.
    EXPECT_EQ(mixed.text(), "hello");
    ASSERT_EQ(mixed.parts.size(), 3u);
    EXPECT_EQ(mixed.names, (std::vector<std::string>{"notes.txt", "attachment.png", "report.pdf"}));
    EXPECT_EQ(mixed.parts[0].data, "N");
    // The angle brackets around the Content-ID are removed.
    EXPECT_EQ(mixed.parts[1].cid, "sig2@x");
    EXPECT_EQ(mixed.parts[2].encoding, "base64");
    // The size counts the encoded characters: "JVBE" is four, though it decodes to three bytes.
    // The walk leaves the data encoded and reports the encoding in lower case beside it.
    EXPECT_EQ(mixed.parts[2].size, 4);
    EXPECT_EQ(mixed.parts[2].data, "JVBE");
}

// levels multiparts, one inside the other, around a plain text.
std::string nested(int levels, const std::string& text) {
    std::string head = "Content-Type: multipart/mixed; boundary=d0\r\n\r\n", tail;
    for (int i = 0; i < levels; i++) {
        // The innermost part holds the text; each part above it declares the boundary that the
        // next round opens.
        std::string type = i + 1 < levels ? "multipart/mixed; boundary=d" + std::to_string(i + 1) : "text/plain";
        head += "--d" + std::to_string(i) + "\r\nContent-Type: " + type + "\r\n\r\n";
        // New closing delimiters go in front, so the innermost closes first: two levels end with
        // --d1-- and then --d0--.
        tail = "\r\n--d" + std::to_string(i) + "--" + tail;
    }
    return head + text + tail;
}

TEST(MailWalk, CutMalformedAndDeep) {
    // A body that breaks off: the parts before it and the cut part as far as it goes.
    auto cut = walk("Content-Type: multipart/mixed; boundary=c\r\n\r\n--c\r\n\r\nfirst\r\n--c\r\n\r\nsecond, cut");
    // Parts without a Content-Type count as plain text, which the short messages below rely on.
    EXPECT_EQ(cut.plain, (std::vector<std::string>{"first", "second, cut"}));
    // A delimiter line with junk after it ends the walk after the part before it.
    auto bad =
        walk("Content-Type: multipart/mixed; boundary=c\r\n\r\n--c\r\n\r\none\r\n--c junk\r\n\r\ntwo\r\n--c--\r\n");
    // "two" is lost even though a proper closing delimiter follows it.
    EXPECT_EQ(bad.plain, (std::vector<std::string>{"one"}));
    // A longer boundary that starts like ours is not ours.
    auto longer = walk("Content-Type: multipart/mixed; boundary=c\r\n\r\n--c\r\n\r\na\r\n--cc\r\nb\r\n--c--\r\n");
    // The line break before a delimiter belongs to the delimiter, so the text ends at "b", while
    // the breaks inside it stay.
    EXPECT_EQ(longer.plain, (std::vector<std::string>{"a\r\n--cc\r\nb"}));
    // In the preamble too.
    auto pre = walk("Content-Type: multipart/mixed; boundary=c\r\n\r\n--cc\r\n--c\r\n\r\nx\r\n--c--\r\n");
    EXPECT_EQ(pre.plain, (std::vector<std::string>{"x"}));
    // Bare LF line ends.
    auto lf = walk("Content-Type: multipart/mixed; boundary=l\n\n--l\nContent-Type: text/plain\n\nx\n--l--\n");
    EXPECT_EQ(lf.plain, (std::vector<std::string>{"x"}));
    // No boundary: nothing.
    EXPECT_TRUE(walk("Content-Type: multipart/mixed\r\n\r\n--x\r\n\r\ny\r\n--x--\r\n").plain.empty());

    // Forwarded message: opened, its attachment found.
    auto fwd = walk(
        "Content-Type: multipart/mixed; boundary=o\r\n\r\n--o\r\nContent-Type: text/plain\r\n\r\nsee\r\n"
        "--o\r\nContent-Type: message/rfc822\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
        base64Encode("Subject: inner\r\nContent-Type: application/pdf; name=in.pdf\r\n\r\nPDF") + "\r\n--o--\r\n");
    // The enclosed message is base64 as a whole, so it has to be decoded before its header can be
    // read.
    EXPECT_EQ(fwd.plain, (std::vector<std::string>{"see"}));
    ASSERT_EQ(fwd.parts.size(), 1u);
    EXPECT_EQ(fwd.parts[0].name, "in.pdf");
    EXPECT_EQ(fwd.parts[0].data, "PDF");

    // Eleven nested multiparts: level 10 and below are not read; ten levels are.
    EXPECT_TRUE(walk(nested(11, "deep text")).plain.empty());
    // The outermost multipart is depth 0, so ten levels use depths 0 to 9 and the text sits at
    // depth 10, where a leaf is still read. With eleven, a multipart lands at depth 10 and is not
    // opened.
    EXPECT_EQ(walk(nested(10, "deep text")).plain, (std::vector<std::string>{"deep text"}));

    // A message/rfc822 at depth 10 is a leaf: an attachment when named, else dropped.
    MailParts leaf;
    // Calling mailWalk with depth 10 reaches the limit without building ten wrappers.
    mailWalk(mailHeader("Content-Type: message/rfc822; name=fwd.eml\r\n"), "Subject: x\r\n\r\ny", 10, leaf);
    ASSERT_EQ(leaf.parts.size(), 1u);
    EXPECT_EQ(leaf.names[0], "fwd.eml");
    MailParts unnamed;
    mailWalk(mailHeader("Content-Type: message/rfc822\r\n"), "Subject: x\r\n\r\ny", 10, unnamed);
    EXPECT_TRUE(unnamed.parts.empty());
    EXPECT_TRUE(unnamed.plain.empty());
}

// What real senders write that a strict reading would lose.
TEST(MailWalk, DigestsBrokenTypesMboxLinesAndBadHeaders) {
    // A digest's parts without a Content-Type are enclosed messages; one that says text is text.
    auto digest = walk(
        "Content-Type: multipart/digest; boundary=d\r\n\r\n--d\r\n\r\nFrom: a@x.test\r\nSubject: one\r\n\r\nfirst\r\n"
        "--d\r\n\r\nSubject: two\r\nContent-Type: multipart/mixed; boundary=m\r\n\r\n--m\r\n\r\nsecond\r\n"
        "--m\r\nContent-Type: application/pdf; name=two.pdf\r\n\r\nPDF\r\n--m--\r\n"
        "--d\r\nContent-Type: text/plain\r\n\r\nthird\r\n--d--\r\n");
    // The texts come in message order, nested ones included, and the enclosed header lines stay
    // out of them.
    EXPECT_EQ(digest.plain, (std::vector<std::string>{"first", "second", "third"}));
    EXPECT_EQ(digest.names, (std::vector<std::string>{"two.pdf"}));

    // A Content-Type that does not read is plain text; its charset still counts.
    auto broken = walk(
        "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\nContent-Type: text\r\n\r\nno subtype\r\n"
        "--b\r\nContent-Type: <html>\r\n\r\na tag\r\n"
        "--b\r\nContent-Type: text/plain charset=tis-620\r\n\r\n\xca\xc7\r\n--b--\r\n");
    // The charset is found although no ";" stands before it: bytes CA C7 are converted from
    // TIS-620 to two Thai letters.
    EXPECT_EQ(broken.plain, (std::vector<std::string>{"no subtype", "a tag", "\xe0\xb8\xaa\xe0\xb8\xa7"}));
    // The same rule holds for a message that has no parts.
    EXPECT_EQ(walk("Content-Type: text\r\n\r\nalone").text(), "alone");

    // An enclosed message saved from an mbox file keeps its header and its attachment.
    auto mbox = walk(
        "Content-Type: multipart/mixed; boundary=o\r\n\r\n--o\r\nContent-Type: message/rfc822\r\n\r\n"
        "From bob@example.test Mon Dec  7 09:00:00 2026\r\nSubject: fwd\r\n"
        "Content-Type: multipart/mixed; boundary=i\r\n\r\n--i\r\n\r\ninner\r\n"
        "--i\r\nContent-Type: application/pdf; name=in.pdf\r\n\r\nPDF\r\n--i--\r\n--o--\r\n");
    // If the "From " line ended the header block, boundary i would never be seen, and neither the
    // inner text nor the PDF would be found.
    EXPECT_EQ(mbox.plain, (std::vector<std::string>{"inner"}));
    EXPECT_EQ(mbox.names, (std::vector<std::string>{"in.pdf"}));

    // A part whose header block starts with white space, or holds a line that is no field, is
    // still read, and so are the parts after it.
    auto bad = walk(
        "Content-Type: multipart/mixed; boundary=h\r\n\r\n--h\r\n  stray\r\nContent-Type: application/pdf; "
        "name=a.pdf\r\n\r\nA\r\n"
        "--h\r\nContent-Type: text/plain\r\nnot a field\r\n\r\nafter\r\n"
        "--h\r\nContent-Type: application/pdf; name=b.pdf\r\n\r\nB\r\n--h--\r\n");
    // The stray first line is passed over and the Content-Type after it still counts, which is
    // where a.pdf gets its name.
    EXPECT_EQ(bad.names, (std::vector<std::string>{"a.pdf", "b.pdf"}));
    // Here the line that is no field ends the header and opens the body, so the blank line after
    // it becomes part of the text.
    EXPECT_EQ(bad.plain, (std::vector<std::string>{"not a field\r\n\r\nafter"}));
}

// Only the number of parts is checked, with no time limit: a walk that rescans the message for
// each part would show as a very slow run, not as a failed check.
TEST(MailWalk, ManyPartsStayLinear) {
    std::string msg = "Content-Type: multipart/mixed; boundary=p\r\n\r\n";
    for (int i = 0; i < 20000; i++)
        msg += "--p\r\nContent-Type: application/octet-stream; name=f" + std::to_string(i) + ".bin\r\n\r\nx\r\n";
    msg += "--p--\r\n";
    EXPECT_EQ(walk(msg).parts.size(), 20000u);
}

// Reserved device names are matched on the whole stem in either case, so "lpt9" gets a dash and
// "console.log" doesn't. Everything up to the last slash or backslash goes, as do dots and blanks
// at the end. An extension is added from the media type when the name has none that counts:
// "verylongext" is too long to count, while "DOCX" stays despite the generic type.
TEST(MailPartNames, FileNamesAndSizes) {
    struct Case {
        std::string name, media, want;
    } cases[] = {
        {"CON.txt", "text/plain", "-CON.txt"},
        {"lpt9", "application/pdf", "-lpt9.pdf"},
        {"report", "application/pdf", "report.pdf"},
        {"data.verylongext", "application/x-thing", "data.verylongext.bin"},
        {"", "image/jpeg", "attachment.jpg"},
        {"   ", "application/x-thing", "attachment.bin"},
        {"../../etc/evil.pdf", "application/pdf", "evil.pdf"},
        {"a\\b\\c.DOCX", "application/octet-stream", "c.DOCX"},
        {"trail. . ", "text/csv", "trail.csv"},
        {"console.log", "text/plain", "console.log"},
    };
    for (const auto& c : cases) {
        MailPart p;
        p.name = c.name;
        p.media = c.media;
        p.disp = "attachment";
        EXPECT_EQ(p.fileName(), c.want) << c.name;
    }
    // The last dot decides, and only within the file name itself: the dot in "dir.d" doesn't
    // count. An extension with a character such as "-" is treated as none.
    EXPECT_EQ(mailExt("a.tar.GZ"), "gz");
    EXPECT_EQ(mailExt("dir.d/file"), "");
    EXPECT_EQ(mailExt("x.a-b"), "");
    EXPECT_EQ(mailExt("x."), "");

    MailPart big;
    big.path = "2";
    big.encoding = "base64";
    big.size = 40 * 1048576;
    // The figure allows for line ends: 41943040 characters in lines of 76 plus CR LF leave
    // 41943040 * 76 / 78 = 40867577, which is 10216894 whole quartets of three bytes each,
    // 30650682.
    EXPECT_EQ(big.decodedSize(), 30650682);
    big.size = 1;
    // One character makes no whole quartet, so the result is zero.
    EXPECT_EQ(big.decodedSize(), 0);
    big.path.clear();  // walked parts count as they stand
    big.size = 100;
    // The encoding is still base64 at this point, so the empty path alone switches the estimate
    // off.
    EXPECT_EQ(big.decodedSize(), 100);
}

TEST(MailHTMLText, LinesWithoutHiddenTextAndReferencesDecodedOnce) {
    std::string html =
        "<html><head><title>T</title><style>p{color:red}</style></head><body><!-- hidden -->"
        "<script>alert(1)</script><p>First&nbsp;paragraph &amp; more</p><div>Second&#8203;line &eacute;t&eacute;</div>"
        "<ul><li>item one</li><li>item two</li></ul></body></html>";
    // The no-break space becomes a plain blank, while the zero-width space &#8203; vanishes and
    // joins "Second" and "line". The title, style, comment and script leave nothing behind.
    EXPECT_EQ(mailHTMLText(html), "First paragraph & more\nSecondline \xc3\xa9t\xc3\xa9\nitem one\nitem two");
    // Decoding once means &amp;lt; ends as the text &lt; and not as "<". In the script row, a
    // match from the first opening tag to the last closing one would swallow the "y". In the last
    // row U+017F folds to "s", so the odd tag opens a script element that the ASCII closing tag
    // ends.
    struct Case {
        const char* what;
        std::string in, want;
    } cases[] = {
        {"decoded once", "<p>&amp;lt;b&amp;gt; &lt;i&gt;</p>", "&lt;b&gt; <i>"},
        {"breaks", "a<br>b<BR/>c<br />d", "a\nb\nc\nd"},
        {"blank lines dropped", "<p>a</p>\n\n\n<p>b</p>", "a\nb"},
        {"invisible characters",
         "a\xc2\xa0"
         "b\xe2\x80\x8c"
         "c\xc2\xad"
         "d\xef\xbb\xbf",
         "a bcd"},
        {"each script element alone", "<script>x</script>y<script>z</script>", "y"},
        {"numeric and named", "&#x41;&#66;&hearts;", "AB\xe2\x99\xa5"},
        {"element names fold case the Unicode way",
         "<\xc5\xbf"
         "cript>x</SCRIPT>y<TiTlE>t</title>z",
         "y z"},
    };
    for (const auto& c : cases) EXPECT_EQ(mailHTMLText(c.in), c.want) << c.what;
}

TEST(MailTidy, LineEndsInvisiblesAndBlankLines) {
    EXPECT_EQ(mailTidy("a\r\nb\rc"), "a\nb\nc");
    EXPECT_EQ(mailTidy("a\n\n\n\n\n\nb"), "a\n\nb");
    // The no-break space turns into a blank and the zero-width space disappears before line ends
    // are trimmed, so nothing is left after "b". Leading blanks go only because "a" starts the
    // whole text.
    EXPECT_EQ(mailTidy("  a \t\nb\xc2\xa0\xe2\x80\x8b\n  "), "a\nb");
    EXPECT_EQ(mailSnippet(std::string(4000, 'x')), std::string(300, 'x'));
    EXPECT_EQ(mailSnippet("  a \n\t b  "), "a b");
    std::string thai300;
    for (int i = 0; i < 400; i++) thai300 += "\xe0\xb8\x81";
    EXPECT_EQ(mailSnippet(thai300).size(), 900u);  // cut by characters, not bytes
}

// mailTidy does in one pass what these steps did one after the other; they stay here as its reference.
std::string tidyInSteps(std::string_view text) {
    static const RE2 blankLines(R"(\n{3,})");
    // Pairs go first: if a lone CR were replaced before this, each CR LF would turn into two line
    // ends.
    std::string t = replaceAll(text, "\r\n", "\n");
    std::replace(t.begin(), t.end(), '\r', '\n');
    // Has to run before the trimming below, since it can turn a no-break space at a line's end
    // into a blank that must then be cut.
    t = mailInvisible(t);
    std::string out;
    size_t pos = 0;
    // "<=" lets the empty line after a final LF, or an empty text, take one round; the break at
    // the missing LF ends the loop.
    while (pos <= t.size()) {
        size_t lf = t.find('\n', pos);
        size_t end = lf == std::string::npos ? t.size() : lf;
        size_t e = end;
        while (e > pos && (t[e - 1] == ' ' || t[e - 1] == '\t')) e--;
        out.append(t, pos, e - pos);
        if (lf == std::string::npos) break;
        out += '\n';
        pos = lf + 1;
    }
    // Runs after the trimming, so lines of blanks alone collapse too: "a\n \n\t\nb" is "a\n\n\nb"
    // by now and becomes "a\n\nb".
    RE2::GlobalReplace(&out, blankLines, "\n\n");
    return std::string(trimSpace(out));
}

TEST(MailTidy, OnePassAsTheSteps) {
    // Line ends, blanks, invisible characters, wide spaces and cut UTF-8 sequences. No piece
    // starts with a continuation byte, so a cut sequence stays cut whatever follows it, while "\r"
    // and "\n" can meet and form a pair.
    const char* pieces[] = {"\r",           "\n",
                            "\r\n",         " ",
                            "\t",           "a",
                            "\xc2\xa0",     "\xc2\xad",
                            "\xcd\x8f",     "\xe2\x80\x8b",
                            "\xe2\x80\x8c", "\xef\xbb\xbf",
                            "\xe2\x80\x83", "\xe3\x80\x80",
                            "\xc2",         "\xe2\x80",
                            "\xef",         "\xe0\xb8\x81",
                            "\n\n\n"};
    // A fixed seed: the generator's sequence is set by the standard, so a failing text comes up
    // again on the next run.
    std::mt19937 rng(7);
    auto next = [&](size_t n) { return rng() % n; };
    for (int k = 0; k < 3000; k++) {
        std::string text;
        // The length is drawn once, in the loop's initializer: 0 to 15 pieces, so empty texts are
        // tried as well.
        for (size_t j = 0, n = next(16); j < n; j++) text += pieces[next(std::size(pieces))];
        // Stops at the first mismatch and prints the text with escapes, since most of these bytes
        // can't be seen.
        ASSERT_EQ(mailTidy(text), tidyInSteps(text)) << ::testing::PrintToString(text);
    }
}

// mailSnippet folds only as far as its 300 characters reach; the whole fold stays here as its reference.
TEST(MailSnippet, AsTheWholeTextFolded) {
    // The order counts: trimming comes before the cut, so a blank that lands on character 300
    // stays at the end, and mailSnippet has to keep it too.
    auto reference = [](std::string_view t) { return cutRunes(trimSpace(foldSpace(t)), 300); };
    // Runs, lone spaces and a vertical tab (trimmed at the ends, never folded), Unicode spaces, Thai,
    // cut sequences; long texts put the cut and the trimmed end near character 300.
    const char* pieces[] = {" ", "\t",       "\n",           "\r\n",         "\f",   "\v",       "  \n\t ",
                            "a", "\xc2\xa0", "\xe3\x80\x80", "\xe0\xb8\x81", "\xc2", "\xe2\x80", "\xef"};
    std::mt19937 rng(11);
    auto next = [&](size_t n) { return rng() % n; };
    for (int k = 0; k < 3000; k++) {
        std::string text;
        // Every third text has 280 to 339 pieces, around the limit; the others have 0 to 23.
        size_t n = k % 3 == 0 ? 280 + next(60) : next(24);
        for (size_t j = 0; j < n; j++) text += pieces[next(std::size(pieces))];
        ASSERT_EQ(mailSnippet(text), reference(text)) << ::testing::PrintToString(text);
    }
}

}  // namespace
