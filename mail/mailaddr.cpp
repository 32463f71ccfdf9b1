// Address lists: the parser of RFC 5322 lists with the obsolete forms real senders still write.
#include "mail/mailtext.h"

#include <algorithm>

#include "base/strutil.h"
#include "base/utf8.h"

namespace tess {

namespace {

// RFC 5322 address lists with comments wherever white space may stand, and the obsolete forms real
// senders still write: empty list elements, routes in angle brackets, dots with blanks around them.
class AddrParser {
public:
    explicit AddrParser(std::string_view s) : s_(s) {}

    std::optional<std::vector<MailAddr>> list() {
        std::vector<MailAddr> out;
        bool any = false;
        for (;;) {
            if (!cfws()) return std::nullopt;
            if (s_.empty()) break;
            if (consume(',')) continue;  // an empty element
            if (!address(true, out)) return std::nullopt;
            any = true;
            if (!cfws()) return std::nullopt;
            if (s_.empty()) break;
            if (!consume(',')) return std::nullopt;
        }
        if (!any) return std::nullopt;
        return out;
    }

private:
    bool consume(char c) {
        if (s_.empty() || s_.front() != c) return false;
        s_.remove_prefix(1);
        return true;
    }
    void skipSpace() {
        while (!s_.empty() && (s_.front() == ' ' || s_.front() == '\t' || s_.front() == '\r' || s_.front() == '\n'))
            s_.remove_prefix(1);
    }
    // Skips white space and (nested) comments; false on an unclosed comment. comment gets the first
    // comment's text.
    bool cfws(std::string* comment = nullptr) {
        skipSpace();
        while (!s_.empty() && s_.front() == '(') {
            int depth = 0;
            size_t i = 0;
            for (; i < s_.size(); i++) {
                if (s_[i] == '\\') {
                    i++;
                    continue;
                }
                if (s_[i] == '(') depth++;
                if (s_[i] == ')' && --depth == 0) break;
            }
            if (i >= s_.size()) return false;
            if (comment && comment->empty()) *comment = std::string(trimASCII(s_.substr(1, i - 1)));
            s_.remove_prefix(i + 1);
            skipSpace();
        }
        return true;
    }
    static bool isAtext(char c) {
        auto b = static_cast<unsigned char>(c);
        if (b >= 0x80) return true;  // checked as UTF-8 below
        if ((b | 0x20) >= 'a' && (b | 0x20) <= 'z') return true;
        if (b >= '0' && b <= '9') return true;
        return std::string_view("!#$%&'*+-/=?^_`{|}~").find(c) != std::string_view::npos;
    }
    // An atom; with dots inside when dot is set (the words of a display name).
    std::optional<std::string> atom(bool dot) {
        size_t i = 0;
        while (i < s_.size() && (isAtext(s_[i]) || (dot && s_[i] == '.'))) i++;
        if (i == 0) return std::nullopt;
        std::string_view a = s_.substr(0, i);
        if (!validUTF8(a)) return std::nullopt;  // raw bytes that are not UTF-8
        s_.remove_prefix(i);
        return std::string(a);
    }
    std::optional<std::string> quoted() {
        if (!consume('"')) return std::nullopt;
        std::string out;
        for (size_t i = 0; i < s_.size(); i++) {
            char c = s_[i];
            if (c == '"') {
                if (!validUTF8(out)) return std::nullopt;
                s_.remove_prefix(i + 1);
                return out;
            }
            if (c == '\\') {
                if (++i >= s_.size()) return std::nullopt;
                c = s_[i];
            }
            out += c;
        }
        return std::nullopt;
    }
    // Words joined by dots, comments and blanks around each dot. Dots may stand first, last or
    // twice in a local part (mobile carriers hand such addresses out); a domain neither begins nor
    // ends with one. The CFWS after the last word is left to the caller.
    std::optional<std::string> dotted(bool local) {
        std::string out;
        bool word = false, afterWord = false;
        for (;;) {
            std::string_view mark = s_;
            if (!cfws()) return std::nullopt;
            if (consume('.')) {
                out += '.';
                afterWord = false;
                continue;
            }
            if (afterWord || s_.empty()) {
                s_ = mark;
                break;
            }
            std::optional<std::string> w;
            if (local && s_.front() == '"')
                w = quoted();
            else if (isAtext(s_.front()))
                w = atom(false);
            if (!w) {
                s_ = mark;
                break;
            }
            out += *w;
            word = afterWord = true;
        }
        if (!word) return std::nullopt;
        return out;
    }
    std::optional<std::string> domain() {
        std::string_view mark = s_;
        if (!cfws()) return std::nullopt;
        if (!s_.empty() && s_.front() == '[') {
            size_t close = s_.find(']');
            if (close == std::string_view::npos) return std::nullopt;
            std::string literal(s_.substr(0, close + 1));
            s_.remove_prefix(close + 1);
            return literal;
        }
        s_ = mark;
        auto d = dotted(false);
        if (!d || d->front() == '.' || d->back() == '.') return std::nullopt;
        return d;
    }
    std::optional<std::string> addrSpec() {
        std::string_view save = s_;
        auto local = dotted(true);
        if (local && cfws() && consume('@'))
            if (auto d = domain()) return *local + "@" + *d;
        s_ = save;
        return std::nullopt;
    }
    // "<" [route] addr-spec ">", or "<>" (the null sender of bounces), which gives an empty address.
    std::optional<std::string> angle() {
        if (!consume('<') || !cfws()) return std::nullopt;
        if (consume('>')) return std::string();
        if (!s_.empty() && (s_.front() == '@' || s_.front() == ',')) {
            // An obsolete source route: "@a.test,@b.test:" before the address.
            for (;;) {
                if (!cfws()) return std::nullopt;
                if (consume(',')) continue;
                if (!consume('@') || !domain() || !cfws()) return std::nullopt;
                if (consume(':')) break;
                if (!consume(',')) return std::nullopt;
            }
        }
        auto spec = addrSpec();
        if (!spec || !cfws() || !consume('>')) return std::nullopt;
        return spec;
    }
    // Words of a display name; adjacent encoded words are joined without a blank.
    std::optional<std::string> phrase() {
        std::string out;
        bool any = false, prevEncoded = false;
        for (;;) {
            if (!cfws()) return std::nullopt;
            if (s_.empty()) break;
            std::string word;
            bool encoded = false;
            if (s_.front() == '"') {
                auto q = quoted();
                if (!q) return std::nullopt;
                word = std::move(*q);
            } else {
                auto a = atom(true);
                if (!a) break;
                word = std::move(*a);
                if (startsWith(word, "=?") && endsWith(word, "?=") && word.size() > 4) {
                    auto d = mailDecodeWords(word);
                    if (d && *d != word) {
                        word = std::move(*d);
                        encoded = true;
                    }
                }
            }
            if (any && !(prevEncoded && encoded)) out += ' ';
            out += word;
            any = true;
            prevEncoded = encoded;
        }
        if (!any) return std::nullopt;
        return out;
    }
    bool address(bool group, std::vector<MailAddr>& out) {
        if (!cfws() || s_.empty()) return false;
        if (auto spec = addrSpec()) {
            // A bare address; a comment after it is its name.
            std::string comment;
            if (!cfws(&comment)) return false;
            out.push_back({comment, *spec});
            return true;
        }
        std::string name;
        if (s_.front() != '<') {
            auto p = phrase();
            if (!p) return false;
            name = std::move(*p);
        }
        if (group && consume(':')) {
            // A group: its members up to ";", empty ones allowed.
            for (;;) {
                if (!cfws()) return false;
                if (consume(';')) return true;
                if (consume(',')) continue;
                if (!address(false, out) || !cfws()) return false;
                if (consume(';')) return true;
                if (!consume(',')) return false;
            }
        }
        auto spec = angle();
        if (!spec) return false;
        out.push_back({name, *spec});
        return true;
    }

    std::string_view s_;
};

}  // namespace

std::optional<std::vector<MailAddr>> mailAddressList(std::string_view field) { return AddrParser(field).list(); }

}  // namespace tess
