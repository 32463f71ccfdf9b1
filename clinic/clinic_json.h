// Reading the platform's answers: a member counts only when it has the kind the link expects.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "shell/json.h"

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

// The value with the keys of every object in byte order, as the platform's requests are written.
inline Json sortedKeys(const Json& v) {
    if (v.is_array()) {
        Json out = Json::array();
        for (const auto& e : v) out.push_back(sortedKeys(e));
        return out;
    }
    if (!v.is_object()) return v;
    std::map<std::string, const Json*> keys;
    for (auto it = v.begin(); it != v.end(); ++it) keys[it.key()] = &it.value();
    Json out = Json::object();
    for (const auto& [k, e] : keys) out[k] = sortedKeys(*e);
    return out;
}

}  // namespace tess
