// Document reading and the local file finder, timed beside the usual command-line tools. Makes its
// own fixtures and prints "key value" lines for bench/docs.sh.
//   docs_bench make-pdf OUT PAGES
//   docs_bench make-docx OUT PARAGRAPHS
//   docs_bench make-tree DIR                 (DIR/root, 250,000 entries counting the root; DIR/stamp)
//   docs_bench [--pdftext HELPER] RUNS text FILE LIMIT [-- PEER ARGS...]...
//   docs_bench RUNS find ROOT QUERY LIMIT [-- PEER ARGS...]...
//   docs_bench candidates ROOT N OUT        (the N files the content phase reads, newest first, NUL-separated)
// The timed forms run one untimed round first, then RUNS rounds, ours and each peer in turn within
// a round so that a change in the machine's load falls on all of them alike. The text form also runs
// ours and its peers on one CPU, the one it started on: this machine's CPUs have differed in speed by
// half (pdftotext took about 200 ms on two of eight and about 300 ms on the others, in one minute),
// so which CPU each landed on decided the ratio.
#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "files/docx.h"
#include "files/filesread.h"
#include "files/localfiles.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "docs_bench: %s\n", what.c_str());
    std::exit(1);
}

// Deterministic, so the same fixtures come out on every machine.
struct Rng {
    uint64_t s;
    uint32_t next() {
        s = s * 6364136223846793005ULL + 1442695040888963407ULL;
        return uint32_t(s >> 33);
    }
    uint32_t below(uint32_t n) { return next() % n; }
};

// None of these holds "word" or "ledger", the two queries of the run.
constexpr const char* vocab[] = {"the",     "annual", "report", "shows",   "revenue", "growth",   "across",   "regions",
                                 "and",     "teams",  "with",   "a",       "focus",   "on",       "costs",    "budget",
                                 "plan",    "for",    "next",   "quarter", "meeting", "notes",    "from",     "Monday",
                                 "about",   "hiring", "travel", "invoice", "payment", "due",      "customer", "support",
                                 "tickets", "closed", "open",   "review",  "draft",   "contract", "terms",    "signed",
                                 "by",      "both",   "sides",  "in",      "March",   "summary",  "of",       "risks",
                                 "actions", "owner",  "status", "green",   "amber",   "red"};
constexpr size_t vocabSize = sizeof vocab / sizeof vocab[0];

std::string sentence(Rng& r, size_t minChars) {
    std::string s;
    while (s.size() < minChars) {
        if (!s.empty()) s += ' ';
        s += vocab[r.below(vocabSize)];
    }
    return s;
}

bool writeAll(const std::string& path, std::string_view bytes, int64_t mtime = 0) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    size_t off = 0;
    while (off < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
        if (n <= 0) {
            ::close(fd);
            return false;
        }
        off += size_t(n);
    }
    if (mtime) {
        struct timespec ts[2] = {{mtime, 0}, {mtime, 0}};
        ::futimens(fd, ts);
    }
    return ::close(fd) == 0;
}

// ---- fixtures ----------------------------------------------------------------------------------

