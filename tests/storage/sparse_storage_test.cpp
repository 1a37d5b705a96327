#include "spreadsheet/storage/sparse_sheet_storage.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <random>
#include <tuple>

#include "support/messages.h"

using namespace spreadsheet::storage;
using spreadsheet::core::types::CellAddress;
using spreadsheet::core::types::CellRange;
using spreadsheet::core::types::CellValue;
using spreadsheet::core::types::CoordinateSystem;
using spreadsheet::core::types::Date;
using spreadsheet::core::types::DateTime;
using spreadsheet::core::types::ErrorType;
using spreadsheet::core::types::GeoCoordinateType;
using spreadsheet::core::types::GeoPoint;
using spreadsheet::core::types::NumberPrecision;
using spreadsheet::core::types::TimeOfDay;
using tamborix::test::messageOf;

namespace {

CellValue num(double v) { return CellValue::fromNumberFormatted(v); }

// The stored cells as an ordered (row, column) -> display text map.
std::map<std::pair<int, int>, std::string> contents(const SparseStorage& store) {
    std::map<std::pair<int, int>, std::string> out;
    store.forEachCell([&](const CellAddress& a, const OptimizedCell& c) {
        out[{a.row.value, a.column.value}] = c.value.toString();
        return 0;
    });
    return out;
}

// A store holding the number row*100+col at each given (row, col).
void fill(SparseStorage& store, std::initializer_list<std::pair<int, int>> cells) {
    for (auto [r, c] : cells) store.setCell(CellAddress(r, c), num(double(r) * 100 + c));
}

using Entries = std::map<std::pair<int, int>, OptimizedCell>;

// The stored cells with their ids, by (row, column).
Entries entries(const SparseStorage& store) {
    Entries out;
    store.forEachCell([&](const CellAddress& a, const OptimizedCell& c) {
        out[{a.row.value, a.column.value}] = c;
        return 0;
    });
    return out;
}

// Rows 0 to rows-1 of four columns holding every kind of cell, with gaps:
// inline, medium (9-16 bytes) and long texts, numbers, numbers kept with
// their text; a bold style every 97 rows of column 1 from row 5 (cells kept
// in full) and a formula at (700, 2) when the rows reach it.
void fillEveryKind(SparseStorage& store, int rows) {
    const auto textOf = [](int row, int column) {
        switch ((row + column) % 5) {
            case 0: return std::string("s") + std::to_string(row % 100);
            case 1: return "medium " + std::to_string(row);
            case 2: return "a long text of row " + std::to_string(row) + std::string(row % 40, '+');
            default: return std::string();
        }
    };
    for (int row = 0; row < rows; ++row) {
        for (int column = 0; column < 4; ++column) {
            if ((row * 7 + column) % 11 == 3) continue;
            const std::string text = textOf(row, column);
            if (!text.empty()) store.setCell(CellAddress(row, column), CellValue::fromText(text));
            else if (column == 3) store.setCell(CellAddress(row, column), CellValue::fromNumberText(row + 0.5, "0" + std::to_string(row) + ".50"));
            else store.setCell(CellAddress(row, column), num(row * 10 + column));
        }
    }
    CellStyle bold;
    bold.bold = true;
    for (int row = 5; row < rows; row += 97) store.setStyle(CellAddress(row, 1), bold);
    if (rows > 700) store.setFormula(CellAddress(700, 2), "=A1+1");
}

// What `before` becomes once the spans' rows are gone: the later rows move up.
std::map<std::pair<int, int>, std::string> withoutSpans(const Entries& before, const SparseStorage::RowSpans& spans) {
    std::map<std::pair<int, int>, std::string> left;
    for (const auto& [key, entry] : before) {
        int64_t below = 0;
        bool gone = false;
        for (const auto& [first, count] : spans) {
            if (uint64_t(key.first) >= first + count) below += int64_t(count);
            else if (uint64_t(key.first) >= first) gone = true;
        }
        if (!gone) left[{key.first - int(below), key.second}] = entry.value.toString();
    }
    return left;
}

}  // namespace

TEST(SparseStorageTest, EveryKindOfValueComesBackUnchanged) {
    CellValue jsonFlagged = CellValue::fromNumberFormatted(4.5);
    jsonFlagged.setIsJson(true);
    const CellValue values[] = {
        num(1.5),
        num(-0.0),
        num(std::numeric_limits<double>::quiet_NaN()),
        CellValue::fromInteger(42),
        CellValue::fromNumberFormatted(1234.5, NumberPrecision::Decimal4, true, 3),
        CellValue::fromNumberText(1234.5, "1.234,50"),
        CellValue::fromNumberText(7, "seven point zero, long text"),
        CellValue::fromText("short"),
        CellValue::fromText("a text well beyond the inline capacity of a slot"),
        CellValue::fromText("{\"a\":1}", true),
        CellValue::fromBoolean(true),
        CellValue::fromBooleanText(false, "nein"),
        CellValue::fromDate(Date{2024, 1, 5}),
        CellValue::fromDate(Date{40000, 13, -2}),
        CellValue::fromTime(TimeOfDay{13, 5, 9}),
        CellValue::fromDateTime(DateTime{2024, 12, 31, 23, 59, 58}),
        CellValue::fromDateTime(DateTime{-5, 300, 1, 0, 0, 0}),
        CellValue::fromError(ErrorType::DIV0),
        CellValue::none(),
        CellValue::fromGeoPoint(GeoPoint{52.5, 13.4, "Home"}, CoordinateSystem::UTM, GeoCoordinateType::Latitude),
        jsonFlagged,
        CellValue::fromDateText(Date{2024, 1, 5}, " 2024-01-05 "),
        CellValue::fromTimeText(TimeOfDay{12, 30, 0}, "\t12:30"),
        CellValue::fromDateTimeText(DateTime{2024, 12, 31, 23, 59, 58}, "2024-12-31 23:59:58 with a long tail  "),
    };
    SparseStorage store;
    int row = 0;
    for (const CellValue& v : values) store.setCell(CellAddress(row++, 3), v);
    row = 0;
    for (const CellValue& v : values) {
        EXPECT_EQ(store.getValue(CellAddress(row, 3)), v) << "row " << row << ": " << v.toString();
        ++row;
    }
    // Values move with structure edits and survive being overwritten in place.
    store.insertRows(0, 70);
    store.setCell(CellAddress(70, 3), CellValue::fromText("replaced"));
    EXPECT_EQ(store.getValue(CellAddress(70, 3)), CellValue::fromText("replaced"));
    for (size_t moved = 1; moved < std::size(values); ++moved)
        EXPECT_EQ(store.getValue(CellAddress(70 + static_cast<int32_t>(moved), 3)), values[moved]) << moved;
    EXPECT_EQ(store.getCellCount(), std::size(values));
}

