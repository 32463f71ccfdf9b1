// The clinic's tools, passed through to the signed-in clinic.
#include "assistant/agent_tools.h"

#include <algorithm>

#include "assistant/agent_more.h"
#include "assistant/stores.h"
#include "base/json.h"
#include "base/utf8.h"

namespace tess {

std::string clinicTool(Agent& a, const Ctx& ctx, const std::string& tool, const Json& args) {
    if (!clinicOn(a)) return "The clinic is not connected (Sources page › Quorva clinic).";
    Json pass = Json::object();
    // "tool" and "final" steer the planner loop and are no arguments of the clinic's tool, so they
    // are dropped in whatever letter case the model wrote them.
    for (auto it = args.begin(); it != args.end(); ++it)
        if (!equalFoldKey(it.key(), "tool") && !equalFoldKey(it.key(), "final")) pass[it.key()] = it.value();
    // The caller must pass a name beginning with "clinic_"; substr throws on one shorter than that
    // prefix.
    std::string name = tool.substr(std::string_view("clinic_").size());
    a.step("clinic", L("Asking the clinic: " + name, "ดูข้อมูลคลินิก: " + name));
    auto r = a.app->clinic->Call(ctx, name, pass);
    if (!r) return "FAILED: " + r.error().text;
    a.usedClinic = true;
    auto shop = a.app->clinic->ShopLabel().first;
    // A quarter of the budget but at least 3000: 40000 gives 10000.
    size_t limit = size_t(std::max<int64_t>(3000, budgetOf(a) / 4));
    return "Clinic “" + shop + "” — " + name + ":\n" + cutRunes(*r, limit);
}

}  // namespace tess
