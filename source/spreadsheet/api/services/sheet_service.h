#pragma once
// The ordered list of a workbook's sheets and which one is active. Names are
// unique (compared byte for byte); sheet operations are not undoable.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "spreadsheet/core/services/interfaces.h"
#include "spreadsheet/storage/sheet.h"

namespace spreadsheet::api::services {

using core::errors::Result;
using SheetPtr = std::shared_ptr<storage::Sheet>;

class SheetService : public core::services::ISheetService {
public:
    // Names are stored with spaces as "_" and cut to this many bytes.
    static constexpr size_t kMaxNameBytes = 16;

    // Adds "Sheet1" when no sheet was added before; runs once.
    void initialize() override;
    // Empties the list (the sheets themselves live on with their holders).
    void dispose() override;
    bool isReady() override { return initialized && !sheets.empty(); }
    // An empty name gives "Sheet<N>", N from the count + 1 up to a free name.
    Result<SheetPtr> createSheet(const std::string& name) override;
    Result<SheetPtr> getSheet(uint64_t index) override;
    Result<SheetPtr> getSheetByName(const std::string& name) override;
    virtual Result<SheetPtr> findSheet(const std::string& name) { return getSheetByName(name); }
    // Refuses the last sheet; drops the sheet's column indexes and macro.
    Result<void> deleteSheet(uint64_t index) override;
    Result<void> deleteSheetByName(const std::string& name) override;
    // The active sheet; null when there is none.
    virtual SheetPtr getActiveSheet();
    // Ignored past the end.
    virtual void setActiveIndex(uint64_t index);
    uint64_t getSheetCount() override { return sheets.size(); }
    std::vector<std::string> getSheetNames() override;
    Result<void> renameSheet(uint64_t index, const std::string& name) override;
    virtual Result<void> renameSheetByName(const std::string& oldName, const std::string& newName);
    // The sheet lands just before the one that stood at `to`.
    Result<void> moveSheet(uint64_t from, uint64_t to) override;
    // Not available: always fails.
    Result<SheetPtr> copySheet(uint64_t index, const std::string& name) override;
    bool hasSheet(const std::string& name) override;
    Result<uint64_t> getSheetIndex(const std::string& name) override;
    virtual const std::vector<SheetPtr>& getSheets() { return sheets; }
    virtual uint64_t count() { return sheets.size(); }

private:
    std::vector<SheetPtr> sheets;
    uint64_t activeIndex = 0;
    bool initialized = false;
};

}  // namespace spreadsheet::api::services
