// Why a connection failed, in this program's own words: the causes that follow a user's sentence name
// the host and port and say what failed ("cannot connect to 10.0.0.5 port 993: the connection was
// refused"), never the wording of a library or of the system call.
#pragma once

#include <string>
#include <string_view>

namespace tess {

// "mail.example.com port 993" from "mail.example.com:993" or "[::1]:993"; the text itself when it has
// no port.
std::string netPlace(std::string_view address);

// A failed socket call's error number (errno): "the connection was refused".
std::string netErrnoWords(int err);

// "cannot connect to <place>: <why>", from the address and the error number.
std::string netConnectFailed(std::string_view address, int err);
// A getaddrinfo failure: "cannot find the server <host>: <why>".
std::string netLookupFailed(std::string_view host, int gaiCode);

// The server hung up in the middle of a conversation.
inline constexpr const char* netClosedByServer = "the server closed the connection";
// An operation on a connection this program had closed already.
inline constexpr const char* netAlreadyClosed = "the connection was already closed";
// A read or write that ran past its deadline.
inline constexpr const char* netNoAnswer = "the server did not answer in time";

// A certificate check result (X509_V_ERR_*) as a reason: "it has expired".
std::string certificateWords(long verifyResult);
// The first TLS error of OpenSSL's error queue as a reason ("the server does not speak TLS on this
// port"); "" when the queue is empty. The queue is left empty.
std::string tlsQueueWords();

}  // namespace tess
