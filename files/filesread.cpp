#include "files/filesread.h"

#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "base/startup.h"
#include "base/text.h"
#include "base/utf8.h"
#include "os/fsys.h"
#include "os/paths.h"
#include "os/process.h"
#include "shell/settings.h"

namespace tess {

namespace {

constexpr size_t plainCap = 8u << 20;  // plain and HTML files
constexpr size_t zipEntryCap = 30u << 20;
constexpr size_t nulWindow = 4000;
constexpr int maxSheets = 5;
constexpr int maxRows = 400;
constexpr std::string_view truncMark = "\n\xE2\x80\xA6(truncated)";

// The PDF helper is asked for at most this many characters (its answer is at most four bytes a
// character, so this bounds what is read back), and killed after this long.
constexpr size_t pdfMaxLimit = 64u << 20;
constexpr auto pdfTimeLimit = std::chrono::milliseconds(45000);

// ---- files -----------------------------------------------------------------------------------

struct Capped {
    std::string bytes;
    bool cut = false;
};

Result<Capped> readCapped(const std::string& path) {
    // One byte past the cap tells a file of exactly the cap from a longer one.
    auto bytes = readFile(path, plainCap + 1);
    if (!bytes) return fail(bytes.error());
    Capped out;
    out.bytes = std::move(*bytes);
    if (out.bytes.size() > plainCap) {
        out.bytes.resize(plainCap);
        out.cut = true;
    }
    return out;
}

// Bytes to text. A read cut at the cap can end inside a character; that tail is dropped first,
// or a long UTF-8 file would fail the UTF-8 test and be read as the Thai code page.
std::string decodeCapped(const Capped& c) {
    std::string_view b = c.bytes;
    if (c.cut) {
        auto head = dropIncompleteTail(b);
        if (head.size() != b.size() && validUTF8(head)) b = head;
    }
    return decodeText(b);
}

// ---- regular expressions ---------------------------------------------------------------------

// Calls fn with the groups of every non-overlapping match, left to right, until fn returns false.
// A group that did not take part is an empty piece with a null data pointer.
using Groups = const re2::StringPiece*;
constexpr int maxGroups = 4;

template <class Fn>
void eachMatch(std::string_view text, const RE2& re, Fn&& fn) {
    const int n = std::min(maxGroups, 1 + re.NumberOfCapturingGroups());
    re2::StringPiece g[maxGroups];
    re2::StringPiece in(text.data(), text.size());
    size_t pos = 0;
    while (pos <= text.size() && re.Match(in, pos, text.size(), RE2::UNANCHORED, g, n)) {
        size_t end = size_t(g[0].data() - text.data()) + g[0].size();
        if (!fn(g)) return;
        pos = g[0].empty() ? end + 1 : end;
    }
}

std::string_view sv(const re2::StringPiece& p) { return {p.data(), p.size()}; }

// The value of the attribute named name in an element's attribute text; a name given as ":id"
// matches any namespace prefix.
std::optional<std::string> attribute(std::string_view attrs, std::string_view name) {
    std::optional<std::string> found;
    eachMatch(attrs, readTables().xmlAttribute, [&](Groups g) {
        auto key = sv(g[1]);
        bool hit = name.front() == ':' ? (key.size() > name.size() && key.ends_with(name)) : key == name;
        if (!hit) return true;
        found = xmlUnescape(g[2].data() ? sv(g[2]) : sv(g[3]));
        return false;
    });
    return found;
}

// ---- ZIP packages ----------------------------------------------------------------------------

struct Archive {
    zip_t* z = nullptr;
    Archive() = default;
    Archive(const Archive&) = delete;
    Archive& operator=(const Archive&) = delete;
    ~Archive() {
        if (z) zip_discard(z);
    }
};

bool openArchive(const std::string& path, Archive& a) {
    int err = 0;
    int fd = openRegularFile(path, err);
    if (fd < 0) return false;
    int zerr = 0;
    a.z = zip_fdopen(fd, 0, &zerr);  // takes the descriptor on success
    if (!a.z) {
        fsys::close(fd);
        return false;
    }
    return true;
}

// The content of the first entry named exactly name, read through the cap; empty when there is
// none or it cannot be opened. A read error part-way keeps what was read. Invalid UTF-8 becomes
// U+FFFD here: the patterns' "." does not match a stray byte, which would lose the whole element.
std::string zipPart(zip_t* z, const char* name) {
    zip_int64_t idx = zip_name_locate(z, name, 0);
    if (idx < 0) return {};
    zip_file_t* f = zip_fopen_index(z, zip_uint64_t(idx), 0);
    if (!f) return {};
    // Inflated straight into the string, in steps of the size the entry claims (or 64 KiB), since
    // a claim can be false.
    size_t step = 65536;
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(z, zip_uint64_t(idx), 0, &st) == 0 && (st.valid & ZIP_STAT_SIZE))
        step = std::max(step, size_t(std::min<zip_uint64_t>(st.size, zipEntryCap)) + 1);
    std::string out;
    size_t have = 0;
    while (have < zipEntryCap) {
        if (have == out.size()) out.resize(std::min(have + step, zipEntryCap));
        zip_int64_t n = zip_fread(f, out.data() + have, out.size() - have);
        if (n <= 0) break;
        have += size_t(n);
    }
    out.resize(have);
    zip_fclose(f);
    if (out.size() >= zipEntryCap) out.resize(dropIncompleteTail(out).size());
    if (!validUTF8(out)) out = toValidUTF8(out);
    return out;
}

// "xl/" plus a relationship target, with "." and ".." taken out; a target from the package root
// begins with "/".
std::string partName(std::string_view target) {
    std::string full = target.starts_with("/") ? std::string(target.substr(1)) : "xl/" + std::string(target);
    std::vector<std::string_view> parts;
    std::string_view rest = full;
    while (!rest.empty()) {
        size_t slash = rest.find('/');
        auto seg = rest.substr(0, slash);
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
        if (seg.empty() || seg == ".") continue;
        if (seg == "..") {
            if (!parts.empty()) parts.pop_back();
            continue;
        }
        parts.push_back(seg);
    }
    std::string out;
    for (auto p : parts) {
        if (!out.empty()) out += '/';
        out.append(p);
    }
    return out;
}

// The worksheet parts in the workbook's own order; empty when the workbook does not say.
std::vector<std::string> listedSheets(zip_t* z) {
    const auto& t = readTables();
    std::string rels = zipPart(z, "xl/_rels/workbook.xml.rels");
    std::map<std::string, std::string, std::less<>> targets;
    eachMatch(rels, t.relationship, [&](Groups g) {
        auto attrs = sv(g[1]);
        auto id = attribute(attrs, "Id");
        auto type = attribute(attrs, "Type");
        auto target = attribute(attrs, "Target");
        if (id && type && target && type->ends_with("/worksheet")) targets.emplace(*id, partName(*target));
        return true;
    });
    std::vector<std::string> out;
    if (targets.empty()) return out;
    std::string wb = zipPart(z, "xl/workbook.xml");
    eachMatch(wb, t.workbookSheet, [&](Groups g) {
        auto id = attribute(sv(g[1]), ":id");
        if (!id) return true;
        auto it = targets.find(*id);
        if (it != targets.end()) out.push_back(it->second);
        return out.size() < size_t(maxSheets);
    });
    return out;
}

// A whole decimal number (optional sign) that fits; nullopt otherwise.
std::optional<long long> wholeNumber(std::string_view s) {
    size_t i = 0;
    bool neg = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
    if (i == s.size()) return std::nullopt;
    long long v = 0;
    for (; i < s.size(); i++) {
        if (s[i] < '0' || s[i] > '9') return std::nullopt;
        if (v > (std::numeric_limits<long long>::max() - (s[i] - '0')) / 10) return std::nullopt;
        v = v * 10 + (s[i] - '0');
    }
    return neg ? -v : v;
}

std::string joinedTexts(std::string_view xml) {
    std::string out;
    eachMatch(xml, readTables().textElement, [&](Groups g) {
        out.append(sv(g[1]));
        return true;
    });
    return out;
}

// ---- the PDF helper --------------------------------------------------------------------------

std::mutex pdfProgramMu;
std::string pdfProgramOverride;

std::string pdfOpenMsg() { return L("This PDF cannot be opened.", "เปิด PDF นี้ไม่ได้"); }
std::string pdfReadMsg() { return L("This PDF cannot be read.", "อ่าน PDF นี้ไม่ได้"); }
std::string pdfScanMsg() { return L("This PDF has no text layer (it is a scan).", "PDF นี้เป็นภาพสแกน ไม่มีข้อความให้อ่าน"); }

// A missing file, a link or a FIFO is refused before any helper sees the path; the helper makes
// the same checks again on its own open.
bool pdfOpenable(const std::string& path) {
    int err = 0;
    int fd = openRegularFile(path, err);
    if (fd < 0) return false;
    fsys::close(fd);
    return true;
}

size_t pdfAnswerCap(size_t limit) { return 4 * (limit + 1) + 64; }

// The helper's answer to one file: "TEXT <n> <cut>\n" and exactly n bytes, or one word and a line
// end. bad is set when the answer breaks that form.
Result<std::string> pdfAnswer(std::string&& answer, bool& bad) {
    std::string_view o = answer;
    bad = false;
    if (o == "LOCKED\n" || o == "REFUSED\n") return fail(pdfOpenMsg());
    if (o == "EMPTY\n") return fail(pdfScanMsg());
    bad = true;
    size_t nl = o.find('\n');
    if (!o.starts_with("TEXT ") || nl == std::string_view::npos) return fail(pdfReadMsg());
    auto head = o.substr(5, nl - 5);
    size_t sp = head.find(' ');
    if (sp == std::string_view::npos) return fail(pdfReadMsg());
    auto n = wholeNumber(head.substr(0, sp));
    auto cutFlag = head.substr(sp + 1);
    auto body = o.substr(nl + 1);
    if (!n || *n < 0 || size_t(*n) != body.size() || (cutFlag != "0" && cutFlag != "1")) return fail(pdfReadMsg());
    bad = false;
    if (cutFlag == "1") body = dropIncompleteTail(body);
    // The text is taken out of the answer in place: a book is megabytes.
    std::string text;
    if (validUTF8(body)) {
        answer.resize(nl + 1 + body.size());
        answer.erase(0, nl + 1);
        text = std::move(answer);
    } else {
        text = toValidUTF8(body);
    }
    if (trimSpace(text).empty()) return fail(pdfScanMsg());
    return text;
}

Result<std::string> pdfText(const std::string& path, size_t limit, const Ctx& ctx) {
    if (!pdfOpenable(path)) return fail(pdfOpenMsg());
    limit = std::min(limit, pdfMaxLimit);
    // The path goes over standard input, not the command line, which every local user can read.
    RunOptions ro;
    ro.input = path;
    ro.maxStdout = pdfAnswerCap(limit);
    ro.timeout = pdfTimeLimit;
    auto run = runCapture(ctx, {pdfTextProgram(), std::to_string(limit)}, ro);
    if (!run || !run->ok() || run->outCut) return fail(pdfReadMsg());
    bool bad = false;
    return pdfAnswer(std::move(run->out), bad);
}

// True once o holds one whole answer (or more than any answer could be).
bool pdfAnswerWhole(std::string_view o) {
    size_t nl = o.find('\n');
    if (nl == std::string_view::npos) return false;
    if (!o.starts_with("TEXT ")) return true;
    auto head = o.substr(5, nl - 5);
    auto n = wholeNumber(head.substr(0, head.find(' ')));
    return !n || *n < 0 || o.size() - nl - 1 >= size_t(*n);
}

}  // namespace