TEST(SparseStorageTest, WritesMarkJsonAndRemoveEmpties) {
    SparseStorage store;
    store.setCell(CellAddress(0, 0), CellValue::fromText("[1,2]"));
    store.setCell(CellAddress(0, 1), CellValue::fromText("{a"));
    store.setCell(CellAddress(0, 2), CellValue::fromText("  {\"k\": 2}\n"));
    EXPECT_TRUE(store.getValue(CellAddress(0, 0)).isJson());
    EXPECT_FALSE(store.getValue(CellAddress(0, 1)).isJson());
    EXPECT_TRUE(store.getValue(CellAddress(0, 2)).isJson());
    EXPECT_EQ(store.getValue(CellAddress(0, 2)).textView(), "  {\"k\": 2}\n");

    store.setCell(CellAddress(0, 0), CellValue());
    EXPECT_FALSE(store.hasCell(CellAddress(0, 0)));
    EXPECT_TRUE(store.getValue(CellAddress(0, 0)).isEmpty());
    EXPECT_EQ(store.getCellCount(), 2u);
}

TEST(SparseStorageTest, BoundsFollowRemovals) {
    SparseStorage store;
    EXPECT_EQ(store.getBounds(), std::make_pair(uint64_t{0}, uint64_t{0}));
    fill(store, {{3, 7}, {5, 2}});
    EXPECT_EQ(store.getBounds(), std::make_pair(uint64_t{5}, uint64_t{7}));
    store.removeCell(CellAddress(3, 7));
    EXPECT_EQ(store.getBounds(), std::make_pair(uint64_t{5}, uint64_t{2}));
    store.clear();
    EXPECT_EQ(store.getBounds(), std::make_pair(uint64_t{0}, uint64_t{0}));

    fill(store, {{5, 9}, {1, 2}});
    store.removeCell(CellAddress(5, 9));
    fill(store, {{6, 0}});
    EXPECT_EQ(store.getBounds(), std::make_pair(uint64_t{6}, uint64_t{2}));

    store.removeRange(CellRange(CellAddress(0, 0), CellAddress(6, 1)));
    EXPECT_EQ(store.getBounds(), std::make_pair(uint64_t{1}, uint64_t{2}));
    EXPECT_EQ(store.getUsedRange(), CellRange(CellAddress(0, 0), CellAddress(1, 2)));
    SparseMemoryStats stats = store.getMemoryStats();
    EXPECT_EQ(stats.cells, 1u);
    EXPECT_EQ(stats.capacity, 6u);
    EXPECT_DOUBLE_EQ(stats.sparsity, 1.0 - 1.0 / 6.0);
    EXPECT_EQ(stats.memoryBytes, 120u);
    EXPECT_EQ(stats.savedBytes, 6u * 344 - 120);

    store.clear();
    CellRange none = store.getUsedRange();
    EXPECT_EQ(none.start, CellAddress(-1, -1));
    EXPECT_EQ(none.end, CellAddress(-1, -1));
    stats = store.getMemoryStats();
    EXPECT_EQ(stats.capacity, 0u);
    EXPECT_TRUE(std::isnan(stats.sparsity));
    EXPECT_EQ(stats.savedBytes, 0u);
}

TEST(SparseStorageTest, StylesFormulasAndIdsStayWithTheirCells) {
    SparseStorage store;
    CellStyle bold;
    bold.bold = true;
    CellAddress styled(70, 4);
    uint32_t styleId = store.setStyle(styled, bold);
    EXPECT_EQ(styleId, 1u);
    EXPECT_TRUE(store.hasCell(styled));  // a styled empty cell stays stored
    EXPECT_EQ(store.getRowCells(70), std::vector<CellAddress>{styled});
    EXPECT_EQ(store.getBounds(), std::make_pair(uint64_t{70}, uint64_t{4}));
    EXPECT_TRUE(store.getStyle(styled).bold);
    EXPECT_FALSE(store.getStyle(CellAddress(0, 0)).bold);

    store.setCell(styled, num(5));  // the value changes, the style stays
    EXPECT_EQ(store.getCell(styled)->styleId, styleId);
    EXPECT_EQ(store.getValue(styled), num(5));

    uint32_t formulaId = store.setFormula(CellAddress(2, 1), "=A1+1");
    EXPECT_EQ(formulaId, 1u);
    EXPECT_EQ(store.getFormula(CellAddress(2, 1)), "=A1+1");
    EXPECT_FALSE(store.getFormula(styled).has_value());

    CellMetadata note;
    note.comment = "checked";
    store.setCellWithStyle(CellAddress(3, 3), CellValue(), CellStyle(), note, "=SUM(A:A)");
    std::optional<OptimizedCell> formulaOnly = store.getCell(CellAddress(3, 3));
    ASSERT_TRUE(formulaOnly.has_value());
    EXPECT_EQ(formulaOnly->styleId, 0u);
    EXPECT_EQ(store.getPool().getMetadata(formulaOnly->metadataId).comment, "checked");
    EXPECT_EQ(store.getPool().getFormula(formulaOnly->formulaId), "=SUM(A:A)");
    store.setCellWithStyle(CellAddress(3, 3), CellValue(), bold, note, "");
    EXPECT_FALSE(store.hasCell(CellAddress(3, 3)));

    store.insertRows(0, 1);
    store.insertColumns(0, 2);
    EXPECT_TRUE(store.getStyle(CellAddress(71, 6)).bold);
    EXPECT_EQ(store.getValue(CellAddress(71, 6)), num(5));
    EXPECT_EQ(store.getFormula(CellAddress(3, 3)), "=A1+1");

    OptimizedCellMap removed = store.removeRows(71, 1);
    ASSERT_EQ(removed.count(CellAddress(71, 6)), 1u);
    EXPECT_EQ(removed.at(CellAddress(71, 6)).styleId, styleId);
    store.setCells(removed);  // undo puts it back with its style
    EXPECT_TRUE(store.getStyle(CellAddress(71, 6)).bold);
}

