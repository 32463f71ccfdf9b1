// A whole message from any bytes: the header block, the envelope, the MIME walk and its text, the
// readable texts valid UTF-8, every part's bytes inside the message or a decoded copy it holds.
#include "base/utf8.h"
#include "fuzz/fuzz.h"
#include "mail/mime.h"

int fuzzOne(const uint8_t* data, size_t size) {
    std::string_view bytes = fuzzText(data, size);
    auto [header, body] = tess::mailSplit(bytes);
    auto env = tess::mailEnvelope("a", 1, header, "7-Dec-2026 09:00:00 +0700");
    fuzzCheck(tess::validUTF8(env.Subject) && tess::validUTF8(env.FromName), "an envelope text that is not UTF-8");
    (void)tess::mailAddressList(header.get("To"));
    (void)tess::mailDate(header.get("Date"));

    tess::MailParts parts;
    tess::mailWalk(header, body, 0, parts);
    std::string text = tess::mailTidy(parts.text());
    fuzzCheck(tess::validUTF8(text), "message text that is not UTF-8");
    (void)tess::mailSnippet(text);
    for (const auto& p : parts.parts) {
        (void)p.fileName();
        (void)p.decodedSize();
        (void)tess::mailExt(p.name);
        if (p.data.empty() || p.decoded.size()) continue;
        bool inside = p.data.data() >= body.data() && p.data.data() + p.data.size() <= body.data() + body.size();
        for (const auto& h : parts.held)
            inside = inside || (p.data.data() >= h->data() && p.data.data() + p.data.size() <= h->data() + h->size());
        fuzzCheck(inside, "a part's bytes outside the message and every enclosed copy");
    }
    return 0;
}
