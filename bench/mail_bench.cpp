// MIME decoding over one corpus: split, envelope, the part walk and the readable text of every
// *.eml in a folder, the best of RUNS rounds after one untimed round, printed as "key value" lines
// for bench/mail.sh.
//   mail_bench RUNS DIR
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "mail/mime.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: mail_bench RUNS DIR\n");
        return 2;
    }
    int runs = std::max(1, std::atoi(argv[1]));
    std::vector<std::string> msgs;
    size_t total = 0;
    for (const auto& e : std::filesystem::directory_iterator(argv[2])) {
        if (e.path().extension() != ".eml") continue;
        std::ifstream f(e.path(), std::ios::binary);
        std::stringstream ss;
        ss << f.rdbuf();
        msgs.push_back(ss.str());
        total += msgs.back().size();
    }
    if (msgs.empty()) {
        std::fprintf(stderr, "mail_bench: no .eml files in %s\n", argv[2]);
        return 1;
    }
    size_t sink = 0;
    auto round = [&] {
        for (const auto& raw : msgs) {
            auto split = tess::mailSplit(raw);
            auto env = tess::mailEnvelope("bench", 1, split.header, "");
            tess::MailParts parts;
            tess::mailWalk(split.header, split.body, 0, parts);
            sink += env.Subject.size() + env.From.size() + parts.text().size() + parts.names.size();
        }
    };
    round();
    double best = 1e30;
    for (int r = 0; r < runs; r++) {
        auto t = std::chrono::steady_clock::now();
        round();
        best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count());
    }
    std::printf("messages %zu\nbytes %zu\nmime_seconds %.4f\nmime_mbps %.1f\n", msgs.size(), total, best,
                double(total) / best / 1e6);
    return sink == 0 ? 1 : 0;
}
