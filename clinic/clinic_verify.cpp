// Verification with the owner-or-manager rule, the shop switch, and the tools the assistant sees.
#include <algorithm>
#include <set>

#include "base/strutil.h"
#include "base/utf8.h"
#include "clinic/clinic.h"
#include "clinic/clinic_json.h"
#include "shell/settings.h"

namespace tess {

namespace {

// The link calls the first two itself; none of them is ever the assistant's.
bool hiddenTool(const std::string& name) {
    return name == "whoami" || name == "switch_shop" || name == "list_my_shops" || name == "list_tools";
}

std::string ownerOnly() {
    return L("Only the owner or a manager of the clinic can connect it.",
             "เชื่อมต่อได้เฉพาะผู้ที่มีสิทธิ์เจ้าของหรือผู้จัดการของคลินิกเท่านั้น");
}

std::string notConnected() { return L("Not connected.", "ยังไม่ได้เชื่อมต่อ"); }

}  // namespace

// Turns the platform's reason into one of three texts, the first match winning. Reasons that match
// nothing, such as "not signed in", get the last one.
std::string explainClinic(const std::string& reason) {
    std::string r = lowerSimple(reason);
    auto has = [&](std::string_view s) { return r.find(s) != std::string::npos; };
    // The dash belongs to the pattern: "token expired" does not match and gets the sign-in text at
    // the end. "shop access" is also what whoami() supplies when a refusal has no text.
    if (has("suspend") || has("expired \u2014") || has("shop access"))
        return L("The clinic is suspended or has expired, or your access to it was removed.",
                 "คลินิกถูกระงับหรือหมดอายุ หรือสิทธิ์ของคุณในคลินิกนี้ถูกถอด จึงเชื่อมต่อไม่ได้");
    if (has("password"))
        return L("The clinic password was changed. Connect again.", "รหัสผ่านบัญชีคลินิกถูกเปลี่ยน กรุณาเชื่อมต่อใหม่");
    return L("The clinic sign-in is no longer valid. Connect again.", "การเข้าสู่ระบบคลินิกใช้ไม่ได้แล้ว กรุณาเชื่อมต่อใหม่");
}

// Picks one of three outcomes without asking the platform: accept the current shop, switch to
// another, or refuse. An empty list is refused.
ClinicLink::Decision ClinicLink::decideClinic(const std::vector<ClinicShop>& shops) {
    for (const auto& s : shops)
        if (s.Current && s.Allowed()) return {true, std::nullopt, ""};
    // Reached when the current shop is missing or not allowed. With shop 5 current but not allowed
    // and shop 7 allowed, the answer is a switch to 7; among several, the first in the list is
    // taken.
    for (const auto& s : shops)
        if (s.Allowed()) return {false, s.ID, ""};
    return {false, std::nullopt, ownerOnly()};
}

// Takes mu_ itself, so callers must have left their own locked block.
std::string ClinicLink::readyLine() const {
    std::lock_guard lk(mu_);
    for (const auto& s : saved_.Shops) {
        if (!s.Current) continue;
        const std::string what = s.Name + " (" + s.Code + ")";
        if (s.IsOwner) return L("Connected · " + what + " · owner", "เชื่อมต่อแล้ว · " + what + " · สิทธิ์เจ้าของ");
        return L("Connected · " + what + " · manager", "เชื่อมต่อแล้ว · " + what + " · สิทธิ์ผู้จัดการ");
    }
    return L("Connected.", "เชื่อมต่อแล้ว");
}

// Asks who is signed in and which shops the account has. It calls rpc() directly because rpcTool()
// would reduce the answer to its text, and the structured part is needed here.
ClinicResult<ClinicLink::Shops> ClinicLink::whoami(const Ctx& ctx) {
    auto result = rpc(ctx, "tools/call", Json{{"name", "whoami"}, {"arguments", Json::object()}}, false);
    if (!result) {
        // A server without this tool says nothing about the user's rights, so the result stays a
        // plain failure and the link is kept.
        if (!result.error().signedOut && result.error().text.find("unknown tool") != std::string::npos)
            return std::unexpected(ClinicError{
                false, L("The clinic server cannot confirm owner/manager rights yet (it needs the update that adds "
                         "this check).",
                         "เซิร์ฟเวอร์คลินิกยังตรวจสิทธิ์เจ้าของ/ผู้จัดการไม่ได้ (ต้องอัปเดตเซิร์ฟเวอร์ให้มีการตรวจนี้ก่อน)")});
        return std::unexpected(result.error());
    }
    // An error from the tool itself is taken as the platform withdrawing access: the true flag
    // makes verifyHeld() disconnect. The fallback text is one explainClinic() recognises.
    if (const Json* e = jsonField(*result, "isError"); e && e->is_boolean() && e->get<bool>()) {
        auto texts = contentTexts(*result);
        return std::unexpected(ClinicError{true, texts.empty() ? "shop access" : texts.front()});
    }
    const Json* sc = jsonField(*result, "structuredContent");
    if (sc && sc->is_object()) {
        Shops out;
        out.email = textField(*sc, "email");
        const Json* list = jsonField(*sc, "shops");
        // Both members must be there, yet an empty shop list passes and is left for decideClinic()
        // to refuse. That way a malformed reply and missing rights get different texts.
        if (!out.email.empty() && list && list->is_array()) {
            JsonReader r(*sc);
            r.list("shops", out.shops, [](JsonReader& sub, ClinicShop& s) { readJson(sub, s); });
            return out;
        }
    }
    return std::unexpected(
        ClinicError{false, L("Unexpected reply from the clinic server.", "ข้อมูลจากเซิร์ฟเวอร์คลินิกไม่ถูกต้อง")});
}

// Reads the tool list into the short form Catalog() prints. A reply without a list gives an empty
// result and no error, and verifyHeld() then keeps the tools it had.
ClinicResult<std::vector<ClinicTool>> ClinicLink::listTools(const Ctx& ctx) {
    auto result = rpc(ctx, "tools/list", Json::object(), false);
    if (!result) return std::unexpected(result.error());
    std::vector<ClinicTool> out;
    const Json* tools = jsonField(*result, "tools");
    if (!tools || !tools->is_array()) return out;
    for (const auto& t : *tools) {
        ClinicTool tool;
        tool.Name = textField(t, "name");
        // Dropped before saving, so neither the catalog nor the list of available names in Call()
        // shows them.
        if (tool.Name.empty() || hiddenTool(tool.Name)) continue;
        if (const Json* schema = jsonField(t, "inputSchema"); schema && schema->is_object()) {
            std::set<std::string> required;
            if (const Json* req = jsonField(*schema, "required"); req && req->is_array())
                for (const auto& r : *req)
                    if (r.is_string()) required.insert(r.get<std::string>());
            // A star marks a required argument: properties "date" and "shop" with "date" required
            // become "date*" and "shop". A required name that has no property is not listed.
            if (const Json* props = jsonField(*schema, "properties"); props && props->is_object())
                for (auto it = props->begin(); it != props->end(); ++it)
                    tool.Arguments.push_back(required.contains(it.key()) ? it.key() + "*" : it.key());
            std::sort(tool.Arguments.begin(), tool.Arguments.end());
        }
        // Line breaks go because the catalog gives each tool one line. The cut counts characters
        // and not bytes, so Thai text is not split inside a letter's encoding.
        std::string summary = replaceAll(textField(t, "description"), "\n", " ");
        if (runeCount(summary) > 150) summary = cutRunes(summary, 150) + "…";
        tool.Summary = std::move(summary);
        out.push_back(std::move(tool));
    }
    return out;
}

// One verification at a time. verifyMu_ is taken before mu_, and the requests run under verifyMu_
// alone, so the window can still read the state meanwhile.
std::string ClinicLink::Verify(const Ctx& ctx, bool forced) {
    std::lock_guard serial(verifyMu_);
    return verifyHeld(ctx, forced);
}

// The caller must hold verifyMu_. It asks who is signed in, switches shop if that helps, and then
// either stores the result as ready or records why not. Each outcome returns a text for the user,
// so the text alone does not tell success from failure.
std::string ClinicLink::verifyHeld(const Ctx& ctx, bool forced) {
    bool skip;
    {
        std::lock_guard lk(mu_);
        if (!linkedLocked()) {
            // A refusal stays visible with its reason until something new happens; any other
            // status becomes "off" when there is no link.
            if (status_ != "refused") {
                status_ = "off";
                message_.clear();
            }
            return notConnected();
        }
        // A good check holds for 15 minutes: after one at second 1000, a call at 1899 is skipped
        // and one at 1900 asks again.
        bool recent = !saved_.VerifiedAt.isZero() && now().sec - saved_.VerifiedAt.sec < 900;
        skip = !forced && status_ == "ready" && recent;
        if (!skip) {
            // Remembers what the status was before "checking" hides it. Call() relies on it while
            // this check is running.
            checkedReady_ = status_ == "ready";
            status_ = "checking";
            message_.clear();
        }
    }
    if (skip) return readyLine();
    // A signed-out error gives up the link with an explained reason. Everything else, such as an
    // unreachable server, keeps the tokens so that a later check can succeed.
    auto failed = [&](const ClinicError& e) {
        if (e.signedOut) {
            std::string why = explainClinic(e.text);
            Disconnect(ctx, "refused", why);
            return why;
        }
        set("failed", e.text);
        return e.text;
    };

    auto who = whoami(ctx);
    if (!who) return failed(who.error());
    Decision d = decideClinic(who->shops);
    if (d.switchTo) {
        auto sw = rpcTool(ctx, "switch_shop", Json{{"shop", std::to_string(*d.switchTo)}});
        if (!sw) return failed(sw.error());
        // The switch's own reply is not taken as proof; the platform is asked again which shop is
        // current. If a switch is still wanted after that, the account is refused, so this cannot
        // go round in circles.
        who = whoami(ctx);
        if (!who) return failed(who.error());
        d = decideClinic(who->shops);
        if (d.switchTo) d = {false, std::nullopt, ownerOnly()};
    }
    if (!d.acceptable) {
        Disconnect(ctx, "refused", d.refusal);
        return d.refusal;
    }

    bool fetch;
    {
        std::lock_guard lk(mu_);
        // A routine check costs just the whoami request when tools are already saved; a forced one
        // also refreshes the list.
        fetch = forced || saved_.Tools.empty();
    }
    std::vector<ClinicTool> tools;
    if (fetch) {
        // A failed tool list keeps the saved one.
        if (auto t = listTools(ctx)) tools = std::move(*t);
    }
    {
        std::lock_guard lk(mu_);
        // Forgotten from the window while the platform was asked: nothing to mark as ready.
        if (!linkedLocked()) return notConnected();
        saved_.VerifiedAt = now();
        saved_.Email = who->email;
        saved_.Shops = who->shops;
        if (!tools.empty()) saved_.Tools = std::move(tools);
        (void)saveLocked();  // a check is no change the user made: kept in memory, written with the next
        status_ = "ready";
        message_.clear();
    }
    return readyLine();
}

// Accepts just a shop from the last verified list that the user may use, and only while the link
// is ready, so a stale window cannot ask for another one.
std::string ClinicLink::SwitchShop(const Ctx& ctx, int64_t id) {
    {
        std::lock_guard lk(mu_);
        bool allowed = std::any_of(saved_.Shops.begin(), saved_.Shops.end(),
                                   [&](const ClinicShop& s) { return s.ID == id && s.Allowed(); });
        if (!readyLocked() || !allowed) return L("That shop cannot be used here.", "ร้านนี้ใช้กับการเชื่อมต่อนี้ไม่ได้");
        checkedReady_ = false;  // another clinic: nothing verified about it yet
        // Set before Verify(), which copies status_ == "ready" into checkedReady_. Left at
        // "ready", a call during the check would pass as verified for the new shop.
        status_ = "checking";
        message_.clear();
    }
    // The verification reads which clinic the platform serves now, whatever this answered.
    (void)rpcTool(ctx, "switch_shop", Json{{"shop", std::to_string(id)}});
    return Verify(ctx, true);
}

bool ClinicLink::HasTools() const {
    std::lock_guard lk(mu_);
    return !saved_.Tools.empty();
}

// One line per tool, for example: clinic_sales {"date" (required), "shop"}   Sales of one day. The
// "clinic_" prefix is added for display; Call() expects the name without it.
std::string ClinicLink::Catalog() const {
    std::lock_guard lk(mu_);
    std::string out;
    for (const auto& t : saved_.Tools) {
        std::string args;
        for (const auto& a : t.Arguments) {
            if (!args.empty()) args += ", ";
            if (a.ends_with("*"))
                args += "\"" + a.substr(0, a.size() - 1) + "\" (required)";
            else
                args += "\"" + a + "\"";
        }
        if (!out.empty()) out += '\n';
        out += "clinic_" + t.Name + " {" + args + "}   " + t.Summary;
    }
    return out;
}

std::pair<std::string, std::string> ClinicLink::ShopLabel() const {
    std::lock_guard lk(mu_);
    for (const auto& s : saved_.Shops)
        if (s.Current) return {s.Name, s.Code};
    return {};
}

// Runs one tool for the assistant: check the name, make sure the link is verified, then call. Each
// failure comes back as text the assistant can pass on.
Result<std::string> ClinicLink::Call(const Ctx& ctx, const std::string& name, const Json& arguments) {
    std::vector<std::string> names;
    {
        std::lock_guard lk(mu_);
        for (const auto& t : saved_.Tools) names.push_back(t.Name);
    }
    // Settled before any request goes out. Hidden tools are tested apart from the list, so a saved
    // list that names one does not open it.
    if (hiddenTool(name) || std::find(names.begin(), names.end(), name) == names.end())
        return fail("there is no clinic tool named " + name + ". Available: " + join(names, ", "));
    bool ready;
    if (std::unique_lock serial(verifyMu_, std::try_to_lock); serial.owns_lock()) {
        (void)verifyHeld(ctx, false);
        // Released before the tool runs; a slow tool would otherwise hold up every verification.
        serial.unlock();
        ready = Ready();
    } else {
        // A verification is asking the platform: the call does not wait for its requests but goes on
        // from the last one that finished.
        std::lock_guard lk(mu_);
        ready = readyLocked() || (status_ == "checking" && checkedReady_ && linkedLocked());
    }
    if (ready) {
        auto r = rpcTool(ctx, name, arguments);
        if (r) return std::move(*r);
        // The platform can withdraw the sign-in between the check and this call. The link is then
        // dropped at once, and later calls get the same reason from the stored message.
        if (r.error().signedOut) {
            std::string why = explainClinic(r.error().text);
            Disconnect(ctx, "refused", why);
            return fail(why);
        }
        return fail(r.error().text);
    }
    std::lock_guard lk(mu_);
    // The reason of the last check tells more than the general line, so it goes first whenever
    // there is one.
    if ((status_ == "refused" || status_ == "failed") && !message_.empty()) return fail(message_);
    return fail(L("The clinic is not connected.", "ยังไม่ได้เชื่อมต่อคลินิก"));
}

}  // namespace tess
