// The numbered handles: parsing what the model passes back, and the rows and known-items block it reads.
#include <gtest/gtest.h>

#include <memory>

#include "assistant/agent_more.h"
#include "files/gdrive.h"
#include "mail/mailbox.h"

namespace tess {
namespace {

// handleNumber drops spaces, takes the letter in either case or not at all, and stops at the first
// character after the digits: "f 1 2" gives 12 and "M3x" gives 3. 0 means no handle. A negative
// can come back after a letter ("M-2") though not without one ("-3" gives 0), so callers must
// still check the range.
TEST(Handles, Number) {
    struct Case {
        const char* text;
        char letter;
        int64_t want;
    } cases[] = {
        {"M3", 'M', 3},
        {"m3", 'M', 3},
        {"3", 'M', 3},
        {"  M 3  ", 'M', 3},
        {"M3x", 'M', 3},
        {"X3", 'M', 0},
        {"M", 'M', 0},
        {"Mx", 'M', 0},
        {"M-2", 'M', -2},
        {"", 'M', 0},
        {" d 7 ", 'D', 7},
        {"7", 'D', 7},
        {"M7", 'D', 0},
        {"F+4", 'F', 4},
        {"f 1 2", 'F', 12},
        {"M99999999999999999999", 'M', 0},  // beyond 64 bits is no handle
        {"-3", 'M', 0},
        {"M٣", 'M', 0},  // Thai-script and other digits are not read
        // One sign only: a second one is no number (negating the lowest 64-bit value overflowed).
        {"M--5", 'M', 0},
        {"M+-5", 'M', 0},
        {"M--9223372036854775808", 'M', 0},
        {"M-9223372036854775807", 'M', -9223372036854775807LL},
    };
    for (const auto& c : cases) EXPECT_EQ(handleNumber(c.text, c.letter), c.want) << c.text;
}

std::shared_ptr<const MailMessage> mail(int i) {
    auto m = std::make_shared<MailMessage>();
    m->Account = "acc";
    m->UID = uint32_t(i);
    m->From = "p" + std::to_string(i) + "@x.test";
    // Odd numbers get no display name, so the lists below show both forms of a sender: the name,
    // or the address when there is none.
    m->FromName = i % 2 ? "" : "Person " + std::to_string(i);
    m->Subject = "Subject " + std::to_string(i);
    m->Date = Timestamp{1767225600 + 3600 * 5, 0, 7 * 3600};  // 2026-01-01 05:00Z, shown at +07:00
    return m;
}

TEST(Handles, KnownItemsShowTheLastOfEachList) {
    Handles h;
    EXPECT_EQ(knownItems(h), "");
    // One more than the block shows: with 16 mails, M2 to M16 appear. The numbers stay positions
    // in the whole list, so a handle given earlier still names the same mail.
    for (int i = 1; i <= 16; i++) h.Mails.push_back(mail(i));
    auto folder = std::make_shared<DriveFile>();
    folder->Name = "Budgets";
    folder->Folder = true;
    h.Drive.push_back(folder);
    FoundFile f;
    // 84 characters, of which the block keeps the first 70, so the ending ".pdf" is cut off as
    // well.
    f.Name = std::string(80, 'n') + ".pdf";
    f.Folder = "~/Documents";
    h.Found.push_back(f);

    std::string s = knownItems(h);
    EXPECT_TRUE(
        s.starts_with("\nKnown items from this conversation (use these handles):\nM2 = email from Person 2 — "
                      "“Subject 2” (1 Jan)\nM3 = email from p3@x.test — “Subject 3” (1 Jan)\n"))
        << s;
    // The space and equals sign keep M10 to M16 from matching.
    EXPECT_EQ(s.find("M1 ="), std::string::npos);
    EXPECT_NE(s.find("\nM16 = email from Person 16 — “Subject 16” (1 Jan)\nD1 = Drive folder “Budgets”\nF1 = file “" +
                     std::string(70, 'n') + "” (~/Documents)\n"),
              std::string::npos)
        << s;
    EXPECT_TRUE(s.ends_with(")\n"));
}

TEST(Handles, MailAndDriveRows) {
    auto m = mail(2);
    // The shared mail is const, so the test changes a copy.
    auto copy = *m;
    copy.Snippet = std::string(200, 's');
    copy.Seen = true;
    // 05:00Z shown at +07:00 is 12:00, and the 200 characters of the snippet are cut to 140.
    EXPECT_EQ(mailLine(4, copy),
              "M4 | 2026-01-01 12:00 | Person 2 <p2@x.test> | Subject 2 | read | " + std::string(140, 's'));
    copy.FromName = "";
    copy.Seen = false;
    copy.Snippet = "hi";
    EXPECT_EQ(mailLine(1, copy), "M1 | 2026-01-01 12:00 | p2@x.test | Subject 2 | UNREAD | hi");

    DriveFile f;
    f.Name = "Plan.xlsx";
    f.Size = 1536;
    f.Modified = Timestamp{1767225600, 0, 0};
    // 1536 / 1024 is 1.5, and the fraction is dropped.
    EXPECT_EQ(driveLine(3, f), "D3 | Plan.xlsx | file | 2026-01-01 | 1 KB");
    f.Size = 0;
    f.Modified = Timestamp{};
    // A size of 0 leaves out the whole column, and an unset Timestamp prints as year 1.
    EXPECT_EQ(driveLine(3, f), "D3 | Plan.xlsx | file | 0001-01-01");
    f.Folder = true;
    // A folder shows no size even when one is set.
    f.Size = 5000;
    EXPECT_EQ(driveLine(1, f), "D1 | Plan.xlsx | folder | 0001-01-01");
}

// Below 1024 the text counts bytes, and below 1048576 whole kilobytes, rounded down: 1048575 is
// still "1023 KB". From there on it is megabytes with one decimal.
TEST(Handles, SizeText) {
    EXPECT_EQ(sizeText(1048576), "1.0 MB");
    EXPECT_EQ(sizeText(1023), "1023 bytes");
    EXPECT_EQ(sizeText(1024), "1 KB");
    EXPECT_EQ(sizeText(1048575), "1023 KB");
    EXPECT_EQ(sizeText(0), "0 bytes");
}

}  // namespace
}  // namespace tess
