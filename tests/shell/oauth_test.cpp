// The token keeper against a loopback token endpoint: one refresh for many callers, refusals handed
// to the link as they came, the posts' bodies and the revokes.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "shell/http.h"
#include "shell/json.h"
#include "shell/oauth.h"
#include "support/eventually.h"

namespace {

using namespace std::chrono_literals;
using tess::oauth::Due;
using tess::oauth::Form;
using Token = tess::Result<std::string>;

// A token and revoke endpoint on loopback that records what it gets.
struct Provider {
    httplib::Server svr;
    std::thread th;
    int port = 0;
    std::mutex mu;
    std::vector<httplib::Request> got;
    std::function<void(httplib::Response&)> answer = [](httplib::Response& res) {
        res.set_content(R"({"access_token":"new","expires_in":3600})", "application/json");
    };
    Provider() {
        auto take = [this](const httplib::Request& req, httplib::Response& res) {
            {
                std::lock_guard lk(mu);
                got.push_back(req);
            }
            answer(res);
        };
        svr.Post("/token", take);
        svr.Post("/revoke", take);
        port = svr.bind_to_any_port("127.0.0.1");
        th = std::thread([this] { svr.listen_after_bind(); });
        EXPECT_TRUE(support::eventually([&] { return svr.is_running(); }));
    }
    ~Provider() {
        released = true;
        svr.stop();
        th.join();
    }
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }
    // A sign-in server that hangs: an answer waits in hold() until the test (or the end) releases it.
    std::atomic<bool> released{false};
    void hold() {
        support::eventually([&] { return released.load(); });
    }
    size_t count() {
        std::lock_guard lk(mu);
        return got.size();
    }
};

// The link's side: a store under its own lock that the keeper looks at and fills.
struct Link {
    std::mutex mu;
    std::string access;
    std::atomic<int> looks{0};
    std::string tokenURL;

    // When set, a caller's second look (the one that sends the refresh) waits until this many looks
    // were made: everyone else is then waiting for that refresh.
    int leaderWaitsFor = 0;

    std::variant<Token, Due> look() {
        int n = ++looks;
        thread_local int mine = 0;
        if (++mine == 2 && leaderWaitsFor > 0 && n < leaderWaitsFor) {
            EXPECT_TRUE(support::eventually([&] { return looks >= leaderWaitsFor; }));
        }
        std::lock_guard lk(mu);
        if (!access.empty()) return access;
        return Due{tokenURL, {{"refresh_token", "r1"}, {"grant_type", "refresh_token"}}};
    }
    Token take(tess::Result<tess::http::Response> res) {
        if (!res) return std::unexpected(res.error());
        auto j = tess::parseJSON(res->body);
        const tess::Json* a = j ? tess::jsonField(*j, "access_token") : nullptr;
        if (res->status != 200 || !a || !a->is_string())
            return tess::fail("refused " + std::to_string(res->status) + ": " + res->body);
        std::lock_guard lk(mu);
        access = a->get<std::string>();
        return access;
    }
    Token fresh(tess::oauth::Keeper& k, const tess::Ctx& ctx = tess::Context::background()) {
        return k.fresh<Token>(
            ctx, [this] { return look(); },
            [this](tess::Result<tess::http::Response> r) { return take(std::move(r)); });
    }
};

struct KeeperTest : ::testing::Test {
    Provider provider;
    tess::http::Client client{tess::http::ClientOptions{}};
    tess::oauth::Keeper keeper{options()};
    Link link;

    tess::oauth::Options options() {
        tess::oauth::Options o;
        o.client = &client;
        o.tokenHeaders = {{"Accept", "application/json"}};
        return o;
    }
    void SetUp() override { link.tokenURL = provider.url("/token"); }
};

