// Google's answers to the Drive connector of any content: the token answer, error answers under each
// status the fault table tells apart, and file lists and resources.
#include "base/json.h"
#include "base/strutil.h"
#include "base/utf8.h"
#include "files/gdrive.h"
#include "fuzz/fuzz.h"

int fuzzOne(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    static const int statuses[] = {200, 400, 401, 403, 404, 429, 500, 503};
    int status = statuses[data[0] % 8];
    auto body = fuzzText(data + 1, size - 1);

    auto t = tess::readTokenAnswer(body);
    fuzzCheck(
        tess::validUTF8(t.access) && tess::validUTF8(t.refresh) && tess::validUTF8(t.scope) && tess::validUTF8(t.error),
        "token answer fields are not UTF-8");
    fuzzCheck(t.expiresIn < 1e12, "token lifetime out of range");

    std::string text = tess::driveErrorText(status, body);
    fuzzCheck(!text.empty() && tess::validUTF8(text), "error sentence empty or not UTF-8");
    fuzzCheck(text.size() < 2000, "error sentence not bounded");

    auto j = tess::parseJSON(body);
    if (!j) return 0;
    const tess::Json* files = j->is_object() ? tess::jsonField(*j, "files") : nullptr;
    auto one = [](const tess::Json& e) {
        tess::DriveFile f = tess::driveFileOf(e);
        fuzzCheck(f.Size >= 0, "negative size");
        fuzzCheck(f.Link.empty() || tess::startsWith(f.Link, "https://"), "a link that is not https");
        fuzzCheck(f.Folder == (f.MimeType == "application/vnd.google-apps.folder"), "folder flag");
        (void)tess::encodeJSON(tess::toJson(f));
    };
    if (files && files->is_array())
        for (const auto& e : *files) one(e);
    else
        one(*j);
    return 0;
}
