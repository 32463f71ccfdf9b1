// The real peers the tests know how to start, each inside the calling process's network namespace:
// a throw-away Dovecot with TLS, the SMTP peer, tinyproxy and a static fixture site. The programs'
// paths and the scripts' folder come from CMake.
#pragma once

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "os/process.h"
#include "support/peer.h"

#if !defined(TESS_PEERS_DIR) || !defined(TESS_PYTHON3) || !defined(TESS_OPENSSL) || !defined(TESS_DOVECOT) || \
    !defined(TESS_DOVEADM) || !defined(TESS_TINYPROXY)
#error \
    "the peers' paths (TESS_PEERS_DIR, TESS_PYTHON3, TESS_OPENSSL, TESS_DOVECOT, TESS_DOVEADM, TESS_TINYPROXY) come from CMake"
#endif

namespace support {

// The ports of the mail peers. The real ones are free inside a sealed network.
struct MailPorts {
    int imap = 143;
    int imaps = 993;
    int submission = 587;
    int smtps = 465;
};

// The users of the test Dovecot; alice is also the SMTP peer's user. Bob's name and password need
// IMAP literals.
inline const std::string kAlice = "alice";
inline const std::string kAlicePass = "s3cret-pass";
inline const std::string kBob = "bob@example.test";
inline const std::string kBobPass = "pa\"ss\\word\xc3\xa9";
inline const std::string kBig = "big";
inline const std::string kBigPass = "bigpass";

// The body of "/api/mail/account" that adds alice's mailbox on this Dovecot and the SMTP peer.
inline std::string aliceAccountJson() {
    return R"({"email": "alice@example.test", "imap_host": "127.0.0.1", "imap_port": 993, "smtp_host": "127.0.0.1",
               "smtp_port": 465, "user": "alice", "password": ")" +
           kAlicePass + "\"}";
}

// Runs one of the helper programs to its end; "" when it succeeded, else what it said.
inline std::string runHelper(const std::vector<std::string>& argv, std::string input = "") {
    if (argv[0].empty() || argv[0][0] != '/') return "no program path (was it found when the build was configured?)";
    tess::RunOptions opt;
    opt.input = std::move(input);
    opt.timeout = std::chrono::seconds(60);
    std::vector<std::string> env = {"OPENSSL=" TESS_OPENSSL};
    for (char** e = environ; *e; ++e)
        if (std::string_view(*e).rfind("OPENSSL=", 0) != 0) env.emplace_back(*e);
    opt.spawn.env = std::move(env);
    auto r = tess::runCapture(tess::Context::background(), argv, opt);
    if (!r) return argv[0] + ": " + r.error().text;
    if (!r->ok()) return argv[0] + " failed (exit " + std::to_string(r->exitCode) + "): " + r->err + r->out;
    return "";
}

// The folder of the test CA and certificates (ca.pem, server.crt/key for localhost, 127.0.0.1 and ::1,
// wrong.crt/key self-signed for wrong.example), made once per build tree: three RSA keys take seconds,
// and every case that starts a TLS peer needs a set. A new set every ten days, well inside the 30 days
// they are valid. Made aside and renamed into place, so parallel test processes never see half a set.
// "" when it cannot be made (why).
inline std::string sharedCertDir(std::string* why = nullptr) {
    namespace fs = std::filesystem;
    auto days =
        std::chrono::duration_cast<std::chrono::hours>(std::chrono::system_clock::now().time_since_epoch()).count() /
        24;
    fs::path d = fs::path(TESS_BUILD_DIR) / "tests" / ("test-certs-" + std::to_string(days / 10));
    if (fs::exists(d / "ca.pem")) return d.string();
    std::error_code ec;
    fs::create_directories(d.parent_path(), ec);
    std::string tmp = (d.parent_path() / ("test-certs.tmp." + std::to_string(::getpid()))).string();
    fs::remove_all(tmp, ec);
    fs::create_directories(tmp, ec);
    if (std::string err = runHelper({std::string(TESS_PEERS_DIR) + "/mkcerts.sh", tmp}); !err.empty()) {
        fs::remove_all(tmp, ec);
        if (why) *why = err;
        return "";
    }
    fs::rename(tmp, d, ec);
    if (ec) fs::remove_all(tmp, ec);  // another process won the race
    return d.string();
}

// The test CA (ca.pem) and the server certificates in dir, copied from the shared set.
inline std::string ensureCerts(const PeerDir& dir) {
    if (std::filesystem::exists(dir / "ca.pem")) return "";
    std::string why;
    std::string from = sharedCertDir(&why);
    if (from.empty()) return why;
    std::error_code ec;
    for (const char* f : {"ca.pem", "server.crt", "server.key", "wrong.crt", "wrong.key"})
        if (std::filesystem::copy_file(from + "/" + f, dir / f, ec); ec)
            return "cannot copy " + from + "/" + f + ": " + ec.message();
    return "";
}

// Writes Dovecot's configuration, users and certificates into dir and starts it; ready when the
// IMAPS port accepts. Its log (logins with their "TLS" mark) is <dir>/dovecot.log; its sockets go
// to the folder's short twin.
inline std::string startDovecot(Peer& peer, PeerDir& dir, const MailPorts& ports = {}) {
    if (dir.shortDir().empty())
        return std::string("cannot make a folder for Dovecot's sockets: ") + std::strerror(errno);
    if (std::string why = ensureCerts(dir); !why.empty()) return why;
    if (std::string why = runHelper({std::string(TESS_PEERS_DIR) + "/dovecot_conf.sh", dir.path(),
                                     std::to_string(ports.imap), std::to_string(ports.imaps), dir.shortDir()});
        !why.empty())
        return why;
    return peer.start(dir, "dovecot", {TESS_DOVECOT, "-F", "-c", dir / "dovecot.conf"},
                      Ready::tcp("127.0.0.1", ports.imaps));
}

// Delivers the fixture messages of mkfixtures.py to alice's INBOX in file order (UIDs 1-9 on a fresh
// Dovecot), through doveadm, which needs the running Dovecot's auth service. Their files stay in
// <dir>/fixtures.
inline std::string saveMailFixtures(const PeerDir& dir) {
    std::string out = dir / "fixtures";
    if (std::string why = runHelper({TESS_PYTHON3, std::string(TESS_PEERS_DIR) + "/mkfixtures.py", out}); !why.empty())
        return why;
    std::vector<std::string> files;
    for (auto& e : std::filesystem::directory_iterator(out))
        if (e.path().extension() == ".eml") files.push_back(e.path());
    std::sort(files.begin(), files.end());
    if (files.empty()) return "mkfixtures.py wrote no messages";
    for (auto& f : files)
        if (std::string why =
                runHelper({TESS_DOVEADM, "-c", dir / "dovecot.conf", "save", "-u", kAlice, "-m", "INBOX"}, readText(f));
            !why.empty())
            return why;
    return "";
}

// Replaces the rights of the test Dovecot's global ACL file (lines such as "INBOX user=alice lr";
// "" gives every owner all rights back); each new session reads them.
inline std::string setMailRights(const PeerDir& dir, const std::string& lines) {
    std::string path = dir / "dovecot-acl";
    std::ofstream f(path, std::ios::trunc);
    f << lines;
    f.close();
    return f ? "" : "cannot write " + path;
}

// Puts raw messages straight into a user's Maildir (new/), faster than one doveadm run each; they get
// the next UIDs, in the order given, at the next session. The user's Maildir must exist (a fixture
// delivered first makes it).
inline std::string deliverToMaildir(const PeerDir& dir, const std::string& user, const std::vector<std::string>& raw) {
    std::string box = dir / ("mail/" + user + "/Maildir");
    if (!std::filesystem::is_directory(box + "/new")) return box + "/new is not there";
    const struct passwd* pw = ::getpwnam("nobody");
    const struct group* gr = ::getgrnam("nogroup");
    if (!pw || !gr) return "no user nobody or group nogroup";
    for (size_t i = 0; i < raw.size(); i++) {
        char name[64];
        std::snprintf(name, sizeof name, "2000000000.M%06zuP1.tess", i);
        std::string tmp = box + "/tmp/" + name, dest = box + "/new/" + name;
        {
            std::ofstream f(tmp, std::ios::binary);
            f << raw[i];
            if (!f) return "cannot write " + tmp;
        }
        if (::chown(tmp.c_str(), pw->pw_uid, gr->gr_gid) != 0 || ::rename(tmp.c_str(), dest.c_str()) != 0)
            return dest + ": " + std::strerror(errno);
    }
    return "";
}

// The SMTP peer on the submission (STARTTLS) and implicit-TLS ports, with the test certificate;
// extra takes its switches (--no-starttls, --auth-mechs LOGIN, --reject-rcpt ADDR, --full-rcpt ADDR,
// --smtputf8). Accepted messages go to <dir>/smtp-received.jsonl, AUTH attempts to
// <dir>/smtp-received.jsonl.auth, QUIT commands to <dir>/smtp-received.jsonl.quit.
inline std::string startSmtpPeer(Peer& peer, const PeerDir& dir, const MailPorts& ports = {},
                                 const std::vector<std::string>& extra = {}) {
    if (std::string why = ensureCerts(dir); !why.empty()) return why;
    std::vector<std::string> argv = {TESS_PYTHON3,      std::string(TESS_PEERS_DIR) + "/smtp_peer.py",
                                     "--port",          std::to_string(ports.submission),
                                     "--implicit-port", std::to_string(ports.smtps),
                                     "--cert",          dir / "server.crt",
                                     "--key",           dir / "server.key",
                                     "--out",           dir / "smtp-received.jsonl"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return peer.start(dir, "smtp", argv, Ready::logText("smtp peer ready"));
}

// tinyproxy on 127.0.0.1:port (a free port when 0), allowing loopback clients; peer.port() gives
// the port. It logs each request ("Request (file descriptor n): GET http://...") to <dir>/tinyproxy.log.
inline std::string startTinyproxy(Peer& peer, const PeerDir& dir, int port = 0) {
    if (port == 0) port = freePort();
    std::string conf = dir / "tinyproxy.conf";
    {
        std::ofstream f(conf);
        f << "Port " << port << "\nListen 127.0.0.1\nAllow 127.0.0.1\n";
        if (!f) return "cannot write " + conf;
    }
    return peer.start(dir, "tinyproxy", {TESS_TINYPROXY, "-d", "-c", conf}, Ready::tcp("127.0.0.1", port));
}

// A static site serving folder on host at a free port (Python's http.server); peer.port() gives the
// port, and <dir>/<name>.log has a line per request.
inline std::string startFixtureSite(Peer& peer, const PeerDir& dir, const std::string& host, const std::string& folder,
                                    const std::string& name = "site") {
    return peer.start(dir, name, {TESS_PYTHON3, "-u", "-m", "http.server", "0", "--bind", host, "--directory", folder},
                      Ready::logPort(" port "));
}

}  // namespace support