TEST_F(KeeperTest, ManyCallersShareOneRefresh) {
    constexpr int callers = 8;
    // The endpoint answers only once every caller has looked at the empty store (and the one that
    // posts has looked twice): all of them asked while the refresh was on its way.
    provider.answer = [this](httplib::Response& res) {
        EXPECT_TRUE(support::eventually([&] { return link.looks >= callers + 1; }));
        res.set_content(R"({"access_token":"shared"})", "application/json");
    };
    std::vector<Token> results(callers);
    std::vector<std::thread> threads;
    for (int i = 0; i < callers; i++) threads.emplace_back([&, i] { results[i] = link.fresh(keeper); });
    for (auto& t : threads) t.join();
    for (const auto& r : results) {
        ASSERT_TRUE(r.has_value()) << r.error().text;
        EXPECT_EQ(*r, "shared");
    }
    EXPECT_EQ(provider.count(), 1u);
    // A token in the store answers without a post.
    EXPECT_EQ(*link.fresh(keeper), "shared");
    EXPECT_EQ(provider.count(), 1u);
}

TEST_F(KeeperTest, RefusedRefreshReachesTheLinkAndIsNotRemembered) {
    provider.answer = [](httplib::Response& res) {
        res.status = 400;
        res.set_content(R"({"error":"invalid_grant"})", "application/json");
    };
    auto r = link.fresh(keeper);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text, R"(refused 400: {"error":"invalid_grant"})");
    EXPECT_EQ(provider.count(), 1u);
    EXPECT_TRUE(link.access.empty());
    // The next caller asks again: a refusal is the link's to keep, not the keeper's.
    provider.answer = [](httplib::Response& res) { res.set_content(R"({"access_token":"back"})", "application/json"); };
    EXPECT_EQ(*link.fresh(keeper), "back");
    EXPECT_EQ(provider.count(), 2u);
}

// Callers behind a refresh that hangs: each leaves when its own context ends, and the one failure
// answers all who waited for it instead of each sending a refresh of its own.
TEST_F(KeeperTest, WaitersLeaveWithTheirContextAndShareTheFailure) {
    constexpr int callers = 4;
    provider.answer = [this](httplib::Response& res) {
        provider.hold();
        res.status = 503;
        res.set_content("busy", "text/plain");
    };
    // Caller 0 sends the refresh; the others find it under way, and caller 1 gives up.
    auto [ctx, cancel] = tess::Context::withCancel(tess::Context::background());
    std::vector<Token> results(callers);
    std::vector<std::atomic<bool>> done(callers);
    std::vector<std::thread> threads;
    auto start = [&](int i, tess::Ctx c) {
        threads.emplace_back([&, i, c] {
            results[i] = link.fresh(keeper, c);
            done[i] = true;
        });
    };
    start(0, tess::Context::background());
    EXPECT_TRUE(support::eventually([&] { return provider.count() == 1; }));
    for (int i = 1; i < callers; i++) start(i, i == 1 ? ctx : tess::Context::background());
    EXPECT_TRUE(support::eventually([&] { return link.looks >= callers + 1; }));
    cancel();
    bool left = support::eventually([&] { return done[1].load(); });
    EXPECT_TRUE(left) << "a cancelled caller still waits for the refresh";
    int waiting = 0;
    for (int i = 0; i < callers; i++) waiting += done[i] ? 0 : 1;
    provider.released = true;
    for (auto& t : threads) t.join();
    ASSERT_FALSE(results[1].has_value());
    EXPECT_TRUE(results[1].error().isCancelled()) << results[1].error().text;
    if (left) {
        EXPECT_EQ(waiting, callers - 1);
    }
    for (int i = 0; i < callers; i++) {
        if (i == 1) continue;
        ASSERT_FALSE(results[i].has_value()) << i;
        EXPECT_EQ(results[i].error().text, "refused 503: busy") << i;
    }
    EXPECT_EQ(provider.count(), 1u);
}

