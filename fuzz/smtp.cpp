// The SMTP reply reader on any bytes, fed in small uneven reads so that replies cross the buffer's
// edges: every reply it hands out has a code from 100 to 599 and stays within its line limits.
#include <algorithm>
#include <cstring>

#include "fuzz/fuzz.h"
#include "mail/smtp.h"

int fuzzOne(const uint8_t* data, size_t size) {
    std::string_view in = fuzzText(data, size);
    size_t at = 0;
    tess::MailReader r([&](char* buf, size_t n) -> tess::MailResult<size_t> {
        if (at == in.size())
            return std::unexpected(
                tess::MailError{tess::MailError::Kind::EndOfInput, "unexpected EOF", {}, {}, false, {}});
        size_t k = std::min({n, in.size() - at, size_t(1 + at % 13)});
        std::memcpy(buf, in.data() + at, k);
        at += k;
        return k;
    });
    for (;;) {
        auto reply = tess::smtpReadReply(r);
        if (!reply) break;
        fuzzCheck(reply->code >= 100 && reply->code <= 599, "a reply code outside 100-599");
        fuzzCheck(!reply->lines.empty() && reply->lines.size() <= tess::kSMTPReplyLines, "a reply with too many lines");
        for (const auto& l : reply->lines) fuzzCheck(l.size() <= tess::kSMTPLineLimit, "a reply line over the limit");
    }
    return 0;
}
