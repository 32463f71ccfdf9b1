/*
 * Computes the value of an arithmetic expression given as text and prints numbers for reading.
 * calcEvaluate turns the text into code points, maps typographic operators to plain ones and hands
 * them to a recursive descent parser that calculates while it reads, without building a tree. The
 * grammar methods call each other from the loosest binding to the tightest (sums, products,
 * powers, signs and percent, then operands) and share one read position. The first error is
 * returned unchanged through all of them. calcFormat stands apart and works on any finished value.
 */
#include "assistant/calc.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "base/unicode.h"
#include "base/utf8.h"

namespace tess {
namespace {

const std::string kLq = "\u201C";  // “
const std::string kRq = "\u201D";  // ”
const std::string kEllipsis = "\u2026";

// Stops at the end of cs, so callers may ask for more than is left. Comparing i - from with count
// avoids a sum that could overflow.
std::string runesText(const std::vector<char32_t>& cs, size_t from, size_t count) {
    std::string out;
    for (size_t i = from; i < cs.size() && i - from < count; i++) appendRune(out, cs[i]);
    return out;
}

std::string inQuotes(const std::string& s) { return kLq + s + kRq; }

using Value = Result<double>;

// One object serves one evaluation: pos_ only moves forward, and an error can leave depth_ raised.
class calcParser {
public:
    explicit calcParser(std::vector<char32_t> cs) : c_(std::move(cs)) {}

    Value evaluate() {
        auto v = expression();
        if (!v) return v;
        skipSpace();
        // The grammar stops at the first thing it can't use, so leftovers are an error: "2 3"
        // reads 2 and then reports the 3.
        if (pos_ < c_.size()) return fail("unexpected " + inQuotes(runesText(c_, pos_, 12)));
        // Infinity and NaN travel through the steps unchecked and are caught here; 10^400, for
        // example, overflows in std::pow.
        if (!std::isfinite(*v)) return fail("the result is not a number (division by zero?)");
        return v;
    }

private:
    // Every recursive step of the grammar passes through one of these, so the stack stays bounded.
    struct Level {
        // The destructor takes the level back on every return, errors included, so nesting_ counts
        // only the steps now open.
        explicit Level(int& n) : n_(n) { ++n_; }
        ~Level() { --n_; }
        Level(const Level&) = delete;
        Level& operator=(const Level&) = delete;
        int& n_;
    };
    // Asked after a Level has been made, so 100 open levels pass and the 101st is refused.
    bool tooDeep() const { return nesting_ > kCalcMaxNesting; }
    static Value deepError() {
        return fail("the expression is nested too deeply (at most " + std::to_string(kCalcMaxNesting) + " levels)");
    }

    void skipSpace() {
        while (pos_ < c_.size() && isSpaceRune(c_[pos_])) pos_++;
    }

    // Leading spaces are consumed even when ch does not match, so after a false return pos_ is at
    // a non-space or at the end.
    bool eat(char32_t ch) {
        skipSpace();
        if (pos_ < c_.size() && c_[pos_] == ch) {
            pos_++;
            return true;
        }
        return false;
    }

    // The loop makes the operators left-associative: 10 - 4 - 3 is 6, then 3. A long chain of
    // terms opens no levels, as it does not recurse.
    Value expression() {
        auto v = term();
        if (!v) return v;
        double acc = *v;
        for (;;) {
            if (eat('+')) {
                auto r = term();
                if (!r) return r;
                acc += *r;
            } else if (eat('-')) {
                auto r = term();
                if (!r) return r;
                acc -= *r;
            } else {
                return acc;
            }
        }
    }

    Value term() {
        auto v = power();
        if (!v) return v;
        double acc = *v;
        for (;;) {
            if (eat('*')) {
                auto r = power();
                if (!r) return r;
                acc *= *r;
            } else if (eat('/')) {
                auto r = power();
                if (!r) return r;
                if (*r == 0) return fail("division by zero");
                acc /= *r;
            } else {
                return acc;
            }
        }
    }

    // The exponent is read by power itself, which makes "^" right-associative: 2^3^2 is 2^9 = 512.
    Value power() {
        auto base = unary();
        if (!base) return base;
        if (!eat('^')) return base;
        Level level(nesting_);
        if (tooDeep()) return deepError();
        auto exp = power();
        if (!exp) return exp;
        return std::pow(*base, *exp);
    }

