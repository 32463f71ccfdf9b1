// tessarine-pdftext: the text of one PDF, in a process of its own, so that a hostile file can
// crash or hang only this process and never the program that asked.
//
//   tessarine-pdftext LIMIT      with the file's path on standard input
//   tessarine-pdftext --batch    requests "LIMIT LENGTH\n" and LENGTH bytes of path, one after the
//                                other, each answered in turn; each file gets its own CPU budget
//
// The path comes on standard input rather than the command line, which every local user can read.
// One answer on standard output per file:
//   "TEXT <n> <cut>\n" then n bytes   every page's text followed by "\n", its lines ending in "\n"
//                                     on every system; pages stop once the text is longer than
//                                     4*LIMIT bytes, and the answer is cut at 4*(LIMIT+1) bytes
//                                     (cut is 1 then, else 0)
//   "LOCKED\n"                        the file needs a password
//   "REFUSED\n"                       not a regular file (links are not followed), or poppler
//                                     does not accept it
//   "EMPTY\n"                         no page has any text but white space
// and exit status 0 (batch: at the end of its input). Any other ending (a signal, another status, a
// short answer) is a failure.
#include <poppler/cpp/poppler-document.h>
#include <poppler/cpp/poppler-global.h>
#include <poppler/cpp/poppler-page.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tools/pdfsys.h"

