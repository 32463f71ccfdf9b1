// Reading the platform's answers: a member counts only when it has the kind the link expects.
#pragma once

#include <string>
#include <vector>

#include "base/json.h"

namespace tess {

// The member as text; "" when absent or of another kind.
inline std::string textField(const Json& obj, std::string_view key) {
    if (!obj.is_object()) return "";
    const Json* v = jsonField(obj, key);
    return v && v->is_string() ? v->get<std::string>() : "";
}

// The non-empty texts of the objects in a tool result's "content" list, in order.
inline std::vector<std::string> contentTexts(const Json& result) {
    std::vector<std::string> out;
    const Json* c = result.is_object() ? jsonField(result, "content") : nullptr;
    if (!c || !c->is_array()) return out;
    for (const auto& item : *c) {
        if (auto t = textField(item, "text"); !t.empty()) out.push_back(std::move(t));
    }
    return out;
}

inline std::string contentText(const Json& result) {
    std::string out;
    for (const auto& t : contentTexts(result)) {
        if (!out.empty()) out += '\n';
        out += t;
    }
    return out;
}

}  // namespace tess