TEST(SparseStorageTest, RowEditsRekeyCells) {
    SparseStorage store;
    fill(store, {{1, 0}, {2, 0}, {5, 1}, {63, 0}, {64, 2}, {130, 0}});

    store.insertRows(2, 3);
    using Cells = std::map<std::pair<int, int>, std::string>;
    EXPECT_EQ(contents(store), (Cells{{{1, 0}, "100"}, {{5, 0}, "200"}, {{8, 1}, "501"}, {{66, 0}, "6300"},
                                      {{67, 2}, "6402"}, {{133, 0}, "13000"}}));

    store.shiftRowsUp(2, 3);  // back where they were
    EXPECT_EQ(contents(store), (Cells{{{1, 0}, "100"}, {{2, 0}, "200"}, {{5, 1}, "501"}, {{63, 0}, "6300"},
                                      {{64, 2}, "6402"}, {{130, 0}, "13000"}}));

    store.shiftRowsUp(2, 3);  // drops rows 2-4, row 5 becomes 2
    EXPECT_EQ(contents(store), (Cells{{{1, 0}, "100"}, {{2, 1}, "501"}, {{60, 0}, "6300"}, {{61, 2}, "6402"},
                                      {{127, 0}, "13000"}}));

    OptimizedCellMap removed = store.removeRows(60, 2);  // nothing moves
    EXPECT_EQ(removed.size(), 2u);
    EXPECT_EQ(removed.at(CellAddress(61, 2)).value, num(6402));
    EXPECT_EQ(contents(store), (Cells{{{1, 0}, "100"}, {{2, 1}, "501"}, {{127, 0}, "13000"}}));
    EXPECT_EQ(store.getBounds(), std::make_pair(uint64_t{127}, uint64_t{1}));
}

TEST(SparseStorageTest, DeleteRowSetClosesGaps) {
    SparseStorage store;
    fill(store, {{0, 0}, {1, 0}, {2, 0}, {4, 0}, {6, 0}, {4, 1}, {200, 1}});
    OptimizedCellMap removed = store.deleteRowSet({1, 4});
    using Cells = std::map<std::pair<int, int>, std::string>;
    EXPECT_EQ(contents(store), (Cells{{{0, 0}, "0"}, {{1, 0}, "200"}, {{4, 0}, "600"}, {{198, 1}, "20001"}}));
    ASSERT_EQ(removed.size(), 3u);  // keyed by the addresses before the deletion
    EXPECT_EQ(removed.at(CellAddress(1, 0)).value, num(100));
    EXPECT_EQ(removed.at(CellAddress(4, 0)).value, num(400));
    EXPECT_EQ(removed.at(CellAddress(4, 1)).value, num(401));
    EXPECT_TRUE(store.deleteRowSet({}).empty());
    EXPECT_EQ(store.getBounds(), std::make_pair(uint64_t{198}, uint64_t{1}));
}

TEST(SparseStorageTest, ColumnEditsRekeyCells) {
    SparseStorage store;
    fill(store, {{0, 0}, {0, 1}, {3, 2}, {1, 5}});
    store.insertColumns(1, 2);
    using Cells = std::map<std::pair<int, int>, std::string>;
    EXPECT_EQ(contents(store), (Cells{{{0, 0}, "0"}, {{0, 3}, "1"}, {{3, 4}, "302"}, {{1, 7}, "105"}}));
    store.shiftColumnsLeft(3, 2);  // drops columns 3-4
    EXPECT_EQ(contents(store), (Cells{{{0, 0}, "0"}, {{1, 5}, "105"}}));
    OptimizedCellMap removed = store.removeColumns(5, 1);
    EXPECT_EQ(removed.size(), 1u);
    EXPECT_EQ(removed.at(CellAddress(1, 5)).value, num(105));
    EXPECT_EQ(store.getBounds(), std::make_pair(uint64_t{0}, uint64_t{0}));
    EXPECT_EQ(store.getCellCount(), 1u);
}