TEST_F(KeeperTest, RefreshThatTimedOutAnswersEveryoneWhoWaited) {
    constexpr int callers = 4;
    // A sign-in server that never answers in time.
    provider.answer = [this](httplib::Response& res) {
        provider.hold();
        res.set_content(R"({"access_token":"late"})", "application/json");
    };
    tess::oauth::Options o = options();
    o.tokenLimit = std::chrono::seconds(2);
    tess::oauth::Keeper k(std::move(o));
    link.leaderWaitsFor = callers + 1;
    std::vector<Token> results(callers);
    std::vector<std::thread> threads;
    for (int i = 0; i < callers; i++) threads.emplace_back([&, i] { results[i] = link.fresh(k); });
    for (auto& t : threads) t.join();
    for (int i = 0; i < callers; i++) {
        ASSERT_FALSE(results[i].has_value()) << i;
        EXPECT_TRUE(results[i].error().isTimedOut()) << i << ": " << results[i].error().text;
    }
    EXPECT_EQ(provider.count(), 1u);
}

// A refresh that ended because the caller who sent it went away failed no one else: a waiter sends
// its own.
TEST_F(KeeperTest, LeaderThatLeftIsNotTheWaitersFailure) {
    provider.answer = [this](httplib::Response& res) {
        if (provider.count() == 1) {
            provider.hold();
            res.status = 503;
            return;
        }
        res.set_content(R"({"access_token":"second"})", "application/json");
    };
    auto [ctx, cancel] = tess::Context::withCancel(tess::Context::background());
    Token first;
    std::thread leader([&, c = ctx] { first = link.fresh(keeper, c); });
    EXPECT_TRUE(support::eventually([&] { return provider.count() == 1; }));
    std::vector<Token> results(2);
    std::vector<std::thread> waiters;
    for (int i = 0; i < 2; i++) waiters.emplace_back([&, i] { results[i] = link.fresh(keeper); });
    EXPECT_TRUE(support::eventually([&] { return link.looks >= 4; }));
    cancel();
    leader.join();
    for (auto& t : waiters) t.join();
    ASSERT_FALSE(first.has_value());
    EXPECT_TRUE(first.error().isCancelled()) << first.error().text;
    for (auto& r : results) {
        ASSERT_TRUE(r.has_value()) << r.error().text;
        EXPECT_EQ(*r, "second");
    }
    EXPECT_EQ(provider.count(), 2u);
}

TEST_F(KeeperTest, PostsFormsInByteOrder) {
    auto r = keeper.exchange(tess::Context::background(), provider.url("/token"),
                             {{"redirect_uri", "http://127.0.0.1:5/"}, {"code", "a b"}, {"client_id", "c"}});
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 200);
    keeper.revoke(tess::Context::background(), provider.url("/revoke"), {"refresh", "", "access"},
                  {{"client_id", "c"}});
    std::lock_guard lk(provider.mu);
    ASSERT_EQ(provider.got.size(), 3u);
    EXPECT_EQ(provider.got[0].body, "client_id=c&code=a+b&redirect_uri=http%3A%2F%2F127.0.0.1%3A5%2F");
    EXPECT_EQ(provider.got[0].get_header_value("Content-Type"), "application/x-www-form-urlencoded");
    EXPECT_EQ(provider.got[0].get_header_value("Accept"), "application/json");
    // Each token on its own, the empty one skipped, without the token post's extra headers.
    EXPECT_EQ(provider.got[1].body, "client_id=c&token=refresh");
    EXPECT_EQ(provider.got[2].body, "client_id=c&token=access");
    EXPECT_EQ(provider.got[1].get_header_value("Accept"), "");
}

TEST_F(KeeperTest, NoAnswerInTheLinksWords) {
    // A bound socket that does not listen: the connection is refused.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
    tess::oauth::Options o = options();
    o.unreachable = [](const tess::Ctx& ctx, const tess::Error& e) {
        return tess::Error::failed(std::string("no answer") + (ctx->done() || e.isTimedOut() ? " in time" : ""));
    };
    tess::oauth::Keeper k(std::move(o));
    auto r = k.exchange(tess::Context::background(), "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/token",
                        {{"grant_type", "refresh_token"}});
    ::close(fd);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text, "no answer");
}

}  // namespace
