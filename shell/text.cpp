/*
 * Turns HTML and bytes of uncertain encoding into plain UTF-8 text.
 */
#include "shell/text.h"

#include "shell/startup.h"
#include "shell/utf8.h"

namespace tess {

std::string htmlDecode(std::string_view s) {
    static constexpr std::pair<std::string_view, std::string_view> entities[] = {
        {"&amp;", "&"}, {"&quot;", "\""}, {"&#x27;", "'"}, {"&#39;", "'"}, {"&lt;", "<"}, {"&gt;", ">"}, {"&nbsp;", " "},
    };
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size();) {
        if (s[i] == '&') {
            bool hit = false;
            for (auto [from, to] : entities) {
                // Decoded output is not scanned again, so "&amp;lt;" gives "&lt;" and not "<".
                if (s.substr(i, from.size()) == from) {
                    out.append(to);
                    i += from.size();
                    hit = true;
                    break;
                }
            }
            if (hit) continue;
        }
        out += s[i++];
    }
    return out;
}

std::string foldSpace(std::string_view s) { return replaceAllRE(s, shellTables().whiteSpace, " "); }

std::string htmlPlain(std::string_view html) {
    // Tags go before entities are decoded, so an escaped "&lt;b&gt;" survives as the text "<b>".
    // Folding comes last to catch the blanks that tags and "&nbsp;" leave.
    std::string t = replaceAllRE(html, shellTables().tag, " ");
    t = htmlDecode(t);
    t = foldSpace(t);
    return std::string(trimSpace(t));
}

std::string decodeText(std::string_view bytes) {
    if (validUTF8(bytes)) return std::string(bytes);
    std::string out;
    // A Thai letter takes three bytes in UTF-8, which makes this the upper bound.
    out.reserve(bytes.size() * 3);
    for (char ch : bytes) {
        auto b = static_cast<unsigned char>(ch);
        if (b < 0x80)
            out += char(b);
        else if (b >= 0xA1 && b <= 0xFB)
            appendRune(out, char32_t(b) + 0x0D60);
        else
            out += ' ';
    }
    return out;
}

}  // namespace tess