// Whole columns taken out close the gap as shiftColumnsLeft does, and placed
// back (into columns opened again) every cell returns as it was stored: its
// value, text, style, metadata and formula, over many runs of rows; full
// records keep their own even when the store has handed the slots they left
// to other cells meanwhile.
TEST(SparseStorageTest, TakenColumnsGoBackAsTheyWereStored) {
    SparseStorage store;
    CellStyle bold;
    bold.bold = true;
    CellMetadata note;
    note.comment = "checked";
    for (int row = 0; row < 300; row += 3) {
        store.setCell(CellAddress(row, 1), num(row + 0.5));
        store.setCell(CellAddress(row + 1, 2), CellValue::fromText("a text of row " + std::to_string(row) + " well past the inline bytes"));
        store.setCell(CellAddress(row, 0), num(row));
        store.setCell(CellAddress(row, 4), CellValue::fromText("r" + std::to_string(row)));
    }
    store.setCell(CellAddress(1000, 5), num(1));
    store.setStyle(CellAddress(7, 1), bold);
    store.setFormula(CellAddress(250, 2), "=A1+1");
    store.setCellWithStyle(CellAddress(290, 1), CellValue::fromText("x"), bold, note, "=B2*2");
    std::map<std::pair<int, int>, OptimizedCell> before;
    store.forEachCell([&](const CellAddress& a, const OptimizedCell& c) {
        before[{a.row.value, a.column.value}] = c;
        return 0;
    });
    const size_t cells = store.getCellCount();

    SparseStorage::TakenColumns taken = store.takeColumns(1, 3);  // column 3 holds nothing
    EXPECT_EQ(taken.cellCount(), 202u);
    EXPECT_EQ(store.getCellCount(), cells - 202);
    EXPECT_EQ(store.getValue(CellAddress(3, 1)), CellValue::fromText("r3"));
    EXPECT_EQ(store.getValue(CellAddress(1000, 2)), num(1));
    EXPECT_FALSE(store.hasCell(CellAddress(1, 2)));
    // Other cells take the full-record slots the columns left.
    store.setStyle(CellAddress(5, 0), bold);
    store.setCellWithStyle(CellAddress(4, 0), num(6), CellStyle(), note, "=A1");

    // Only into empty columns: refused with nothing changed.
    const auto kept = contents(store);
    EXPECT_THROW(store.placeColumns(0, std::move(taken)), std::logic_error);
    EXPECT_EQ(contents(store), kept);
    EXPECT_EQ(taken.cellCount(), 202u);

    store.insertColumns(1, 3);
    store.placeColumns(1, std::move(taken));
    EXPECT_EQ(taken.cellCount(), 0u);
    EXPECT_EQ(store.getCellCount(), cells + 2);
    std::map<std::pair<int, int>, OptimizedCell> after;
    store.forEachCell([&](const CellAddress& a, const OptimizedCell& c) {
        after[{a.row.value, a.column.value}] = c;
        return 0;
    });
    EXPECT_TRUE(store.getStyle(CellAddress(5, 0)).bold);
    EXPECT_EQ(store.getFormula(CellAddress(4, 0)), "=A1");
    after.erase({5, 0});
    after.erase({4, 0});
    EXPECT_TRUE(after == before);
    EXPECT_TRUE(store.getStyle(CellAddress(290, 1)).bold);
    EXPECT_EQ(store.getPool().getMetadata(store.getCell(CellAddress(290, 1))->metadataId).comment, "checked");
    EXPECT_EQ(store.getFormula(CellAddress(290, 1)), "=B2*2");
    EXPECT_EQ(store.getFormula(CellAddress(250, 2)), "=A1+1");

    // Taken columns let go without being placed take their cells with them.
    { SparseStorage::TakenColumns dropped = store.takeColumns(2, 1); }
    EXPECT_EQ(store.getCellCount(), cells + 2 - 100);
    EXPECT_EQ(store.getValue(CellAddress(3, 3)), CellValue::fromText("r3"));
}

TEST(SparseStorageTest, MovesBeyondTheLargestIndexRaiseAndChangeNothing) {
    SparseStorage store;
    const int32_t last = std::numeric_limits<int32_t>::max();
    fill(store, {{last - 1, 0}, {0, last - 1}});
    EXPECT_EQ(messageOf([&] { store.insertRows(5, 2); }), "Row index cannot be negative");
    EXPECT_EQ(messageOf([&] { store.insertColumns(0, 2); }), "Column index cannot be negative");
    EXPECT_EQ(messageOf([&] { store.insertRows(0, uint64_t{1} << 40); }), "Row index cannot be negative");
    EXPECT_TRUE(store.hasCell(CellAddress(last - 1, 0)));
    EXPECT_TRUE(store.hasCell(CellAddress(0, last - 1)));
    EXPECT_EQ(store.getCellCount(), 2u);
    store.insertRows(0, 1);  // fits exactly
    EXPECT_TRUE(store.hasCell(CellAddress(last, 0)));
}

TEST(SparseStorageTest, ReadsByRowColumnAndDirection) {
    SparseStorage store;
    fill(store, {{11, 2}, {20, 2}, {1, 3}, {4, 3}, {5, 0}, {5, 9}, {100, 3}});
    std::vector<CellValue> slice = store.getColumnSlice(2, 10, 12);
    ASSERT_EQ(slice.size(), 3u);
    EXPECT_TRUE(slice[0].isEmpty());
    EXPECT_EQ(slice[1], num(1102));
    EXPECT_TRUE(slice[2].isEmpty());
    EXPECT_TRUE(store.getColumnSlice(2, 12, 10).empty());

    EXPECT_EQ(store.getColumnCells(3), (std::vector<CellAddress>{{1, 3}, {4, 3}, {100, 3}}));
    EXPECT_EQ(store.getColumnCells(3, 2, 1), (std::vector<CellAddress>{{4, 3}}));
    EXPECT_EQ(store.getColumnCells(3, 4, 5), (std::vector<CellAddress>{{4, 3}, {100, 3}}));
    EXPECT_TRUE(store.getColumnCells(3, 101, 5).empty());
    EXPECT_TRUE(store.getColumnCells(3, 0, 0).empty());
    EXPECT_EQ(store.getRowCells(5), (std::vector<CellAddress>{{5, 0}, {5, 9}}));
    EXPECT_TRUE(store.getRowCells(6).empty());

    EXPECT_EQ(store.findNext(CellAddress(5, 3), FindUp), CellAddress(4, 3));
    EXPECT_EQ(store.findNext(CellAddress(1, 3), FindUp), CellAddress(1, 3));
    EXPECT_EQ(store.findNext(CellAddress(5, 3), FindDown), CellAddress(100, 3));
    EXPECT_EQ(store.findNext(CellAddress(100, 3), FindDown), CellAddress(100, 3));
    EXPECT_EQ(store.findNext(CellAddress(5, 4), FindLeft), CellAddress(5, 0));
    EXPECT_EQ(store.findNext(CellAddress(5, 4), FindRight), CellAddress(5, 9));
    EXPECT_EQ(store.findNext(CellAddress(5, 9), FindRight), CellAddress(5, 9));
    EXPECT_EQ(store.findNext(CellAddress(5, 4), 7), CellAddress(5, 4));

    OptimizedCellMap range = store.getCellsInRange(CellRange(CellAddress(1, 2), CellAddress(11, 3)));
    EXPECT_EQ(range.size(), 3u);
    EXPECT_EQ(store.getAllCells().size(), 7u);
    int visits = 0;
    EXPECT_EQ(store.forEachCell([&](const CellAddress&, const OptimizedCell&) { return ++visits == 2 ? 9 : 0; }), 9);
    EXPECT_EQ(visits, 2);
}

