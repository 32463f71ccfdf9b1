// The Excel writer: named tables as a minimal SpreadsheetML package with a frozen, bold, shaded
// header row, numbers as numbers and inline strings for the rest.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tess {

struct Sheet {
    std::string Name;                            // wanted worksheet name, cleaned on writing
    std::vector<std::vector<std::string>> Rows;  // the first row is the header
};

// Excel's own limits, which the writer keeps.
inline constexpr size_t kSheetNameMax = 31;    // characters of a worksheet name
inline constexpr size_t kCellTextMax = 32767;  // UTF-16 units of a cell's text
inline constexpr size_t kMaxColumns = 16384;   // column XFD
inline constexpr size_t kMaxRows = 1048576;

// One worksheet per sheet with rows (sheets without rows are skipped). The only error is the
// archive writer's.
Result<std::string> xlsxBytes(const std::vector<Sheet>& sheets);

// The number text of a cell that looks like a plain number ("1,234.5" gives "1234.5"), else none.
std::optional<std::string> xlsxNumber(std::string_view cell);

// A worksheet name Excel accepts, unique among used (lower-case forms); its lower-case form is
// added to used.
std::string xlsxSheetName(std::string_view wanted, std::set<std::string>& used);

// "A" for 1, "Z" for 26, "AA" for 27.
std::string xlsxColumn(size_t n);

}  // namespace tess
