// A throwaway certificate authority and a server certificate it signed for 127.0.0.1 and localhost,
// made with the openssl command line, for loopback TLS servers that a client trusts through its CA file.
#pragma once

#include <fstream>
#include <string>

#include "fakes/fake_update.h"
#include "os/paths.h"

namespace fakes {

struct TestCA {
    std::string ca, cert, key;  // PEM files: the authority, the server's certificate and its key

    // False when openssl is missing or failed.
    bool make(const std::string& dir) {
        ca = dir + "/ca.pem";
        cert = dir + "/server.pem";
        key = dir + "/server.key";
        std::string caKey = dir + "/ca.key", csr = dir + "/server.csr", ext = dir + "/server.ext";
        std::ofstream(ext) << "subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\n";
        opensslOut({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
                    caKey, "-out", ca, "-days", "2", "-subj", "/CN=Tessarine Test CA"});
        opensslOut({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", key,
                    "-out", csr, "-subj", "/CN=localhost"});
        opensslOut({"x509", "-req", "-in", csr, "-CA", ca, "-CAkey", caKey, "-CAcreateserial", "-out", cert, "-days",
                    "2", "-extfile", ext});
        return tess::readFile(cert).value_or("").find("BEGIN CERTIFICATE") != std::string::npos &&
               tess::readFile(key).has_value();
    }
};

}  // namespace fakes