// Random edits checked against a plain ordered map of the same cells.
TEST(SparseStorageTest, RandomEditsMatchAReferenceModel) {
    using Model = std::map<std::pair<int, int>, std::string>;
    std::mt19937 random(12345);
    auto pick = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
    SparseStorage store;
    Model model;
    size_t largest = 0;
    for (int step = 0; step < 3000; ++step) {
        int op = pick(100);
        if (op < 62) {
            int r = pick(400), c = pick(6);
            std::string text = "v" + std::to_string(step);
            store.setCell(CellAddress(r, c), CellValue::fromText(text));
            model[{r, c}] = text;
        } else if (op < 67) {
            int r = pick(400), c = pick(6);
            store.removeCell(CellAddress(r, c));
            model.erase({r, c});
        } else if (op < 70) {
            // Cells scattered over a few runs and columns, some holding
            // nothing, given out of order, as many removals at once.
            std::vector<CellAddress> addresses;
            for (int i = 0, n = 1 + pick(150); i < n; ++i) {
                int r = pick(200) + (i % 2) * 200, c = pick(4);
                addresses.emplace_back(r, c);
                model.erase({r, c});
            }
            store.removeCells(addresses);
        } else if (op < 76) {
            int at = pick(400), count = pick(130);
            store.insertRows(at, count);
            Model next;
            for (auto& [k, v] : model) next[{k.first >= at ? k.first + count : k.first, k.second}] = v;
            model = next;
        } else if (op < 82) {
            int at = pick(400), count = 1 + pick(70);
            store.shiftRowsUp(at, count);
            Model next;
            for (auto& [k, v] : model) {
                if (k.first < at) next[k] = v;
                else if (k.first >= at + count) next[{k.first - count, k.second}] = v;
            }
            model = next;
        } else if (op < 88) {
            std::vector<uint64_t> rows;
            for (int i = 0, n = pick(20); i < n; ++i) rows.push_back(static_cast<uint64_t>(pick(400)));
            store.deleteRowSet(rows);
            std::sort(rows.begin(), rows.end());
            rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
            Model next;
            for (auto& [k, v] : model) {
                auto below = std::lower_bound(rows.begin(), rows.end(), uint64_t(k.first));
                if (below != rows.end() && *below == uint64_t(k.first)) continue;
                next[{k.first - int(below - rows.begin()), k.second}] = v;
            }
            model = next;
        } else if (op < 92) {
            int at = pick(6), count = pick(3);
            store.insertColumns(at, count);
            Model next;
            for (auto& [k, v] : model) next[{k.first, k.second >= at ? k.second + count : k.second}] = v;
            model = next;
        } else if (op < 95) {
            int at = pick(6), count = 1 + pick(2);
            store.shiftColumnsLeft(at, count);
            Model next;
            for (auto& [k, v] : model) {
                if (k.second < at) next[k] = v;
                else if (k.second >= at + count) next[{k.first, k.second - count}] = v;
            }
            model = next;
        } else {
            int r0 = pick(400), r1 = r0 + pick(80), c0 = pick(6), c1 = c0 + pick(2);
            CellRange range(CellAddress(r0, c0), CellAddress(r1, c1));
            store.removeRange(range);
            for (auto it = model.begin(); it != model.end();) {
                it = range.contains(CellAddress(it->first.first, it->first.second)) ? model.erase(it) : std::next(it);
            }
        }
        ASSERT_EQ(store.getCellCount(), model.size()) << "step " << step << " op " << op;
        largest = std::max(largest, model.size());
        if (step % 50 == 0 || op >= 70) {
            ASSERT_EQ(contents(store), model) << "step " << step << " op " << op;
        }
    }
    EXPECT_GT(largest, 100u);  // the walk reached a table of some size
    uint64_t maxRow = 0, maxCol = 0;
    for (auto& [k, v] : model) {
        maxRow = std::max<uint64_t>(maxRow, k.first);
        maxCol = std::max<uint64_t>(maxCol, k.second);
    }
    EXPECT_EQ(store.getBounds(), std::make_pair(maxRow, maxCol));
}