PdfBatch::PdfBatch() = default;
PdfBatch::~PdfBatch() = default;

Result<std::string> PdfBatch::text(const std::string& path, size_t limit, const Ctx& ctx) {
    if (!pdfOpenable(path)) return fail(pdfOpenMsg());
    limit = std::min(limit, pdfMaxLimit);
    if (!helper_ || helper_->spent()) {
        helper_.reset();
        auto started = startPiped({pdfTextProgram(), "--batch"});
        if (!started) return fail(pdfReadMsg());
        helper_ = std::move(*started);
    }
    std::string request = std::to_string(limit) + " " + std::to_string(path.size()) + "\n" + path;
    auto out = helper_->exchange(ctx, request, pdfTimeLimit, pdfAnswerCap(limit), pdfAnswerWhole);
    if (!out) return fail(pdfReadMsg());
    bool bad = false;
    auto text = pdfAnswer(std::move(*out), bad);
    // After an answer out of form the helper's output can no longer be trusted to line up.
    if (bad) helper_.reset();
    return text;
}

namespace {

// ---- Word and Excel --------------------------------------------------------------------------

// The document with each mc:AlternateContent reduced to the content of its first mc:Choice (its
// mc:Fallback when it has no choice). Word writes a text box twice, as a drawing in the choice and
// as VML in the fallback, and reading both gave every line of the box twice. One pass with a stack
// of the open elements, so nesting of any depth costs no recursion.
std::string chosenAlternatives(std::string_view doc) {
    enum class Branch { None, Kept, Dropped };
    struct Open {
        bool taken = false;  // a branch of this element was chosen already
        Branch branch = Branch::None;
    };
    std::vector<Open> open;
    size_t blocked = 0;  // open elements whose kept branch we are not in; text is written at 0
    std::string out;
    out.reserve(doc.size());
    size_t copied = 0;
    for (size_t i = doc.find("mc:"); i != std::string_view::npos; i = doc.find("mc:", i)) {
        bool closing = i >= 2 && doc.substr(i - 2, 2) == "</";
        if (!closing && (i == 0 || doc[i - 1] != '<')) {
            i += 3;
            continue;
        }
        // The name is compared in place and '>' looked for only after a known one, so that hostile
        // text full of "<mc:" costs no more than one pass.
        std::string_view after = doc.substr(i + 3);
        auto named = [&](std::string_view n) {
            return after.starts_with(n) && after.size() > n.size() &&
                   std::string_view(" \t\r\n/>").find(after[n.size()]) != std::string_view::npos;
        };
        bool branchTag = (named("Choice") || named("Fallback")) && !open.empty();
        if (!branchTag && !named("AlternateContent")) {
            i += 3;
            continue;
        }
        size_t start = i - (closing ? 2 : 1), gt = doc.find('>', i);
        if (gt == std::string_view::npos) break;
        bool selfClosing = !closing && doc[gt - 1] == '/';
        if (blocked == 0) out.append(doc.substr(copied, start - copied));
        copied = gt + 1;
        i = gt + 1;
        if (branchTag) {
            Open& o = open.back();
            if (closing) {
                if (o.branch == Branch::Kept) blocked++;
                o.branch = Branch::None;
            } else if (o.branch == Branch::None) {
                // The first branch is kept: a choice, or a fallback that no choice came before.
                bool keep = !o.taken;
                o.taken = true;
                if (!selfClosing) {
                    o.branch = keep ? Branch::Kept : Branch::Dropped;
                    if (keep) blocked--;
                }
            }
        } else if (closing) {
            if (!open.empty()) {
                if (open.back().branch != Branch::Kept) blocked--;
                open.pop_back();
            }
        } else if (!selfClosing) {
            open.push_back({});
            blocked++;
        }
    }
    if (blocked == 0) out.append(doc.substr(copied));
    return out;
}

// The element that opens at s[lt] with open ("<w:p"), read as the pattern
// `<w:p(?:\s[^>]*?)?(?:/>|>(.*?)</w:p>)` reads it: the start tag ends at its first '>', the content
// at the first closer after it. Hand-written because Word's document part is megabytes of these two
// elements, and a regular expression per element cost the reader two thirds of its time. Where the
// next '>' and the next closer are is remembered between calls, so text full of start tags without
// an end costs one pass, not one per tag.
class ElementScan {
public:
    ElementScan(std::string_view s, std::string_view open, std::string_view closer)
        : s_(s),
          open_(open),
          closer_(closer) {}

