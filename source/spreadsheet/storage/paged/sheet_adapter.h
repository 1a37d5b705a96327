#pragma once
// A sheet-like cell interface over a paged store, optionally mirrored with a
// sheet: in mode 2 values written through the adapter go to both, and reads
// prefer the sheet's value where it has one.
//
// Reads on an adapter without an active store answer Empty, empty arrays or
// 0. Writes there would be lost, so they raise an EngineException instead,
// as do writes the store cannot hold (a negative row or column) and copies
// into a sheet that refuses a value.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "spreadsheet/core/types/address.h"
#include "spreadsheet/core/types/value.h"
#include "spreadsheet/storage/paged/paged_storage.h"

namespace spreadsheet::storage {
class Sheet;
}

namespace spreadsheet::storage::paged {

class SheetPagedAdapter {
public:
    static constexpr int32_t kStoreOnly = 1;
    static constexpr int32_t kMirrored = 2;

    SheetPagedAdapter() = default;
    virtual ~SheetPagedAdapter() = default;
    SheetPagedAdapter(const SheetPagedAdapter&) = delete;
    SheetPagedAdapter& operator=(const SheetPagedAdapter&) = delete;

    // Opens the store kept for the source file under cacheFolder; false (and
    // inactive) when there is none for the file as it is now.
    virtual bool open(const std::string& sourcePath);
    // Takes over an open store.
    virtual void attach(std::unique_ptr<PagedStorage> store, const std::string& sourcePath);
    // Mirrors with the sheet from now on; an active store's dimensions and
    // header row are copied into it.
    virtual void attachSheet(Sheet* sheet);

    virtual core::types::CellValue getCellValueAt(const core::types::CellAddress& address);
    virtual core::types::CellValue getCellValue(int32_t row, int32_t col);
    virtual void setCellValueAt(const core::types::CellAddress& address, const core::types::CellValue& value);
    virtual void setCellValue(int32_t row, int32_t col, const core::types::CellValue& value);
    virtual std::vector<core::types::CellValue> getRow(int32_t row);
    virtual void setRow(int32_t row, std::vector<core::types::CellValue> values);
    virtual std::vector<core::types::CellValue> getColumnValues(int32_t col, int32_t fromRow, int32_t toRow);
    virtual std::vector<std::vector<core::types::CellValue>> getRange(int32_t row0, int32_t col0, int32_t row1,
                                                                      int32_t col1);
    virtual bool hasValue(const core::types::CellAddress& address);
    // Rows [max(0, fromRow), min(toRow, row count)) of the store into the sheet.
    virtual void copyRowsToSheet(int32_t fromRow, int32_t toRow);
    virtual void preloadAround(int32_t row);
    // The sheet's cells inside the range into the store (values only).
    virtual void copySheetToStorage(const core::types::CellRange& range);
    virtual void flush();
    // Empties the store (its files deleted); the adapter becomes inactive.
    virtual void clear();
    virtual void closeAndDelete();

    virtual int32_t getRowCount() const { return storage ? storage->getRowCount() : 0; }
    virtual int32_t getColumnCount() const { return storage ? storage->getColumnCount() : 0; }
    virtual bool isActive() const { return active; }
    virtual int32_t getMode() const { return mode; }
    virtual float getLoadProgress() const { return loadProgress; }
    virtual int64_t getMemoryUsage() const { return storage ? storage->getMemoryUsage() : 0; }
    virtual size_t getLoadedPageCount() const { return storage ? storage->getLoadedPageCount() : 0; }
    virtual bool isRowLoaded(int32_t row) const { return storage && storage->isRowLoaded(row); }
    virtual PagedStorage* getPagedStorage() const { return storage.get(); }
    virtual Sheet* getSheet() const { return sheet; }
    virtual bool hasHeader() const { return storage && storage->hasHeader(); }
    virtual std::string getSourcePath() const { return sourcePath; }
    virtual PageCacheStats getCacheStats() const { return storage ? storage->getCacheStats() : PageCacheStats{}; }

    int32_t maxCachedPages = 50;
    std::string cacheFolder = "cache";
    int32_t preloadWindow = 100;
    bool copyHeaderOnAttach = true;
    int32_t autoFlushInterval = 10000;

private:
    bool readable() const { return storage && active; }
    // The store, or an EngineException naming the write that has nowhere to go.
    PagedStorage& writableStore(const char* operation) const;
    // Sets a value into the sheet, raising when the sheet refuses it.
    void setIntoSheet(int32_t row, int32_t col, const core::types::CellValue& value);
    void countWrite();

    std::unique_ptr<PagedStorage> storage;
    Sheet* sheet = nullptr;
    int32_t mode = kStoreOnly;
    std::string sourcePath;
    int32_t writesSinceFlush = 0;
    bool active = false;
    float loadProgress = 0.0f;
};

}  // namespace spreadsheet::storage::paged