// Numbers kept with the text they were read from come back with both the
// exact double and the exact text, whether or not the text is the plain
// decimal form of the number.
TEST(SparseStorageTest, NumbersKeepTheirExactTextAndBits) {
    const std::pair<double, const char*> cases[] = {
        {12.5, "12.50"},
        {-0.5, "-0.5"},
        {-0.0, "-0.0"},
        {0.0, "-0"},
        {0.0, "0"},
        {0.05, "0.05"},
        {1234567.125, "1234567.125"},
        {-99.999, "-99.999"},
        {100, "100"},
        {7, "007"},
        {1e5, "1e5"},
        {0.5, ".5"},
        {2, "2."},
        {1, "+1"},
        {0.30000000000000004, "0.3"},  // the double is not the text's nearest
        {9007199254740992.0, "9007199254740993"},
        {123456789012345678.0, "123456789012345678"},
        {1.5, "1.5000000000000000"},
        {std::numeric_limits<double>::quiet_NaN(), "NaN"},
        {1234.5, "1,234.50"},
    };
    SparseStorage store;
    int row = 0;
    for (auto [number, text] : cases) store.setCell(CellAddress(row++, 0), CellValue::fromNumberText(number, text));
    store.insertRows(0, 100);  // every cell moves to another run
    row = 100;
    for (auto [number, text] : cases) {
        CellValue stored = store.getValue(CellAddress(row++, 0));
        EXPECT_EQ(stored, CellValue::fromNumberText(number, text)) << text;
        EXPECT_EQ(stored.numberText(), text);
    }
}

// Random writes of every kind of value, styles and structure edits, checked
// cell for cell (value and ids) against a plain map. Runs hold compact cells,
// texts in their text areas and full records side by side, and texts are
// overwritten often enough that the text areas are squeezed.
TEST(SparseStorageTest, RunsMixingCompactAndFullCellsMatchAReferenceModel) {
    using Model = std::map<std::pair<int, int>, OptimizedCell>;
    std::mt19937 random(777);
    auto pick = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
    auto anyValue = [&](int step) -> CellValue {
        std::string text(static_cast<size_t>(pick(40)), static_cast<char>('a' + step % 26));
        text += std::to_string(step);
        switch (pick(14)) {
            case 0: return CellValue::fromText(text.substr(0, static_cast<size_t>(pick(9))));
            case 1: return CellValue::fromText(text);
            case 2: return CellValue::fromText("[" + text + "]", true);
            case 3: return CellValue::fromNumberText(step / 100.0, std::to_string(step / 100) + "." +
                                                                       std::to_string(100 + step % 100).substr(1));
            case 4: return CellValue::fromNumberText(step, "#" + text);
            case 5: return num(step * 0.25);
            case 6: return CellValue::fromInteger(step);
            case 7: return CellValue::fromNumberFormatted(step, NumberPrecision::Decimal2, true, 3);
            case 8: return CellValue::fromBooleanText(step % 2 == 0, step % 3 ? "yes" : "definitely");
            case 9: return CellValue::fromDate(Date{2000 + step % 30, 1 + step % 12, 1 + step % 28});
            case 10: return CellValue::fromDateTime(DateTime{2024, 2, 29, step % 24, step % 60, 7});
            case 11: return CellValue::fromError(ErrorType::NA);
            case 12: return CellValue::none();
            default: return CellValue::fromGeoPoint(GeoPoint{1.5, 2.5, text});
        }
    };
    CellStyle bold;
    bold.bold = true;
    SparseStorage store;
    Model model;
    for (int step = 0; step < 4000; ++step) {
        int op = pick(100);
        int r = pick(300), c = pick(3);
        if (op < 70) {
            CellValue value = anyValue(step);
            store.setCell(CellAddress(r, c), value);
            model[{r, c}].value = value;  // a stored cell keeps its ids
        } else if (op < 74) {
            uint32_t id = store.setStyle(CellAddress(r, c), bold);
            model[{r, c}].styleId = id;
        } else if (op < 82) {
            store.removeCell(CellAddress(r, c));
            model.erase({r, c});
        } else if (op < 86) {
            int count = 1 + pick(90);
            store.insertRows(static_cast<uint64_t>(r), static_cast<uint64_t>(count));
            Model next;
            for (auto& [k, v] : model) next[{k.first >= r ? k.first + count : k.first, k.second}] = v;
            model = next;
        } else if (op < 90) {
            std::vector<uint64_t> rows;
            for (int i = 0, n = pick(30); i < n; ++i) rows.push_back(static_cast<uint64_t>(pick(300)));
            OptimizedCellMap removed = store.deleteRowSet(rows);
            std::sort(rows.begin(), rows.end());
            rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
            Model next;
            size_t dropped = 0;
            for (auto& [k, v] : model) {
                auto below = std::lower_bound(rows.begin(), rows.end(), uint64_t(k.first));
                if (below != rows.end() && *below == uint64_t(k.first)) {
                    ASSERT_EQ(removed.at(CellAddress(k.first, k.second)), v) << "step " << step;
                    ++dropped;
                    continue;
                }
                next[{k.first - int(below - rows.begin()), k.second}] = v;
            }
            ASSERT_EQ(removed.size(), dropped);
            model = next;
        } else {
            CellRange range(CellAddress(r, 0), CellAddress(r + pick(100), pick(3)));
            store.removeRange(range);
            for (auto it = model.begin(); it != model.end();) {
                it = range.contains(CellAddress(it->first.first, it->first.second)) ? model.erase(it) : std::next(it);
            }
        }
        ASSERT_EQ(store.getCellCount(), model.size()) << "step " << step;
        if (step % 25 == 0 || op >= 74) {
            Model stored;
            store.forEachCell([&](const CellAddress& a, const OptimizedCell& cell) {
                stored[{a.row.value, a.column.value}] = cell;
                return 0;
            });
            ASSERT_EQ(stored, model) << "step " << step << " op " << op;
        }
    }
    EXPECT_GT(model.size(), 200u);  // the walk reached a table of some size
}

