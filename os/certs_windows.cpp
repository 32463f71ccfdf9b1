#include "os/certs.h"

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <string>
#include <vector>

#include "os/win32.h"

#include <wincrypt.h>

namespace tess {

namespace {

// A root the store limits to other purposes (code signing, mail) does not vouch for a server.
bool forServers(PCCERT_CONTEXT cert) {
    DWORD size = 0;
    if (!::CertGetEnhancedKeyUsage(cert, 0, nullptr, &size)) return false;
    std::vector<unsigned char> buf(size);
    auto* usage = reinterpret_cast<PCERT_ENHKEY_USAGE>(buf.data());
    if (!::CertGetEnhancedKeyUsage(cert, 0, usage, &size)) return false;
    // No usage listed: good for every purpose, unless the store says none is (the error tells them apart).
    if (usage->cUsageIdentifier == 0) return ::GetLastError() == DWORD(CRYPT_E_NOT_FOUND);
    for (DWORD i = 0; i < usage->cUsageIdentifier; ++i)
        if (std::string_view(usage->rgpszUsageIdentifier[i]) == szOID_PKIX_KP_SERVER_AUTH) return true;
    return false;
}

// roots: the store's certificates are trust anchors. Otherwise they only fill gaps in a chain that a
// server sent incompletely: a self-signed one among them would become an anchor in OpenSSL's store,
// so those are left out (the intermediate store of every Windows holds an old self-signed test root).
void addStore(X509_STORE* store, const wchar_t* name, bool roots) {
    HCERTSTORE h = ::CertOpenSystemStoreW(0, name);
    if (!h) return;
    for (PCCERT_CONTEXT c = nullptr; (c = ::CertEnumCertificatesInStore(h, c)) != nullptr;) {
        if (c->dwCertEncodingType != X509_ASN_ENCODING) continue;
        if (roots && !forServers(c)) continue;
        const unsigned char* der = c->pbCertEncoded;
        X509* x = d2i_X509(nullptr, &der, long(c->cbCertEncoded));
        if (!x) continue;
        if (roots || !(X509_get_extension_flags(x) & EXFLAG_SS)) X509_STORE_add_cert(store, x);
        X509_free(x);
    }
    ::CertCloseStore(h, 0);
}

CURLcode onSslContext(CURL*, void* ctx, void*) {
    addSystemRoots(static_cast<SSL_CTX*>(ctx));
    return CURLE_OK;
}

}  // namespace

void addSystemRoots(SSL_CTX* ctx) {
    X509_STORE* store = SSL_CTX_get_cert_store(ctx);
    addStore(store, L"ROOT", true);
    addStore(store, L"CA", false);
    if (std::string file = winEnv("SSL_CERT_FILE"); !file.empty()) X509_STORE_load_file(store, file.c_str());
    // Unreadable certificates and duplicates leave errors behind that are not the connection's.
    ERR_clear_error();
}

void curlSystemRoots(void* easy) { curl_easy_setopt(static_cast<CURL*>(easy), CURLOPT_SSL_CTX_FUNCTION, onSslContext); }

}  // namespace tess
