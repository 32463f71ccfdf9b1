/*
 * Turns a model's answer into a docx, xlsx, csv, txt or md file and puts it in a folder under a
 * name that is still free. makeFile leads: it strips a code fence around the text, converts the
 * text to the bytes of the wanted kind, and only then touches the disk, so a failed conversion
 * leaves nothing behind. The csv and xlsx kinds share one path, in which headings start sheets,
 * and pipe tables and comma-separated lines become rows. Names go through a cleaning step and then
 * a numbering step, which the helpers that only propose a name use as well. The patterns and the
 * set of kinds live in one shared table, built on first use.
 */
#include "files/filesmake.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>

#include "files/docx.h"
#include "shell/fsys.h"
#include "shell/paths.h"
#include "shell/settings.h"
#include "shell/strutil.h"
#include "shell/utf8.h"
#include "shell/startup.h"

namespace tess {

// The static's initializer runs once, and C++ makes other threads wait for it, so no caller sees
// tables whose patterns have not been through mustCompile.
const MakerTables& makerTables() {
    static const MakerTables* t = [] {
        auto* x = new MakerTables();  // never freed: shared for the program's whole life
        for (const RE2* re : {&x->headingMark, &x->listItem, &x->heading, &x->tableRule, &x->number}) mustCompile(*re);
        return x;
    }();
    return *t;
}

const std::set<std::string, std::less<>>& fileKinds() { return makerTables().fileKinds; }

namespace {

constexpr std::string_view kDefaultName = "Tessarine AI";
// Counted in characters, not bytes; candidate applies the byte limit later.
constexpr size_t kNameMaxRunes = 80;
constexpr size_t kExtMax = 16;

// The C0 controls, DEL and the C1 controls (0x80 to 0x9F).
bool isControl(char32_t r) { return r < 0x20 || r == 0x7F || (r >= 0x80 && r < 0xA0); }

// Lower case, only ASCII letters, digits, "-", "_" and inner dots: an extension from outside can
// never reach another folder or hide a second name.
std::string cleanExt(std::string_view ext) {
    std::string out;
    for (char c : ext) {
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
        if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.') out += c;
    }
    // Outer dots go, inner ones stay: ".tar.gz" becomes "tar.gz". An extension of dots alone
    // becomes "", and the file then gets no extension.
    size_t a = out.find_first_not_of('.');
    if (a == std::string::npos) return "";
    size_t b = out.find_last_not_of('.');
    out = out.substr(a, b - a + 1);
    // The cut can leave a dot at the end: "abcdefghijklmno.pq" is cut to 16 bytes ending in ".",
    // hence the second trim below.
    if (out.size() > kExtMax) out.resize(kExtMax);
    while (!out.empty() && out.back() == '.') out.pop_back();
    return out;
}

// Makes a title usable as a file name without its extension. ext must already be lower case and
// without a leading dot, as cleanExt and the fixed kinds give it. The outer trim comes first so
// that a line feed at the end does not turn into "-".
std::string cleanBase(std::string_view name, std::string_view ext) {
    std::string valid = toValidUTF8(trimSpace(name));
    std::string n;
    n.reserve(valid.size());
    for (size_t i = 0; i < valid.size();) {
        size_t start = i;
        char32_t r = decodeRune(valid, i);
        // The range test guards the cast: U+012F cut to one byte would be "/". This test also has
        // to precede isControl, so that a tab between two words becomes "-" and does not join
        // them.
        if (r < 0x80 && std::string_view("/:\\\n\r\t*?\"<>|").find(char(r)) != std::string_view::npos)
            n += '-';
        else if (!isControl(r))
            n.append(valid, start, i - start);
    }
    // A name that already carries the extension loses it here, because candidate adds it again:
    // "Report.DOCX" with "docx" becomes "Report", not "Report.DOCX.docx" in the end.
    if (!ext.empty()) {
        std::string suffix = "." + std::string(ext);
        if (n.size() >= suffix.size() && asciiLower(std::string_view(n).substr(n.size() - suffix.size())) == suffix)
            n.resize(n.size() - suffix.size());
    }
    // Leading dots would hide the file on Unix, and Windows does not keep dots or spaces at the
    // end. A name such as ".." has nothing left and takes the default.
    size_t a = n.find_first_not_of(" .");
    if (a == std::string::npos) return std::string(kDefaultName);
    size_t b = n.find_last_not_of(" .");
    n = n.substr(a, b - a + 1);
    if (runeCount(n) > kNameMaxRunes) n = cutRunes(n, kNameMaxRunes);
    return n;
}

// The file systems' limit of a name (Linux's NAME_MAX; Windows counts 255 UTF-16 units, never fewer).
constexpr size_t kNameMaxBytes = 255;

// The last element for try number i (1 is the plain name). A base of long characters is shortened
// so the element stays within the file system's 255 bytes.
std::string candidate(std::string_view base, std::string_view ext, int i) {
    std::string suffix = i > 1 ? " " + std::to_string(i) : "";
    if (!ext.empty()) suffix += "." + std::string(ext);
    std::string b(base);
    while (b.size() + suffix.size() > kNameMaxBytes) {
        // Steps back over UTF-8 continuation bytes (10xxxxxx) to the lead byte, so a whole
        // character goes each time and the name stays valid UTF-8.
        size_t cut = b.size() - 1;
        while (cut > 0 && (static_cast<unsigned char>(b[cut]) & 0xC0) == 0x80) cut--;
        b.resize(cut);
    }
    return b + suffix;
}

// Creates the first free candidate exclusively and writes bytes into it; a name taken meanwhile
// by another writer moves on to the next one, and a failed write takes its partial file away.
Result<std::string> writeAtFreeName(std::string_view name, std::string_view ext, const std::string& folder,
                                    std::string_view bytes) {
    std::string base = cleanBase(name, ext);
    std::string path;
    int fd = -1;
    for (int i = 1;; i++) {
        path = joinPath(folder, candidate(base, ext, i));
        // Testing and creating are one step here, so two writers cannot both get the same name and
        // no existing file is overwritten.
        fd = fsys::open(path, fsys::kWrite | fsys::kCreate | fsys::kExclusive | fsys::kNoFollow, 0644);
        if (fd >= 0) break;
        if (errno == EINTR) {
            // An interrupted open says nothing about the name, so the loop's i++ is cancelled and
            // the same number is tried again.
            i--;
            continue;
        }
        if (errno != EEXIST) return fail(fsError("open", path, errno));
    }
    // err comes by value, read from errno before the call, because close and remove may change
    // errno. Every failure after the open must leave through here, or a partial file would stay.
    auto undo = [&](std::string_view op, int err) {
        if (fd >= 0) fsys::close(fd);
        fsys::remove(path);
        return fail(fsError(op, path, err));
    };
    // The umask would otherwise decide; made documents are meant to be readable by others.
    if (int err = fsys::setMode(fd, 0644)) return undo("chmod", err);
    size_t off = 0;
    while (off < bytes.size()) {
        ssize_t n = fsys::write(fd, bytes.data() + off, bytes.size() - off);
        if (n < 0) {
            if (errno == EINTR) continue;
            return undo("write", errno);
        }
        // A write may take fewer bytes than asked, so the loop goes on from what was really
        // written.
        off += static_cast<size_t>(n);
    }
    // Some file systems report a failed write only at close, so the path is returned only after
    // close succeeds.
    int rc = fsys::close(fd);
    // Cleared even when close failed, so that undo does not close the number again; it may already
    // belong to another open file.
    fd = -1;
    if (rc != 0) return undo("close", errno);
    return path;
}

std::string noTableText() { return L("There was no table to save.", "ไม่มีตารางให้บันทึก"); }

// Strips every "|" at both ends of s.
std::string_view stripPipes(std::string_view s) {
    while (!s.empty() && s.front() == '|') s.remove_prefix(1);
    while (!s.empty() && s.back() == '|') s.remove_suffix(1);
    return s;
}

std::string_view cutPrefix(std::string_view s, std::string_view p) { return s.starts_with(p) ? s.substr(p.size()) : s; }

}  // namespace

// The name for try k without looking at the disk. ext is cleaned first because cleanBase compares
// the name's ending with the cleaned form.
std::string freeCandidate(std::string_view name, std::string_view ext, int k) {
    std::string e = cleanExt(ext);
    return candidate(cleanBase(name, e), e, k);
}

// Only looks and reserves nothing: another program may take the name before the caller opens it.
// makeFile therefore goes through writeAtFreeName instead.
std::string freePath(std::string_view name, std::string_view ext, const std::string& folder) {
    std::string e = cleanExt(ext);
    std::string base = cleanBase(name, e);
    for (int i = 1;; i++) {
        std::string p = joinPath(folder, candidate(base, e, i));
        fsys::Info st;
        // Any failure but "exists" ends the search: the caller's open reports the real error.
        if (fsys::lstat(p, st) != 0) return p;
    }
}

std::string stripFence(std::string_view text) {
    std::vector<std::string> lines = split(trimSpace(text), "\n");
    size_t first = 0, end = lines.size();
    // The whole first line goes, with any language word after the backticks. The two ends are
    // tested separately, so an answer cut off before its closing fence still loses the opening
    // one.
    if (!lines.empty() && lines[0].starts_with("```")) first = 1;
    // "end > first" covers a text of only "```": its one line is already skipped as the opening
    // and must not count as the closing too.
    if (end > first && trimSpace(lines[end - 1]) == "```") end--;
    std::string out;
    for (size_t i = first; i < end; i++) {
        if (i > first) out += '\n';
        out += lines[i];
    }
    return out;
}

std::string plainText(std::string_view markdown) {
    const RE2& mark = makerTables().headingMark;
    std::string out;
    bool firstLine = true;
    for (std::string& line : split(markdown, "\n")) {
        RE2::Replace(&line, mark, "");
        if (!firstLine) out += '\n';
        firstLine = false;
        out += replaceAll(replaceAll(line, "**", ""), "__", "");
    }
    return out;
}

// Reads comma-separated text in one pass; quoted fields may hold commas, line feeds and doubled
// quotes. Each field is trimmed, quoted or not, and rows whose fields are all empty are dropped.
// Rows may differ in length.
std::vector<std::vector<std::string>> parseCSV(std::string_view text) {
    std::vector<std::vector<std::string>> rows;
    std::vector<std::string> row;
    std::string field;
    bool quoted = false;
    auto endField = [&] {
        row.emplace_back(trimSpace(field));
        field.clear();
    };
    auto endRow = [&] {
        endField();
        for (const auto& f : row) {
            if (!f.empty()) {
                rows.push_back(row);
                break;
            }
        }
        row.clear();
    };
    for (size_t i = 0; i < text.size(); i++) {
        char c = text[i];
        if (quoted) {
            if (c == '"') {
                if (i + 1 < text.size() && text[i + 1] == '"') {
                    field += '"';
                    i++;
                } else {
                    quoted = false;
                }
            } else {
                field += c;
            }
            continue;
        }
        switch (c) {
        case '"':
            // A quote opens a quoted field only when nothing but white space came before it; in 5"
            // pipe it is an ordinary character.
            if (trimSpace(field).empty()) {
                field.clear();
                quoted = true;
            } else {
                field += c;
            }
            break;
        case ',': endField(); break;
        case '\n': endRow(); break;
        case '\r': break;
        default: field += c;
        }
    }
    // Ends the last row, which may have no line feed. After a final line feed this row is empty
    // and endRow drops it.
    endRow();
    return rows;
}

// The inverse of parseCSV's quoting: a field a"b is written as "a""b", and one without special
// characters stays as it is.
std::string csvField(std::string_view s) {
    if (s.find_first_of(",\"\r\n") == std::string_view::npos) return std::string(s);
    return "\"" + replaceAll(s, "\"", "\"\"") + "\"";
}

// Every sheet returned has at least one row, so an empty result means that there was nothing to
// save.
std::vector<Sheet> sheetsFrom(std::string_view markdown) {
    std::vector<Sheet> done;
    Sheet cur{"Sheet1", {}};
    std::vector<std::string> pending;
    // Lines outside pipe tables are collected and parsed together, so a quoted field can run over
    // several lines. They must be flushed before a heading or a pipe row, or their rows would land
    // in the wrong sheet or order.
    auto flush = [&] {
        if (pending.empty()) return;
        for (auto& r : parseCSV(join(pending, "\n"))) cur.Rows.push_back(std::move(r));
        pending.clear();
    };
    for (const std::string& line : split(markdown, "\n")) {
        std::string_view t = trimSpace(line);
        if (t.starts_with("#")) {
            flush();
            // A heading with no rows under it makes no sheet; the next heading simply replaces it.
            // cur may be moved from here because it is assigned anew below.
            if (!cur.Rows.empty()) done.push_back(std::move(cur));
            std::string_view name = t;
            while (!name.empty() && (name.front() == '#' || name.front() == ' ')) name.remove_prefix(1);
            name = trimSpace(name);
            for (std::string_view p : {"Sheet:", "sheet:", "ชีต:", "แผ่นงาน:"}) name = trimSpace(cutPrefix(name, p));
            // A heading without a name is numbered by the sheets finished so far: after one of
            // them it is "Sheet2".
            cur = Sheet{name.empty() ? "Sheet" + std::to_string(done.size() + 1) : std::string(name), {}};
        } else if (t.starts_with("|")) {
            flush();
            std::vector<std::string> cells;
            bool rule = true;
            for (const std::string& c : split(stripPipes(t), "|")) {
                std::string_view cell = trimSpace(c);
                // A row is the rule under a table's header, and is left out, only if every cell is
                // non-empty and made of "-", ":" and spaces, as in "| --- | :--: |". One empty
                // cell keeps it as data.
                if (cell.empty() || cell.find_first_not_of("-: ") != std::string_view::npos) rule = false;
                cells.push_back(replaceAll(cell, "**", ""));
            }
            if (!rule) cur.Rows.push_back(std::move(cells));
        } else if (!t.empty()) {
            pending.push_back(line);
        }
    }
    flush();
    if (!cur.Rows.empty()) done.push_back(std::move(cur));
    return done;
}

// The kind is checked first, which is why it can serve as the extension without cleanExt. The last
// branch takes whatever kind the others do not name, so a kind added to the set needs its own
// branch or it is written as a workbook.
Result<MakeResult> makeFile(std::string_view kind, std::string_view name, std::string_view content,
                            const std::string& folder) {
    if (!fileKinds().contains(kind)) return fail("type must be docx, xlsx, csv, txt or md");
    std::string text = stripFence(content);
    std::string bytes;
    if (kind == "md") {
        bytes = toValidUTF8(text);
    } else if (kind == "txt") {
        // CR LF from the model must not come out as CR CR LF.
        bytes = replaceAll(plainText(toValidUTF8(replaceAll(text, "\r\n", "\n"))), "\n", "\r\n");
    } else if (kind == "csv") {
        auto sheets = sheetsFrom(toValidUTF8(text));
        if (sheets.empty()) return fail(noTableText());
        // The UTF-8 byte order mark lets Excel recognise the encoding; without it Thai text may
        // open garbled.
        bytes = "\xEF\xBB\xBF";
        // A csv file has no sheets, so only the first one is written.
        for (const auto& row : sheets[0].Rows) {
            for (size_t k = 0; k < row.size(); k++) {
                if (k) bytes += ',';
                bytes += csvField(row[k]);
            }
            bytes += "\r\n";
        }
    } else if (kind == "docx") {
        auto b = docxBytes(text);
        if (!b) return std::unexpected(b.error());
        bytes = std::move(*b);
    } else {
        auto sheets = sheetsFrom(text);
        if (sheets.empty()) return fail(noTableText());
        auto b = xlsxBytes(sheets);
        if (!b) return std::unexpected(b.error());
        bytes = std::move(*b);
    }
    auto path = writeAtFreeName(name, kind, folder, bytes);
    if (!path) return std::unexpected(path.error());
    return MakeResult{*path, pathName(*path)};
}

}  // namespace tess
