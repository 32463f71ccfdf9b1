#include "assistant/calc.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace tess {
namespace {

struct Ok {
    const char* expr;
    const char* want;  // as calcFormat writes it
};

struct Bad {
    const char* expr;
    std::string want;
};

// Evaluates and formats, or gives the error text behind a marker so a mix-up shows in the failure output.
std::string run(std::string_view expr) {
    auto r = calcEvaluate(expr);
    if (!r) return "error: " + r.error().text;
    return calcFormat(*r);
}

void expectAll(const std::vector<Ok>& cases) {
    for (const auto& c : cases) EXPECT_EQ(run(c.expr), c.want) << "expression: " << c.expr;
}

void expectErrors(const std::vector<Bad>& cases) {
    for (const auto& c : cases) EXPECT_EQ(run(c.expr), "error: " + c.want) << "expression: " << c.expr;
}

TEST(Calc, Grammar) {
    expectAll({
        {"1+2", "3"},
        {"  1 +\t2 \n", "3"},
        {"10-4-3", "3"},  // left to right
        {"100/10/5", "2"},
        {"(1+2)*3", "9"},
        {"((((7))))", "7"},
        {"+5", "5"},
        {"++5", "5"},
        {"--5", "5"},
        {"3 - -2", "5"},
        {"5.", "5"},
        {".5", "0.5"},
        {"007", "7"},
        {"7 × 6 ÷ 3 − 4", "10"},
        {"2\u00A0+\u20033", "5"},  // no-break and em spaces are white space too
    });
}

TEST(Calc, Precedence) {
    expectAll({
        {"1+2*3", "7"},
        {"2*3^2", "18"},
        {"2^3^2", "512"},  // right-associative
        {"(2^3)^2", "64"},
        {"-2^2", "-4"},  // the minus takes the whole power
        {"(-2)^2", "4"},
        {"2^-1", "0.5"},
        {"-2^-2", "-0.25"},
        {"2^0.5", "1.4142"},
        {"1-2+3", "2"},
        {"8/2*4", "16"},
    });
}

TEST(Calc, PercentAndRemainder) {
    expectAll({
        {"50%", "0.5"},
        {"12,500 * 7%", "875"},
        {"sum(120, 80) * 7%", "14"},
        {"200 + 10%", "200.1"},
        {"50 %", "0.5"},
        {"(50)%", "0.5"},
        {"10 % 3", "1"},
        {"10%3", "1"},
        {"10 % -3", "-2.9"},  // a minus after "%" makes it a percent sign
        {"-7 % 3", "-1"},
        {"7 % -3 + 0", "-2.93"},
        {"10 % 3 ^ 2", "1"},  // (10 % 3) ^ 2
        {"10 % (4)", "2"},
        {"10 % abs(4)", "2"},
        {"7.5 % 2", "1.5"},
        {"-7.5 % 2", "-1.5"},  // sign of the left value
        {"sum(10%, 20%)", "0.3"},
        {"(10%)", "0.1"},
    });
}

TEST(Calc, ThousandsSeparators) {
    expectAll({
        {"12,500", "12,500"},
        {"1,000,000 + 1", "1,000,001"},
        {"1,000.25", "1,000.25"},
        {"(12,500)", "12,500"},  // plain parentheses keep the meaning
        {"sum(1,000)", "1"},     // inside an argument list "," separates values
        {"sum((1),000)", "1"},
        {"max(2,500, 3)", "500"},
        {"1,000 + sum(2,000)", "1,002"},
    });
    expectErrors({
        {"1,23", "unexpected “,23”"},
        {"1,2345", "unexpected “,2345”"},
        {",500", "expected a number at “,500”"},  // a leading "," is no separator
        {"sum((12,500))", "missing “)”"},
    });
}

TEST(Calc, Functions) {
    expectAll({
        {"sum()", "0"},
        {"sum(1, 2, 3)", "6"},
        {"SUM(1;2;3)", "6"},
        {"Total(4; 5)", "9"},
        {"sum( )", "0"},
        {"avg(1, 2)", "1.5"},
        {"mean(2, 4, 6)", "4"},
        {"average(5)", "5"},
        {"min(3, -1, 2)", "-1"},
        {"max(3, -1, 2)", "3"},
        {"count()", "0"},
        {"count(5, 6, 7)", "3"},
        {"round(2.5)", "3"},
        {"round(-2.5)", "-3"},
        {"round(3.14159, 2)", "3.14"},
        {"round(3.14159, 2.9)", "3.14"},  // decimals cut to a whole number
        {"round(3.7, -2)", "4"},          // decimals below 0 count as 0
        {"round(1.23456789, 20)", "1.2346"},
        {"round(1.234567891, 20) * 10^8", "123,456,789"},  // at most 8 decimals
        {"abs(-4)", "4"},
        {"abs(-4, 99)", "4"},  // extra values are ignored
        {"sqrt(16)", "4"},
        {"sqrt(0)", "0"},
        {"growth(80, 100)", "25"},
        {"change(100, 80)", "-20"},
        {"growth(-50, -25)", "50"},
        {"growth(80, 100, 5)", "25"},
        {"percent(1, 8)", "12.5"},
        {"share(30, 120)", "25"},
        {"sum(1, sum(2, 3))", "6"},
        {"sum (1, 2)", "3"},  // white space between the name and "("
        {"sum(1+2, 3*4)", "15"},
        {"sum(1 ,2 ; 3)", "6"},
    });
}

TEST(Calc, ErrorTexts) {
    expectErrors({
        {"", "the expression ends too early"},
        {"   ", "the expression ends too early"},
        {"1+", "the expression ends too early"},
        {"2*(", "the expression ends too early"},
        {"-", "the expression ends too early"},
        {"(2+3", "missing “)”"},
        {"(2+3]", "missing “)”"},
        {"sum(1, 2", "missing “)” after sum(…"},
        {"SuM(1 2)", "missing “)” after SuM(…"},
        {"pi", "“pi” must be followed by (…)"},
        {"Pi + 1", "“Pi” must be followed by (…)"},
        {"x_y2(1)", "“x_y” must be followed by (…)"},  // digits are not part of a name
        {"*5", "expected a number at “*5”"},
        {"1.2.3", "expected a number at “3”"},  // at the end the last character is shown
        {"1.2.3+4", "expected a number at “+4”"},
        {".", "expected a number at “.”"},
        {"sum(,)", "expected a number at “,)”"},
        {"1 + )abcdefghijkl", "expected a number at “)abcdefghi”"},  // cut to 10 characters
        {"๑๒", "expected a number at “๒”"},                          // Thai digits are collected but do not read
        {"3x4", "unexpected “x4”"},
        {"1 2", "unexpected “2”"},
        {"2 (3)", "unexpected “(3)”"},
        {"1)", "unexpected “)”"},
        {"5%%", "unexpected “%”"},                            // one "%" per number: the first is a percent sign
        {"1 abcdefghijklmnop", "unexpected “abcdefghijkl”"},  // cut to 12 characters
        {"1/0", "division by zero"},
        {"1/-0", "division by zero"},
        {"1/(2-2)", "division by zero"},
        {"10 % 0", "division by zero"},
        {"10 % (1-1)", "division by zero"},
        {"share(5, 0)", "division by zero"},
        {"percent(5, 0)", "division by zero"},
        {"0^-1", "the result is not a number (division by zero?)"},
        {"10^400", "the result is not a number (division by zero?)"},
        {"2^2^2^2^2", "the result is not a number (division by zero?)"},
        {"(-8)^(1/3)", "the result is not a number (division by zero?)"},
        {"max()", "max(…) needs 1 value(s)"},
        {"MIN()", "min(…) needs 1 value(s)"},
        {"avg()", "avg(…) needs 1 value(s)"},
        {"round()", "round(…) needs 1 value(s)"},
        {"abs()", "abs(…) needs 1 value(s)"},
        {"growth(5)", "growth(…) needs 2 value(s)"},
        {"Share(5)", "share(…) needs 2 value(s)"},
        {"sqrt(-1)", "sqrt of a negative number"},
        {"growth(0, 5)", "growth from zero is undefined"},
        {"change(0, 5)", "growth from zero is undefined"},
        {"foo(1)", "unknown function “foo” (use sum, avg, min, max, count, round, abs, sqrt, growth, percent)"},
        {"FOO()", "unknown function “foo” (use sum, avg, min, max, count, round, abs, sqrt, growth, percent)"},
        {"Ünïcode(1)", "unknown function “ünïcode” (use sum, avg, min, max, count, round, abs, sqrt, growth, percent)"},
    });
}

TEST(Calc, FirstFailureWins) {
    // The evaluation stops at the first failure; later faults are never reached.
    expectErrors({
        {"1/0 + foo(1)", "division by zero"},
        {"sum(1/0", "division by zero"},
        {"foo(1/0)", "division by zero"},  // arguments are read before the name is looked up
    });
}

TEST(Calc, NumberRange) {
    std::string huge = "1" + std::string(400, '0');
    EXPECT_EQ(run(huge), "error: expected a number at “" + huge.substr(400) + "”");
    std::string tiny = "0." + std::string(400, '0') + "1";
    EXPECT_EQ(run(tiny), "0");  // too small to hold reads as zero
    std::string big = "1" + std::string(300, '0');
    auto r = calcEvaluate(big);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, 1e300);
}

