#include "spreadsheet/storage/paged/page.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <fstream>
#include <iterator>
#include <limits>
#include <optional>

#include "spreadsheet/storage/paged/paged_files.h"
#include "storage_paged/temp_folder.h"
#include "support/messages.h"

namespace {

using namespace spreadsheet::core::types;
using spreadsheet::storage::paged::ByteWriter;
using spreadsheet::storage::paged::ByteReader;
using spreadsheet::storage::paged::CellPatch;
using spreadsheet::storage::paged::ColumnRecord;
using spreadsheet::storage::paged::ColumnRecords;
using spreadsheet::storage::paged::emptyCellRecord;
using spreadsheet::storage::paged::isEmptyCellRecord;
using spreadsheet::storage::paged::kMaxPageColumns;
using spreadsheet::storage::paged::kPageVersionCompact;
using spreadsheet::storage::paged::kPageVersionExact;
using spreadsheet::storage::paged::kPageVersionIndexed;
using spreadsheet::storage::paged::kPageVersionPlain;
using spreadsheet::storage::paged::Page;
using spreadsheet::storage::paged::PageFileRows;
using spreadsheet::storage::paged::PageFileWriter;
using spreadsheet::storage::paged::appendCellRecord;
using spreadsheet::storage::paged::readCellRecord;
using tamborix::test::messageOf;
using tamborix::test::TempFolder;

// One row holding a value of every kind, with the settings that change what
// a cell displays.
std::vector<CellValue> valuesOfEveryKind() {
    return {
        CellValue::fromText("plain"),
        CellValue::fromText("{\"a\":1}", true),
        CellValue::fromText(std::string(40, 'x')),
        CellValue::fromNumberText(1234.5, "1,234.50"),
        CellValue::fromNumberFormatted(9.99, NumberPrecision::Decimal2, true, 2),
        CellValue::fromNumberFormatted(-0.5, NumberPrecision::Scientific),
        CellValue::fromBooleanText(true, "yes"),
        CellValue::fromBoolean(false),
        CellValue::error(ErrorType::DIV0),
        CellValue::error(ErrorType::NA),
        CellValue::fromDate(Date{2024, 2, 29}),
        CellValue::fromTime(TimeOfDay{23, 59, 1}),
        CellValue::fromDateTime(DateTime{1999, 12, 31, 8, 0, 30}),
        CellValue::fromGeoPoint(GeoPoint{51.5, -0.12, "London"}, CoordinateSystem::GCJ02,
                                GeoCoordinateType::Latitude),
        CellValue::none(),
        CellValue::empty(),
    };
}

// A page file header followed by the given body bytes.
std::string pageFile(uint32_t version, int32_t columns, int32_t rows, const std::string& body) {
    std::string bytes;
    ByteWriter out(bytes);
    out.u32(0x50414745);
    out.u32(version);
    out.i32(0);
    out.i32(columns);
    out.i32(rows);
    return bytes + body;
}

// The fields of a version-4 row directory before its entries.
std::string directory(uint32_t stride, uint32_t entries) {
    std::string bytes;
    ByteWriter out(bytes);
    out.u32(stride);
    out.u32(entries);
    return bytes;
}

// One version-1 row holding one cell of the given kind and text payload.
std::string plainTextCell(CellType kind, const std::string& text) {
    std::string bytes;
    ByteWriter out(bytes);
    out.u32(1);
    out.u8(static_cast<uint8_t>(kind));
    out.text(text);
    return bytes;
}

// Every row of a page file as PageFileRows reads them, one at a time.
std::vector<std::vector<CellValue>> rowByRow(std::string_view bytes) {
    PageFileRows reader(bytes);
    std::vector<std::vector<CellValue>> rows;
    std::vector<CellValue> row = {CellValue::fromText("left from before")};
    while (reader.next(row)) rows.push_back(row);
    EXPECT_EQ(rows.size(), static_cast<size_t>(reader.rowCount()));
    EXPECT_FALSE(reader.next(row));
    return rows;
}

TEST(PageFile, CurrentVersionKeepsEveryValueExactly) {
    Page page = Page::create(7, 3);
    page.setRow(0, valuesOfEveryKind());
    page.setCell(4, 2, CellValue::fromNumberText(0.1, "0.10"));
    page.setRow(5, {CellValue::fromDateText(Date{2024, 1, 5}, " 2024-01-05 "),
                    CellValue::fromTimeText(TimeOfDay{12, 30, 0}, "  12:30"),
                    CellValue::fromDateTimeText(DateTime{2024, 1, 5, 10, 30, 0}, "2024-01-05 10:30:00\t")});
    page.setRow(9999, {CellValue::fromText("last row")});

    // Files of versions 2 and 3, written before, read back as exactly.
    for (uint32_t version : {kPageVersionIndexed, kPageVersionCompact, kPageVersionExact}) {
        SCOPED_TRACE(version);
        Page read = Page::deserialize(page.serialize(version));
        EXPECT_EQ(read.pageId, 7);
        EXPECT_EQ(read.rowCount, 10000);
        EXPECT_EQ(read.columnCount, page.columnCount);
        EXPECT_EQ(read.rows, page.rows);
        EXPECT_EQ(rowByRow(page.serialize(version)), page.rows);
        EXPECT_FALSE(read.dirty);
        for (size_t i = 0; i < page.rows[0].size(); ++i)
            EXPECT_EQ(read.rows[0][i].toString(), page.rows[0][i].toString()) << i;
        EXPECT_EQ(read.getCell(0, 3).toString(), "1,234.50");
        EXPECT_EQ(read.getCell(0, 6).toString(), "yes");
        EXPECT_EQ(read.getCell(0, 8).toString(), "#DIV0!");
    }
}

// The short forms at the edges of their ranges: whole numbers near 2^53 and
// beyond, negative zero, non-finite numbers, integers of every size in
// dates, and lengths and counts that need more than one varint byte.
TEST(PageFile, CompactVersionKeepsEdgeValuesBitForBit) {
    const double numbers[] = {0.0, -0.0, 1.0, -1.0, 63.0, 64.0, -65.0, 123456789.0, 9007199254740992.0,
                              -9007199254740992.0, 9007199254740994.0, 4.0e18, -1.0e300, 0.1, -2.5, 5e-324,
                              std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
                              std::numeric_limits<double>::quiet_NaN()};
    Page page = Page::create(2, 0);
    std::vector<CellValue> row;
    for (double number : numbers) row.push_back(CellValue::fromNumberFormatted(number));
    page.setRow(0, row);
    page.setRow(1, {CellValue::fromDate(Date{-5, 0, std::numeric_limits<int32_t>::max()}),
                    CellValue::fromTime(TimeOfDay{std::numeric_limits<int32_t>::min(), 64, -64}),
                    CellValue::fromDateTime(DateTime{2024, 12, 31, 23, 59, 59}),
                    CellValue::fromNumberFormatted(7, NumberPrecision::Decimal4, true, -300),
                    CellValue::fromNumberText(42, "0042"), CellValue::fromText(std::string(127, 'a')),
                    CellValue::fromText(std::string(128, 'b')), CellValue::fromText(std::string(20000, 'c'))});
    page.setRow(2, std::vector<CellValue>(702, CellValue::fromInteger(-3)));

    const Page read = Page::deserialize(page.serialize(kPageVersionCompact));
    ASSERT_EQ(read.rows.size(), 3u);
    ASSERT_EQ(read.rows[0].size(), std::size(numbers));
    for (size_t i = 0; i < std::size(numbers); ++i)
        EXPECT_EQ(std::bit_cast<uint64_t>(read.rows[0][i].asNumber()), std::bit_cast<uint64_t>(numbers[i])) << i;
    EXPECT_EQ(read.rows[1], page.rows[1]);
    EXPECT_EQ(read.getCell(1, 4).toString(), "0042");
    EXPECT_EQ(read.rows[2], page.rows[2]);
}

TEST(PageFile, WrittenRowByRowGivesTheBytesOfTheWholePage) {
    Page page = Page::create(9, 16);
    page.setRow(1, valuesOfEveryKind());
    page.setRow(2, {CellValue::fromText("short row")});
    page.setRow(4, {});
    page.setRow(5, valuesOfEveryKind());
    // Rows of three blocks of the row directory.
    page.setRow(70, {CellValue::fromText("in the third block")});
    // Into a buffer that held more before: nothing of it stays.
    std::string bytes(1 << 20, 'x');
    PageFileWriter writer(bytes, page.pageId, page.columnCount, page.rowCount);
    for (const auto& row : page.rows) {
        writer.beginRow(static_cast<uint32_t>(row.size()));
        for (const CellValue& value : row) writer.cell(value);
    }
    writer.finish();
    EXPECT_EQ(bytes, page.serialize());
}

// A page of 200 rows, seven blocks of the row directory: rows of different
// widths and kinds, empty rows, a long text and the widest row in the middle.
Page blockedPage() {
    Page page = Page::create(3, 4);
    for (int32_t row = 0; row < 200; ++row) {
        if (row % 17 == 5) continue;  // left empty
        std::vector<CellValue> values = {CellValue::fromText("r" + std::to_string(row)),
                                         CellValue::fromNumberText(row * 1.5, std::to_string(row) + ".50")};
        if (row % 3 == 0) values.push_back(CellValue::fromDate(Date{2024, 1 + row % 12, 1 + row % 28}));
        if (row % 5 == 0) values.push_back(CellValue::fromText(std::string(row % 7 == 0 ? 300 : 3, 'x')));
        page.setRow(row, values);
    }
    page.setRow(100, valuesOfEveryKind());
    return page;
}

// Where the directory of a version-4 page file says block b starts.
uint32_t blockStart(const std::string& bytes, size_t b) {
    ByteReader in(bytes, "cut");
    in.skip(28 + 4 * b);
    return in.u32();
}

std::filesystem::path writeFile(const TempFolder& folder, const std::string& name, const std::string& bytes) {
    const std::filesystem::path path = folder.path() / name;
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
}

// The cells read from the file through its directory, or nothing when it
// cannot be used.
std::optional<std::vector<CellValue>> readThroughDirectory(const std::filesystem::path& path,
                                                           const std::vector<std::pair<int32_t, int32_t>>& cells) {
    std::vector<CellValue> values(cells.size(), CellValue::fromText("left from before"));
    std::vector<CellPatch> patches;
    for (size_t i = 0; i < cells.size(); ++i) patches.push_back({cells[i].first, cells[i].second, nullptr, &values[i]});
    if (Page::readCellsFromFile(path, patches) != Page::FileRead::Read) return std::nullopt;
    return values;
}

std::vector<CellValue> cellsOf(const Page& page, const std::vector<std::pair<int32_t, int32_t>>& cells) {
    std::vector<CellValue> values;
    for (auto [row, col] : cells) values.push_back(page.getCell(row, col));
    return values;
}

// Sets of cells to read: single cells at the ends, around block boundaries,
// beyond a row's stored cells and beyond the page's rows, out of order, twice,
// a whole column, every cell.
std::vector<std::vector<std::pair<int32_t, int32_t>>> cellSets() {
    std::vector<std::vector<std::pair<int32_t, int32_t>>> sets = {
        {{0, 0}},
        {{199, 1}},
        {{31, 1}, {32, 1}, {63, 0}, {64, 1}, {95, 2}, {96, 0}},
        {{5, 0}, {22, 1}, {1, 3}, {100, 15}, {100, 16}, {200, 0}, {9999, 0}, {-1, 0}, {0, -1}},
        {{150, 1}, {7, 0}, {150, 1}, {40, 1}, {7, 0}},
    };
    std::vector<std::pair<int32_t, int32_t>> column;
    std::vector<std::pair<int32_t, int32_t>> every;
    for (int32_t row = 0; row < 202; ++row) {
        column.emplace_back(row, 1);
        for (int32_t col = 0; col < 17; ++col) every.emplace_back(row, col);
    }
    sets.push_back(column);
    sets.push_back(every);
    return sets;
}

TEST(PageFileDirectory, ReadsOfCellsFromTheDiskAnswerAsThePage) {
    TempFolder folder;
    const Page page = blockedPage();
    const std::string bytes = page.serialize();
    // The page file made row by row, as a load makes it, holds the same bytes.
    std::string written;
    PageFileWriter writer(written, page.pageId, page.columnCount, page.rowCount);
    for (const auto& row : page.rows) {
        writer.beginRow(static_cast<uint32_t>(row.size()));
        for (const CellValue& value : row) writer.cell(value);
    }
    writer.finish();
    ASSERT_EQ(written, bytes);
    const auto path = writeFile(folder, "page.bin", bytes);
    for (const auto& cells : cellSets()) {
        SCOPED_TRACE(cells.size());
        const auto values = readThroughDirectory(path, cells);
        ASSERT_TRUE(values);
        EXPECT_EQ(*values, cellsOf(page, cells));
    }
}

TEST(PageFileDirectory, FollowsRecordsChangedInPlace) {
    TempFolder folder;
    Page page = blockedPage();
    const std::string bytes = page.serialize();
    // Longer, shorter and emptied records in several blocks shift the rows after them.
    const struct {
        int32_t row;
        int32_t col;
        CellValue value;
    } edits[] = {{2, 0, CellValue::fromText(std::string(500, 'L'))},
                 {70, 2, CellValue::fromText("s")},
                 {140, 0, CellValue()},
                 {199, 1, CellValue::fromText("last")}};
    std::vector<CellValue> before(std::size(edits));
    std::vector<CellPatch> patches;
    for (size_t i = 0; i < std::size(edits); ++i) {
        patches.push_back({edits[i].row, edits[i].col, &edits[i].value, &before[i]});
        page.setCell(edits[i].row, edits[i].col, edits[i].value);
    }
    std::string patched;
    ASSERT_TRUE(Page::patchCells(bytes, patches, patched));
    EXPECT_EQ(patched, page.serialize());
    const auto path = writeFile(folder, "patched.bin", patched);
    for (const auto& cells : cellSets()) {
        const auto values = readThroughDirectory(path, cells);
        ASSERT_TRUE(values);
        EXPECT_EQ(*values, cellsOf(page, cells));
    }
}

// Changes of a column's cells as a column write makes them: emptied (a
// cell that shows nothing is left alone), or given the records of `records`
// (rows ascending; the other rows left alone).
void emptying(int32_t, std::string_view record, std::string_view& replacement) {
    if (!isEmptyCellRecord(record)) replacement = emptyCellRecord();
}
Page::ColumnChange putting(const std::vector<ColumnRecord>& records) {
    return [&records](int32_t row, std::string_view, std::string_view& replacement) {
        for (const ColumnRecord& cell : records)
            if (cell.row == row) replacement = cell.record;
    };
}

// A column emptied in one pass over the file gives the bytes that emptying
// each of its cells on the page and serializing give (the row directory
// following the rows); the records taken read back as the cells' values,
// and putting them back gives the file as it was. The same change on the
// page in memory leaves the same page.
TEST(PageFileColumns, EmptiedAndPutBackAsThePageWouldBe) {
    TempFolder folder;
    const Page page = blockedPage();
    const struct {
        int32_t col;
        int32_t from;
        int32_t to;
    } spans[] = {{1, 0, 200},  {2, 37, 171}, {3, 0, 200}, {0, 99, 101},
                 {9, 0, 200},  // the wide row alone holds it
                 {20, 0, 200}};  // no row holds it
    for (uint32_t version : {kPageVersionCompact, kPageVersionIndexed}) {
        const std::string bytes = page.serialize(version);
        for (const auto& span : spans) {
            SCOPED_TRACE("version " + std::to_string(version) + ", column " + std::to_string(span.col) + " from " +
                         std::to_string(span.from));
            Page emptied = page;
            std::vector<std::pair<int32_t, CellValue>> held;
            for (int32_t row = span.from; row < span.to; ++row) {
                const CellValue value = page.getCell(row, span.col);
                if (value.isEmpty()) continue;
                held.emplace_back(row, value);
                emptied.setCell(row, span.col, CellValue());
            }
            std::string out;
            ColumnRecords taken;
            ASSERT_TRUE(Page::mapColumn(bytes, span.col, span.from, span.to, false, emptying, out, taken));
            EXPECT_EQ(out, emptied.serialize(version));
            ASSERT_EQ(taken.size(), held.size());
            std::vector<ColumnRecord> records;
            for (size_t k = 0; k < taken.size(); ++k) {
                EXPECT_EQ(taken.rows[k], held[k].first);
                ByteReader in(taken.record(k), "cut");
                EXPECT_TRUE(readCellRecord(in) == held[k].second) << "row " << held[k].first;
                records.push_back({taken.rows[k], taken.record(k)});
            }
            Page inMemory = page;
            ColumnRecords takenInMemory;
            inMemory.mapColumn(span.col, span.from, span.to, false, emptying, takenInMemory);
            EXPECT_EQ(inMemory.serialize(version), out);
            EXPECT_EQ(takenInMemory.records, taken.records);
            if (version == kPageVersionIndexed) {
                const auto path = writeFile(folder, "emptied.bin", out);
                for (const auto& cells : cellSets()) {
                    const auto values = readThroughDirectory(path, cells);
                    ASSERT_TRUE(values);
                    EXPECT_EQ(*values, cellsOf(emptied, cells));
                }
            }
            std::string back;
            ColumnRecords replaced;
            ASSERT_TRUE(Page::mapColumn(out, span.col, span.from, span.to, false, putting(records), back, replaced));
            EXPECT_EQ(back, bytes);
            EXPECT_EQ(replaced.size(), records.size());
        }
    }
}

// Records longer than those they replace, over every row of a stretch of
// a column (rows 6 to 21 all store it), through the file and on the page:
// the file grows, its row directory follows, and both give what setting
// each value gives.
TEST(PageFileColumns, LongerRecordsWrittenOverEveryRow) {
    TempFolder folder;
    const Page page = blockedPage();
    std::string record;
    appendCellRecord(record, CellValue::fromText(std::string(300, 'w')));
    const auto writing = [&](int32_t, std::string_view, std::string_view& replacement) { replacement = record; };
    for (int32_t col : {0, 1}) {
        SCOPED_TRACE("column " + std::to_string(col));
        Page written = page;
        for (int32_t row = 6; row < 22; ++row) written.setCell(row, col, CellValue::fromText(std::string(300, 'w')));
        std::string out;
        ColumnRecords taken;
        const std::string bytes = page.serialize();
        ASSERT_TRUE(Page::mapColumn(bytes, col, 6, 22, true, writing, out, taken));
        EXPECT_GT(out.size(), bytes.size() + 16 * 290);
        EXPECT_EQ(out, written.serialize());
        EXPECT_EQ(taken.size(), 16u);
        const auto path = writeFile(folder, "written.bin", out);
        for (const auto& cells : cellSets()) EXPECT_EQ(readThroughDirectory(path, cells), cellsOf(written, cells));
        Page inMemory = page;
        ColumnRecords takenInMemory;
        inMemory.mapColumn(col, 6, 22, true, writing, takenInMemory);
        EXPECT_EQ(inMemory.serialize(), written.serialize());
        EXPECT_EQ(takenInMemory.records, taken.records);
    }
}

// A column rewritten over listed rows alone, through the file's row
// directory (version 4) or its rows (version 3), gives the bytes and the
// records taken that the pass over every row gives for a change of those
// rows; rows that do not store the column (row 5 stores nothing, rows 1 and
// 10 no fourth cell, rows past the page's) are passed over, records that grow
// move the later rows, and the page in memory agrees. A change that keeps a
// listed cell leaves its record as it was.
TEST(PageFileColumns, ListedRowsAloneRewrittenAsThePassOverEveryRow) {
    TempFolder folder;
    const Page page = blockedPage();
    std::string longer;
    appendCellRecord(longer, CellValue::fromText(std::string(300, 'w')));
    const struct {
        const char* name;
        int32_t col;
        std::vector<int32_t> rows;
    } cases[] = {
        {"scattered rows of a full column", 0, {0, 3, 31, 32, 33, 64, 100, 150, 199}},
        {"rows that do not store the column", 3, {0, 1, 5, 10, 22, 199, 230}},
        {"one row", 1, {96}},
        {"no row", 1, {}},
    };
    for (uint32_t version : {kPageVersionCompact, kPageVersionIndexed}) {
        const std::string bytes = page.serialize(version);
        for (const auto& listed : cases) {
            SCOPED_TRACE(std::string(listed.name) + ", version " + std::to_string(version));
            // The listed rows of odd number keep their cells, and so does a
            // cell that shows nothing (the page in memory hands one for a
            // cell it does not store).
            const auto change = [&](int32_t row, std::string_view record, std::string_view& replacement) {
                ASSERT_TRUE(std::binary_search(listed.rows.begin(), listed.rows.end(), row)) << "row " << row;
                if (row % 2 == 0 && !isEmptyCellRecord(record)) replacement = longer;
            };
            const auto onListed = [&](int32_t row, std::string_view record, std::string_view& replacement) {
                if (std::binary_search(listed.rows.begin(), listed.rows.end(), row)) change(row, record, replacement);
            };
            std::string expected;
            ColumnRecords expectedTaken;
            ASSERT_TRUE(Page::mapColumn(bytes, listed.col, 0, page.rowCount, false, onListed, expected, expectedTaken));
            std::string out;
            ColumnRecords taken;
            ASSERT_TRUE(Page::mapColumnRows(bytes, listed.col, listed.rows, false, change, out, taken));
            EXPECT_EQ(out, expected);
            EXPECT_EQ(taken.rows, expectedTaken.rows);
            EXPECT_EQ(taken.records, expectedTaken.records);
            Page inMemory = page;
            ColumnRecords takenInMemory;
            inMemory.mapColumnRows(listed.col, listed.rows, false, change, takenInMemory);
            EXPECT_EQ(inMemory.serialize(version), out);
            EXPECT_EQ(takenInMemory.records, taken.records);
            if (version == kPageVersionIndexed) {
                const auto path = writeFile(folder, "listed.bin", out);
                for (const auto& cells : cellSets()) EXPECT_EQ(readThroughDirectory(path, cells), cellsOf(inMemory, cells));
            }
        }
    }
    // Refused as mapColumn refuses: a listed row that does not store the
    // column with every row asked for, a file of another version, a damaged file.
    std::string out;
    ColumnRecords taken;
    const std::vector<int32_t> rows = {0, 1};
    EXPECT_FALSE(Page::mapColumnRows(page.serialize(), 3, rows, true, emptying, out, taken));
    EXPECT_TRUE(Page::mapColumnRows(page.serialize(), 3, std::vector<int32_t>{0, 15}, true, emptying, out, taken));
    EXPECT_FALSE(Page::mapColumnRows(page.serialize(kPageVersionExact), 1, rows, false, emptying, out, taken));
    EXPECT_FALSE(Page::mapColumnRows(page.serialize() + "x", 1, rows, false, emptying, out, taken));
}

// What the one pass cannot do it leaves to the page's values: every row
// asked for where a row does not store the column, or rows past the page's,
// a file of another version, a damaged file.
TEST(PageFileColumns, WhatCannotBeCopiedThroughIsRefused) {
    const Page page = blockedPage();
    const std::string bytes = page.serialize();
    std::string out;
    ColumnRecords taken;
    // Row 0 stores a fourth cell, row 1 does not; row 5 stores none.
    EXPECT_FALSE(Page::mapColumn(bytes, 3, 0, 2, true, emptying, out, taken));
    EXPECT_FALSE(Page::mapColumn(bytes, 1, 0, 6, true, emptying, out, taken));
    EXPECT_FALSE(Page::mapColumn(bytes, 1, 195, page.rowCount + 1, true, emptying, out, taken));
    EXPECT_TRUE(Page::mapColumn(bytes, 3, 0, 2, false, emptying, out, taken));
    EXPECT_TRUE(Page::mapColumn(bytes, 1, 195, page.rowCount, true, emptying, out, taken));
    EXPECT_FALSE(Page::mapColumn(page.serialize(kPageVersionExact), 1, 0, 200, false, emptying, out, taken));
    EXPECT_FALSE(Page::mapColumn(bytes.substr(0, bytes.size() - 3), 1, 0, 200, false, emptying, out, taken));
    EXPECT_FALSE(Page::mapColumn(bytes + "x", 1, 0, 200, false, emptying, out, taken));
}

TEST(PageFileDirectory, ReadsOnlyTheRowsAroundTheCells) {
    TempFolder folder;
    const Page page = blockedPage();
    std::string bytes = page.serialize();
    // A record of an unknown kind in the fourth block: cells elsewhere are
    // still read through the directory, while a read of the whole file fails.
    bytes[blockStart(bytes, 3) + 1] = '	';
    const auto path = writeFile(folder, "damaged.bin", bytes);
    EXPECT_ANY_THROW(Page::deserialize(bytes));
    const std::vector<std::pair<int32_t, int32_t>> elsewhere = {{0, 0}, {60, 1}, {128, 1}, {199, 0}};
    const auto values = readThroughDirectory(path, elsewhere);
    ASSERT_TRUE(values);
    EXPECT_EQ(*values, cellsOf(page, elsewhere));
    EXPECT_FALSE(readThroughDirectory(path, {{97, 0}}));
}

TEST(PageFileDirectory, FilesItCannotTrustAreLeftToWholeReads) {
    TempFolder folder;
    const Page page = blockedPage();
    const std::string bytes = page.serialize();
    const std::vector<std::pair<int32_t, int32_t>> cells = {{0, 0}, {100, 2}, {199, 1}};
    std::vector<CellValue> values(cells.size());
    std::vector<CellPatch> patches;
    for (size_t i = 0; i < cells.size(); ++i) patches.push_back({cells[i].first, cells[i].second, nullptr, &values[i]});
    EXPECT_EQ(Page::readCellsFromFile(folder.path() / "none.bin", patches), Page::FileRead::Missing);

    std::string switchedOff = bytes;
    switchedOff.replace(20, 4, std::string(4, '\0'));
    std::string movedEntry = bytes;
    movedEntry.replace(28 + 4 * 3, 4, [&] {
        std::string field;
        ByteWriter(field).u32(blockStart(bytes, 3) + 1);
        return field;
    }());
    const struct {
        const char* name;
        std::string bytes;
    } cases[] = {
        {"version 3", page.serialize(kPageVersionCompact)},
        {"directory switched off", switchedOff},
        {"an entry one byte off", movedEntry},
        {"cut within the directory", bytes.substr(0, 40)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto path = writeFile(folder, "page.bin", c.bytes);
        EXPECT_FALSE(readThroughDirectory(path, cellSets().back()));
    }
    // Readers of whole pages step over the directory, used or not.
    EXPECT_EQ(Page::deserialize(switchedOff).rows, page.rows);
    EXPECT_EQ(Page::deserialize(movedEntry).rows, page.rows);
}

TEST(PageFile, CompactVersionTakesUnderHalfTheBytesOfATypicalRow) {
    Page page = Page::create(0, 5);
    for (int32_t row = 0; row < 100; ++row)
        page.setRow(row, {CellValue::fromDateTime(DateTime{2024, 1, 1 + row % 28, row % 24, row % 60, 7}),
                          CellValue::fromInteger(row * 7 % 1000), CellValue::fromInteger(row * 7919 % 100000),
                          CellValue::fromText("EE6"), CellValue::fromText("OC")});
    const std::string exact = page.serialize(kPageVersionExact);
    const std::string compact = page.serialize(kPageVersionCompact);
    EXPECT_LT(compact.size() * 2, exact.size());
    EXPECT_EQ(Page::deserialize(compact).rows, Page::deserialize(exact).rows);
}

TEST(PageFile, FirstVersionKeepsKindAndPayload) {
    Page page = Page::create(0, 0);
    page.setRow(0, valuesOfEveryKind());
    Page read = Page::deserialize(page.serialize(kPageVersionPlain));
    const auto& row = read.rows[0];
    ASSERT_EQ(row.size(), 16u);
    EXPECT_EQ(row[0], CellValue::fromText("plain"));
    EXPECT_EQ(row[1], CellValue::fromText("{\"a\":1}"));
    EXPECT_EQ(row[2], CellValue::fromText(std::string(40, 'x')));
    EXPECT_EQ(row[3], CellValue::fromNumberFormatted(1234.5));
    EXPECT_EQ(row[4], CellValue::fromNumberFormatted(9.99));
    EXPECT_EQ(row[6], CellValue::fromBoolean(true));
    EXPECT_EQ(row[8], CellValue::error(ErrorType::VALUE));
    EXPECT_EQ(row[10], CellValue::fromDate(Date{2024, 2, 29}));
    EXPECT_EQ(row[11], CellValue::fromTime(TimeOfDay{23, 59, 1}));
    EXPECT_EQ(row[12], CellValue::fromDateTime(DateTime{1999, 12, 31, 8, 0, 30}));
    EXPECT_EQ(row[13], CellValue::fromGeoPoint(GeoPoint{51.5, -0.12, "London"}));
    EXPECT_EQ(row[14], CellValue::empty());
}

TEST(PageFile, FirstVersionDateTextsParseLeniently) {
    struct Case {
        CellType kind;
        std::string text;
        CellValue expected;
    } cases[] = {
        {CellType::Date, "2024-13-45", CellValue::fromDate(Date{2024, 13, 45})},
        {CellType::Date, "20240101", CellValue::fromText("20240101")},
        {CellType::Date, "2024-x-01", CellValue::fromText("2024-x-01")},
        {CellType::Time, "7:05", CellValue::fromTime(TimeOfDay{7, 5, 0})},
        {CellType::DateTime, "2024-01-02 10:30", CellValue::fromDateTime(DateTime{2024, 1, 2, 10, 30, 0})},
        {CellType::DateTime, "T10:30", CellValue::fromText("T10:30")},
        {CellType::Date, "", CellValue::empty()},
    };
    for (const auto& c : cases) {
        Page read = Page::deserialize(pageFile(1, 1, 1, plainTextCell(c.kind, c.text)));
        EXPECT_EQ(read.getCell(0, 0), c.expected) << c.text;
    }
}

TEST(PageFile, DamagedFilesAreRefused) {
    std::string negativeCells;
    ByteWriter(negativeCells).u32(0xFFFFFFFF);
    struct Case {
        std::string name;
        std::string bytes;
        std::string message;
    } cases[] = {
        {"empty", "", "Invalid page format: bad magic number"},
        {"short magic", "EGA", "Invalid page format: bad magic number"},
        {"wrong magic", "XXXXXXXX", "Invalid page format: bad magic number"},
        {"magic only", pageFile(1, 0, 0, "").substr(0, 4), "Unsupported page format version: 0"},
        {"version 5", pageFile(5, 0, 0, ""), "Unsupported page format version: 5"},
        // Version 4: a directory of one entry per 32 rows, within the file.
        {"directory of the wrong size", pageFile(4, 1, 1, directory(32, 2) + std::string(9, '\0')),
         "Invalid page format: bad row directory"},
        {"directory beyond bytes", pageFile(4, 1, 40, directory(32, 2) + std::string(4, '\0')),
         "Invalid page format: bad row directory"},
        {"directory cut", pageFile(4, 1, 1, directory(32, 1).substr(0, 6)), "Invalid page format: file is cut short"},
        {"header cut", pageFile(2, 1, 1, "").substr(0, 15), "Invalid page format: file is cut short"},
        {"negative rows", pageFile(2, 1, -1, ""), "Invalid page format: bad row count -1"},
        {"rows beyond bytes", pageFile(2, 1, 2000000000, std::string(8, '\0')),
         "Invalid page format: bad row count 2000000000"},
        {"negative columns", pageFile(2, -3, 0, ""), "Invalid page format: bad column count -3"},
        {"cells beyond bytes", pageFile(2, 700, 1, negativeCells), "Invalid page format: bad cell count 4294967295"},
        // No store holds more than its stored columns or a page more than 10,000 rows.
        {"columns beyond the stored ones", pageFile(2, kMaxPageColumns + 1, 0, ""),
         "Invalid page format: bad column count " + std::to_string(kMaxPageColumns + 1)},
        {"largest column count", pageFile(2, 2147483647, 0, ""), "Invalid page format: bad column count 2147483647"},
        {"rows beyond a page", pageFile(2, 1, 10001, std::string(4 * 10001, '\0')),
         "Invalid page format: bad row count 10001"},
        {"row wider than page", pageFile(2, 1, 1, std::string("\2\0\0\0\0\0", 6)),
         "Invalid page format: bad cell count 2"},
        {"kind 9", pageFile(2, 1, 1, std::string("\1\0\0\0\x09", 5)), "Invalid page format: unknown cell kind 9"},
        {"kind 12", pageFile(1, 1, 1, std::string("\1\0\0\0\x0c", 5)), "Invalid page format: unknown cell kind 12"},
        // Only date kinds of version 2 carry a text after their parts.
        {"text kind with text", pageFile(2, 1, 1, std::string("\1\0\0\0\x82", 5)),
         "Invalid page format: unknown cell kind 130"},
        {"date with text in version 1", pageFile(1, 1, 1, std::string("\1\0\0\0\x85", 5)),
         "Invalid page format: unknown cell kind 133"},
        {"error kind 99", pageFile(2, 1, 1, std::string("\1\0\0\0\x0a\x63\0\0\0", 9)),
         "Invalid page format: unknown error kind 99"},
        // Version 3: a row needs one byte at least; varints are bounded.
        {"compact rows beyond bytes", pageFile(3, 1, 3, std::string(2, '\0')), "Invalid page format: bad row count 3"},
        {"compact count of 11 bytes", pageFile(3, 1, 1, std::string(10, '\x80') + '\1'),
         "Invalid page format: file is cut short"},
        {"compact count beyond 32 bits", pageFile(3, 1, 1, "\x80\x80\x80\x80\x10"),
         "Invalid page format: file is cut short"},
        {"compact row wider than page", pageFile(3, 1, 1, "\2\0\0"), "Invalid page format: bad cell count 2"},
        {"compact number tag", pageFile(3, 1, 1, "\1\3\3"), "Invalid page format: file is cut short"},
        {"compact text beyond bytes", pageFile(3, 1, 1, std::string("\1\2\0\x7f" "ab", 6)),
         "Invalid page format: file is cut short"},
        {"compact error kind 99", pageFile(3, 1, 1, "\1\x0a\x63"), "Invalid page format: unknown error kind 99"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(messageOf([&] { Page::deserialize(c.bytes); }), c.message) << c.name;
        EXPECT_EQ(messageOf([&] { rowByRow(c.bytes); }), c.message) << c.name << ", row by row";
    }
}

std::string readFixture(const char* name) {
    std::ifstream in(std::string(TAMBORIX_TEST_DATA_DIR) + "/damaged/" + name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(PageFile, AFileWiderThanTheSheetIsRefusedAndEditsStayWithinIt) {
    // One cell in a page declaring 5,000,000 columns: an edit of it would
    // build every row to that width.
    const std::string wide = readFixture("page_5000000_columns.bin");
    ASSERT_FALSE(wide.empty());
    EXPECT_EQ(messageOf([&] { Page::deserialize(wide); }), "Invalid page format: bad column count 5000000");

    // Nothing written can be refused on reading: the page ignores positions
    // beyond its limits, so its files always read back.
    Page page = Page::create(0, 100000);
    EXPECT_EQ(page.columnCount, kMaxPageColumns);
    page.setCell(0, kMaxPageColumns - 1, CellValue::fromInteger(1));
    page.setCell(0, kMaxPageColumns, CellValue::fromInteger(2));
    page.setCell(10000, 0, CellValue::fromInteger(3));
    std::vector<CellValue> wideRow(kMaxPageColumns + 100, CellValue::fromInteger(4));
    page.setRow(1, wideRow);
    EXPECT_EQ(page.columnCount, kMaxPageColumns);
    EXPECT_EQ(page.rowCount, 2);
    EXPECT_EQ(page.rows[1].size(), size_t(kMaxPageColumns));
    const Page back = Page::deserialize(page.serialize());
    EXPECT_EQ(back.getCell(0, kMaxPageColumns - 1), CellValue::fromInteger(1));
    EXPECT_EQ(back.getCell(1, kMaxPageColumns - 1), CellValue::fromInteger(4));
}

TEST(PageFile, EveryCutShortFileIsRefused) {
    Page page = Page::create(1, 0);
    page.setRow(0, valuesOfEveryKind());
    page.setRow(2, {CellValue::fromText("after an empty row")});
    page.setRow(3, {CellValue::fromDateTimeText(DateTime{2024, 1, 5, 10, 30, 0}, " 2024-01-05 10:30:00")});
    for (uint32_t version : {1u, 2u, 3u, 4u}) {
        const std::string whole = page.serialize(version);
        EXPECT_EQ(rowByRow(whole), Page::deserialize(whole).rows) << "version " << version;
        for (size_t length = 0; length < whole.size(); ++length) {
            EXPECT_ANY_THROW(Page::deserialize(std::string_view(whole).substr(0, length)))
                << "version " << version << ", " << length << " of " << whole.size() << " bytes";
            EXPECT_ANY_THROW(rowByRow(std::string_view(whole).substr(0, length)))
                << "row by row, version " << version << ", " << length << " of " << whole.size() << " bytes";
        }
    }
}

TEST(PageCells, RowsAndColumnsGrowAsCellsAreStored) {
    Page page = Page::create(0, 2);
    page.setCell(5, 3, CellValue::fromInteger(1));
    EXPECT_EQ(page.rowCount, 6);
    EXPECT_EQ(page.columnCount, 4);
    ASSERT_EQ(page.rows.size(), 6u);
    for (const auto& row : page.rows) EXPECT_EQ(row.size(), 4u);
    EXPECT_TRUE(page.dirty);

    Page wide = Page::create(0, 5);
    wide.setRow(2, {CellValue::fromInteger(1), CellValue::fromInteger(2), CellValue::fromInteger(3)});
    EXPECT_EQ(wide.rowCount, 3);
    EXPECT_EQ(wide.columnCount, 5);
    EXPECT_TRUE(wide.rows[0].empty());
    EXPECT_TRUE(wide.getCell(2, 4).isEmpty());
    // A cell beyond a row stored narrower than the page.
    wide.setCell(2, 4, CellValue::fromText("end"));
    EXPECT_EQ(wide.getCell(2, 4), CellValue::fromText("end"));
    EXPECT_EQ(wide.getCell(2, 1), CellValue::fromInteger(2));
    wide.setCell(-1, 0, CellValue::fromInteger(9));
    EXPECT_EQ(wide.rowCount, 3);

    Page ten = Page::create(0, 10);
    ten.setRow(0, std::vector<CellValue>(10, CellValue::fromInteger(1)));
    EXPECT_EQ(ten.estimateSize(), 1104);
}

}  // namespace
