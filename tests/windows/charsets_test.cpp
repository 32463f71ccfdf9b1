#include <gtest/gtest.h>

#include <cctype>
#include <string>

#include "mail/charset_cases.h"
#include "mail/charsets.h"

namespace tess {
namespace {

// The Windows code pages under the mail reader's Asian and Cyrillic sets, held to the Linux layer's table.
TEST(WineCharsets, AsianAndCyrillicSets) {
    for (const auto& c : charsetcases::wideSets()) {
        std::string label = c.label;
        for (char& ch : label) ch = char(std::tolower(static_cast<unsigned char>(ch)));
        ASSERT_NE(mailWideSet(label), MailWideSet::None) << c.what;
        EXPECT_EQ(mailDecodeWide(c.bytes, mailWideSet(label)), c.want) << c.what;
    }
}

}  // namespace
}  // namespace tess
