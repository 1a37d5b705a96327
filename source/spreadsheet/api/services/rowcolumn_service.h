#pragma once
// Structural edits of the active sheet as undoable commands: inserting,
// deleting and clearing rows and columns, widths, heights and moving a column.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "spreadsheet/api/services/history_service.h"
#include "spreadsheet/storage/sheet.h"

namespace spreadsheet::api::services {

class RowColumnService : public core::services::IService {
public:
    // Without a history, commands run directly and are not recorded.
    explicit RowColumnService(std::shared_ptr<HistoryService> history) : history(std::move(history)) {}

    void initialize() override { initialized = true; }
    void dispose() override;
    bool isReady() override { return initialized && sheet != nullptr; }
    virtual void setActiveSheet(std::shared_ptr<storage::Sheet> sheet) { this->sheet = std::move(sheet); }
    // A count of 0 (or moving a column onto itself) succeeds and records nothing.
    virtual Result<void> insertRows(uint64_t row, uint64_t count);
    virtual Result<void> deleteRows(uint64_t row, uint64_t count);
    virtual Result<void> clearRow(uint64_t row);
    virtual Result<void> insertColumns(uint64_t column, uint64_t count);
    virtual Result<void> deleteColumns(uint64_t column, uint64_t count);
    virtual Result<void> clearColumn(uint64_t column);
    virtual Result<void> setColumnWidth(uint64_t column, float width);
    virtual Result<void> setRowHeight(uint64_t row, float height);
    virtual Result<void> moveColumn(uint64_t from, uint64_t to);
    // 100 (20) when no sheet is bound.
    virtual float getColumnWidth(uint64_t column);
    virtual float getRowHeight(uint64_t row);

private:
    // Builds the command and runs it through the history (or directly);
    // `failure` is the operation's message when it fails or raises.
    Result<void> run(const std::function<history::CommandPtr()>& build, const std::string& failure);

    std::shared_ptr<storage::Sheet> sheet;
    std::shared_ptr<HistoryService> history;
    bool initialized = false;
};

}  // namespace spreadsheet::api::services