    struct Element {
        size_t end = 0;          // one past the element
        std::string_view inner;  // the content; empty with a null data pointer when self-closing
    };
    std::optional<Element> at(size_t lt) {
        size_t k = lt + open_.size();
        if (k >= s_.size()) return std::nullopt;
        char c = s_[k];
        size_t from;
        if (c == '/') {
            if (k + 1 < s_.size() && s_[k + 1] == '>') return Element{k + 2, {}};
            return std::nullopt;
        } else if (c == '>') {
            from = k + 1;
        } else if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f') {
            size_t gt = next(gt_, k + 1, ">");
            if (gt == std::string_view::npos) return std::nullopt;
            if (s_[gt - 1] == '/') return Element{gt + 1, {}};
            from = gt + 1;
        } else {
            return std::nullopt;
        }
        size_t close = next(close_, from, closer_);
        if (close == std::string_view::npos) return std::nullopt;
        return Element{close + closer_.size(), s_.substr(from, close - from)};
    }

private:
    struct Seen {
        size_t from = std::string_view::npos, at = 0;  // the first `what` at or after from is at
    };
    size_t next(Seen& seen, size_t from, std::string_view what) {
        if (seen.from == std::string_view::npos || from < seen.from ||
            (seen.at != std::string_view::npos && seen.at < from))
            seen = {from, s_.find(what, from)};
        return seen.at;
    }
    std::string_view s_, open_, closer_;
    Seen gt_, close_;
};

