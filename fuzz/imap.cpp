// The IMAP response reader on any bytes from a server: no value is nested past the reader's bound or
// longer than the bytes sent, and the reader ends (never hangs) at the end of input. Every list read
// also goes through the message-structure reader, whose parts must carry a path and no bytes.
#include "fuzz/fuzz.h"
#include "fuzz/peer.h"
#include "mail/attach.h"
#include "mail/imap.h"

namespace {

constexpr int64_t kLiteral = 65536;

size_t longestString(const std::vector<tess::ImapVal>& vals, int depth) {
    fuzzCheck(depth <= tess::kIMAPMaxDepth + 1, "a value nested deeper than the reader's bound");
    size_t most = 0;
    for (const auto& v : vals) {
        most = std::max(most, v.kind == 'l' ? longestString(v.list, depth + 1) : v.s.size());
        if (v.kind != 'l') fuzzCheck(v.list.empty(), "a value that is not a list holds items");
    }
    return most;
}

}  // namespace

int fuzzOne(const uint8_t* data, size_t size) {
    static FuzzPeer peer;
    peer.serve(std::string(fuzzText(data, size)));
    auto link =
        tess::mailConnect(tess::Context::background(), "127.0.0.1", peer.port(), std::chrono::seconds(5), false);
    fuzzCheck(link.has_value(), "dialling the loopback peer");
    tess::MailReader reader(**link);
    for (int i = 0; i < 10000; ++i) {
        auto resp = tess::imapReadResp(reader, kLiteral);
        if (!resp) break;
        // A literal may fill a string; nothing read from the wire is larger than the input itself.
        fuzzCheck(longestString(resp->vals, 0) <= size, "a value longer than all the bytes read");
        (void)tess::imapCode(resp->text, "UIDVALIDITY");
        for (const auto& v : resp->vals) {
            if (v.kind != 'l') continue;
            (void)tess::imapParam(v, "CHARSET");
            std::vector<tess::MailPart> parts;
            if (!tess::imapStructure(v, "", 0, parts)) continue;
            for (const auto& p : parts) {
                fuzzCheck(!p.path.empty(), "a part of the structure without a section");
                fuzzCheck(p.data.empty(), "a part of the structure with bytes");
                (void)p.fileName();
            }
        }
    }
    (*link)->close();
    peer.wait();
    return 0;
}
