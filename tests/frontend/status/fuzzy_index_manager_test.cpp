// The fuzzy-index manager against the real engine: column states read from a
// loaded table, builds started into a grid's operation slots, removal.

#include "shell/fuzzy_index_manager.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "fake_grid.h"
#include "frontend/shell/wrapper_engine_fixture.h"

namespace {

using status_test::FakeGrid;

std::u16string Label(const HMTColumnState& state) { return std::u16string(state.label); }

class FuzzyIndexManagerTest : public wrapper_test::WrapperEngine {
protected:
    void SetUp() override {
        WrapperEngine::SetUp();
        GridStatus_SetReader(status_test::ReadFakeGrid);
        manager_ = HMTManager_Create();
        ASSERT_NE(manager_, nullptr);
    }
    void TearDown() override {
        HMTManager_Destroy(manager_);
        GridStatus_SetReader(nullptr);
        WrapperEngine::TearDown();
    }

    // Loads the CSV text as a finished load leaves it (indexes built), binds
    // the manager and refreshes it.
    void Load(const std::string& csv) {
        std::filesystem::path path = dir_ / "table.csv";
        std::ofstream(path, std::ios::binary) << csv;
        ASSERT_EQ(ss_load_csv(client_->handle, path.c_str()), 0) << ss_get_last_error(client_->handle);
        ss_build_basic_indexes_all_columns(client_->handle);  // nothing to index in a header-only table
        client_->hasData = 1;
        ASSERT_TRUE(HMTManager_SetSpreadsheet(manager_, client_));
        ASSERT_TRUE(HMTManager_Refresh(manager_));
    }

    // A header row of the given width and the rows made by cell(row, column).
    static std::string Table(int columns, int rows, const std::function<std::string(int, int)>& cell) {
        std::string csv;
        for (int c = 0; c < columns; ++c) csv += (c ? "," : "") + std::string("h") + std::to_string(c);
        csv += "\n";
        for (int r = 1; r <= rows; ++r) {
            for (int c = 0; c < columns; ++c) csv += (c ? "," : "") + cell(r, c);
            csv += "\n";
        }
        return csv;
    }

    HMTColumnState State(int column) {
        HMTColumnState state{};
        EXPECT_TRUE(HMTManager_GetColumnState(manager_, column, &state)) << column;
        return state;
    }

    // Waits (real time, bounded) for the operation to finish; its result.
    static int32_t Finish(AsyncOperation* op) {
        auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!ss_async_is_complete(op) && std::chrono::steady_clock::now() < limit)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        EXPECT_EQ(ss_async_is_complete(op), 1);
        return ss_async_get_result(op);
    }

    HMTManager* manager_ = nullptr;
};

TEST_F(FuzzyIndexManagerTest, RefreshNamesColumnsUpTo256) {
    Load(Table(30, 2, [](int r, int c) { return "v" + std::to_string(r * 100 + c); }));
    EXPECT_EQ(manager_->columnCount, 30);
    struct Case {
        int column;
        std::u16string label;
    };
    for (const Case& c : {Case{0, u"A"}, Case{25, u"Z"}, Case{26, u"AA"}, Case{29, u"AD"}}) {
        HMTColumnState state = State(c.column);
        EXPECT_EQ(state.column, c.column);
        EXPECT_EQ(Label(state), c.label);
    }
    HMTColumnState state{};
    EXPECT_FALSE(HMTManager_GetColumnState(manager_, 30, &state));
    EXPECT_FALSE(HMTManager_GetColumnState(manager_, -1, &state));
    EXPECT_FALSE(HMTManager_GetColumnState(manager_, 0, nullptr));

    Load(Table(300, 1, [](int, int c) { return std::to_string(c); }));
    EXPECT_EQ(manager_->columnCount, 300);
    EXPECT_EQ(Label(State(51)), u"AZ");
    EXPECT_EQ(Label(State(52)), u"BA");
    EXPECT_EQ(Label(State(255)), u"IV");
    EXPECT_FALSE(HMTManager_GetColumnState(manager_, 256, &state));
    EXPECT_FALSE(HMTManager_GetColumnState(manager_, 299, &state));
}

