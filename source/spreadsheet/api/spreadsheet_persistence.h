#pragma once
// What the workbook file code uses of a facade.

#include <memory>
#include <optional>
#include <string>

#include "spreadsheet/api/services/named_ranges_service.h"
#include "spreadsheet/core/errors/result.h"

namespace spreadsheet::storage {
class Sheet;
}
namespace spreadsheet::services::indexing {
class IIndexManager;
}

namespace spreadsheet::api {

class Spreadsheet;

// The first sheet of exactly that name, or null.
std::shared_ptr<storage::Sheet> findSheetByName(Spreadsheet& spreadsheet, const std::string& name);
// The named-range table; nothing when there is no named ranges service.
std::optional<services::NamedRangeTable> getAllNamedRanges(Spreadsheet& spreadsheet);
core::errors::Result<std::shared_ptr<storage::Sheet>> createSheetForLoad(Spreadsheet& spreadsheet,
                                                                         const std::string& name);
// The sheet's index manager; a sheet without one is given a new one.
std::shared_ptr<spreadsheet::services::indexing::IIndexManager> getOrCreateIndexManager(Spreadsheet& spreadsheet,
                                                                                         storage::Sheet& sheet);
void prepareIndexManagersForSave(Spreadsheet& spreadsheet);

}  // namespace spreadsheet::api