TEST(Calc, Bounds) {
    auto nested = [](int n, const std::string& open, const std::string& close) {
        std::string s;
        for (int i = 0; i < n; i++) s += open;
        s += "2";
        for (int i = 0; i < n; i++) s += close;
        return s;
    };
    const std::string deep = "error: the expression is nested too deeply (at most 100 levels)";
    struct Case {
        std::string expr;
        std::string want;
    };
    std::vector<Case> cases = {
        {nested(kCalcMaxNesting, "(", ")"), "2"},
        {nested(kCalcMaxNesting + 1, "(", ")"), deep},
        {nested(kCalcMaxNesting, "abs(", ")"), "2"},
        {nested(kCalcMaxNesting + 1, "sum(", ")"), deep},
        {nested(kCalcMaxNesting, "-", ""), "2"},
        {nested(kCalcMaxNesting + 1, "-", ""), deep},
        {nested(kCalcMaxNesting + 1, "+", ""), deep},
        {nested(kCalcMaxNesting, "1^", ""), "1"},
        {nested(kCalcMaxNesting + 1, "1^", ""), deep},
        {nested(kCalcMaxNesting + 1, "9 % ", ""), deep},
        // hostile input far past the bound fails at the bound instead of running out of stack
        {nested(4000, "(", ")"), deep},
        {nested(4000, "2^", ""), deep},
        {nested(3000, "-(", ")"), deep},
        {nested(1600, "(", ""), deep},
    };
    for (const auto& c : cases) EXPECT_EQ(run(c.expr), c.want) << c.expr.substr(0, 40);

    // Flat expressions of any length up to the limit are fine: only nesting costs stack.
    std::string flat = "1";
    while (flat.size() + 2 <= kCalcMaxChars) flat += "+1";
    EXPECT_EQ(run(flat), calcFormat(static_cast<double>((flat.size() + 1) / 2)));
    const std::string longText = "error: the expression is too long (at most 10000 characters)";
    EXPECT_EQ(run(std::string(kCalcMaxChars, ' ')), "error: the expression ends too early");
    EXPECT_EQ(run(std::string(kCalcMaxChars + 1, ' ')), longText);
    EXPECT_EQ(run(std::string(20 * 1024 * 1024, '(')), longText);
    // the limit counts characters, not bytes
    std::string thai;
    for (size_t i = 0; i < kCalcMaxChars - 1; i++) thai += "\u0E01";
    EXPECT_EQ(run("1" + thai),
              "error: unexpected “" +
                  std::string("\u0E01\u0E01\u0E01\u0E01\u0E01\u0E01\u0E01\u0E01\u0E01\u0E01\u0E01\u0E01") + "”");
}