// Word's text: each paragraph's text elements, tabs and breaks, a line end after each paragraph and
// a tab after each table cell.
void docxParagraphText(std::string_view p, std::string& out) {
    ElementScan texts(p, "<w:t", "</w:t>");
    for (size_t i = p.find('<'); i != std::string_view::npos; i = p.find('<', i)) {
        auto rest = p.substr(i);
        if (rest.starts_with("<w:t")) {
            if (auto e = texts.at(i)) {
                appendXmlUnescaped(out, e->inner);
                i = e->end;
                continue;
            }
        }
        if (rest.starts_with("<w:tab/>")) {
            out += '\t';
            i += 8;
        } else if (rest.starts_with("<w:br/>")) {
            out += '\n';
            i += 7;
        } else if (rest.starts_with("</w:tc>")) {
            out += '\t';
            i += 7;
        } else {
            i++;
        }
    }
}

Result<std::string> docxText(const std::string& path) {
    Archive a;
    if (!openArchive(path, a)) return fail(L("This Word file cannot be opened.", "เปิดไฟล์ Word นี้ไม่ได้"));
    std::string doc = zipPart(a.z, "word/document.xml");
    if (doc.empty()) return fail(L("This Word file cannot be read.", "อ่านไฟล์ Word นี้ไม่ได้"));
    if (doc.find("<mc:AlternateContent") != std::string::npos) doc = chosenAlternatives(doc);
    std::string_view d = doc;
    std::string out;
    out.reserve(doc.size() / 2);
    ElementScan paragraphs(d, "<w:p", "</w:p>");
    for (size_t i = d.find("<w:p"); i != std::string_view::npos; i = d.find("<w:p", i)) {
        auto e = paragraphs.at(i);
        if (!e) {
            i++;
            continue;
        }
        docxParagraphText(d.substr(i, e->end - i), out);
        out += '\n';
        i = e->end;
    }
    return out;
}