TEST_F(FuzzyIndexManagerTest, TextColumnsNeedHalfOfTheFirstTenDataRows) {
    // Number columns with texts written into some cells. Column 0: 5 texts
    // and 5 numbers; 1: 4 texts and 6 numbers; 2: numbers in rows 1-10, texts
    // below them (never sampled); 3: texts only; 4: numbers.
    Load(Table(5, 15, [](int r, int c) { return std::to_string(r * 7 + c); }));
    for (int r = 1; r <= 15; ++r) {
        for (int c = 0; c < 5; ++c) {
            bool text = (c == 0 && r % 2 == 0) || (c == 1 && r <= 4) || (c == 2 && r > 10) || c == 3;
            if (text) {
                ASSERT_EQ(ss_set_cell_text(client_->handle, r, c, ("name" + std::to_string(r)).c_str()), 0);
            }
        }
    }
    ASSERT_TRUE(HMTManager_Refresh(manager_));
    const bool expected[] = {true, false, false, true, false};
    for (int c = 0; c < 5; ++c) EXPECT_EQ(State(c).isTextColumn, expected[c]) << c;
    EXPECT_EQ(manager_->textColumnCount, 2);

    // Of three data rows one text suffices (integer half).
    Load("a,b\nx,1\n2,2\n3,3\n");
    EXPECT_TRUE(State(0).isTextColumn);
    EXPECT_FALSE(State(1).isTextColumn);

    // A table with only a header row has no text column.
    Load("name,city\n");
    EXPECT_EQ(manager_->textColumnCount, 0);
    EXPECT_FALSE(State(0).isTextColumn);
    EXPECT_FALSE(State(1).isTextColumn);
}

TEST_F(FuzzyIndexManagerTest, BuildTakesASlotAndRunsOnce) {
    Load(Table(2, 12, [](int r, int c) { return c == 0 ? "person" + std::to_string(r) : std::to_string(r); }));
    FakeGrid grid;
    grid.Activate(0, u"Loading", 0.5f);  // slot 0 busy: the build takes slot 1
    AsyncOperation* op = nullptr;
    int slot = -1, column = -1;
    ASSERT_TRUE(HMTManager_StartBuild(manager_, 0, grid.AsGrid(), &op, &slot, &column));
    ASSERT_NE(op, nullptr);
    EXPECT_EQ(slot, 1);
    EXPECT_EQ(column, 0);
    EXPECT_EQ(grid.asyncOperationCount, 2);
    EXPECT_EQ(grid.slots[1].active, 1);
    EXPECT_EQ(grid.slots[1].progress, 0.0f);
    EXPECT_EQ(std::u16string(grid.slots[1].label), u"HMT Col A");
    EXPECT_TRUE(State(0).building);

    // A second start without a refresh in between is refused and takes nothing.
    AsyncOperation* second = nullptr;
    EXPECT_FALSE(HMTManager_StartBuild(manager_, 0, grid.AsGrid(), &second, &slot, &column));
    EXPECT_EQ(second, nullptr);
    EXPECT_EQ(grid.asyncOperationCount, 2);

    EXPECT_EQ(Finish(op), 0);
    ss_async_destroy(op);
    // The end of a build is seen at the next refresh.
    EXPECT_TRUE(State(0).building);
    ASSERT_TRUE(HMTManager_Refresh(manager_));
    EXPECT_TRUE(State(0).hasIndex);
    EXPECT_FALSE(State(0).building);

    // Refusals: a number column, a column outside the table, missing outs.
    EXPECT_FALSE(HMTManager_StartBuild(manager_, 1, grid.AsGrid(), &op, &slot, &column));
    EXPECT_FALSE(HMTManager_StartBuild(manager_, 2, grid.AsGrid(), &op, &slot, &column));
    EXPECT_FALSE(HMTManager_StartBuild(manager_, -1, grid.AsGrid(), &op, &slot, &column));
    EXPECT_FALSE(HMTManager_StartBuild(manager_, 0, nullptr, &op, &slot, &column));
    EXPECT_FALSE(HMTManager_StartBuild(manager_, 0, grid.AsGrid(), nullptr, &slot, &column));
    EXPECT_FALSE(HMTManager_StartBuild(manager_, 0, grid.AsGrid(), &op, nullptr, &column));
    EXPECT_FALSE(HMTManager_StartBuild(manager_, 0, grid.AsGrid(), &op, &slot, nullptr));
    EXPECT_EQ(grid.asyncOperationCount, 2);
}

