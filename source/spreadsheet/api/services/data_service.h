#pragma once
// Reads and writes the cells of the active sheet. Every write is an undoable
// command handed to the history; reads go through the cell value cache when
// one is attached. Writes keep that cache right whenever the history runs,
// undoes or redoes them.

#include <memory>
#include <string>
#include <vector>

#include "spreadsheet/api/services/history_service.h"
#include "spreadsheet/core/services/interfaces.h"
#include "spreadsheet/services/performance/cache_engine.h"
#include "spreadsheet/storage/sheet.h"

namespace spreadsheet::api::services {

using core::types::CellAddress;
using core::types::CellRange;
using core::types::CellValue;
using spreadsheet::services::performance::CacheEngine;
using SheetPtr = std::shared_ptr<storage::Sheet>;

class DataService : public core::services::IDataService {
public:
    explicit DataService(std::shared_ptr<HistoryService> history) : history(std::move(history)) {}

    void initialize() override { initialized = true; }
    void dispose() override;
    bool isReady() override { return initialized && sheet != nullptr; }
    void setActiveSheet(SheetPtr sheet) override { this->sheet = std::move(sheet); }
    virtual void setCellCache(std::shared_ptr<CacheEngine> cache) { this->cache = std::move(cache); }
    Result<void> setCellValue(const CellAddress& address, const CellValue& value) override;
    // Stores the formula text through an undoable command.
    virtual Result<void> setCellFormula(const CellAddress& address, const std::string& formula);
    Result<CellValue> getCellValue(const CellAddress& address) override;
    Result<void> setRangeValue(const CellRange& range, const CellValue& value) override;
    // Values row-major from the range's first cell, one command each; fewer
    // values than cells leave the rest alone, extra values are ignored.
    Result<void> setRangeValues(const CellRange& range, const std::vector<CellValue>& values) override;
    Result<std::vector<CellValue>> getRangeValues(const CellRange& range) override;
    Result<void> clearCell(const CellAddress& address) override;
    // One undo step that clears every cell of the range.
    Result<void> clearRange(const CellRange& range) override;

private:
    // Hands the command, wrapped so that it refreshes the cache over `touched`,
    // to the history; `context` prefixes the message of an exception.
    Result<void> run(const std::function<history::CommandPtr()>& build, const CellRange& touched,
                     const std::string& context);

    SheetPtr sheet;
    std::shared_ptr<HistoryService> history;
    bool initialized = false;
    std::shared_ptr<CacheEngine> cache;
};

}  // namespace spreadsheet::api::services
