// Arithmetic for the "calculate" tool: the model never does sums in its head.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tess {

// Expressions come from model output, so the parser's recursion and the text it takes are bounded.
inline constexpr size_t kCalcMaxChars = 10000;  // code points
// Each "(", function call, sign, "^" and remainder "%" opens one level.
inline constexpr int kCalcMaxNesting = 100;

// Evaluates an expression as people type it in a chat: "12,500 * 7%", "sum(1; 2; 3)", "7 × 6 ÷ 3 − 4".
// On failure the error's text is one short English sentence meant for the model.
Result<double> calcEvaluate(std::string_view expr);

// At most 4 decimals (rounded half away from zero), trailing zeros dropped, "," between thousands.
std::string calcFormat(double v);

}  // namespace tess
