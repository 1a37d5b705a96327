/*
 * Supports saving and loading with free functions that reach the workbook through the facade's
 * public calls. Index managers are stored on the sheets themselves, so a manager attached by one
 * function is found and reused by the other.
 */
#include "spreadsheet/api/spreadsheet_persistence.h"

#include "spreadsheet/api/spreadsheet.h"
#include "spreadsheet/services/indexing/index_manager_adapter.h"
#include "spreadsheet/storage/sheet.h"

namespace spreadsheet::api {

using IndexManagerPtr = std::shared_ptr<spreadsheet::services::indexing::IIndexManager>;

// Compares names exactly, case included; the first match wins and null means no match.
std::shared_ptr<storage::Sheet> findSheetByName(Spreadsheet& spreadsheet, const std::string& name) {
    for (const auto& sheet : spreadsheet.getSheets())
        if (sheet->getSheetName() == name) return sheet;
    return nullptr;
}

std::optional<services::NamedRangeTable> getAllNamedRanges(Spreadsheet& spreadsheet) {
    auto service = spreadsheet.getNamedRangesService();
    if (!service) return std::nullopt;
    return service->getAllNamedRanges();
}

// Returns the sheet found by a second lookup, not the one createSheet handed back, so a failure of
// either step reaches the caller. An error without a message becomes an empty text.
core::errors::Result<std::shared_ptr<storage::Sheet>> createSheetForLoad(Spreadsheet& spreadsheet,
                                                                         const std::string& name) {
    using R = core::errors::Result<std::shared_ptr<storage::Sheet>>;
    auto sheets = spreadsheet.getSheetService();
    R created = sheets->createSheet(name);
    if (!created.isOk()) return R::err(created.errorMessage().value_or(""));
    R found = sheets->findSheet(name);
    if (!found.isOk()) return R::err(found.errorMessage().value_or(""));
    return found;
}

IndexManagerPtr getOrCreateIndexManager(Spreadsheet&, storage::Sheet& sheet) {
    if (sheet.hasIndexManager()) return sheet.getIndexManager();
    auto manager = std::make_shared<spreadsheet::services::indexing::AsyncIndexManagerAdapter>();
    sheet.setIndexManager(manager);
    return manager;
}

void prepareIndexManagersForSave(Spreadsheet& spreadsheet) {
    for (const auto& sheet : spreadsheet.getSheets()) {
        IndexManagerPtr manager;
        if (sheet->hasIndexManager()) {
            manager = sheet->getIndexManager();
            // A sheet may report a manager yet return null; skipping it avoids dereferencing null
            // below.
            if (!manager) continue;
        } else {
            manager = std::make_shared<spreadsheet::services::indexing::AsyncIndexManagerAdapter>();
            sheet->setIndexManager(manager);
        }
        manager->rebuildDirtyIndexes({});
    }
}

}  // namespace spreadsheet::api