// Full runs of longer texts, written one by one and in batches as an import
// writes them, then overwritten and moved: every text stays its own.
TEST(SparseStorageTest, FullRunsOfLongTextsSurviveOverwritesAndMoves) {
    auto text = [](int row, int column, int version) {
        return "text " + std::to_string(version) + " of row " + std::to_string(row) + std::string(row % 13, '.') +
               std::to_string(column);
    };
    constexpr int kRows = 300;
    SparseStorage store;
    for (int r = 0; r < kRows; ++r) store.setCell(CellAddress(r, 0), CellValue::fromText(text(r, 0, 1)));
    const int32_t batchColumns[] = {1};
    for (int first = 0; first < kRows; first += 50) {
        std::vector<CellValue> values;
        for (int r = first; r < first + 50; ++r) values.push_back(CellValue::fromText(text(r, 1, 1)));
        std::vector<SparseStorage::RowValues> rows;
        for (int r = first; r < first + 50; ++r) rows.push_back({r, &values[static_cast<size_t>(r - first)], 1});
        std::vector<std::pair<size_t, size_t>> leftAlone;
        store.setRows(batchColumns, rows, leftAlone);
        EXPECT_TRUE(leftAlone.empty());
    }
    std::map<std::pair<int, int>, std::string> expected;
    for (int r = 0; r < kRows; ++r)
        for (int c = 0; c < 2; ++c) expected[{r, c}] = text(r, c, 1);
    for (int r = 0; r < kRows; r += 3) {
        for (int c = 0; c < 2; ++c) {
            store.setCell(CellAddress(r, c), CellValue::fromText(text(r, c, 2)));
            expected[{r, c}] = text(r, c, 2);
        }
    }
    EXPECT_EQ(contents(store), expected);

    // A run whose texts run past 64 KiB, with texts of every length between.
    auto mixed = [](int row, int version) {
        return std::string(row % 4 == 0 ? 5000 : static_cast<size_t>(row % 30), static_cast<char>('a' + version)) +
               std::to_string(row);
    };
    for (int version = 0; version < 2; ++version) {
        for (int r = 0; r < 64; ++r) {
            if (version == 1 && r % 4 == 0) {
                store.removeCell(CellAddress(r, 2));
                expected.erase({r, 2});
                continue;
            }
            store.setCell(CellAddress(r, 2), CellValue::fromText(mixed(r, version)));
            expected[{r, 2}] = mixed(r, version);
        }
        EXPECT_EQ(contents(store), expected);
    }

    // A text too long for a run's text area keeps a full record beside its neighbours.
    const std::string huge(17u << 20, 'h');
    store.setCell(CellAddress(5, 2), CellValue::fromText(huge));
    EXPECT_EQ(store.getValue(CellAddress(5, 2)).textView().size(), huge.size());
    EXPECT_TRUE(store.getValue(CellAddress(5, 2)).textView() == huge);
    store.setCell(CellAddress(5, 2), CellValue::fromText(mixed(5, 1)));
    EXPECT_EQ(contents(store), expected);

    store.insertRows(100, 30);
    std::map<std::pair<int, int>, std::string> moved;
    for (auto& [k, v] : expected) moved[{k.first >= 100 ? k.first + 30 : k.first, k.second}] = v;
    EXPECT_EQ(contents(store), moved);
}

// Spans of rows taken out and put back: the later rows close up and open
// again by whole runs or by their records, across every kind of cell (short,
// medium and long texts, numbers kept with their text, cells kept in full),
// and come back exactly as they were; the taken cells take little more room
// than their bytes. A store of few cells works through its columns one by
// one, a larger one side by side: both roads leave the same cells.
TEST(SparseStorageTest, TakenRowSpansGoBackAsTheyWereStored) {
    for (const int kRows : {2000, 20000}) {
        SCOPED_TRACE(std::to_string(kRows) + " rows");
        SparseStorage store;
        fillEveryKind(store, kRows);
        CellStyle bold;
        bold.bold = true;
        store.setCell(CellAddress(kRows + 500, 6), num(1));  // a lone cell far below
        const Entries before = entries(store);
        const size_t cells = store.getCellCount();
        ASSERT_EQ(kRows > 2000, store.sharesColumnWork());

        // One-row spans apart, as a filter's shown rows are deleted.
        SparseStorage::RowSpans apart;
        for (uint64_t row = 7; row < uint64_t(kRows) + 600; row += 30) apart.push_back({row, 1});
        const std::vector<SparseStorage::RowSpans> cases = {
            {{0, 64}},                        // one whole run, the rest moves by whole runs
            {{64, 640}},                      // whole runs, aligned
            {{3, 4}},                         // a few rows inside a run
            {{10, 500}},                      // from inside a run to inside another
            {{1, 1}, {5, 3}, {130, 70}, {uint64_t(kRows) - 1, 600}},  // several spans, the last past the table
            {{0, uint64_t(kRows) + 501}},     // everything
            {{900, 1}},
            apart,
        };
        for (const SparseStorage::RowSpans& spans : cases) {
            std::string label = std::to_string(spans.size()) + " spans: ";
            for (size_t k = 0; k < std::min<size_t>(spans.size(), 4); ++k)
                label += std::to_string(spans[k].first) + "+" + std::to_string(spans[k].second) + " ";
            const auto expected = withoutSpans(before, spans);
            const size_t takenCells = before.size() - expected.size();
            SparseStorage::TakenRows taken = store.takeRowSpans(spans);
            EXPECT_EQ(taken.cellCount(), takenCells) << label;
            EXPECT_EQ(store.getCellCount(), cells - takenCells) << label;
            EXPECT_EQ(contents(store), expected) << label;
            if (takenCells > 1000) {
                // The runs' records and texts: a few bytes beyond what the values hold.
                size_t valueBytes = 0;
                for (const auto& [address, entry] : store.cellsOf(taken)) valueBytes += 9 + entry.value.toString().size();
                EXPECT_LT(taken.memoryBytes(), 3 * valueBytes) << label;
            }
            store.placeRowSpans(spans, std::move(taken));
            EXPECT_EQ(taken.cellCount(), 0u);
            EXPECT_EQ(store.getCellCount(), cells) << label;
            EXPECT_TRUE(entries(store) == before) << label;
            EXPECT_TRUE(store.getStyle(CellAddress(5, 1)).bold) << label;
            EXPECT_EQ(store.getFormula(CellAddress(700, 2)), "=A1+1") << label;
        }

        // Taken rows let go without being placed take their cells with them, and
        // the full records they held free their places for others.
        { SparseStorage::TakenRows dropped = store.takeRowSpans({{0, 1000}}); }
        EXPECT_EQ(store.getValue(CellAddress(0, 0)), before.at({1000, 0}).value);
        store.setStyle(CellAddress(0, 5), bold);
        EXPECT_TRUE(store.getStyle(CellAddress(0, 5)).bold);
    }
}