TEST(Calc, InvalidUTF8IsEchoedAsReplacement) { EXPECT_EQ(run("1 \xff"), "error: unexpected “\uFFFD”"); }

TEST(CalcFormat, Rounding) {
    struct Case {
        double v;
        const char* want;
    };
    std::vector<Case> cases = {
        {2.0 / 3, "0.6667"},
        {0.1 + 0.2, "0.3"},
        {1000000.5, "1,000,000.5"},
        {100, "100"},
        {-1234.5, "-1,234.5"},
        {-0.00001, "0"},
        {-0.0, "0"},
        {0, "0"},
        {0.00005, "0.0001"},  // half away from zero, not the binary tie to even
        {-0.00005, "-0.0001"},
        {0.00004, "0"},
        {1.23456, "1.2346"},
        {0.5, "0.5"},
        {12.3400, "12.34"},
        {999.99999, "1,000"},
        {1e15, "1,000,000,000,000,000"},
        {1e21, "1,000,000,000,000,000,000,000"},  // never an exponent, and a whole number stays exact
        {9007199254740993.0, "9,007,199,254,740,992"},
        {-999999.99996, "-1,000,000"},
        {123, "123"},
        {1234, "1,234"},
        {12345, "12,345"},
        {123456, "123,456"},
        {-12, "-12"},
    };
    for (const auto& c : cases) EXPECT_EQ(calcFormat(c.v), c.want) << c.v;
}

TEST(CalcFormat, NearTheTopOfTheRange) {
    // Scaling by 10000 overflows here; the text must still be plain digits in groups.
    std::string s = calcFormat(std::numeric_limits<double>::max());
    EXPECT_EQ(s.substr(0, 8), "179,769,");
    EXPECT_EQ(s.find_first_not_of("0123456789,"), std::string::npos);
    EXPECT_EQ(s.size(), 309u + 102u);
}

}  // namespace
}  // namespace tess
