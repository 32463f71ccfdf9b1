// Traces of the tools in the model's prose, removed before the user reads it.
#include "assistant/tidy.h"

#include <gtest/gtest.h>

namespace tess {
namespace {

TEST(Tidy, AnswerTable) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"According to the file [read_file “budget.xlsx”] the total is 12,500.",
         "According to the file the total is 12,500."},
        {"See [Quarterly report.pdf] for details.", "See for details."},
        {"Done [create_file type=docx] and saved.", "Done and saved."},
        {"Found it [drive_search \"budget\"].", "Found it."},
        {"Look [lookup \"prices\"] here.", "Look here."},
        {"**M3**: Meeting moved", "Meeting moved"},
        {"**[F2].** — report.pdf", "report.pdf"},
        {"from Anna (M1, M2)", "from Anna"},
        {"see [D4]", "see"},
        {"1. D4 — Budget.xlsx", "1. Budget.xlsx"},
        {"- M2: Invoice from the bank", "- Invoice from the bank"},
        {"F1 | report.pdf", "report.pdf"},
        {"intro\n  • M12 - Tax letter\nend", "intro\n  • Tax letter\nend"},
        // Not handles or echoes: left alone.
        {"The M4 motorway and [note] stay.", "The M4 motorway and [note] stay."},
        {"F1 racing", "racing"},                   // a line start that looks like a handle is taken as one
        {"Prices rose [2].", "Prices rose [2]."},  // citations are tidy's business, not tidyAnswer's
    };
    for (const auto& c : cases) EXPECT_EQ(tidyAnswer(c.in), c.out) << c.in;
}

TEST(Tidy, CitationsGoOnlyWithoutSources) {
    EXPECT_EQ(tidyReply("Prices rose [2].", true), "Prices rose [2].");
    EXPECT_EQ(tidyReply("Prices rose [2].", false), "Prices rose.");
    EXPECT_EQ(tidyReply("Prices rose [12] and [123].", false), "Prices rose and [123].");
    EXPECT_EQ(tidyReply("From [read_file “a.pdf”] it says [1].", true), "From it says [1].");
}

TEST(Tidy, PlainAnswer) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"```json\n{\"answer\": \"First line.\\nSecond line.\"}\n```", "First line.\nSecond line."},
        {"  {\"answer\": \"He said \\\"hi\\\"\\tthen left\"}  ", "He said \"hi\"\tthen left"},
        {"{\"answer\": \"a\\\\\\nb\"}", "a\\\nb"},  // three backslashes and n: one backslash, a line feed
        {"{\"answer\": \"keep \\u0041 and \\r\"}", "keep \\u0041 and \\r"},
        {"```\n{ \"answer\" : \"x\" }\n```", "x"},
        {"  Just prose, trimmed.\n", "Just prose, trimmed."},
        {"{\"answer\": \"x\", \"done\": true}", "{\"answer\": \"x\", \"done\": true}"},
    };
    for (const auto& c : cases) EXPECT_EQ(plainAnswer(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace tess
