// Every #include of the program's libraries against the one-way layering table that CMakeLists.txt
// writes: an include of a library above (or beside and not named) fails here, before it links by luck.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// The layering table as parseLayers reads it. libraryOf uses folders and fileLib to turn a path
// into a library, and violations then asks may whether one library may include the other.
struct Layers {
    std::map<std::string, std::set<std::string>> may;  // library -> libraries it may include
    std::map<std::string, std::string> folders;        // "shell" -> "shell_core"
    std::map<std::string, std::string> fileLib;        // "shell/app.h" -> "app"
};

// Reads lines of the form "layer name deps...", "folder name library" and "file path library",
// split at blanks; lines of another kind are passed over. "layer shell_core base os net" lets
// shell_core include those three.
Layers parseLayers(const std::string& text) {
    Layers l;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream w(line);
        std::string kind, name, dep;
        w >> kind >> name;
        if (kind == "layer") {
            // Taking the reference creates the entry even when no names follow, so a library that
            // may include nothing is still listed, with an empty set.
            auto& s = l.may[name];
            while (w >> dep) s.insert(dep);
        } else if (kind == "folder" && (w >> dep)) {
            l.folders[name] = dep;
        } else if (kind == "file" && (w >> dep)) {
            l.fileLib[name] = dep;
        }
    }
    return l;
}

// The library a source path belongs to, "" when it is no library's (tests, tools, system headers).
std::string libraryOf(const Layers& l, const std::string& rel) {
    // Single files come before folders: "shell/app.h" belongs to app although its folder belongs
    // to shell_core.
    if (auto f = l.fileLib.find(rel); f != l.fileLib.end()) return f->second;
    auto slash = rel.find('/');
    if (slash == std::string::npos) return "";
    // Only the first folder of the path counts, so files in subfolders belong to the same library.
    auto d = l.folders.find(rel.substr(0, slash));
    return d == l.folders.end() ? "" : d->second;
}

// Gives the path between the quotes, or "" for any other line, an include in angle brackets among
// them. A commented-out include is passed over because its first character is not '#'.
std::string quotedInclude(const std::string& line) {
    size_t i = line.find_first_not_of(" \t");
    if (i == std::string::npos || line[i] != '#') return "";
    // The preprocessor allows blanks between '#' and the word, so they are skipped here too.
    i = line.find_first_not_of(" \t", i + 1);
    if (i == std::string::npos || line.compare(i, 7, "include") != 0) return "";
    // Without an opening quote, close becomes npos as well, so the one test below covers both
    // cases.
    size_t open = line.find('"', i + 7), close = open == std::string::npos ? open : line.find('"', open + 1);
    if (close == std::string::npos) return "";
    return line.substr(open + 1, close - open - 1);
}

// Every include that crosses the table, as "file:line: includes x (lib a may not use lib b)".
std::vector<std::string> violations(const fs::path& root, const Layers& l) {
    std::vector<std::string> out;
    for (auto& [folder, lib] : l.folders) {
        if (!fs::is_directory(root / folder)) continue;
        for (auto& e : fs::recursive_directory_iterator(root / folder)) {
            auto ext = e.path().extension();
            if (!e.is_regular_file() || (ext != ".cpp" && ext != ".h")) continue;
            // Relative to the root and with forward slashes, the form in which the table writes
            // its paths.
            std::string rel = fs::relative(e.path(), root).generic_string();
            std::string from = libraryOf(l, rel);
            std::ifstream in(e.path());
            std::string line;
            for (int n = 1; std::getline(in, line); n++) {
                std::string inc = quotedInclude(line);
                if (inc.empty()) continue;
                // A bare name is a file of the same folder.
                std::string target = inc.find('/') == std::string::npos ? folder + "/" + inc : inc;
                std::string to = libraryOf(l, target);
                // Includes from outside the libraries and within the same library are free.
                if (to.empty() || to == from) continue;
                auto may = l.may.find(from);
                // A library without a layer line may use no other, so forgetting the line is
                // reported and not let through.
                if (may == l.may.end() || !may->second.count(to))
                    out.push_back(rel + ":" + std::to_string(n) + ": includes " + inc + " (" + from + " may not use " +
                                  to + ")");
            }
        }
    }
    return out;
}