    Value unary() {
        if (eat('-')) {
            Level level(nesting_);
            if (tooDeep()) return deepError();
            // The minus takes a whole power as its operand, so -2^2 is -(2^2) = -4.
            auto v = power();
            if (!v) return v;
            return -*v;
        }
        if (eat('+')) {
            Level level(nesting_);
            if (tooDeep()) return deepError();
            return unary();
        }
        auto v = primary();
        if (!v) return v;
        skipSpace();
        if (pos_ >= c_.size() || c_[pos_] != '%') return v;
        size_t j = pos_ + 1;
        while (j < c_.size() && isSpaceRune(c_[j])) j++;
        // What follows "%" decides its meaning. A digit, "(" or letter makes it a remainder, so 10
        // % 3 is 1; otherwise it is a percent sign, so in 50% - 3 the left side is 0.5 and the
        // result -2.5.
        bool remainder = j < c_.size() && (isDigitRune(c_[j]) || c_[j] == '(' || isLetterRune(c_[j]));
        pos_++;
        if (!remainder) return *v / 100;
        Level level(nesting_);
        if (tooDeep()) return deepError();
        // The divisor is read at this level, so a remainder binds tighter than "*" and groups to
        // the right: 2 * 7 % 4 is 2 * 3 = 6, and 17 % 10 % 4 is 17 % 2 = 1.
        auto r = unary();
        if (!r) return r;
        if (*r == 0) return fail("division by zero");
        // fmod keeps the sign of the dividend: (-7) % 3 is -1.
        return std::fmod(*v, *r);
    }

    Value primary() {
        skipSpace();
        if (pos_ >= c_.size()) return fail("the expression ends too early");
        if (c_[pos_] == '(') {
            pos_++;
            // Plain parentheses leave depth_ alone, so a comma inside them can still group
            // thousands: (12,500) is 12500.
            Level level(nesting_);
            if (tooDeep()) return deepError();
            auto v = expression();
            if (!v) return v;
            if (!eat(')')) return fail("missing " + inQuotes(")"));
            return v;
        }
        if (isLetterRune(c_[pos_])) return call();
        return number();
    }

    Value call() {
        size_t start = pos_;
        while (pos_ < c_.size() && (isLetterRune(c_[pos_]) || c_[pos_] == '_')) pos_++;
        std::string name = runesText(c_, start, pos_ - start);
        if (!eat('(')) return fail(inQuotes(name) + " must be followed by (" + kEllipsis + ")");
        Level level(nesting_);
        if (tooDeep()) return deepError();
        // Raised before the first argument is read, because it turns commas into separators:
        // sum(1,200) is 201, not 1200.
        depth_++;
        std::vector<double> values;
        // An empty list is let through here; calcApply decides which functions accept it.
        if (!eat(')')) {
            for (;;) {
                auto v = expression();
                if (!v) return v;
                values.push_back(*v);
                if (!eat(',') && !eat(';')) break;
            }
            if (!eat(')')) return fail("missing " + inQuotes(")") + " after " + name + "(" + kEllipsis);
        }
        // Lowered again so that grouping works after the call: sum(1,2) + 1,000 is 1003.
        depth_--;
        return calcApply(lowerSimple(name), values);
    }

    Value number() {
        std::string text;
        bool collected = false;
        while (pos_ < c_.size()) {
            char32_t ch = c_[pos_];
            if (isDigitRune(ch) || ch == '.') {
                appendRune(text, ch);
                collected = true;
                pos_++;
            } else if (ch == ',' && collected && isGroup(pos_)) {
                // A grouping comma is stepped over and not copied, so from_chars sees digits and
                // points only.
                pos_++;
            } else {
                break;
            }
        }
        double v = 0;
        bool ok = !text.empty() && text != ".";
        // isDigitRune decides what is collected, but from_chars reads only ASCII digits, so any
        // others are refused here.
        for (char b : text) ok = ok && ((b >= '0' && b <= '9') || b == '.');
        if (ok) {
            auto r = std::from_chars(text.data(), text.data() + text.size(), v);
            // from_chars stops at a second point, so 1.2.3 leaves text unread and is refused.
            ok = r.ptr == text.data() + text.size();
            if (ok && r.ec == std::errc::result_out_of_range) {
                // Too small to hold reads as zero; only a number too large to hold is refused.
                bool large = false;
                for (char b : text) {
                    if (b == '.') break;
                    if (b != '0') large = true;
                }
                ok = !large;
                v = 0;
            } else if (ok && r.ec != std::errc()) {
                ok = false;
            }
        }
        if (ok) return v;
        // At the end of the text the error quotes the last character instead. primary calls this
        // only with something left to read, so c_ is not empty.
        size_t from = pos_ < c_.size() ? pos_ : c_.size() - 1;
        return fail("expected a number at " + inQuotes(runesText(c_, from, 10)));
    }

    // A comma groups only outside argument lists and only before exactly three digits: 12,500
    // passes, while 12,50 and 1,2345 do not. Each comma in 1,234,567 is tested on its own.
    bool isGroup(size_t p) const {
        if (depth_ != 0) return false;
        if (p + 3 >= c_.size()) return false;
        for (size_t k = 1; k <= 3; k++)
            if (!isDigitRune(c_[p + k])) return false;
        return p + 4 >= c_.size() || !isDigitRune(c_[p + 4]);
    }

