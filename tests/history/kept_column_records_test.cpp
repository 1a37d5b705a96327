// The records a replace over whole columns keeps of the cells it changed,
// found again by row for its undo and redo: a cursor over some of the kept
// blocks answers each row's record, or none, for rows asked in ascending
// runs, after jumps across pages and blocks, and after a step back.

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "spreadsheet/history/column_replace_command.h"
#include "spreadsheet/storage/paged/page.h"

namespace {

using spreadsheet::history::KeptColumnRecords;
using spreadsheet::storage::paged::appendTextRecord;
using spreadsheet::storage::paged::ColumnRecords;
using spreadsheet::storage::paged::kRowsPerPage;

std::string recordOf(int32_t row) {
    std::string record;
    appendTextRecord(record, "cell " + std::to_string(row) + std::string(static_cast<size_t>(row % 7), 'x'));
    return record;
}

// Three blocks of three pages' rows each; the middle block kept nothing, and
// a page of the first one is an empty piece.
struct Kept {
    KeptColumnRecords records;
    std::map<int32_t, std::string> byRow;

    Kept() {
        const int32_t blockRows = 3 * kRowsPerPage;
        const std::vector<std::vector<std::vector<int32_t>>> blocks = {
            {{0, 1, 2, 5, 7, kRowsPerPage - 1}, {}, {2 * kRowsPerPage, 2 * kRowsPerPage + 1, 3 * kRowsPerPage - 1}},
            {},
            {{2 * blockRows + 300}, {2 * blockRows + kRowsPerPage + 4}, {}},
        };
        for (size_t block = 0; block < blocks.size(); ++block) {
            std::vector<ColumnRecords> pieces;
            for (const std::vector<int32_t>& rows : blocks[block]) {
                ColumnRecords& piece = pieces.emplace_back();
                for (int32_t row : rows) {
                    piece.add(row, recordOf(row));
                    byRow[row] = recordOf(row);
                }
            }
            const auto first = static_cast<int32_t>(block) * blockRows;
            records.add(first, first + blockRows - 1, pieces);
        }
    }
};

TEST(KeptColumnRecordsCursor, FindsEachKeptRowAsAskedAndNoOther) {
    const Kept kept;
    const int32_t blockRows = 3 * kRowsPerPage;
    struct Case {
        const char* name;
        size_t firstBlock;
        size_t lastBlock;
        std::vector<int32_t> asked;
    };
    std::vector<int32_t> everyRow;
    for (int32_t row = 0; row < 3 * blockRows; ++row) everyRow.push_back(row);
    const std::vector<Case> cases = {
        {"every row of every block", 0, 2, everyRow},
        {"kept rows alone, across pages and the empty block", 0, 2,
         {0, 1, 2, 5, 7, kRowsPerPage - 1, 2 * kRowsPerPage, 2 * kRowsPerPage + 1, 3 * kRowsPerPage - 1,
          2 * blockRows + 300, 2 * blockRows + kRowsPerPage + 4}},
        {"rows between kept ones, then kept ones after a jump", 0, 2,
         {3, 6, 8, kRowsPerPage, 2 * kRowsPerPage + 1, 2 * blockRows + 299, 2 * blockRows + 300,
          2 * blockRows + kRowsPerPage + 4}},
        {"steps back", 0, 2, {7, 2, 2 * blockRows + 300, 5, 2 * kRowsPerPage + 1, 0, 3 * kRowsPerPage - 1, 1}},
        {"past the last kept row and before the first", 0, 2, {3 * blockRows + 10, -4, 0, 3 * blockRows - 1}},
        {"the last block alone", 2, 2, {0, 1, 2 * kRowsPerPage, 2 * blockRows + 300, 2 * blockRows + kRowsPerPage + 4}},
        {"the empty block alone", 1, 1, {0, blockRows, blockRows + 5, 2 * blockRows + 300}},
        {"the first block alone", 0, 0, {5, 3 * kRowsPerPage - 1, 2 * blockRows + 300}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        KeptColumnRecords::Cursor cursor(kept.records, c.firstBlock, c.lastBlock);
        for (int32_t row : c.asked) {
            const std::optional<std::string_view> found = cursor.at(row);
            const auto expected = kept.byRow.find(row);
            const bool within =
                row >= static_cast<int32_t>(c.firstBlock) * blockRows && row < static_cast<int32_t>(c.lastBlock + 1) * blockRows;
            if (expected == kept.byRow.end() || !within) {
                EXPECT_FALSE(found.has_value()) << "row " << row;
            } else {
                ASSERT_TRUE(found.has_value()) << "row " << row;
                EXPECT_EQ(std::string(*found), expected->second) << "row " << row;
            }
        }
    }
    EXPECT_EQ(kept.records.count(), kept.byRow.size());
}

}  // namespace
