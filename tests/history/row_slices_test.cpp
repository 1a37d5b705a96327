// The row commands of a table in pages go in slices: at every break between
// two slices (and before the first) the table reads as a whole state of the
// edit (the rows of each slice all gone or all there, every row whole), the
// share done only grows, and the end is the table after the whole edit; the
// same for the undo and for the redo. A long span of rows goes by whole
// pages in one slice, after a break before it. A set of rows apart is
// written aside between its breaks: the table reads as before it until its
// end.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <unordered_set>
#include <vector>

#include "spreadsheet/history/command.h"
#include "spreadsheet/storage/paged/paged_storage.h"
#include "spreadsheet/storage/sheet.h"
#include "storage_paged/temp_folder.h"

namespace {

using spreadsheet::core::types::CellAddress;
using spreadsheet::core::types::CellValue;
using spreadsheet::history::DeleteRowsBatchCommand;
using spreadsheet::history::DeleteRowsCommand;
using spreadsheet::history::InsertRowsCommand;
using spreadsheet::storage::Sheet;

constexpr int32_t kRows = 120000;

std::string codeOf(const std::string& id) { return "c" + std::to_string(std::hash<std::string>{}(id) % 97); }

// Twelve pages of rows "r<i>" with a code that follows from the id, in a
// store that keeps eight pages in memory.
std::shared_ptr<Sheet> pagedTable(const tamborix::test::TempFolder& folder) {
    const std::string source = (folder.path() / "t.csv").string();
    { std::ofstream(source) << "x\n"; }
    auto sheet = std::make_shared<Sheet>("P");
    sheet->enablePagedMode(source, 2, 8, (folder.path() / "pages").string());
    std::vector<std::pair<CellAddress, CellValue>> cells;
    for (int32_t row = 0; row < kRows; ++row) {
        const std::string id = "r" + std::to_string(row);
        cells.emplace_back(CellAddress(row, 0), CellValue::fromText(id));
        cells.emplace_back(CellAddress(row, 1), CellValue::fromText(codeOf(id)));
    }
    EXPECT_TRUE(sheet->setCellValues(cells).isOk());
    return sheet;
}

// The ids of the rows ("" for an empty row, "half" for a row whose cells
// are not those of one row), up to the store's last row.
std::vector<std::string> idsOf(Sheet& sheet) {
    auto& store = *sheet.getPagedStorage();
    std::vector<std::string> ids;
    store.visitRows(0, store.getRowCount(), [&](int32_t, int32_t rowCount, std::span<const std::vector<CellValue>> rows) {
        for (int32_t k = 0; k < rowCount; ++k) {
            const auto cell = [&](size_t column) {
                return static_cast<size_t>(k) < rows.size() && column < rows[size_t(k)].size() ? rows[size_t(k)][column].toString()
                                                                                               : std::string();
            };
            const std::string id = cell(0), code = cell(1);
            ids.push_back(id.empty() && code.empty() ? "" : code == codeOf(id) ? id : "half");
        }
    });
    while (!ids.empty() && ids.back().empty()) ids.pop_back();
    return ids;
}

// One edit: the command, and the table after `done` of its units (rows)
// are made, with the units a table shows as made.
struct Edit {
    const char* name;
    std::function<std::shared_ptr<spreadsheet::core::interfaces::ICommand>(std::shared_ptr<Sheet>)> make;
    size_t units;
    std::function<std::vector<std::string>(const std::vector<std::string>& before, size_t done)> after;
    std::function<size_t(const std::vector<std::string>& ids)> doneIn;
    // The breaks at the least, made and undone.
    size_t leastBreaks = 2;
    size_t leastUndoBreaks = 2;
    // Made aside: at every break the table reads as before the step.
    bool aside = false;
};

std::vector<std::string> originalIds() {
    std::vector<std::string> ids;
    for (int32_t row = 0; row < kRows; ++row) ids.push_back("r" + std::to_string(row));
    return ids;
}

TEST(RowCommandSlices, EachBreakShowsTheTableWholeAfterTheSlicesMade) {
    // Scattered rows on every page and a block of whole pages: deleted from
    // the last, so at a break the first rows of the list are still there
    // (and back first on undo).
    std::vector<uint64_t> listed;
    for (uint64_t row = 3; row < kRows; row += 13) listed.push_back(row);
    for (uint64_t row = 70000; row < 100000; ++row) listed.push_back(row);
    std::sort(listed.begin(), listed.end());
    listed.erase(std::unique(listed.begin(), listed.end()), listed.end());
    const auto listedIds = [&] {
        std::vector<std::string> ids;
        for (uint64_t row : listed) ids.push_back("r" + std::to_string(row));
        return ids;
    }();
    const Edit edits[] = {
        {"row set", [&](auto sheet) { return std::make_shared<DeleteRowsBatchCommand>(sheet, listed); }, listed.size(),
         [&](const std::vector<std::string>& before, size_t done) {
             // The last `done` listed rows gone.
             std::vector<bool> gone(before.size());
             for (size_t k = listed.size() - done; k < listed.size(); ++k) gone[listed[k]] = true;
             std::vector<std::string> ids;
             for (size_t row = 0; row < before.size(); ++row)
                 if (!gone[row]) ids.push_back(before[row]);
             return ids;
         },
         [&](const std::vector<std::string>& ids) {
             const std::unordered_set<std::string> shown(ids.begin(), ids.end());
             size_t present = 0;
             for (const std::string& id : listedIds) present += shown.contains(id) ? 1 : 0;
             return listed.size() - present;
         },
         1, 0, true},
        {"rows 101 to 90,100", [](auto sheet) { return std::make_shared<DeleteRowsCommand>(sheet, 100, 90000); }, 90000,
         [](const std::vector<std::string>& before, size_t done) {
             // The last `done` rows of the span gone.
             std::vector<std::string> ids = before;
             ids.erase(ids.begin() + 90100 - static_cast<std::ptrdiff_t>(done), ids.begin() + 90100);
             return ids;
         },
         [](const std::vector<std::string>& ids) { return static_cast<size_t>(kRows) - ids.size(); }, 1, 1},
        {"55,000 rows in at row 501", [](auto sheet) { return std::make_shared<InsertRowsCommand>(sheet, 500, 55000); },
         55000,
         [](const std::vector<std::string>& before, size_t done) {
             std::vector<std::string> ids = before;
             ids.insert(ids.begin() + 500, done, "");
             return ids;
         },
         [](const std::vector<std::string>& ids) { return static_cast<size_t>(std::count(ids.begin(), ids.end(), "")); },
         // Taken out again by whole pages, in one slice.
         2, 1},
    };
    const std::vector<std::string> original = originalIds();
    for (const Edit& edit : edits) {
        SCOPED_TRACE(edit.name);
        tamborix::test::TempFolder folder;
        auto sheet = pagedTable(folder);
        ASSERT_EQ(idsOf(*sheet), original);
        auto command = edit.make(sheet);
        // At each break: the state the units made so far give, the units and
        // the share done growing (shrinking for an undo).
        std::vector<size_t> doneAtBreaks;
        std::vector<double> shares;
        bool forward = true;
        command->setBetweenSlices([&](double share) {
            const std::vector<std::string> ids = idsOf(*sheet);
            if (edit.aside) {
                ASSERT_TRUE(ids == (forward ? original : edit.after(original, edit.units))) << "at a break";
                if (!shares.empty()) {
                    EXPECT_GT(share, shares.back());
                }
                EXPECT_GE(share, 0.0);
                EXPECT_LT(share, 1.0);
                doneAtBreaks.push_back(0);
                shares.push_back(share);
                return;
            }
            const size_t made = edit.doneIn(ids);
            const size_t done = forward ? made : edit.units - made;
            ASSERT_TRUE(ids == edit.after(original, made)) << "at a break after " << done << " of " << edit.units;
            if (!doneAtBreaks.empty()) {
                EXPECT_GT(done, doneAtBreaks.back());
                EXPECT_GT(share, shares.back());
            }
            EXPECT_GE(share, 0.0);
            EXPECT_LT(share, 1.0);
            EXPECT_NEAR(share, static_cast<double>(done) / static_cast<double>(edit.units), 1e-9);
            doneAtBreaks.push_back(done);
            shares.push_back(share);
        });
        const std::vector<std::string> after = edit.after(original, edit.units);
        for (int round = 0; round < 2; ++round) {
            SCOPED_TRACE(round == 0 ? "made" : "made again");
            forward = true;
            doneAtBreaks.clear();
            shares.clear();
            ASSERT_TRUE(command->execute());
            EXPECT_GE(doneAtBreaks.size(), edit.leastBreaks);
            EXPECT_TRUE(idsOf(*sheet) == after);

            forward = false;
            doneAtBreaks.clear();
            shares.clear();
            ASSERT_TRUE(command->undo());
            EXPECT_GE(doneAtBreaks.size(), edit.leastUndoBreaks);
            EXPECT_TRUE(idsOf(*sheet) == original);
        }
    }
}

}  // namespace
