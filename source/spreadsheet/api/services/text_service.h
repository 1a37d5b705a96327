#pragma once
// Rewriting the text of cells of the active sheet as one undoable step:
// splitting a column at a delimiter, joining columns, trimming, changing
// case, normalising white space, cleaning control characters and extracting
// numbers. Each operation gathers one command per changed cell into a group
// that the history undoes as a whole.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "spreadsheet/api/services/data_service.h"
#include "spreadsheet/api/services/history_service.h"
#include "spreadsheet/api/services/merge_service.h"
#include "spreadsheet/history/command.h"

namespace spreadsheet::api::services {

using core::types::ColumnIndex;

// How split and join treat merged cells.
enum MergeStrategy : int32_t {
    // The operation fails at the first merged cell met.
    Refuse = 0,
    // Rows whose source (split) or target (join) is merged are skipped; merged
    // split targets are left alone, merged join sources count as empty.
    Ignore = 1,
    // As Ignore, except that merged split targets are written.
    WriteMergedTargets = 2,
};

namespace text_service {

// Sets one cell's value; the cell as it was is taken at every execution, so
// a redo captures afresh.
class SetValueCommand : public core::interfaces::BaseCommand {
public:
    SetValueCommand(std::shared_ptr<storage::Sheet> sheet, const CellAddress& address, const CellValue& value);
    bool execute() override;
    bool undo() override;
    std::string description() override { return text; }

private:
    std::shared_ptr<storage::Sheet> sheet;
    CellAddress address;
    CellValue value;
    history::CellSnapshot old;
    std::string text;
};

// The commands of one operation: all of them or none.
class CommandGroup : public history::CommandGroup {
public:
    using history::CommandGroup::CommandGroup;
    virtual uint64_t count() { return commands.size(); }
};

}  // namespace text_service

class TextService : public core::services::IService {
public:
    // The history and the merge service may be null: without a history the
    // operations apply at once; without a merge service no cell is merged.
    TextService(std::shared_ptr<DataService> data, std::shared_ptr<HistoryService> history,
                std::shared_ptr<MergeService> merges)
        : data(std::move(data)), history(std::move(history)), merges(std::move(merges)) {}

    void initialize() override { ready = data != nullptr; }
    void dispose() override;
    bool isReady() override { return ready && data && data->isReady(); }
    virtual void setActiveSheet(std::shared_ptr<storage::Sheet> sheet);

    // Rows are 1-based; an end row of 0 means the last row in use.
    virtual core::errors::Result<void> splitColumn(const std::string& source, const std::string& delimiter,
                                                   const std::vector<std::string>& targets, int32_t strategy,
                                                   uint64_t startRow, uint64_t endRow);
    virtual core::errors::Result<void> splitColumnByIndex(ColumnIndex source, const std::string& delimiter,
                                                          const std::vector<ColumnIndex>& targets, int32_t strategy,
                                                          uint64_t startRow, uint64_t endRow);
    virtual core::errors::Result<void> joinColumns(const std::vector<std::string>& sources,
                                                   const std::string& delimiter, const std::string& target,
                                                   int32_t strategy, uint64_t startRow, uint64_t endRow);
    virtual core::errors::Result<void> joinColumnsByIndex(const std::vector<ColumnIndex>& sources,
                                                          const std::string& delimiter, ColumnIndex target,
                                                          int32_t strategy, uint64_t startRow, uint64_t endRow);
    virtual core::errors::Result<void> trim(const CellRange& range);
    virtual core::errors::Result<void> toUpper(const CellRange& range);
    virtual core::errors::Result<void> toLower(const CellRange& range);
    virtual core::errors::Result<void> normalizeWhitespace(const CellRange& range);
    virtual core::errors::Result<void> cleanText(const CellRange& range);
    // Pairs the cells of both ranges row by row up to the shorter list.
    virtual core::errors::Result<void> extractNumbers(const CellRange& source, const CellRange& target);

private:
    using Transform = std::function<std::string(const std::string&)>;

    core::errors::Result<void> transformRange(const CellRange& range, const std::string& description,
                                              const Transform& transform);
    // The value of a cell, or nothing when it cannot be read or is empty.
    std::optional<CellValue> readFilled(const CellAddress& address);
    // The 1-based number of the last row with a value in any of the columns (1 when none).
    uint64_t lastUsedRow(const std::vector<ColumnIndex>& columns);
    bool isMerged(const CellAddress& address);
    std::string regionText(const CellAddress& address);
    // Runs the group; split and join prefix a failure of the history with
    // `historyPrefix` (empty: passed on as it is).
    core::errors::Result<void> finish(const std::shared_ptr<text_service::CommandGroup>& group,
                                      const std::string& historyPrefix, const std::string& noHistoryMessage);

    std::shared_ptr<DataService> data;
    std::shared_ptr<HistoryService> history;
    std::shared_ptr<MergeService> merges;
    std::shared_ptr<storage::Sheet> sheet;
    bool ready = false;
};

}  // namespace spreadsheet::api::services
