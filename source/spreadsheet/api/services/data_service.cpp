/*
 * Turns each cell write into a history command and answers reads from the attached cache or,
 * without one, from the sheet. Writes meet in run, which checks readiness, builds the command,
 * wraps it when a cache is attached and passes it to the history. The wrapper stays with the
 * command, so a later undo refreshes the cache without this service taking part. A sheet must be
 * set and initialize called before any read or write succeeds; until then they return an error
 * result, and standard exceptions become error results too.
 */
#include "spreadsheet/api/services/data_service.h"
#include "spreadsheet/core/types/printf_text.h"

#include <chrono>
#include <exception>

#include "spreadsheet/history/command.h"

namespace spreadsheet::api::services {

namespace {

using core::types::printLine;

using Clock = std::chrono::steady_clock;

const char* const kNotReady = "DataService not ready: no active sheet";

// Wraps a command so that the attached cache never answers a value from
// before it ran or was undone: after each execute and undo the cells it
// touched are marked stale, and every cached value when the sheet holds
// formulas (their results may depend on the changed cells).
class CacheRefreshingCommand : public core::interfaces::ICommand {
public:
    // Shares ownership of the cache and sheet, so a command kept in the history refreshes the ones
    // it was built with, even after the service has moved to another sheet or been disposed.
    CacheRefreshingCommand(history::CommandPtr inner, std::shared_ptr<CacheEngine> cache, SheetPtr sheet,
                           const CellRange& touched)
        : inner(std::move(inner)), cache(std::move(cache)), sheet(std::move(sheet)), touched(touched) {}

    bool execute() override { return refreshingAfter([&] { return inner->execute(); }); }
    bool undo() override { return refreshingAfter([&] { return inner->undo(); }); }
    std::string description() override { return inner->description(); }
    bool canUndo() override { return inner->canUndo(); }
    std::optional<std::set<uint64_t>> cellColumns() override { return inner->cellColumns(); }
    void setBetweenSlices(BetweenSlices call) override { inner->setBetweenSlices(std::move(call)); }

private:
    // Runs the step and refreshes on both ways out. A step that returns false is refreshed like
    // one that succeeds, because the result is passed on without being judged here.
    template <typename Step>
    bool refreshingAfter(Step step) {
        try {
            bool done = step();
            refresh();
            return done;
        } catch (...) {
            // A step that throws may already have changed some cells, so the cache is refreshed
            // before the same exception travels on.
            refresh();
            throw;
        }
    }

    void refresh() {
        // Read after the step, so the count reflects the sheet as the step left it.
        if (sheet->getMemoryStats().formulaCount != 0) {
            cache->clear();
            return;
        }
        cache->invalidateRange(touched);
        const int32_t rows = touched.end.row.value - touched.start.row.value + 1;
        // Limits the loop below to kMaxRowCacheEntries calls; a taller range drops the whole row
        // cache at once. Both ends are inclusive, so rows 3 to 7 count as 7 - 3 + 1 = 5.
        if (rows > static_cast<int32_t>(CacheEngine::kMaxRowCacheEntries)) {
            cache->clearRowCache();
        } else {
            // A negative row is raised to 0 before the cast, since -1 would turn into a huge
            // unsigned row number.
            for (int32_t row = touched.start.row.value; row <= touched.end.row.value; ++row)
                cache->invalidateRowCache(static_cast<uint64_t>(std::max(row, 0)));
        }
    }

