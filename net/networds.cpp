/*
 * Turns socket, name lookup, certificate and TLS failures into short reasons that fit inside a
 * sentence. Each kind of error code has its own switch, in which codes that mean the same to a
 * user share one text, and unlisted codes fall back to the system's or OpenSSL's wording. The
 * connect and lookup functions build whole sentences on top of these reasons. Two sources are
 * state of the calling thread, errno and OpenSSL's error queue, so the words must be asked for
 * right after the failure, on the same thread.
 */
#include "net/networds.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <cerrno>
#include <cstring>

#include "os/net.h"

namespace tess {

namespace {

// The system's text, as a reason inside a sentence: "Connection refused" reads "connection refused".
std::string lowerFirst(std::string s) {
    // Two capitals at the start mark an abbreviation, which keeps its case: "SSL error" stays as
    // it is.
    if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z' && (s.size() < 2 || !(s[1] >= 'A' && s[1] <= 'Z')))
        s[0] = char(s[0] - 'A' + 'a');
    return s;
}

}  // namespace

// Only splits the text; neither the host nor the port is checked.
std::string netPlace(std::string_view address) {
    std::string_view host, port;
    if (!address.empty() && address[0] == '[') {
        auto close = address.find("]:");
        if (close == std::string_view::npos) return std::string(address);
        // In "[::1]:993" the "]:" is at 4, so the host is the three characters "::1" and the port
        // starts at 6.
        host = address.substr(1, close - 1);
        port = address.substr(close + 2);
    } else {
        auto colon = address.rfind(':');
        // A bare IPv6 address has colons but no port.
        if (colon == std::string_view::npos || address.find(':') != colon) return std::string(address);
        host = address.substr(0, colon);
        port = address.substr(colon + 1);
    }
    // "mail.example.com:" has a colon but nothing after it, and gives the host alone.
    if (port.empty()) return std::string(host);
    return std::string(host) + " port " + std::string(port);
}

std::string netErrnoWords(int err) {
    // The number is mapped by errnoOf first, so the cases need only the errno names.
    switch (net::errnoOf(err)) {
    case ECONNREFUSED: return "the connection was refused";
    case ETIMEDOUT: return "no answer in time";
    case ECONNRESET: return "the server reset the connection";
    case EPIPE: return netClosedByServer;
    case ECONNABORTED: return "the connection was aborted";
    case EHOSTUNREACH:
#ifdef EHOSTDOWN
    case EHOSTDOWN:
#endif
        return "the host cannot be reached";
    case ENETUNREACH:
    case ENETDOWN: return "the network cannot be reached";
    case EADDRNOTAVAIL: return "the address is not available on this computer";
    case EACCES:
    case EPERM: return "the connection is not allowed on this computer";
    // Running out of descriptors and running out of buffers or memory read the same to a user: no
    // further connection can be opened.
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM: return "this computer is out of connections";
    default: return lowerFirst(net::errorText(err));
    }
}

std::string netConnectFailed(std::string_view address, int err) {
    return "cannot connect to " + netPlace(address) + ": " + netErrnoWords(err);
}

std::string netLookupFailed(std::string_view host, int gaiCode) {
    std::string why;
    switch (gaiCode) {
    case EAI_NONAME:
#ifdef EAI_NODATA
    case EAI_NODATA:
#endif
        why = "no such name";
        break;
    case EAI_AGAIN: why = "the name server did not answer"; break;
    case EAI_FAIL: why = "the name server failed"; break;
#ifdef EAI_ADDRFAMILY
    case EAI_ADDRFAMILY: why = "the name has no address"; break;
#endif
    case EAI_SERVICE: why = "the port is not valid"; break;
#ifdef EAI_SYSTEM
    // This code only says that the reason is in errno, so no other call may come between the
    // failed lookup and this one.
    case EAI_SYSTEM: why = netErrnoWords(errno); break;
#endif
    default: why = lowerFirst(net::lookupErrorText(gaiCode)); break;
    }
    return "cannot find the server " + std::string(host) + ": " + why;
}

std::string certificateWords(long v) {
    switch (v) {
    // A missing issuer and a self-signed certificate both mean that no chain leads to a trusted
    // root, so they share one text.
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN: return "it is not signed by an authority this computer trusts";
    case X509_V_ERR_CERT_HAS_EXPIRED: return "it has expired";
    case X509_V_ERR_CERT_NOT_YET_VALID: return "it is not valid yet";
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH: return "it was issued for another server name";
    case X509_V_ERR_CERT_REVOKED: return "it was revoked";
    default: return "it did not pass the check (" + std::string(X509_verify_cert_error_string(v)) + ")";
    }
}

std::string tlsQueueWords() {
    // Takes the oldest error, which is nearest to the cause, then empties the queue so that
    // leftovers are not blamed on a later operation. The code is a plain number and stays usable
    // after the clearing.
    unsigned long e = ERR_peek_error();
    ERR_clear_error();
    if (e == 0) return "";
    // Reason numbers are unique only within one OpenSSL library, so the SSL_R_ names may be
    // compared only once the library is known.
    if (ERR_GET_LIB(e) == ERR_LIB_SSL) {
        switch (ERR_GET_REASON(e)) {
        // A server that answers in plain text has its first bytes read as a TLS record header,
        // which shows up as a wrong version or an impossible length.
        case SSL_R_WRONG_VERSION_NUMBER:
        case SSL_R_PACKET_LENGTH_TOO_LONG:
        case SSL_R_RECORD_LENGTH_MISMATCH: return "the server does not speak TLS on this port";
        case SSL_R_UNSUPPORTED_PROTOCOL:
        case SSL_R_NO_PROTOCOLS_AVAILABLE:
        case SSL_R_TLSV1_ALERT_PROTOCOL_VERSION: return "the server offers no TLS version from 1.2 up";
        case SSL_R_SSLV3_ALERT_HANDSHAKE_FAILURE:
        case SSL_R_NO_SHARED_CIPHER:
        case SSL_R_NO_CIPHERS_AVAILABLE: return "the server and this program have no encryption method in common";
        case SSL_R_CERTIFICATE_VERIFY_FAILED: return "the server's certificate was not accepted";
        case SSL_R_UNEXPECTED_EOF_WHILE_READING: return netClosedByServer;
        default: break;
        }
    }
    // Null when OpenSSL has no text for the code.
    const char* reason = ERR_reason_error_string(e);
    return reason ? "the encryption failed (" + std::string(reason) + ")" : "the encryption failed";
}

}  // namespace tess