    static Value calcApply(const std::string& name, const std::vector<double>& v) {
        auto needs = [&](size_t n) -> std::string {
            if (v.size() >= n) return "";
            return name + "(" + kEllipsis + ") needs " + std::to_string(n) + " value(s)";
        };
        auto sum = [&] {
            double s = 0;
            for (double x : v) s += x;
            return s;
        };
        // These two and count come before the check on the number of values, so sum() and count()
        // give 0.
        if (name == "sum" || name == "total") return sum();
        if (name == "count") return static_cast<double>(v.size());
        bool known = name == "avg" || name == "mean" || name == "average" || name == "min" || name == "max" ||
                     name == "round" || name == "abs" || name == "sqrt";
        bool known2 = name == "change" || name == "growth" || name == "share" || name == "percent";
        if (!known && !known2)
            return fail("unknown function " + inQuotes(name) +
                        " (use sum, avg, min, max, count, round, abs, sqrt, growth, percent)");
        // From here on v[0] exists, and v[1] too for the functions that take two. Surplus values
        // are ignored.
        if (auto e = needs(known2 ? 2 : 1); !e.empty()) return fail(e);
        if (name == "avg" || name == "mean" || name == "average") return sum() / static_cast<double>(v.size());
        if (name == "min" || name == "max") {
            double m = v[0];
            for (double x : v)
                if (name == "min" ? x < m : x > m) m = x;
            return m;
        }
        if (name == "round") {
            double d = v.size() > 1 ? v[1] : 0;
            // fmax and fmin drop a NaN in favour of their other argument, so without this line a
            // NaN would pass as 0 decimals.
            if (std::isnan(d)) return d;  // let the final check report it
            // The decimals are held to whole numbers from 0 to 8. round(3.14159, 2) scales to
            // 314.159, rounds to 314 and gives 3.14.
            d = std::trunc(std::fmin(8, std::fmax(0, d)));
            double scale = std::pow(10, d);
            return std::round(v[0] * scale) / scale;
        }
        if (name == "abs") return std::fabs(v[0]);
        if (name == "sqrt") {
            if (v[0] < 0) return fail("sqrt of a negative number");
            return std::sqrt(v[0]);
        }
        if (name == "change" || name == "growth") {
            if (v[0] == 0) return fail("growth from zero is undefined");
            // Dividing by the absolute value keeps the sign meaning up or down for a negative
            // start: from -50 to -25 is 25 / 50 * 100 = 50.
            return (v[1] - v[0]) / std::fabs(v[0]) * 100;
        }
        // share, percent
        if (v[1] == 0) return fail("division by zero");
        return v[0] / v[1] * 100;
    }

    std::vector<char32_t> c_;
    size_t pos_ = 0;
    int depth_ = 0;    // function argument lists we are inside; decides what a "," means
    int nesting_ = 0;  // recursion levels, bounded
};

}  // namespace

Result<double> calcEvaluate(std::string_view expr) {
    std::vector<char32_t> cs;
    for (size_t i = 0; i < expr.size();) {
        char32_t c = decodeRune(expr, i);
        if (c == 0x00D7)
            c = '*';
        else if (c == 0x00F7)
            c = '/';
        else if (c == 0x2212)
            c = '-';
        // Tested before the push, so exactly kCalcMaxChars code points pass. Spaces count as well.
        if (cs.size() == kCalcMaxChars)
            return fail("the expression is too long (at most " + std::to_string(kCalcMaxChars) + " characters)");
        cs.push_back(c);
    }
    return calcParser(std::move(cs)).evaluate();
}

std::string calcFormat(double v) {
    // From 2^52 up every double is whole: scaling by 10000 would only add binary noise (and overflow
    // near the top of the range).
    double r = std::fabs(v) < 4503599627370496.0 ? std::round(v * 10000) / 10000 : v;
    std::array<char, 512> buf{};  // the largest double takes 309 digits
    int n = std::snprintf(buf.data(), buf.size(), "%.4f", r);
    if (n < 0) return "";
    // snprintf returns the length it wanted, not what it stored, hence the cap at the buffer.
    std::string s(buf.data(), std::min(static_cast<size_t>(n), buf.size() - 1));
    // Zeros are dropped only when there is a point to stop at: 100.0000 becomes 100 and never 1.
    if (s.find('.') != std::string::npos) {
        while (!s.empty() && s.back() == '0') s.pop_back();
        if (!s.empty() && s.back() == '.') s.pop_back();
    }
    bool neg = !s.empty() && s[0] == '-';
    // The sign is set aside while grouping; left in place, -123456 would come out as -,123,456.
    if (neg) s.erase(0, 1);
    size_t dot = s.find('.');
    std::string whole = s.substr(0, dot);
    std::string frac = dot == std::string::npos ? "" : s.substr(dot);
    std::string grouped;
    for (size_t i = 0; i < whole.size(); i++) {
        // Counts the digits still to come, this one included: 1234567 gets commas where 6 and 3
        // are left, giving 1,234,567.
        size_t after = whole.size() - i;
        if (i > 0 && after % 3 == 0) grouped += ',';
        grouped += whole[i];
    }
    std::string out = grouped + frac;
    // A small negative such as -0.00001 rounds to -0.0000 and is shown as 0, without the sign.
    if (neg && out != "0") out = "-" + out;
    return out;
}

}  // namespace tess
