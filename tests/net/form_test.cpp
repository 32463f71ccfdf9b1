// Form bodies and queries: one spelling for every peer.
#include <gtest/gtest.h>

#include "net/url.h"

// The form is a vector of pairs, not a map, so unsorted and repeated keys reach the encoder as
// written.
TEST(FormEncode, Table) {
    using Form = std::vector<std::pair<std::string, std::string>>;
    struct Case {
        const char* name;
        Form form;
        std::string want;
    };
    // Keys sort by byte value: B (0x42), _ (0x5F), a (0x61). Pairs with equal keys are not ordered
    // by value, so k=2 stays before k=1.
    std::vector<Case> cases = {
        {"nothing", {}, ""},
        {"keys in byte order", {{"b", "2"}, {"a", "1"}, {"B", "3"}, {"_", "4"}}, "B=3&_=4&a=1&b=2"},
        {"a repeated key keeps its order", {{"k", "2"}, {"a", "x"}, {"k", "1"}}, "a=x&k=2&k=1"},
        {"an empty value", {{"a", ""}}, "a="},
        {"space and separators", {{"q", "a b&c=d+e/f?"}}, "q=a+b%26c%3Dd%2Be%2Ff%3F"},
        {"unreserved characters stay", {{"s", "AZaz09-_.~"}}, "s=AZaz09-_.~"},
        {"UTF-8 bytes escaped in upper-case hex", {{"ชื่อ", "ก"}}, "%E0%B8%8A%E0%B8%B7%E0%B9%88%E0%B8%AD=%E0%B8%81"},
        {"quotes and percent", {{"q", "'%\""}}, "q=%27%25%22"},
    };
    // EXPECT rather than ASSERT lets the remaining rows run after a mismatch.
    for (auto& c : cases) EXPECT_EQ(tess::formEncode(c.form), c.want) << c.name;
}
