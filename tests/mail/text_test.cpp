// Character sets, encoded words, header blocks, addresses, dates and the envelope of a summary.
#include <gtest/gtest.h>

#include <string>

#include "charset_cases.h"
#include "mailtest.h"
#include "base/timestamp.h"
#include "mail/mailtext.h"

namespace {

using namespace tess;

using mailtest::kThai;

// The label picks the table. A label not in the list is read as UTF-8 with replacement characters,
// while no label, or an ASCII one, reads bytes that are not UTF-8 as Thai.
TEST(MailCharset, DecodesByLabel) {
    // A Thai UTF-8 text cut after the first byte of its last character.
    std::string cut = kThai + "\xe0";
    // One whole character, an invalid byte, the Thai text, and two of the three bytes of a last
    // character. The invalid byte becomes U+FFFD, while the unfinished tail is dropped without a
    // mark.
    std::string cutBad = "\xe0\xb8\xaa\xff" + kThai + "\xe0\xb8";
    struct Case {
        const char* what;
        // Some literals below are split before a "b", because a hex escape takes in every hex
        // digit that follows: "\xfdb" would be one escape. The byte 0xE9 tells the tables apart: é
        // in Latin, U+0E49 in Thai, and a lead byte that lacks its continuation in UTF-8. At the
        // end of "caf\xe9" it looks like a cut character and goes, unless a Latin label says it is
        // whole.
        std::string bytes, label, want;
    } cases[] = {
        {"cut tail, utf-8", cut, "utf-8", kThai},
        {"cut tail, no label", cut, "", kThai},
        {"cut tail, unlisted label", cut, "x-unknown", kThai},
        {"invalid byte inside utf-8", cutBad, "utf-8", "\xe0\xb8\xaa\xef\xbf\xbd" + kThai},
        {"a run of invalid bytes is one U+FFFD",
         "a\xff\xfe\xfd"
         "b",
         "utf8",
         "a\xef\xbf\xbd"
         "b"},
        {"tis-620", "\xa1\xd2\xc3", "tis-620", "\xe0\xb8\x81\xe0\xb8\xb2\xe0\xb8\xa3"},
        {"windows-874 smart quote", "\x93", "windows-874", "\xe2\x80\x9c"},
        {"windows-874 unassigned byte", "\x8a", "windows-874", " "},
        {"windows-1252 0x8A", "\x8a", "windows-1252", "\xc5\xa0"},
        {"windows-1252 unassigned", "\x81\x8d\x8f\x90\x9d", "cp1252", "     "},
        {"thai 0xA0 and past 0xFB", "\xa0\xfc\xff", "cp874", "   "},
        {"latin 0xA0", "\xa0", "latin1", "\xc2\xa0"},
        {"iso-8859-1", "c\xe9t", "iso-8859-1", "c\xc3\xa9t"},
        {"unlisted label", "c\xe9t", "ISO-8859-2", "c\xef\xbf\xbdt"},
        {"no label reads Thai", "c\xe9t", "", "c\xe0\xb9\x89t"},
        {"us-ascii label reads Thai", "c\xe9t", "us-ascii", "c\xe0\xb9\x89t"},
        {"trailing lead byte dropped, unlisted", "caf\xe9", "x-mac-roman", "caf"},
        {"trailing lead byte dropped, none", "caf\xe9", "", "caf"},
        {"trailing byte kept, latin", "caf\xe9", "iso-8859-1", "caf\xc3\xa9"},
        {"label in upper case with blanks", kThai, " UTF-8 ", kThai},
        {"empty", "", "utf-8", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(mailCharset(c.bytes, c.label), c.want) << c.what;

    // Every label the table lists: c, 0xE9, t reads Latin, Thai, or (ASCII labels) Thai as text that
    // names no set.
    for (const char* l : {"windows-1252", "cp1252", "iso-8859-1", "iso_8859-1", "latin1"})
        EXPECT_EQ(mailCharset("c\xe9t", l), "c\xc3\xa9t") << l;
    for (const char* l : {"tis-620", "tis620", "iso-8859-11", "windows-874", "x-windows-874", "cp874", "ms874", "",
                          "us-ascii", "ascii", "ansi_x3.4-1968"})
        EXPECT_EQ(mailCharset("c\xe9t", l), "c\xe0\xb9\x89t") << l;
    // 0xE9 promises two continuation bytes and "t" is not one, so the lead alone is replaced and
    // the "t" survives.
    for (const char* l : {"utf-8", "utf8"}) EXPECT_EQ(mailCharset("c\xe9t", l), "c\xef\xbf\xbdt") << l;
}

// The sets of Asian and Cyrillic mail, with the labels their senders write.
TEST(MailCharset, AsianAndCyrillicSets) {
    // The byte samples come from charset_cases.h as label, bytes and expected text, and go through
    // the same call as the tables above.
    for (const auto& c : charsetcases::wideSets()) EXPECT_EQ(mailCharset(c.bytes, c.label), c.want) << c.what;
    const std::string tesuto = "\xe3\x83\x86\xe3\x82\xb9\xe3\x83\x88";              // テスト
    const std::string privet = "\xd0\x9f\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82";  // Привет
    // Encoded words and RFC 2231 values go through the same table.
    EXPECT_EQ(mailHeaderText("=?ISO-2022-JP?B?GyRCJUYlOSVIGyhC?= =?koi8-r?Q?=F0=D2=C9=D7=C5=D4?="), tesuto + privet);
}

// A UTF-8 character has at most three bytes after its lead, so a lead further back cannot belong
// to an unfinished character at the end. That is why four stray continuation bytes are all kept.
TEST(MailCharset, CutTailLooksBackThreeBytesAtMost) {
    struct Case {
        std::string in;
        // The size left after the cut. For "a\xe0\xb8" the lead needs two continuation bytes and
        // has one, so both go and 1 byte stays.
        size_t keep;
    } cases[] = {
        {"ab", 2},
        {"a\xc3", 1},              // two-byte lead alone
        {"a\xc3\xa9", 3},          // complete
        {"a\xe0\xb8", 1},          // three-byte lead with one continuation
        {"a\xf0\x9f\x98", 1},      // four-byte lead with two
        {"a\xf0\x9f\x98\x80", 5},  // complete four-byte
        {"a\x80\x80\x80\x80", 5},  // only continuation bytes: nothing dropped
        {"\xe0", 0},
    };
    // The message gives the length of the input, since the cut bytes are not valid text to print.
    for (const auto& c : cases) EXPECT_EQ(mailCutTail(c.in).size(), c.keep) << c.in.size();
}

// Encoded words are decoded by their own label, raw bytes are read as text without a label, and
// what cannot be decoded stays as it was written. White space is then folded to single blanks and
// trimmed.
TEST(MailHeaderText, EncodedWordsAndRawBytes) {
    std::string tisB64a = "=?TIS-620?B?ysfRyrTV?=";  // สวัสดี in TIS-620
    struct Case {
        const char* what;
        // The blank between two neighbouring encoded words vanishes, so a text split over two
        // words joins up, while real text such as " and " between them keeps its blanks. A
        // us-ascii word with an 8-bit byte gives U+FFFD, unlike mailCharset() with the same label,
        // which reads Thai.
        std::string raw, want;
    } cases[] = {
        {"two TIS-620 words joined", "=?tis-620?B?ysfR?= =?TIS-620?B?yrTV?=", kThai},
        {"a TIS-620 word", tisB64a, kThai},
        {"raw TIS-620 reads Thai", "\xca\xc7\xd1\xca\xb4\xd5", kThai},
        {"Q with underscore", "=?utf-8?Q?caf=C3=A9_au_lait?=", "caf\xc3\xa9 au lait"},
        {"iso-8859-1 word", "=?ISO-8859-1?Q?caf=E9?=", "caf\xc3\xa9"},
        {"us-ascii word with 8-bit", "=?us-ascii?Q?a=E9b?=",
         "a\xef\xbf\xbd"
         "b"},
        {"text between words kept", "=?utf-8?Q?a?= and =?utf-8?Q?b?=", "a and b"},
        {"malformed word stays", "=?utf-8?B?!!!?= x", "=?utf-8?B?!!!?= x"},
        {"unknown encoding stays", "=?utf-8?X?abc?=", "=?utf-8?X?abc?="},
        {"white space folded and trimmed", "  a \t\r\n  b  ", "a b"},
        {"windows-874 Q word", "=?windows-874?Q?=93ok=94?=", "\xe2\x80\x9cok\xe2\x80\x9d"},
    };
    for (const auto& c : cases) EXPECT_EQ(mailHeaderText(c.raw), c.want) << c.what;
}

TEST(MailHeaderBlock, FoldsAndStopsAtTheFirstBadLine) {
    // Names are brought to one spelling, so "subject" is found as "Subject" and "to" joins "To".
    // Repeated fields keep their values in order under one name, and a folded line is joined with
    // a single blank.
    MailHeader h = mailHeader("subject: one\r\n two\r\nX-Spam-flag: NO\r\nTo: a@b\r\nto: c@d\r\n");
    EXPECT_EQ(h.get("Subject"), "one two");
    EXPECT_EQ(h.get("X-Spam-Flag"), "NO");
    // Fatal on purpose, because the next line indexes the second value.
    ASSERT_EQ(h.fields["To"].size(), 2u);
    EXPECT_EQ(h.fields["To"][1], "c@d");

    struct Case {
        const char* what;
        std::string block;
        // The number of distinct names kept. Reading stops at the first bad line: fields before it
        // stay and those after it are lost, so "A", a bad line and "B" give 1. Continuation lines
        // ahead of the first field are skipped and do not stop it.
        size_t fields;
    } cases[] = {
        {"no colon ends the block", "A: 1\r\nnot a field\r\nB: 2\r\n", 1},
        {"a blank in a name ends it", "A: 1\r\nBad Name: x\r\nB: 2\r\n", 1},
        {"a control byte in a value ends it", "A: 1\r\nB: x\x01y\r\nC: 3\r\n", 1},
        {"a tab in a value is fine", "A: 1\r\nB: x\ty\r\n", 2},
        {"8-bit bytes in a value are fine", "A: \xca\xc7\r\n", 1},
        {"a leading continuation is passed over", " A: 1\r\n\tmore\r\nB: 2\r\nC: 3\r\n", 2},
    };
    for (const auto& c : cases) EXPECT_EQ(mailHeader(c.block).fields.size(), c.fields) << c.what;

    std::string many;
    // The names must differ, because fields holds one entry per name; 3000 equal names would count
    // as 1.
    for (int i = 0; i < 3000; i++) many += "X-F" + std::to_string(i) + ": v\r\n";
    EXPECT_EQ(mailHeader(many).fields.size(), 3000u);
}

// mailSplit() ends the header at the first blank line, whichever line ending it uses, or at the
// first line that cannot be a field. In that second case the line itself belongs to the body, and
// a later blank line is just part of it.
TEST(MailSplit, CrLfOrBareLf) {
    struct Case {
        const char* what;
        // With "LF LF before CR LF CR LF" the earlier blank line wins, so the later one stays
        // inside the body. The mbox "From " line is no valid field either, but it is skipped
        // rather than taken as the start of the body.
        std::string msg, subject, body;
    } cases[] = {
        {"CR LF", "Subject: a\r\n\r\nbody\r\n", "a", "body\r\n"},
        {"bare LF", "Subject: b\nX: y\n\nline\n\nmore", "b", "line\n\nmore"},
        {"LF LF before CR LF CR LF", "Subject: c\n\nx\r\n\r\ny", "c", "x\r\n\r\ny"},
        {"no blank line", "Subject: d\r\n", "d", ""},
        {"a leading continuation", " stray\r\nSubject: e\r\n\r\nbody", "e", "body"},
        // A line that cannot be a header field starts the body, as other readers take it.
        {"a malformed line starts the body", "Subject: f\r\nDear Anna,\r\nthanks\r\n\r\nBob", "f",
         "Dear Anna,\r\nthanks\r\n\r\nBob"},
        {"a malformed line and no blank line", "Subject: g\nHello there\nbye\n", "g", "Hello there\nbye\n"},
        {"an mbox From line", "From alice@example.test Mon Dec  7 09:00:00 2026\nSubject: h\n\nbody", "h", "body"},
    };
    for (const auto& c : cases) {
        auto s = mailSplit(c.msg);
        EXPECT_EQ(s.header.get("Subject"), c.subject) << c.what;
        EXPECT_EQ(s.body, c.body) << c.what;
    }
}

// The strict parser takes the whole field or refuses it. An empty group parses to an empty list,
// which is not the same as a failure. Raw 8-bit names that are not UTF-8 make it fail, and
// mailEnvelope() has to cope with that itself.
TEST(MailAddresses, ParsesAndRefuses) {
    struct Case {
        const char* what;
        std::string field;
        bool ok;
        // These describe the first address, while count covers the whole list with group members
        // laid out flat: two in the group and one after it give 3.
        std::string first, name;
        size_t count;
    } cases[] = {
        {"bare", "a@example.test", true, "a@example.test", "", 1},
        {"name and address", "Alice <alice@example.test>", true, "alice@example.test", "Alice", 1},
        {"quoted name", "\"Sales, Dept\" <s@example.test>, b@x.test", true, "s@example.test", "Sales, Dept", 2},
        {"encoded name", "=?utf-8?B?4Liq4Lih4LiK4Liy4Lii?= <s@x.test>", true, "s@x.test",
         "\xe0\xb8\xaa\xe0\xb8\xa1\xe0\xb8\x8a\xe0\xb8\xb2\xe0\xb8\xa2", 1},
        {"UTF-8 name", kThai + " <t@x.test>", true, "t@x.test", kThai, 1},
        {"comment as name", "a@x.test (Alice A)", true, "a@x.test", "Alice A", 1},
        {"group", "team: a@x.test, b@x.test;, c@x.test", true, "a@x.test", "", 3},
        {"empty group", "undisclosed-recipients:;", true, "", "", 0},
        {"raw TIS-620 name fails", "\xca\xc7\xd1\xca <t@x.test>", false, "", "", 0},
        {"no at sign", "just a name", false, "", "", 0},
        {"unclosed angle", "A <a@x.test", false, "", "", 0},
        {"empty", "", false, "", "", 0},
    };
    for (const auto& c : cases) {
        auto r = mailAddressList(c.field);
        ASSERT_EQ(r.has_value(), c.ok) << c.what;
        // A refused field has no list to look at, and the line above has already checked that the
        // refusal was expected.
        if (!r) continue;
        EXPECT_EQ(r->size(), c.count) << c.what;
        // front() of an empty vector is undefined, and the empty group reaches this point.
        if (!r->empty()) {
            EXPECT_EQ(r->front().address, c.first) << c.what;
            EXPECT_EQ(r->front().name, c.name) << c.what;
        }
    }
}

// Each address as "name <address>", joined by "; "; "fails" when the field does not parse.
std::string rendered(std::string_view field) {
    auto r = mailAddressList(field);
    if (!r) return "fails";
    std::string out;
    for (const auto& a : *r) out += (out.empty() ? "" : "; ") + a.name + " <" + a.address + ">";
    return out;
}

TEST(MailAddresses, CommentsAndObsoleteForms) {
    struct Case {
        const char* what;
        // Comments may nest and hold escaped brackets, and they vanish wherever they stand inside
        // an address. Routes are dropped and the final address kept. Empty elements between commas
        // are passed over, but a field of nothing but commas fails, while a group of nothing but
        // commas is just empty. A comment before a bare address does not become its name, though
        // one after it does in the test above.
        std::string field, want;
    } cases[] = {
        // RFC 5322 appendix A.5 and A.6.
        {"comments inside the address", "Pete(A nice \\) chap) <pete(his account)@silly.test(his host)>",
         "Pete <pete@silly.test>"},
        {"a group with comments",
         "A Group(Some people)\r\n     :Chris Jones <c@(Chris's host.)public.example>,\r\n"
         "         joe@example.org,\r\n  John <jdoe@one.test> (my dear friend); (the end of the group)",
         "Chris Jones <c@public.example>;  <joe@example.org>; John <jdoe@one.test>"},
        {"an empty group among comments", "(Empty list)(start)Hidden recipients  :(nobody(that I know))  ;", ""},
        {"a route, an empty element, blanks around a dot",
         "Mary Smith <@node.test:mary@example.net>, , jdoe@test  . example",
         "Mary Smith <mary@example.net>;  <jdoe@test.example>"},
        {"a route of two hops", "<@a.test,@b.test:x@c.test>", " <x@c.test>"},
        {"dots in the name", "Joe Q. Public <john.q.public@example.com>", "Joe Q. Public <john.q.public@example.com>"},
        {"leading and trailing commas", ", a@x.test, ,b@x.test ,", " <a@x.test>;  <b@x.test>"},
        {"a group of empty members", "g: , ,;", ""},
        {"the null sender of a bounce", "MAILER DAEMON <>", "MAILER DAEMON <>"},
        {"a carrier's dotted local part", "x..y.@docomo.test", " <x..y.@docomo.test>"},
        {"a comment before a bare address", "(note) a@x.test", " <a@x.test>"},
        {"an unclosed comment", "a@x.test (oops", "fails"},
        {"two addresses without a comma", "a@x.test b@x.test", "fails"},
        {"a domain that ends in a dot", "a@x.test.", "fails"},
        {"only commas", " , ,", "fails"},
    };
    for (const auto& c : cases) EXPECT_EQ(rendered(c.field), c.want) << c.what;
}

TEST(MailDates, KeepTheSendersOffset) {
    struct Case {
        // The clock time is kept with the offset it was written in, not moved to UTC; a zero
        // offset prints as Z. Unknown zone names count as zero, so 09:55:06 CEST gives 09:55:06Z,
        // but "+07" is neither a name nor a full offset and fails. Two-digit years turn 97 into
        // 1997 and 26 into 2026. An impossible day such as 31 November is refused, not rolled over
        // into December.
        const char* what;
        std::string field, rfc3339;  // "" when it must not parse
    } cases[] = {
        {"full", "Mon, 07 Dec 2026 09:00:00 +0700", "2026-12-07T09:00:00+07:00"},
        {"no weekday, one-digit day", "7 Dec 2026 09:00:00 -0500", "2026-12-07T09:00:00-05:00"},
        {"no seconds", "Mon, 7 Dec 2026 09:00 +0000", "2026-12-07T09:00:00Z"},
        {"zone comment", "Wed, 09 Dec 2026 08:15:00 +0000 (UTC)", "2026-12-09T08:15:00Z"},
        {"zone name", "Thu, 20 Nov 1997 09:55:06 GMT", "1997-11-20T09:55:06Z"},
        {"UT", "Thu, 20 Nov 1997 09:55:06 UT", "1997-11-20T09:55:06Z"},
        {"EST", "Thu, 20 Nov 1997 09:55:06 EST", "1997-11-20T09:55:06-05:00"},
        {"EDT", "Thu, 20 Nov 1997 09:55:06 EDT", "1997-11-20T09:55:06-04:00"},
        {"CST", "Thu, 20 Nov 1997 09:55:06 CST", "1997-11-20T09:55:06-06:00"},
        {"CDT", "Thu, 20 Nov 1997 09:55:06 CDT", "1997-11-20T09:55:06-05:00"},
        {"MST", "Thu, 20 Nov 1997 09:55:06 MST", "1997-11-20T09:55:06-07:00"},
        {"MDT", "Thu, 20 Nov 1997 09:55:06 mdt", "1997-11-20T09:55:06-06:00"},
        {"PST", "Thu, 20 Nov 1997 09:55:06 PST", "1997-11-20T09:55:06-08:00"},
        {"PDT", "Thu, 20 Nov 1997 09:55:06 PDT", "1997-11-20T09:55:06-07:00"},
        {"a military letter is -0000", "Thu, 20 Nov 1997 09:55:06 Z", "1997-11-20T09:55:06Z"},
        {"another military letter", "Thu, 20 Nov 1997 09:55:06 A", "1997-11-20T09:55:06Z"},
        {"an unknown name is -0000", "Thu, 20 Nov 1997 09:55:06 CEST", "1997-11-20T09:55:06Z"},
        {"a zone of other characters", "Thu, 20 Nov 1997 09:55:06 +07", ""},
        {"two-digit year", "20 Nov 97 09:55:06 +0100", "1997-11-20T09:55:06+01:00"},
        {"two-digit year after 2000", "20 Nov 26 09:55:06 +0100", "2026-11-20T09:55:06+01:00"},
        {"month in lower case", "20 nov 2026 09:55:06 +0100", "2026-11-20T09:55:06+01:00"},
        {"day out of range", "31 Nov 2026 09:55:06 +0100", ""},
        {"hour out of range", "20 Nov 2026 24:00:00 +0100", ""},
        {"garbage", "yesterday", ""},
        {"empty", "", ""},
    };
    for (const auto& c : cases) {
        auto t = mailDate(c.field);
        if (c.rfc3339.empty()) {
            EXPECT_FALSE(t) << c.what;
        } else {
            ASSERT_TRUE(t) << c.what;
            EXPECT_EQ(formatRFC3339(*t), c.rfc3339) << c.what;
        }
    }
    // The hyphenated form of IMAP's INTERNALDATE, where a one-digit day is padded with a blank;
    // blanks around the value are accepted too.
    auto i = imapDate(" 7-Dec-2026 09:00:00 +0700 ");
    ASSERT_TRUE(i);
    EXPECT_EQ(formatRFC3339(*i), "2026-12-07T09:00:00+07:00");
    // Month names are the English ones, and the zone may not be left out.
    EXPECT_FALSE(imapDate("07-Dez-2026 09:00:00 +0700"));
    EXPECT_FALSE(imapDate("07-Dec-2026 09:00:00"));
}

// Runs a raw header block through mailHeader() into a summary, with a fixed account and UID that
// the test below reads back. An empty internal means that the server gave no date.
MailMessage envelopeOf(const std::string& block, const std::string& internal = "") {
    return mailEnvelope("acct", 7, mailHeader(block), internal);
}

TEST(MailEnvelope, SenderFallbacksRecipientsAndDate) {
    struct Case {
        const char* what;
        // When the strict parser refuses the field, the address comes from the angle brackets and
        // the name is decoded like any other header text. In "Bad \xff Name" the stray byte reads
        // as a blank in the Thai table, and the three blanks in a row then fold into one. A field
        // without brackets is an address if it has an at sign, otherwise a name.
        std::string block, from, fromName;
    } cases[] = {
        {"parsed", "From: \"Khun Nok\" <nok@example.test>\r\n", "nok@example.test", "Khun Nok"},
        {"raw TIS-620 name falls back to the brackets", "From: \xca\xc7\xd1\xca\xb4\xd5 <noreply@shop.test>\r\n",
         "noreply@shop.test", kThai},
        {"quoted name the parser refuses", "From: \"Bad \xff Name\" <x@y.test>\r\n", "x@y.test", "Bad Name"},
        {"only a name", "From: Somebody\r\n", "", "Somebody"},
        {"an address the parser refuses", "From: a@b@c\r\n", "a@b@c", ""},
        {"encoded TIS-620 name", "From: =?TIS-620?B?ysfRyrTV?= <s@x.test>\r\n", "s@x.test", kThai},
        {"a bounce's null sender", "From: MAILER DAEMON <>\r\n", "", "MAILER DAEMON"},
    };
    for (const auto& c : cases) {
        auto m = envelopeOf(c.block);
        EXPECT_EQ(m.From, c.from) << c.what;
        EXPECT_EQ(m.FromName, c.fromName) << c.what;
    }

    auto m = envelopeOf(
        "To: Alice <alice@example.test>, bob@example.test\r\nSubject: =?utf-8?Q?Hi?=\r\n"
        "Date: Tue, 08 Dec 2026 10:30:00 +0700\r\n");
    EXPECT_EQ(m.Account, "acct");
    EXPECT_EQ(m.UID, 7u);
    // The names are left out of To; the bare addresses are joined with a comma and a blank.
    EXPECT_EQ(m.To, "alice@example.test, bob@example.test");
    EXPECT_EQ(m.Subject, "Hi");
    EXPECT_EQ(formatRFC3339(m.Date), "2026-12-08T10:30:00+07:00");

    std::string forty = "To: ";
    // Ten addresses of 20 characters, thirty of 21 and the separators make 908, well past the 300
    // at which To is cut.
    for (int i = 0; i < 40; i++) forty += (i ? ", " : "") + std::string("person") + std::to_string(i) + "@example.test";
    EXPECT_EQ(envelopeOf(forty + "\r\n").To.size(), 300u);
    // This To does not parse because of its raw Thai name, so the decoded text of the whole field
    // is used instead, brackets included.
    EXPECT_EQ(envelopeOf("To: \xca\xc7 <a@b>\r\n").To, "\xe0\xb8\xaa\xe0\xb8\xa7 <a@b>");
    EXPECT_EQ(envelopeOf("Subject: x\r\n").To, "");
    // An entry with an empty address is passed over without leaving a stray comma.
    EXPECT_EQ(envelopeOf("To: Daemon <>, bob@example.test\r\n").To, "bob@example.test");

    // No Date: INTERNALDATE; neither: the zero time.
    EXPECT_EQ(formatRFC3339(envelopeOf("Subject: x\r\n", "14-Dec-2026 06:00:00 +0700").Date),
              "2026-12-14T06:00:00+07:00");
    // A Date that cannot be read counts as missing, so INTERNALDATE takes over.
    EXPECT_EQ(formatRFC3339(envelopeOf("Date: junk\r\n", "13-Dec-2026 06:00:00 +0000").Date), "2026-12-13T06:00:00Z");
    // With both unusable the date stays zero, so callers have to test isZero() before showing it.
    EXPECT_TRUE(envelopeOf("Subject: x\r\n", "junk").Date.isZero());
}

}  // namespace
