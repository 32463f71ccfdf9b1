// Shared pieces of the web tests: fixture sites and fixture files. The whole test binary runs in
// the sealed network of sealed_net.h.
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/sealed_net.h"

namespace webtest {

using namespace std::chrono_literals;

// A web site on one address and a free port, serving what a test gives it and logging each request.
class Site {
public:
    using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

    explicit Site(std::string host = kSite, int port = 0) : host_(std::move(host)) {
        svr_.new_task_queue = [] { return new httplib::ThreadPool(16); };
        // One request per connection, so stopping never waits out a kept-alive connection.
        svr_.set_keep_alive_max_count(1);
        svr_.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response&) {
            std::lock_guard lk(mu_);
            log_.push_back(req);
            return httplib::Server::HandlerResponse::Unhandled;
        });
        if (port == 0) {
            port_ = svr_.bind_to_any_port(host_);
        } else if (svr_.bind_to_port(host_, port)) {
            port_ = port;
        }
        if (port_ <= 0) return;
        th_ = std::thread([this] { svr_.listen_after_bind(); });
        while (!svr_.is_running()) std::this_thread::sleep_for(1ms);
    }
    ~Site() {
        stopping_ = true;
        svr_.stop();
        if (th_.joinable()) th_.join();
    }
    bool up() const { return port_ > 0; }
    int port() const { return port_; }
    std::string base() const { return "http://" + host_ + ":" + std::to_string(port_); }
    std::string url(const std::string& path) const { return base() + path; }

    httplib::Server& server() { return svr_; }
    void get(const std::string& pattern, Handler h) { svr_.Get(pattern, std::move(h)); }
    // A fixed answer at path.
    void page(const std::string& path, std::string body, std::string type = "text/html; charset=utf-8",
              int status = 200) {
        svr_.Get(path, [body = std::move(body), type = std::move(type), status](const httplib::Request&,
                                                                                httplib::Response& res) {
            res.status = status;
            res.set_content(body, type);
        });
    }
    void redirect(const std::string& path, std::string to, int status = 302) {
        svr_.Get(path, [to = std::move(to), status](const httplib::Request&, httplib::Response& res) {
            res.status = status;
            res.set_header("Location", to);
        });
    }

    std::vector<httplib::Request> log() const {
        std::lock_guard lk(mu_);
        return log_;
    }
    size_t hits() const {
        std::lock_guard lk(mu_);
        return log_.size();
    }
    // Sleeps up to d, sooner once the site stops, so the destructor never waits on a handler.
    void nap(std::chrono::milliseconds d) const {
        auto until = std::chrono::steady_clock::now() + d;
        while (!stopping_ && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(2ms);
    }

private:
    std::string host_;
    int port_ = -1;
    httplib::Server svr_;
    std::thread th_;
    std::atomic<bool> stopping_{false};
    mutable std::mutex mu_;
    std::vector<httplib::Request> log_;
};

inline std::string fixture(const std::string& name) {
    std::ifstream in(std::string(TESS_SOURCE_DIR) + "/tests/web/fixtures/" + name, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Repeats s until the text reaches n bytes.
inline std::string repeatTo(const std::string& s, size_t n) {
    std::string out;
    out.reserve(n + s.size());
    while (out.size() < n) out += s;
    return out;
}

}  // namespace webtest
