// Seals the network of the whole test binary before any test runs, and checks the seal.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstdlib>

#include "webtest.h"

namespace {

class SealedNetwork : public ::testing::Environment {
public:
    void SetUp() override {
        std::string why = webtest::sealNetwork();
        if (!why.empty()) {
            // Without the seal the tests would reach the real network: refuse to run at all.
            std::fprintf(stderr, "the web tests need a network namespace of their own: %s\n", why.c_str());
            std::fflush(stderr);
            std::_Exit(2);
        }
    }
};

[[maybe_unused]] ::testing::Environment* const sealed = ::testing::AddGlobalTestEnvironment(new SealedNetwork);

int connectTo(const char* ip, int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    ::inet_pton(AF_INET, ip, &a.sin_addr);
    int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    int err = rc == 0 ? 0 : errno;
    ::close(fd);
    return err;
}

}  // namespace

TEST(SealedNetwork, OnlyTheTestAddressesAreReachable) {
    webtest::Site site;
    ASSERT_TRUE(site.up());
    EXPECT_EQ(connectTo(webtest::kSite.c_str(), site.port()), 0);
    // No route leaves the namespace: the kernel refuses before any packet exists.
    EXPECT_EQ(connectTo("192.0.2.1", 80), ENETUNREACH);
}
