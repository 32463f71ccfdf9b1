// The client's CA file: a loopback TLS server with a certificate from a test CA is trusted only when
// that CA is given; without it the system's store decides.
#include <gtest/gtest.h>

#include "fakes/fake_google_process.h"
#include "fakes/test_ca.h"
#include "net/http.h"
#include "shell/tempdir.h"

namespace http = tess::http;
using tess::Context;

TEST(HttpCA, ATestCAIsTrustedOnlyWhenGiven) {
    TempDir tmp;
    fakes::TestCA ca;
    ASSERT_TRUE(ca.make(tmp.path));
    fakes::GoogleProcess server(ca.cert, ca.key, ca.ca);
    ASSERT_GT(server.port, 0);
    struct Case {
        std::string caFile, host;
        bool ok;
        std::string error;  // the cause, in plain words
    } cases[] = {
        {ca.ca, "127.0.0.1", true, ""},
        {ca.ca, "localhost", true, ""},
        // the system store does not know the test CA
        {"", "127.0.0.1", false,
         "the certificate of 127.0.0.1 was not accepted: it is not signed by an authority this computer trusts"},
        {tmp / "missing.pem", "127.0.0.1", false, "the trusted certificates could not be read"},
    };
    for (const auto& c : cases) {
        http::ClientOptions o;
        o.useProxy = false;
        o.caFile = c.caFile;
        http::Client client(o);
        auto r = client.get(Context::background(), server.origin(c.host) + "/_fake/state");
        EXPECT_EQ(r && r->status == 200, c.ok) << c.caFile << " " << c.host << " " << (r ? "" : r.error().text);
        if (!c.ok && !r) {
            EXPECT_EQ(r.error().text, c.error) << c.caFile;
        }
    }
}
