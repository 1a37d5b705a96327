// The data service: readiness, reads with and without the cell cache,
// undoable writes whose undo and redo keep the cache right, formulas stored
// through the history, and range writes and clears.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "spreadsheet/api/services/data_service.h"

namespace {

using spreadsheet::api::services::DataService;
using spreadsheet::api::services::HistoryService;
using spreadsheet::core::types::CellAddress;
using spreadsheet::core::types::CellRange;
using spreadsheet::core::types::CellValue;
using spreadsheet::core::types::parseCellAddress;
using spreadsheet::core::types::parseCellRange;
using spreadsheet::services::performance::CacheEngine;
using spreadsheet::storage::Sheet;

CellAddress A(const char* a1) { return parseCellAddress(a1); }
CellRange R(const char* a1) { return parseCellRange(a1); }
CellValue N(int64_t n) { return CellValue::fromInteger(n); }

// Turns a result of whatever value type into one string, so calls that return different types can
// share an expectation. The error is read only when the result failed.
std::string errorOf(const auto& result) { return result.isOk() ? "<ok>" : result.error.message; }

// A service over a sheet with a history and, optionally, a cache.
struct Fixture {
    std::shared_ptr<Sheet> sheet = std::make_shared<Sheet>("S");
    std::shared_ptr<HistoryService> history = std::make_shared<HistoryService>(100);
    // The cache gets a raw pointer to the sheet, so sheet is declared before it: members are built
    // top to bottom and destroyed in reverse, which lets the cache go first. The same order gives
    // service a history that already exists.
    std::shared_ptr<CacheEngine> cache = std::make_shared<CacheEngine>(sheet.get(), 1000);
    DataService service{history};

    // The cache is built in both modes but attached only when cached is true, so an uncached
    // fixture runs the service with no cell cache at all.
    explicit Fixture(bool cached) {
        history->initialize();
        service.initialize();
        service.setActiveSheet(sheet);
        if (cached) service.setCellCache(cache);
    }
    CellValue read(const char* a1) { return service.getCellValue(A(a1)).value(); }
    // The range as the service reads it, with the cache's log lines dropped.
    std::vector<CellValue> readRange(const char* a1) {
        // Google Test allows one stdout capture at a time, so the capture is closed again before
        // the values are returned.
        testing::internal::CaptureStdout();
        auto values = service.getRangeValues(R(a1));
        testing::internal::GetCapturedStdout();
        return values.value();
    }
};

}  // namespace

TEST(DataService, NotReadyWithoutInitializeOrSheet) {
    // Each lambda hides the call's own result type behind a string, which lets one loop put all
    // eight entry points through both services.
    const std::vector<std::function<std::string(DataService&)>> calls = {
        [](DataService& s) { return errorOf(s.setCellValue(A("A1"), N(1))); },
        [](DataService& s) { return errorOf(s.setCellFormula(A("A1"), "=1")); },
        [](DataService& s) { return errorOf(s.getCellValue(A("A1"))); },
        [](DataService& s) { return errorOf(s.setRangeValue(R("A1:B2"), N(1))); },
        [](DataService& s) { return errorOf(s.setRangeValues(R("A1:B2"), {N(1)})); },
        [](DataService& s) { return errorOf(s.getRangeValues(R("A1:B2"))); },
        [](DataService& s) { return errorOf(s.clearCell(A("A1"))); },
        [](DataService& s) { return errorOf(s.clearRange(R("A1:B2"))); },
    };
    auto history = std::make_shared<HistoryService>(100);
    history->initialize();
    // The two services each lack one half of readiness: this one has a sheet but was never
    // initialized, the next is initialized but has no sheet. Both halves give the same message.
    DataService uninitialized(history);
    uninitialized.setActiveSheet(std::make_shared<Sheet>("S"));
    DataService unbound(history);
    unbound.initialize();
    for (const auto& call : calls) {
        EXPECT_EQ(call(uninitialized), "DataService not ready: no active sheet");
        EXPECT_EQ(call(unbound), "DataService not ready: no active sheet");
    }
    // Sixteen refused calls went to services sharing this history, and none left an entry, so
    // readiness is tested before anything is recorded.
    EXPECT_EQ(history->getHistorySize(), 0u);
}

TEST(DataService, WritesAreUndoableAndTheCacheFollowsUndoAndRedo) {
    // One script runs with and without the cache and expects the same values, so a cache may not
    // change what a caller sees.
    for (bool cached : {false, true}) {
        SCOPED_TRACE(cached ? "cached" : "uncached");
        Fixture f(cached);
        // Written straight to the sheet, past the history. The undo further down therefore returns
        // A1 to 1 and not to empty.
        f.sheet->setCellValue(A("A1"), N(1));
        // These reads come before the write on purpose: in the cached run they can leave 1 in the
        // cache, and a stale entry would then show up in the next read.
        EXPECT_EQ(f.read("A1"), N(1));
        EXPECT_EQ(f.readRange("A1:B1"), (std::vector<CellValue>{N(1), CellValue()}));

        ASSERT_TRUE(f.service.setCellValue(A("A1"), N(2)).isOk());
        EXPECT_EQ(f.read("A1"), N(2));
        ASSERT_TRUE(f.history->undo().isOk());
        EXPECT_EQ(f.read("A1"), N(1));
        ASSERT_TRUE(f.history->redo().isOk());
        EXPECT_EQ(f.read("A1"), N(2));

        // Inside a batch the write lands (and the cache follows) when the batch ends.
        f.history->beginBatch("b");
        ASSERT_TRUE(f.service.setRangeValue(R("A1:B1"), N(7)).isOk());
        EXPECT_EQ(f.readRange("A1:B1"), (std::vector<CellValue>{N(2), CellValue()}));
        ASSERT_TRUE(f.history->endBatch().isOk());
        EXPECT_EQ(f.readRange("A1:B1"), (std::vector<CellValue>{N(7), N(7)}));
        // The batch is a single undo step for both cells. A1 goes back to 2, the value the redo
        // left, and B1 goes back to empty.
        ASSERT_TRUE(f.history->undo().isOk());
        EXPECT_EQ(f.readRange("A1:B1"), (std::vector<CellValue>{N(2), CellValue()}));
    }
}

