// Seals the network of the whole test binary before any test runs, and checks the seal.
#include <unistd.h>

#include <cerrno>

#include "support/peer.h"
#include "support/sealed_env.h"
#include "webtest.h"

namespace {

[[maybe_unused]] ::testing::Environment* const sealed =
    ::testing::AddGlobalTestEnvironment(new support::SealedNetworkEnv("the web tests"));

// 0 when a connection is made, else its errno.
int connectTo(const std::string& ip, int port) {
    int fd = support::connectTcp(ip, port);
    if (fd < 0) return -fd;
    ::close(fd);
    return 0;
}

}  // namespace

TEST(SealedNetwork, OnlyTheTestAddressesAreReachable) {
    webtest::Site site;
    ASSERT_TRUE(site.up());
    EXPECT_EQ(connectTo(webtest::kSite, site.port()), 0);
    // No route leaves the namespace: the kernel refuses before any packet exists.
    EXPECT_EQ(connectTo("192.0.2.1", 80), ENETUNREACH);
}