std::string readAll(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::string joined(const std::vector<std::string>& v) {
    std::string s;
    for (auto& x : v) s += x + "\n";
    return s;
}

const fs::path kRoot = TESS_SOURCE_DIR;

}  // namespace

TEST(Layers, TableNamesEveryLibraryAndOnlyLowerOnes) {
    Layers l = parseLayers(readAll(TESS_LAYERS_FILE));
    // A fixed count, so a folder added to or dropped from the table has to be changed here too.
    EXPECT_EQ(l.folders.size(), 10u);
    for (auto& [folder, lib] : l.folders) EXPECT_TRUE(l.may.count(lib)) << lib;
    EXPECT_TRUE(l.may["base"].empty());
    EXPECT_EQ(l.may["shell_core"], (std::set<std::string>{"base", "os", "net"}));
    EXPECT_EQ(l.fileLib["shell/app.h"], "app");
    // The table must be a one-way order: no library reaches itself through others.
    std::function<bool(const std::string&, const std::string&, int)> reaches = [&](const std::string& a,
                                                                                   const std::string& b, int depth) {
        // A circle that does not pass through b would recurse without end. Past 20 steps the
        // answer is yes, so a library that merely leads into a circle fails too.
        if (depth > 20) return true;
        // The [] may add an empty entry for a library named only as a dependency. Inserting into a
        // std::map keeps iterators valid, so the loop below can go on meanwhile.
        for (auto& d : l.may[a])
            if (d == b || reaches(d, b, depth + 1)) return true;
        return false;
    };
    for (auto& [lib, deps] : l.may) EXPECT_FALSE(reaches(lib, lib, 0)) << lib << " is part of a circle";
}

TEST(Layers, EveryIncludeOfTheTreeRunsDownwards) {
    Layers l = parseLayers(readAll(TESS_LAYERS_FILE));
    auto bad = violations(kRoot, l);
    EXPECT_TRUE(bad.empty()) << joined(bad);
}

// A copy of the real tree with one wrong include planted must fail, naming that include.
TEST(Layers, PlantedWrongIncludesAreCaught) {
    Layers l = parseLayers(readAll(TESS_LAYERS_FILE));
    // The process id keeps test runs at the same time out of each other's copy.
    fs::path tmp = fs::temp_directory_path() / ("tess-layers-" + std::to_string(::getpid()));
    struct Plant {
        std::string file, include, expect;
    };
    // The included headers are never opened, as only their paths are looked up. The file names
    // must be ones the real tree does not have, or the plant would overwrite a source file in the
    // copy.
    std::vector<Plant> plants = {
        {"mail/planted.cpp", "assistant/agent.h", "mail may not use assistant"},
        {"calendar/planted.h", "shell/app.h", "calendar may not use app"},
        {"shell/planted.cpp", "shell/app.h", "shell_core may not use app"},
        {"shell/planted2.cpp", "files/filesread.h", "shell_core may not use files"},
        {"files/planted.cpp", "web/websearch.h", "files may not use web"},
        {"web/planted.cpp", "mail/mailbox.h", "web may not use mail"},
        {"clinic/planted.cpp", "calendar/routines.h", "clinic may not use calendar"},
        {"assistant/planted.cpp", "shell/app.h", "assistant may not use app"},
        {"base/planted.cpp", "os/fsys.h", "base may not use os"},
        {"os/planted.cpp", "net/http.h", "os may not use net"},
        {"net/planted.cpp", "shell/settings.h", "net may not use shell_core"},
    };
    for (auto& p : plants) {
        SCOPED_TRACE(p.file);
        // A fresh copy each time: a plant left from the round before would be a second violation,
        // where exactly one is expected.
        fs::remove_all(tmp);
        fs::create_directories(tmp);
        for (auto& [folder, lib] : l.folders) fs::copy(kRoot / folder, tmp / folder, fs::copy_options::recursive);
        std::ofstream(tmp / p.file) << "// planted\n#include <string>\n  #  include \"" << p.include << "\"\n";
        auto bad = violations(tmp, l);
        ASSERT_EQ(bad.size(), 1u) << joined(bad);
        EXPECT_EQ(bad[0], p.file + ":3: includes " + p.include + " (" + p.expect + ")");
    }
    fs::remove_all(tmp);
}