TEST(DataService, FormulasAreStoredUndoablyAndCachedResultsFollowTheirInputs) {
    Fixture f(true);
    f.sheet->setCellValue(A("A1"), N(1));
    ASSERT_TRUE(f.service.setCellFormula(A("B1"), "=A1+1").isOk());
    // Only the formula counts. A1 was set directly on the sheet and made no entry.
    EXPECT_EQ(f.history->getHistorySize(), 1u);
    EXPECT_EQ(f.sheet->getFormula(A("B1")), "=A1+1");
    EXPECT_EQ(f.read("B1").toString(), "2");

    // B1 was just read as 2, so its cached result has to be dropped when its input changes: 5+1
    // gives 6.
    ASSERT_TRUE(f.service.setCellValue(A("A1"), N(5)).isOk());
    EXPECT_EQ(f.read("B1").toString(), "6");

    // Undo runs newest first: the first call returns A1 to 1, the second takes the formula out of
    // B1.
    ASSERT_TRUE(f.history->undo().isOk());
    ASSERT_TRUE(f.history->undo().isOk());
    EXPECT_EQ(f.sheet->getFormula(A("B1")), "");
    EXPECT_TRUE(f.read("B1").isEmpty());
}

TEST(DataService, RangeWritesReadsAndClears) {
    Fixture f(false);
    // Values fill the range row by row, so 1, 2 and 3 land in A1, B1 and A2, and B2 is left alone.
    // Each written cell becomes its own history entry, hence three.
    ASSERT_TRUE(f.service.setRangeValues(R("A1:B2"), {N(1), N(2), N(3)}).isOk());
    EXPECT_EQ(f.history->getHistorySize(), 3u);
    EXPECT_EQ(f.readRange("A1:B2"), (std::vector<CellValue>{N(1), N(2), N(3), CellValue()}));
    // With more values than cells the surplus is dropped: A3 and B3 take 5 and 6, and 7 goes
    // nowhere.
    ASSERT_TRUE(f.service.setRangeValues(R("A3:B3"), {N(5), N(6), N(7)}).isOk());
    EXPECT_EQ(f.readRange("A1:B3"), (std::vector<CellValue>{N(1), N(2), N(3), CellValue(), N(5), N(6)}));

    // A write beyond column ZZ fails with the history's message; earlier cells stay.
    CellRange pastTheEdge(CellAddress(0, 700), CellAddress(0, 702));
    // Column indices start at 0, so 700 is ZY, 701 is ZZ and 702 is AAA. The first two values are
    // written as separate entries before the third fails, and they are not rolled back.
    EXPECT_EQ(errorOf(f.service.setRangeValues(pastTheEdge, {N(1), N(2), N(3)})),
              "Failed to set cell at AAA1: [InvalidOperation] Failed to execute command: Set value at AAA1");
    EXPECT_EQ(f.sheet->getCellValue(CellAddress(0, 701)), N(2));
    // A single write returns the history's message as it is; the "Failed to set cell at" prefix
    // belongs to the range write.
    EXPECT_EQ(errorOf(f.service.setCellValue(CellAddress(0, 702), N(1))),
              "[InvalidOperation] Failed to execute command: Set value at AAA1");

    // The earlier writes left several entries, so the clear is measured against the size at this
    // point. It adds one entry for four cells, where setRangeValues adds one per cell.
    const uint64_t before = f.history->getHistorySize();
    ASSERT_TRUE(f.service.clearRange(R("A1:B2")).isOk());
    EXPECT_EQ(f.history->getHistorySize(), before + 1);
    EXPECT_EQ(f.history->getUndoDescription(), "Clear range A1:B2");
    EXPECT_EQ(f.readRange("A1:B2"), std::vector<CellValue>(4));
    ASSERT_TRUE(f.history->undo().isOk());
    EXPECT_EQ(f.readRange("A1:B2"), (std::vector<CellValue>{N(1), N(2), N(3), CellValue()}));

    // A clear that fails part way leaves every cell as it was.
    EXPECT_EQ(errorOf(f.service.clearRange(pastTheEdge)),
              "[InvalidOperation] Failed to execute command: Clear range ZY1:AAA1");
    EXPECT_EQ(f.sheet->getCellValue(CellAddress(0, 701)), N(2));

    // Clearing one cell is recorded as a value write, which is why the description says "Set
    // value". H9 was already empty and still gets an entry.
    ASSERT_TRUE(f.service.clearCell(A("H9")).isOk());
    EXPECT_EQ(f.history->getUndoDescription(), "Set value at H9");
}