TEST_F(FuzzyIndexManagerTest, BuildWithEverySlotBusyLeavesNothingBehind) {
    Load(Table(1, 12, [](int r, int) { return "person" + std::to_string(r); }));
    FakeGrid grid;
    for (int i = 0; i < 3; ++i) grid.Activate(i, u"Busy", 0.0f);
    AsyncOperation* op = nullptr;
    int slot = -1, column = -1;
    EXPECT_FALSE(HMTManager_StartBuild(manager_, 0, grid.AsGrid(), &op, &slot, &column));
    EXPECT_EQ(op, nullptr);
    EXPECT_EQ(slot, -1);
    EXPECT_EQ(grid.asyncOperationCount, 3);
    EXPECT_FALSE(State(0).building);

    // The cancelled build ran no further: no index, and a later start works.
    EXPECT_EQ(ss_has_hmt_index(client_->handle, 0), 0);
    grid.slots[2].active = 0;
    --grid.asyncOperationCount;
    ASSERT_TRUE(HMTManager_StartBuild(manager_, 0, grid.AsGrid(), &op, &slot, &column));
    EXPECT_EQ(slot, 2);
    EXPECT_EQ(Finish(op), 0);
    ss_async_destroy(op);
}

TEST_F(FuzzyIndexManagerTest, RemoveAndClearDropIndexes) {
    Load(Table(3, 12, [](int r, int c) { return c == 2 ? std::to_string(r) : "text" + std::to_string(r * 3 + c); }));
    ASSERT_EQ(ss_build_hmt_index_column(client_->handle, 0), 0);
    ASSERT_EQ(ss_build_hmt_index_column(client_->handle, 1), 0);
    ASSERT_TRUE(HMTManager_Refresh(manager_));
    ASSERT_TRUE(State(0).hasIndex);
    ASSERT_TRUE(State(1).hasIndex);

    EXPECT_TRUE(HMTManager_RemoveIndex(manager_, 0));
    EXPECT_FALSE(State(0).hasIndex);
    EXPECT_EQ(ss_has_hmt_index(client_->handle, 0), 0);
    EXPECT_FALSE(HMTManager_RemoveIndex(manager_, 3));
    EXPECT_FALSE(HMTManager_RemoveIndex(manager_, -1));

    EXPECT_TRUE(HMTManager_ClearAll(manager_));
    EXPECT_FALSE(State(1).hasIndex);
    EXPECT_EQ(ss_has_hmt_index(client_->handle, 1), 0);
    EXPECT_FALSE(HMTManager_ClearAll(manager_));  // nothing left to remove
}

TEST_F(FuzzyIndexManagerTest, UnboundAndNullManagersRefuse) {
    FakeGrid grid;
    AsyncOperation* op = nullptr;
    int slot = -1, column = -1;
    HMTColumnState state{};
    // Null manager.
    EXPECT_FALSE(HMTManager_SetSpreadsheet(nullptr, client_));
    EXPECT_FALSE(HMTManager_Refresh(nullptr));
    EXPECT_FALSE(HMTManager_GetColumnState(nullptr, 0, &state));
    EXPECT_FALSE(HMTManager_StartBuild(nullptr, 0, grid.AsGrid(), &op, &slot, &column));
    EXPECT_FALSE(HMTManager_RemoveIndex(nullptr, 0));
    EXPECT_FALSE(HMTManager_ClearAll(nullptr));
    EXPECT_FALSE(HMTManager_IsBoundTo(nullptr, client_));
    HMTManager_Unbind(nullptr, client_);
    HMTManager_Destroy(nullptr);
    // Nothing bound yet.
    EXPECT_FALSE(HMTManager_Refresh(manager_));
    EXPECT_FALSE(HMTManager_GetColumnState(manager_, 0, &state));
    EXPECT_FALSE(HMTManager_RemoveIndex(manager_, 0));
    EXPECT_FALSE(HMTManager_ClearAll(manager_));

    // Bound, then the bound table goes: another client's going changes nothing,
    // its own going drops the binding and the states.
    Load(Table(1, 3, [](int r, int) { return "t" + std::to_string(r); }));
    EXPECT_TRUE(HMTManager_IsBoundTo(manager_, client_));
    SpreadsheetClient* other = SpreadsheetWrapper_Create();
    ASSERT_NE(other, nullptr);
    HMTManager_Unbind(manager_, other);
    EXPECT_TRUE(HMTManager_IsBoundTo(manager_, client_));
    EXPECT_FALSE(HMTManager_IsBoundTo(manager_, other));
    SpreadsheetWrapper_Destroy(other);
    HMTManager_Unbind(manager_, client_);
    EXPECT_FALSE(HMTManager_IsBoundTo(manager_, client_));
    EXPECT_FALSE(HMTManager_GetColumnState(manager_, 0, &state));
    EXPECT_FALSE(HMTManager_Refresh(manager_));
    EXPECT_FALSE(HMTManager_StartBuild(manager_, 0, grid.AsGrid(), &op, &slot, &column));
    EXPECT_EQ(grid.asyncOperationCount, 0);
}

}  // namespace
