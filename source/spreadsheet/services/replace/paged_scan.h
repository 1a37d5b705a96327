#pragma once
// The cells of a paged table that a search matches, read a block of rows at
// a time across every column, so that each page is read once: the search
// engine reads a table column by column, which in pages reads every page
// once per column.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "spreadsheet/core/types/address.h"

namespace spreadsheet::storage {
class Sheet;
}

namespace spreadsheet::services::replace {

// The cells of the data range in rows `searchable` accepts, row by row and
// left to right, that SearchEngine::find reports for the same query and
// flags. Nothing when the sheet is not in pages or shows its columns in
// another order than it stores them.
std::optional<std::vector<core::types::CellAddress>> findInPages(storage::Sheet& sheet, const std::string& query,
                                                                 bool matchCase, bool matchEntireCell,
                                                                 const std::function<bool(uint64_t row)>& searchable);

}  // namespace spreadsheet::services::replace