namespace {

constexpr unsigned long long maxLimit = 64ull << 20;  // characters

bool writeAll(const char* p, size_t n) { return pdfsys::writeOut(p, n); }

// Unicode White_Space, the set the caller's trimming uses.
bool whiteSpace(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// True when the text is nothing but white space. A byte that does not start a well-formed
// character counts as text.
bool blankOnly(std::string_view s) {
    for (size_t i = 0; i < s.size();) {
        auto b = static_cast<unsigned char>(s[i]);
        size_t n = b < 0x80 ? 1 : (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : (b & 0xF8) == 0xF0 ? 4 : 0;
        if (n == 0 || i + n > s.size()) return false;
        char32_t c = n == 1 ? b : b & (0x7F >> n);
        for (size_t k = 1; k < n; k++) {
            auto x = static_cast<unsigned char>(s[i + k]);
            if ((x & 0xC0) != 0x80) return false;
            c = (c << 6) | (x & 0x3F);
        }
        if (!whiteSpace(c)) return false;
        i += n;
    }
    return true;
}

// Poppler ends a line with CR LF on Windows and with LF elsewhere: every line ends in LF, so the
// text, its size and where it is cut are the same on both.
void lineFeeds(poppler::byte_array& t) {
    size_t w = 0;
    for (size_t r = 0; r < t.size(); r++)
        if (t[r] != '\r' || r + 1 == t.size() || t[r + 1] != '\n') t[w++] = t[r];
    t.resize(w);
}

void quiet(const std::string&, void*) {}

bool parseLimit(std::string_view s, unsigned long long& limit) {
    if (s.empty() || s.size() > 20 || s.find_first_not_of("0123456789") != std::string_view::npos) return false;
    std::string text(s);
    errno = 0;
    limit = std::strtoull(text.c_str(), nullptr, 10);
    if (errno != 0) return false;
    if (limit > maxLimit) limit = maxLimit;
    return true;
}

// The answer for one file: its first line, then each page's text and a line end, cut at cap bytes.
// The pages are kept as poppler gives them and written through one small buffer: joining them in
// one string copied the book twice over into fresh memory, and a page fault costs more than the copy.
struct Answer {
    std::string head;
    std::vector<poppler::byte_array> pages;
    size_t cap = 0;

    bool write() const {
        if (!writeAll(head.data(), head.size())) return false;
        std::string buf;
        buf.reserve(1 << 16);
        size_t left = cap;
        auto put = [&](const char* p, size_t n) {
            n = std::min(n, left);
            left -= n;
            if (buf.size() + n > buf.capacity()) {
                if (!writeAll(buf.data(), buf.size())) return false;
                buf.clear();
                if (n > buf.capacity()) return writeAll(p, n);
            }
            buf.append(p, n);
            return true;
        };
        for (const auto& page : pages)
            if (!put(page.data(), page.size()) || !put("\n", 1)) return false;
        return writeAll(buf.data(), buf.size());
    }
};

Answer textOf(const std::string& path, unsigned long long limit) {
    const size_t stopAfter = size_t(4 * limit);
    const size_t cap = size_t(4 * (limit + 1));
    // Opened the way the program opens user files: no final link followed, a FIFO does not block,
    // only a regular file. Poppler then reads it through the open file, not the name.
    pdfsys::Loaded loaded;
    if (!pdfsys::load(path, loaded)) return {"REFUSED\n", {}, 0};
    auto& doc = loaded.doc;
    // Counting the pages of a locked file crashes poppler: ask this first.
    if (doc->is_locked()) return {"LOCKED\n", {}, 0};
    Answer a;
    size_t size = 0;
    bool blank = true;
    const int n = doc->pages();
    for (int i = 0; i < n; i++) {
        std::unique_ptr<poppler::page> page(doc->create_page(i));
        if (!page) continue;
        try {
            a.pages.push_back(page->text().to_utf8());
        } catch (...) {
            continue;
        }
        auto& t = a.pages.back();
        lineFeeds(t);
        blank = blank && blankOnly(std::string_view(t.data(), t.size()));
        size += t.size() + 1;
        if (size > stopAfter) break;
    }
    if (blank) return {"EMPTY\n", {}, 0};
    bool cut = size > cap;
    a.cap = std::min(size, cap);
    a.head = "TEXT " + std::to_string(a.cap) + (cut ? " 1\n" : " 0\n");
    return a;
}

// Standard input through a buffer; false at its end or on an error.
class Input {
public:
    bool byte(char& c) {
        if (pos_ == len_ && !fill()) return false;
        c = buf_[pos_++];
        return true;
    }
    bool exact(size_t n, std::string& out) {
        while (n > 0) {
            if (pos_ == len_ && !fill()) return false;
            size_t k = std::min(n, len_ - pos_);
            out.append(buf_ + pos_, k);
            pos_ += k;
            n -= k;
        }
        return true;
    }

private:
    bool fill() {
        for (;;) {
            long n = pdfsys::readIn(buf_, sizeof buf_);
            if (n <= 0) return false;
            pos_ = 0;
            len_ = size_t(n);
            return true;
        }
    }
    char buf_[4096];
    size_t pos_ = 0, len_ = 0;
};

int batch() {
    Input in;
    for (;;) {
        std::string line;
        char c;
        while (in.byte(c) && c != '\n') {
            line += c;
            if (line.size() > 64) return 2;
        }
        if (line.empty()) return 0;  // the end of the requests
        size_t sp = line.find(' ');
        unsigned long long limit = 0, length = 0;
        if (sp == std::string::npos || !parseLimit(std::string_view(line).substr(0, sp), limit) ||
            !parseLimit(std::string_view(line).substr(sp + 1), length) || length > 65536)
            return 2;
        std::string path;
        if (!in.exact(size_t(length), path)) return 2;
        // Each file gets the CPU time one process of its own would get.
        pdfsys::freshCpuBudget();
        if (!textOf(path, limit).write()) return 1;
    }
}

}  // namespace

int main(int argc, char** argv) {
    // Limits first, before poppler sees a byte of a file.
    const bool batched = argc == 2 && std::string_view(argv[1]) == "--batch";
    pdfsys::limitProcess(batched);
    pdfsys::roomyOutput();
    poppler::set_debug_error_function(quiet, nullptr);
    if (argc != 2) return 2;
    try {
        if (batched) return batch();
        unsigned long long limit = 0;
        if (!parseLimit(argv[1], limit)) return 2;
        std::string path;
        char buf[4096];
        for (;;) {
            long n = pdfsys::readIn(buf, sizeof buf);
            if (n < 0) return 2;
            if (n == 0) break;
            path.append(buf, size_t(n));
            if (path.size() > 65536) return 2;
        }
        return textOf(path, limit).write() ? 0 : 1;
    } catch (...) {
        return 3;
    }
}