// A few rows taken from near the top of a long column and put back, again
// and again: the later runs take and give up records at their ends in place,
// their texts' garbage piling up until it is squeezed out, and every cell of
// every kind stays as it was. Spans of one row to a few in one run, and two
// stretches apart, whose runs move by different counts.
TEST(SparseStorageTest, FewRowsTakenAndPutBackAgainAndAgainKeepEveryCell) {
    SparseStorage store;
    fillEveryKind(store, 1000);
    const Entries before = entries(store);
    for (int round = 0; round < 40; ++round) {
        const uint64_t first = 3 + uint64_t(round % 7), count = 1 + uint64_t(round % 5);
        const SparseStorage::RowSpans spans =
            round % 3 == 2 ? SparseStorage::RowSpans{{first, count}, {300 + uint64_t(round), 33}}
                           : SparseStorage::RowSpans{{first, count}};
        SparseStorage::TakenRows taken = store.takeRowSpans(spans);
        ASSERT_EQ(contents(store), withoutSpans(before, spans)) << "round " << round;
        store.placeRowSpans(spans, std::move(taken));
        ASSERT_TRUE(entries(store) == before) << "round " << round;
    }
    // Rows opened empty and closed again, as a listed insert and its undo.
    const std::vector<uint64_t> opened = {2, 3, 4, 5, 70, 71, 640};
    std::map<std::pair<int, int>, std::string> spread;
    for (const auto& [key, entry] : before) {
        int row = key.first;
        for (uint64_t at : opened) row += uint64_t(row) >= at ? 1 : 0;
        spread[{row, key.second}] = entry.value.toString();
    }
    for (int round = 0; round < 12; ++round) {
        store.insertRowSet(opened);
        ASSERT_EQ(contents(store), spread) << "round " << round;
        store.deleteRowSet(opened);
        ASSERT_TRUE(entries(store) == before) << "round " << round;
    }
}

// A long column's runs move in parts side by side: rows taken from near the
// top, across the parts' edges and in several stretches come out and go
// back exactly, the runs of two parts that land on the same 64 rows merged.
TEST(SparseStorageTest, LongColumnsMoveInPartsThatMeetAtTheirEdges) {
    using Cells = std::vector<std::tuple<int, int, std::string>>;
    const auto cellsOf = [](const SparseStorage& store) {
        Cells out;
        store.forEachCell([&](const CellAddress& a, const OptimizedCell& c) {
            out.emplace_back(a.row.value, a.column.value, c.value.toString());
            return 0;
        });
        std::sort(out.begin(), out.end());
        return out;
    };
    // Each cell read by its address around the parts' edges, empty ones included.
    const auto readsAgree = [](const SparseStorage& store, const Cells& cells) {
        std::map<std::pair<int, int>, std::string> near;
        const auto nearEdge = [](int row) { return row % (2048 * 64) < 200 || row % (2048 * 64) > 2048 * 64 - 200; };
        for (const auto& [row, column, text] : cells)
            if (nearEdge(row)) near[{row, column}] = text;
        for (int row = 0; row < 300000; ++row) {
            if (!nearEdge(row)) continue;
            for (int column = 0; column < 2; ++column) {
                const auto found = near.find({row, column});
                const std::string read = store.getValue(CellAddress(row, column)).toString();
                if (read != (found == near.end() ? std::string() : found->second)) return false;
            }
        }
        return true;
    };
    constexpr int kRows = 300000;  // past 4,096 runs of 64 rows
    SparseStorage store;
    for (int row = 0; row < kRows; ++row) {
        if (row % 7 != 3) store.setCell(CellAddress(row, 0), CellValue::fromText("a long text of row " + std::to_string(row)));
        if (row % 3 == 0) store.setCell(CellAddress(row, 1), num(row));
    }
    const Cells before = cellsOf(store);
    const int edge = 2048 * 64;  // where the second part's runs begin
    const std::vector<SparseStorage::RowSpans> cases = {
        {{5, 4}},
        {{uint64_t(edge) - 2, 5}},
        {{100, 3}, {uint64_t(edge) - 70, 140}, {200001, 64}},
        {{0, 64}, {uint64_t(2 * edge) + 10, 1}},
    };
    for (const SparseStorage::RowSpans& spans : cases) {
        Cells expected;
        for (const auto& [row, column, text] : before) {
            int64_t below = 0;
            bool gone = false;
            for (const auto& [first, count] : spans) {
                if (uint64_t(row) >= first + count) below += int64_t(count);
                else if (uint64_t(row) >= first) gone = true;
            }
            if (!gone) expected.emplace_back(row - int(below), column, text);
        }
        std::sort(expected.begin(), expected.end());
        SparseStorage::TakenRows taken = store.takeRowSpans(spans);
        ASSERT_TRUE(cellsOf(store) == expected) << spans.front().first;
        ASSERT_TRUE(readsAgree(store, expected)) << spans.front().first;
        store.placeRowSpans(spans, std::move(taken));
        ASSERT_TRUE(cellsOf(store) == before) << spans.front().first;
        ASSERT_TRUE(readsAgree(store, before)) << spans.front().first;
    }
}