Result<std::string> xlsxText(const std::string& path) {
    Archive a;
    if (!openArchive(path, a)) return fail(L("This Excel file cannot be opened.", "เปิดไฟล์ Excel นี้ไม่ได้"));
    const auto& t = readTables();

    std::vector<std::string> shared;
    {
        std::string sst = zipPart(a.z, "xl/sharedStrings.xml");
        eachMatch(sst, t.sharedString, [&](Groups g) {
            shared.push_back(xmlUnescape(joinedTexts(sv(g[1]))));
            return true;
        });
    }

    std::vector<std::string> sheets = listedSheets(a.z);
    if (sheets.empty())
        for (int i = 1; i <= maxSheets; i++) sheets.push_back("xl/worksheets/sheet" + std::to_string(i) + ".xml");

    std::string out;
    for (size_t si = 0; si < sheets.size() && si < size_t(maxSheets); si++) {
        std::string xml = zipPart(a.z, sheets[si].c_str());
        if (xml.empty()) break;
        if (si > 0) out += "\n## Sheet " + std::to_string(si + 1) + "\n";
        int rows = 0;
        eachMatch(xml, t.row, [&](Groups r) {
            bool first = true;
            eachMatch(sv(r[1]), t.cell, [&](Groups c) {
                auto attrs = sv(c[1]);
                auto inner = sv(c[2]);
                std::string raw;
                re2::StringPiece v[2];
                re2::StringPiece in(inner.data(), inner.size());
                if (t.value.Match(in, 0, inner.size(), RE2::UNANCHORED, v, 2))
                    raw = sv(v[1]);
                else
                    raw = joinedTexts(inner);
                if (!first) out += '\t';
                first = false;
                if (attrs.find("t=\"s\"") != std::string_view::npos) {
                    if (auto n = wholeNumber(raw); n && *n >= 0 && size_t(*n) < shared.size()) {
                        out += shared[size_t(*n)];
                        return true;
                    }
                }
                out += xmlUnescape(raw);
                return true;
            });
            out += '\n';
            return ++rows < maxRows;
        });
    }
    if (out.empty()) return fail(L("This workbook cannot be read.", "อ่านไฟล์ Excel นี้ไม่ได้"));
    return out;
}

// ---- plain text and HTML ---------------------------------------------------------------------