// A plain PDF 1.4 of Helvetica text lines, uncompressed, with a classic cross-reference table.
std::string pdfBytes(int pages, int lines, Rng& r, std::string_view extra = {}) {
    std::string out = "%PDF-1.4\n%\xE2\xE3\xCF\xD3\n";
    std::vector<size_t> offsets;  // of objects 1..n
    auto object = [&](const std::string& body) {
        offsets.push_back(out.size());
        out += std::to_string(offsets.size()) + " 0 obj\n" + body + "\nendobj\n";
    };
    object("<< /Type /Catalog /Pages 2 0 R >>");
    std::string kids;
    for (int p = 0; p < pages; p++) kids += std::to_string(4 + 2 * p) + " 0 R ";
    object("<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages) + " >>");
    object("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>");
    for (int p = 0; p < pages; p++) {
        object(
            "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Resources << /Font << /F1 3 0 R >> >> "
            "/Contents " +
            std::to_string(5 + 2 * p) + " 0 R >>");
        std::string s = "BT /F1 9 Tf 11 TL 40 800 Td\n";
        for (int l = 0; l < lines; l++) {
            std::string line = sentence(r, 58);
            if (l == 0 && !extra.empty()) line = std::string(extra) + " " + line;
            s += "(" + line + ") Tj T*\n";
        }
        s += "ET";
        object("<< /Length " + std::to_string(s.size()) + " >>\nstream\n" + s + "\nendstream");
    }
    size_t xref = out.size();
    out += "xref\n0 " + std::to_string(offsets.size() + 1) + "\n0000000000 65535 f \n";
    char buf[32];
    for (size_t o : offsets) {
        std::snprintf(buf, sizeof buf, "%010zu 00000 n \n", o);
        out += buf;
    }
    out += "trailer\n<< /Size " + std::to_string(offsets.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
           std::to_string(xref) + "\n%%EOF\n";
    return out;
}

// Markdown for the Word writer: headings, bullets, bold words and plain paragraphs.
std::string docxMarkdown(int paragraphs, Rng& r, std::string_view extra = {}) {
    std::string md;
    if (!extra.empty()) md += std::string(extra) + "\n\n";
    for (int i = 0; i < paragraphs; i++) {
        if (i % 50 == 0) {
            md += "## Section " + std::to_string(i / 50 + 1) + "\n\n";
        } else if (i % 10 == 3) {
            md += "- " + sentence(r, 60) + "\n";
        } else {
            std::string s = sentence(r, 260);
            size_t sp = s.find(' ', 40);
            if (sp != std::string::npos) s.insert(sp + 1, "**key point** ");
            md += s + "\n\n";
        }
    }
    return md;
}

int makePdf(const std::string& out, int pages) {
    Rng r{42};
    if (!writeAll(out, pdfBytes(pages, 60, r))) die("cannot write " + out);
    return 0;
}

int makeDocx(const std::string& out, int paragraphs) {
    Rng r{7};
    auto bytes = tess::docxBytes(docxMarkdown(paragraphs, r));
    if (!bytes) die("the Word writer failed: " + bytes.error().text);
    if (!writeAll(out, *bytes)) die("cannot write " + out);
    return 0;
}

// 500 folders (50 with 9 below each) and 249,499 files below root: with the root itself exactly the
// finder's budget of 250,000 visited entries. About a third of the files have an extension the
// finder reads; those of them with text hold a few hundred bytes, "Ledger" in about one in 60.
// Every 500th file has "word" in its name. Built beside DIR and renamed into place, so a run that
// stops half way or runs at the same time never leaves a half tree behind.
int makeTree(const std::string& dir) {
    constexpr int tops = 50, subs = 9;
    constexpr size_t entries = 250000;  // the root included
    constexpr size_t folders = tops + tops * subs;
    constexpr size_t files = entries - 1 - folders;

    std::string tmp = dir + ".tmp." + std::to_string(::getpid());
    std::string root = tmp + "/root";
    if (::mkdir(tmp.c_str(), 0755) != 0 || ::mkdir(root.c_str(), 0755) != 0) die("cannot create " + root);
    std::vector<std::string> dirs;
    for (int t = 0; t < tops; t++) {
        char tn[16];
        std::snprintf(tn, sizeof tn, "/p%02d", t);
        std::string top = root + tn;
        if (::mkdir(top.c_str(), 0755) != 0) die("cannot create " + top);
        dirs.push_back(top);
        for (int s = 0; s < subs; s++) {
            std::string sub = top + "/" + vocab[(t * subs + s) % vocabSize] + "-" + std::to_string(s);
            if (::mkdir(sub.c_str(), 0755) != 0) die("cannot create " + sub);
            dirs.push_back(sub);
        }
    }

    struct Kind {
        const char* ext;
        int weight;
        char body;  // 't' text, 'd' Word, 'p' PDF, 0 empty
    };
    static constexpr Kind kinds[] = {
        {"jpg", 14, 0},   {"png", 8, 0},    {"mp3", 4, 0},    {"mp4", 2, 0},  {"js", 6, 0},    {"py", 4, 0},
        {"c", 3, 0},      {"h", 3, 0},      {"dat", 4, 0},    {"zip", 3, 0},  {"xml", 4, 0},   {"log", 4, 0},
        {"eml", 3, 0},    {"pptx", 2, 0},   {"txt", 12, 't'}, {"md", 4, 't'}, {"csv", 3, 't'}, {"json", 3, 't'},
        {"html", 3, 't'}, {"docx", 4, 'd'}, {"pdf", 3, 'p'},  {"xlsx", 2, 0}};
    int totalWeight = 0;
    for (const auto& k : kinds) totalWeight += k.weight;

    Rng r{2024};
    Rng body{99};
    std::string docxPlain, docxLedger, pdfPlain, pdfLedger;
    {
        auto a = tess::docxBytes(docxMarkdown(6, body));
        auto b = tess::docxBytes(docxMarkdown(6, body, "Ledger for the quarter"));
        if (!a || !b) die("the Word writer failed");
        docxPlain = *a;
        docxLedger = *b;
        pdfPlain = pdfBytes(1, 20, body);
        pdfLedger = pdfBytes(1, 20, body, "Ledger");
    }
    const int64_t now = int64_t(::time(nullptr));

    size_t made = 0, nameHits = 0;
    for (size_t d = 0; d < dirs.size(); d++) {
        size_t n = files / dirs.size() + (d < files % dirs.size() ? 1 : 0);
        for (size_t i = 0; i < n; i++, made++) {
            int w = int(r.below(uint32_t(totalWeight)));
            const Kind* k = kinds;
            while (w >= k->weight) w -= (k++)->weight;
            std::string name = vocab[r.below(vocabSize)];
            if (made % 500 == 250) {
                static constexpr const char* forms[] = {"Word list", "keyword", "Password", "WORDS", "word"};
                name = std::string(forms[(made / 500) % 5]) + " " + name;
                nameHits++;
            }
            name += "-" + std::to_string(i) + "." + k->ext;
            bool ledger = r.below(60) == 0;
            std::string content;
            if (k->body == 't') {
                content = sentence(body, 150 + body.below(400));
                if (ledger) content.insert(content.size() / 2, " Ledger ");
            } else if (k->body == 'd') {
                content = ledger ? docxLedger : docxPlain;
            } else if (k->body == 'p') {
                content = ledger ? pdfLedger : pdfPlain;
            }
            // Spread over the last year, so "newest first" orders real differences.
            int64_t mtime = now - int64_t(r.below(365 * 86400));
            if (!writeAll(dirs[d] + "/" + name, content, mtime)) die("cannot write in " + dirs[d]);
        }
    }
    std::string stamp = "entries " + std::to_string(entries) + "\nname_hits " + std::to_string(nameHits) + "\n";
    if (!writeAll(tmp + "/stamp", stamp)) die("cannot write the stamp");
    if (::rename(tmp.c_str(), dir.c_str()) != 0) {
        // Another run finished first: keep its tree.
        std::string rm = "rm -rf -- '" + tmp + "'";
        if (std::system(rm.c_str()) != 0) die("cannot remove " + tmp);
    }
    std::printf("tree_made %zu\n", made + folders + 1);
    return 0;
}

// ---- timing ------------------------------------------------------------------------------------

struct Peer {
    std::vector<std::string> argv;
    std::vector<double> ms;
    size_t bytes = 0, lines = 0;
    int status = 0;
};

// Runs the peer with its output into a pipe that is read to the end (as the reader's helper is),
// standard error to /dev/null. Milliseconds from spawn to reap.
double runPeer(Peer& p) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) die("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addclosefrom_np(&fa, 3);
    std::vector<char*> av;
    for (auto& a : p.argv) av.push_back(a.data());
    av.push_back(nullptr);
    auto t0 = Clock::now();
    pid_t pid = 0;
    int rc = ::posix_spawnp(&pid, av[0], &fa, nullptr, av.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[1]);
    if (rc != 0) die("cannot start " + p.argv[0]);
    char buf[1 << 16];
    size_t bytes = 0, lines = 0;
    for (;;) {
        ssize_t n = ::read(fds[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        bytes += size_t(n);
        lines += size_t(std::count(buf, buf + n, '\n'));
    }
    ::close(fds[0]);
    int st = 0;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {}
    double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    p.bytes = bytes;
    p.lines = lines;
    p.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return ms;
}

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

void printSeries(const std::string& key, const std::vector<double>& ms) {
    std::printf("%s_ms_median %.1f\n%s_ms_all", key.c_str(), median(ms), key.c_str());
    for (double m : ms) std::printf(" %.1f", m);
    std::printf("\n");
}

int timed(int argc, char** argv) {
    int i = 1;
    if (i + 1 < argc && std::string_view(argv[i]) == "--pdftext") {
        tess::setPdfTextProgram(argv[i + 1]);
        i += 2;
    }
    if (argc - i < 2) die("usage: see the head of bench/docs_bench.cpp");
    int runs = std::max(1, std::atoi(argv[i++]));
    std::string mode = argv[i++];
    std::vector<std::string> ours;
    while (i < argc && std::string_view(argv[i]) != "--") ours.push_back(argv[i++]);
    std::vector<Peer> peers;
    while (i < argc) {
        i++;  // the "--"
        Peer p;
        while (i < argc && std::string_view(argv[i]) != "--") p.argv.push_back(argv[i++]);
        if (!p.argv.empty()) peers.push_back(std::move(p));
    }

    // Every process spawned from here on keeps this affinity. Both text readers are single-threaded.
    if (mode == "text") {
        int cpu = ::sched_getcpu();
        cpu_set_t one;
        CPU_ZERO(&one);
        if (cpu >= 0) CPU_SET(cpu, &one);
        if (cpu >= 0 && ::sched_setaffinity(0, sizeof one, &one) == 0) std::printf("pinned_cpu %d\n", cpu);
    }
    std::vector<double> ourMs;
    std::string info;
    auto once = [&]() -> double {
        auto t0 = Clock::now();
        if (mode == "text" && ours.size() == 2) {
            auto r = tess::fileText(ours[0], size_t(std::stoull(ours[1])));
            double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
            if (!r) die("fileText failed: " + r.error().text);
            info = "ours_chars " + std::to_string(r->size()) + "\n";
            return ms;
        }
        if (mode == "find" && ours.size() == 3) {
            auto r = tess::findFilesIn(tess::Context::background(), {ours[0]}, ours[1], std::stoi(ours[2]));
            double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
            size_t byName = size_t(std::count_if(r.begin(), r.end(), [](const auto& f) { return f.ByName; }));
            info = "ours_found " + std::to_string(r.size()) + "\nours_by_name " + std::to_string(byName) + "\n";
            return ms;
        }
        die("usage: see the head of bench/docs_bench.cpp");
    };
    for (int round = 0; round <= runs; round++) {
        double ms = once();
        if (round) ourMs.push_back(ms);
        for (auto& p : peers) {
            double pm = runPeer(p);
            if (round) p.ms.push_back(pm);
        }
    }
    printSeries("ours", ourMs);
    std::printf("%s", info.c_str());
    for (size_t k = 0; k < peers.size(); k++) {
        std::string key = "peer" + std::to_string(k + 1);
        printSeries(key, peers[k].ms);
        std::printf("%s_bytes %zu\n%s_lines %zu\n%s_status %d\n", key.c_str(), peers[k].bytes, key.c_str(),
                    peers[k].lines, key.c_str(), peers[k].status);
    }
    return 0;
}

// The files the finder's content phase reads when no name matches: regular files with a content
// extension under the walk's rules (no dot names, no skipped folders, not empty, at most 4 MiB),
// newest first, so a peer can be timed reading the same files.
int candidates(const std::string& root, size_t n, const std::string& out) {
    namespace fs = std::filesystem;
    const auto& t = tess::finderTables();
    auto lower = [](std::string s) {
        for (auto& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
        return s;
    };
    std::vector<std::pair<fs::file_time_type, std::string>> found;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        std::string name = it->path().filename().string(), low = lower(name);
        if (it->is_symlink(ec)) continue;
        if (it->is_directory(ec)) {
            if (name.starts_with(".") || low.ends_with(".app") || t.skippedFolders.contains(low))
                it.disable_recursion_pending();
            continue;
        }
        if (!it->is_regular_file(ec) || name.starts_with(".") || name.starts_with("~$") || low == "desktop.ini" ||
            low == "thumbs.db")
            continue;
        auto dot = low.rfind('.');
        if (dot == std::string::npos || !t.contentExtensions.contains(std::string_view(low).substr(dot + 1))) continue;
        auto size = it->file_size(ec);
        if (ec || size == 0 || size > (4u << 20)) continue;
        found.emplace_back(it->last_write_time(ec), it->path().string());
    }
    std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    if (found.size() > n) found.resize(n);
    FILE* f = std::fopen(out.c_str(), "wb");
    if (!f) die("cannot write " + out);
    for (const auto& [when, path] : found) std::fwrite(path.c_str(), 1, path.size() + 1, f);
    std::fclose(f);
    std::printf("candidates %zu\ncontent_exts", found.size());
    for (const auto& e : t.contentExtensions) std::printf(" %s", e.c_str());
    std::printf("\n");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 5 && std::string_view(argv[1]) == "candidates")
        return candidates(argv[2], size_t(std::atoi(argv[3])), argv[4]);
    if (argc >= 4 && std::string_view(argv[1]) == "make-pdf") return makePdf(argv[2], std::atoi(argv[3]));
    if (argc >= 4 && std::string_view(argv[1]) == "make-docx") return makeDocx(argv[2], std::atoi(argv[3]));
    if (argc >= 3 && std::string_view(argv[1]) == "make-tree") return makeTree(argv[2]);
    return timed(argc, argv);
}