    history::CommandPtr inner;
    std::shared_ptr<CacheEngine> cache;
    SheetPtr sheet;
    CellRange touched;
};

std::string errorText(const Result<void>& result) { return result.errorMessage().value_or(std::string()); }

}  // namespace

// Lets go of the sheet but keeps the history and cache. Calling initialize again is not enough to
// be ready; a sheet has to be set as well.
void DataService::dispose() {
    sheet.reset();
    initialized = false;
}

// The builder is called only after the ready check, so the sheet it captures is not null. It runs
// inside the try block, so an exception while building the command gets the context prefix too.
Result<void> DataService::run(const std::function<history::CommandPtr()>& build, const CellRange& touched,
                              const std::string& context) {
    if (!isReady()) return Result<void>::err(kNotReady);
    try {
        history::CommandPtr command = build();
        if (cache) command = std::make_shared<CacheRefreshingCommand>(std::move(command), cache, sheet, touched);
        Result<void> result = history->executeCommand(std::move(command));
        if (result.isOk()) return result;
        // A failure reported by the history is rebuilt from its message alone; the context is
        // added just for exceptions.
        return Result<void>::err(errorText(result));
    } catch (const std::exception& e) {
        return Result<void>::err(context + e.what());
    }
}

Result<void> DataService::setCellValue(const CellAddress& address, const CellValue& value) {
    return run([&] { return std::make_shared<history::SetValueCommand>(sheet, address, value); },
               CellRange(address, address), "Failed to set cell value: ");
}

Result<void> DataService::setCellFormula(const CellAddress& address, const std::string& formula) {
    return run([&] { return std::make_shared<history::SetFormulaCommand>(sheet, address, formula); },
               CellRange(address, address), "Failed to set cell formula: ");
}

Result<CellValue> DataService::getCellValue(const CellAddress& address) {
    if (!isReady()) return Result<CellValue>::err(kNotReady);
    try {
        return Result<CellValue>::ok(cache ? cache->getCellValue(address) : sheet->getCellValue(address));
    } catch (const std::exception& e) {
        return Result<CellValue>::err(std::string("Failed to get cell value: ") + e.what());
    }
}

Result<void> DataService::setRangeValue(const CellRange& range, const CellValue& value) {
    return run([&] { return std::make_shared<history::SetRangeCommand>(sheet, range, value); }, range,
               "Failed to set range values: ");
}

// Not all-or-nothing: when a cell fails, the cells before it stay written and the rest are not
// tried. For a 2 by 2 range and three values, i equals 3 at the fourth cell, so the walk stops
// there and the result is ok.
Result<void> DataService::setRangeValues(const CellRange& range, const std::vector<CellValue>& values) {
    if (!isReady()) return Result<void>::err(kNotReady);
    try {
        size_t i = 0;
        // Carries the error out of the callback, whose own return value can only continue the walk
        // (0) or stop it (1).
        Result<void> failure = Result<void>::ok();
        range.forEachAddress([&](const CellAddress& address) {
            if (i == values.size()) return 1;
            Result<void> written = setCellValue(address, values[i]);
            if (!written.isOk()) {
                // The cell's failure already carries the history's error text.
                failure = Result<void>::err("Failed to set cell at " + address.toString() + ": " + written.error.message);
                return 1;
            }
            ++i;
            return 0;
        });
        return failure;
    } catch (const std::exception& e) {
        return Result<void>::err(std::string("Failed to set range values from array: ") + e.what());
    }
}

Result<std::vector<CellValue>> DataService::getRangeValues(const CellRange& range) {
    using Values = std::vector<CellValue>;
    if (!isReady()) return Result<Values>::err(kNotReady);
    try {
        const Clock::time_point start = Clock::now();
        // Multiplied in 64 bits, because 100,000 rows by 50,000 columns is 5,000,000,000 cells,
        // more than 32 bits hold.
        const int64_t cells = int64_t(range.end.row.value - range.start.row.value + 1) *
                              int64_t(range.end.column.value - range.start.column.value + 1);
        Values values;
        if (cache) {
            const Clock::time_point cached = Clock::now();
            values = cache->getCellValuesCachedRange(
                static_cast<uint64_t>(range.start.row.value), static_cast<uint64_t>(range.start.column.value),
                static_cast<uint64_t>(range.end.row.value), static_cast<uint64_t>(range.end.column.value));
            auto micros = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - cached).count();
            // Reports cached reads slower than 100 ms. For example, 200 cells in 150,000
            // microseconds print as 150 ms and 0.75 ms per cell.
            if (micros > 100000) {
                printLine("[PERF] getRangeValues: %d cells in %d ms (%.2f ms/cell)", int(cells), int(micros / 1000),
                            double(micros) / double(cells) / 1000.0);
            }
        } else {
            values.reserve(static_cast<size_t>(cells));
            range.forEachAddress([&](const CellAddress& address) {
                values.push_back(sheet->getCellValue(address));
                return 0;
            });
        }
        // Covers either way of reading, so one slow cached read can print both lines.
        auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
        if (millis > 100) printLine("[PERF] getRangeValues TOTAL: %d cells in %d ms", int(cells), int(millis));
        return Result<Values>::ok(std::move(values));
    } catch (const std::exception& e) {
        return Result<Values>::err(std::string("Failed to get range values: ") + e.what());
    }
}

Result<void> DataService::clearCell(const CellAddress& address) {
    return run([&] { return std::make_shared<history::SetValueCommand>(sheet, address, CellValue()); },
               CellRange(address, address), "Failed to clear cell: ");
}

Result<void> DataService::clearRange(const CellRange& range) {
    return run(
        [&] {
            // One range write of the empty value clears every cell and keeps
            // only the cells that held something for the undo, so clearing a
            // whole column does not build a command per cell.
            auto group = std::make_shared<history::CommandGroup>("Clear range " + range.toString());
            group->add(std::make_shared<history::SetRangeCommand>(sheet, range, CellValue()));
            return group;
        },
        range, "Failed to clear range: ");
}

}  // namespace spreadsheet::api::services