Result<std::string> plainText(const std::string& path) {
    auto c = readCapped(path);
    if (!c) return std::unexpected(c.error());
    std::string_view head = std::string_view(c->bytes).substr(0, nulWindow);
    if (head.find('\0') != std::string_view::npos) return fail(L("This is not a text file.", "ไฟล์นี้ไม่ใช่ไฟล์ข้อความ"));
    return decodeCapped(*c);
}

Result<std::string> htmlText(const std::string& path) {
    auto c = readCapped(path);
    if (!c) return std::unexpected(c.error());
    std::string s = decodeCapped(*c);
    const auto& t = readTables();
    for (size_t i = 0; i < 3; i++) s = replaceAllRE(s, t.htmlStrippers[i], " ");
    return htmlPlain(s);
}

std::string extensionOf(std::string_view path) {
    auto slash = fsys::lastSeparator(path);
    auto name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    auto dot = name.rfind('.');
    if (dot == std::string_view::npos) return {};
    std::string ext(name.substr(dot + 1));
    for (auto& ch : ext)
        if (ch >= 'A' && ch <= 'Z') ch = char(ch - 'A' + 'a');
    return ext;
}

std::string cutText(std::string text, size_t limit) {
    if (text.size() <= limit || runeCount(text) <= limit) return text;
    std::string out = cutRunes(text, limit);
    out.append(truncMark);
    return out;
}

}  // namespace

const ReadTables& readTables() {
    static const ReadTables* t = [] {
        auto* x = new ReadTables();  // never freed: shared for the program's whole life
        for (const RE2* re : {&x->sharedString, &x->textElement, &x->row, &x->cell, &x->value, &x->workbookSheet,
                              &x->relationship, &x->xmlAttribute})
            mustCompile(*re);
        for (const auto& re : x->htmlStrippers) mustCompile(re);
        return x;
    }();
    return *t;
}

void appendXmlUnescaped(std::string& out, std::string_view s) {
    static constexpr std::pair<std::string_view, char> entities[] = {
        {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}, {"&amp;", '&'},
    };
    for (size_t i = 0; i < s.size();) {
        size_t amp = s.find('&', i);
        if (amp == std::string_view::npos) amp = s.size();
        out.append(s.substr(i, amp - i));
        i = amp;
        if (i == s.size()) break;
        bool hit = false;
        for (auto [from, to] : entities) {
            if (s.substr(i, from.size()) == from) {
                out += to;
                i += from.size();
                hit = true;
                break;
            }
        }
        if (hit) continue;
        // Numeric references: some writers store every non-ASCII character this way. XML has
        // no character 0, no surrogates and nothing past U+10FFFF: those stay as written.
        auto ref = numericRef(s.substr(i));
        if (ref.length && ref.value > 0 && ref.value <= 0x10FFFF && !(ref.value >= 0xD800 && ref.value <= 0xDFFF)) {
            appendRune(out, ref.value);
            i += ref.length;
            continue;
        }
        out += s[i++];
    }
}

std::string xmlUnescape(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    appendXmlUnescaped(out, s);
    return out;
}

void setPdfTextProgram(std::string path) {
    std::lock_guard lk(pdfProgramMu);
    pdfProgramOverride = std::move(path);
}

std::string pdfTextProgram() {
    {
        std::lock_guard lk(pdfProgramMu);
        if (!pdfProgramOverride.empty()) return pdfProgramOverride;
    }
    return fsys::besideSelf("tessarine-pdftext");
}

Result<std::string> fileText(const std::string& path, size_t limit, const Ctx& ctx, PdfBatch* pdfs) {
    std::string ext = extensionOf(path);
    Result<std::string> r;
    if (ext == "doc" || ext == "odt" || ext == "ppt" || ext == "rtf" || ext == "xls" || ext == "pptx")
        return fail(L("This file type cannot be read here yet. Save it as .docx, .xlsx, .pdf or .txt.",
                      "ยังอ่านไฟล์ชนิดนี้ไม่ได้ บันทึกเป็น .docx .xlsx .pdf หรือ .txt ก่อน"));
    if (ext == "pdf")
        r = pdfs ? pdfs->text(path, limit, ctx) : pdfText(path, limit, ctx);
    else if (ext == "docx")
        r = docxText(path);
    else if (ext == "xlsx")
        r = xlsxText(path);
    else if (ext == "htm" || ext == "html")
        r = htmlText(path);
    else
        r = plainText(path);
    if (!r) return r;
    return cutText(std::move(*r), limit);
}

}  // namespace tess
