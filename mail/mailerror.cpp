// A mail failure, its kinds, and the six user sentences that every mail failure ends up as.
#include "mail/mailerror.h"

#include "base/codec.h"
#include "base/strutil.h"
#include "base/text.h"
#include "base/utf8.h"
#include "mail/mime.h"
#include "shell/settings.h"

namespace tess {

// ---- errors ---------------------------------------------------------------------------------------

bool MailError::is(Kind k) const {
    // Starts with this error itself and then follows the causes down, so a wrapped failure is
    // found at any depth.
    for (const MailError* e = this; e; e = e->unwrap())
        if (e->kind == k) return true;
    return false;
}

// Cancellation is tested before the time-out, so a chain that holds both ends as a cancellation. A
// User error that wraps a time-out is carried as a plain failure with its sentence.
Error MailError::error() const {
    // A stopped operation still ends as a cancellation, with its sentence.
    if (kind == Kind::User) return is(Kind::Cancelled) ? Error{Error::Kind::Cancelled, text} : Error::failed(text);
    if (is(Kind::Cancelled)) return Error::cancelled();
    if (is(Kind::TimedOut)) return Error::timedOut(text);
    return Error::failed(text);
}

MailError MailError::imap(std::string status, std::string serverText, bool login) {
    MailError e;
    e.kind = Kind::Imap;
    // The text is put together before the two strings are moved from; after the moves they could
    // no longer be read.
    e.text = "imap: " + status + " " + serverText;
    e.status = std::move(status);
    e.serverText = std::move(serverText);
    e.login = login;
    return e;
}

MailError MailError::smtp(int code, std::string serverText) {
    MailError e;
    e.kind = Kind::Smtp;
    e.status = std::to_string(code);
    // Built before serverText is moved away: code 550 with "no such user" gives "550 no such
    // user".
    e.text = e.status + " " + serverText;
    e.serverText = std::move(serverText);
    return e;
}

MailError MailError::user(std::string sentence, std::optional<MailError> cause) {
    MailError e;
    e.kind = Kind::User;
    e.text = std::move(sentence);
    // The cause is held as shared and const, so copies of the error point to the same chain
    // instead of duplicating it.
    if (cause) e.cause = std::make_shared<const MailError>(std::move(*cause));
    return e;
}

// Keeps cancellation and time-out as kinds of their own, because mailFail and error() choose by
// kind and not by text; other errors become Failed.
MailError MailError::fromContext(const Error& e) {
    if (e.isCancelled()) return {Kind::Cancelled, e.text, {}, {}, false, {}};
    if (e.isTimedOut()) return {Kind::TimedOut, e.text, {}, {}, false, {}};
    return failed(e.text);
}

const MailError& errMailNotEncrypted() {
    static const MailError e{MailError::Kind::NotEncrypted, "mail: the connection is not encrypted", {}, {}, false, {}};
    return e;
}

std::string mailAddress(std::string_view host, int port) {
    std::string h(host);
    // A colon inside the host marks an IPv6 literal, so "::1" with port 993 becomes "[::1]:993".
    // The host is expected without brackets.
    if (h.find(':') != std::string::npos) h = "[" + h + "]";
    return h + ":" + std::to_string(port);
}

// ---- sentences ------------------------------------------------------------------------------------

std::string mailMask(std::string_view text, std::string_view secret) {
    // An empty secret would be found in any decoded word, and the loop below would then mask
    // ordinary text.
    if (secret.empty()) return std::string(text);
    std::string out = replaceAll(text, secret, "***");
    // The secret in base64: alone (padded or not), or inside a longer base64 word such as an
    // AUTH PLAIN response; a word whose decoding holds the secret goes as a whole.
    for (auto form : {kBase64Std, kBase64StdRaw}) {
        // The padded form goes first, so that its "=" signs disappear with it; the raw form then
        // catches what was written without padding.
        std::string b = base64Encode(secret, form);
        if (!b.empty()) out = replaceAll(out, b, "***");
    }
    auto isB64 = [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' ||
               c == '=';
    };
    std::string masked;
    masked.reserve(out.size());
    // Cuts the text into the longest runs of base64 characters and copies everything between them
    // unchanged.
    for (size_t i = 0; i < out.size();) {
        if (!isB64(out[i])) {
            masked += out[i++];
            continue;
        }
        size_t j = i;
        while (j < out.size() && isB64(out[j])) j++;
        std::string_view word(out.data() + i, j - i);
        // Replacing the encoded secret is not enough, because base64 depends on the position
        // within groups of three bytes: "abc" is "YWJj", but "xabc" is "eGFiYw==". Decoding the
        // whole word finds it at any position. Under four characters there is no full group to
        // decode.
        if (word.size() >= 4 && mailDecodeBody(word, "base64").find(secret) != std::string::npos)
            masked += "***";
        else
            masked += word;
        i = j;
    }
    return masked;
}

std::string mailDetail(std::string_view text, std::string_view secret) {
    // Masking comes before folding and cutting: folding could change white space inside the
    // secret, and the cut could leave the first part of it, which would no longer match.
    std::string t = mailMask(text, secret);
    t = std::string(trimASCII(foldSpace(t)));
    if (t.empty()) return "";
    // Counted in characters and not bytes, so a cut does not split a multi-byte letter.
    if (runeCount(t) > 200) t = cutRunes(t, 200);
    return " (" + t + ")";
}

MailError mailCause(const MailError& err, std::string_view secret) {
    if (secret.empty()) return err;
    std::string masked = mailMask(err.text, secret);
    if (masked == err.text) return err;
    // Only the masked text goes on. Kind, status, server text and deeper causes are dropped, as
    // they could still carry the secret.
    return MailError::failed(std::move(masked));
}

std::optional<MailError> mailFail(const Ctx& ctx, const std::optional<MailError>& err, std::string_view host, int port,
                                  std::string_view secret) {
    if (!err) return std::nullopt;
    // A finished sentence anywhere in the chain is returned as it is, so passing an error through
    // here twice does not wrap or reword it.
    if (err->is(MailError::Kind::User)) {
        for (const MailError* e = &*err; e; e = e->unwrap())
            if (e->kind == MailError::Kind::User) return *e;
    }
    MailError e = *err;
    // The context's own error replaces the failure. When the context ends, the link's hook shuts
    // the socket down and the read or write reports a plain Failed; the context knows whether that
    // was a cancellation or a deadline.
    if (ctx) {
        if (auto ce = ctx->err()) e = MailError::fromContext(*ce);
    }
    std::string msg;
    using K = MailError::Kind;
    // Points into e or its causes, so e must stay unchanged until the sentence is built. The
    // outermost Imap error wins.
    const MailError* imapErr = nullptr;
    for (const MailError* x = &e; x; x = x->unwrap())
        if (x->kind == K::Imap) {
            imapErr = x;
            break;
        }
    // The first match decides. A refusal by the IMAP server is tested before cancellation and
    // time-out because it carries the server's own words, while a context that has ended already
    // replaced e above.
    if (e.is(K::NotEncrypted)) {
        msg = L("The mail server does not offer an encrypted connection, so the password was not sent.",
                "เซิร์ฟเวอร์อีเมลไม่รองรับการเชื่อมต่อแบบเข้ารหัส จึงไม่ได้ส่งรหัสผ่านออกไป");
    } else if (imapErr && imapErr->login) {
        msg = L("The mail server refused the sign-in. Check the email address and the password.",
                "เซิร์ฟเวอร์อีเมลไม่ยอมให้เข้าสู่ระบบ กรุณาตรวจสอบอีเมลและรหัสผ่าน") +
              mailDetail(imapErr->serverText, secret);
    } else if (imapErr) {
        msg = L("The mail server answered with an error.", "เซิร์ฟเวอร์อีเมลแจ้งข้อผิดพลาด") +
              mailDetail(imapErr->serverText, secret);
    } else if (e.is(K::Cancelled)) {
        msg = L("Cancelled.", "ยกเลิกแล้ว");
    } else if (e.is(K::TimedOut)) {
        msg = L("The mail server took too long to answer. Try again.", "เซิร์ฟเวอร์อีเมลตอบช้าเกินไป กรุณาลองใหม่");
    } else {
        // Failed, Smtp, LiteralTooLarge and EndOfInput all land here, with the error's own text as
        // the detail.
        std::string addr = mailAddress(host, port);
        msg = L("Could not connect to the mail server " + addr +
                    ". Check the server name, the port and your internet connection.",
                "เชื่อมต่อเซิร์ฟเวอร์อีเมล " + addr + " ไม่ได้ กรุณาตรวจสอบชื่อเซิร์ฟเวอร์ พอร์ต และการเชื่อมต่ออินเทอร์เน็ต") +
              mailDetail(e.text, secret);
    }
    MailError out;
    out.kind = K::User;
    out.text = std::move(msg);
    out.cause = std::make_shared<const MailError>(mailCause(e, secret));
    return out;
}

}  // namespace tess
