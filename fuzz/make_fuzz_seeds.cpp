// Writes the starting corpus of every fuzz target, made by the engine's own
// writers: make_fuzz_seeds FOLDER fills FOLDER/<target>/.

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fuzz_support.h"
#include "spreadsheet/api/spreadsheet.h"
#include "spreadsheet/data_types/column_types.h"
#include "spreadsheet/formula/formula_updater.h"
#include "spreadsheet/macros/sheet_macro_manager.h"
#include "spreadsheet/services/cache/index_cache.h"
#include "spreadsheet/services/indexing/compact_implementations.h"
#include "spreadsheet/services/indexing/hmt_index.h"
#include "spreadsheet/services/indexing/hmt_serialization.h"
#include "spreadsheet/services/persistence/compression_handler.h"
#include "spreadsheet/services/persistence/csv_handler.h"
#include "spreadsheet/services/persistence/json_handler.h"
#include "spreadsheet/storage/paged/page.h"
#include "spreadsheet/storage/paged/paged_storage.h"
#include "spreadsheet/storage/sheet.h"

using namespace spreadsheet::core::types;
namespace fs = std::filesystem;
namespace indexing = spreadsheet::services::indexing;
using spreadsheet::services::persistence::CSVDataHandler;
using spreadsheet::storage::Sheet;
using spreadsheet::storage::paged::Page;
using spreadsheet::storage::paged::PagedStorage;

namespace {

// Set once by main before any seed function runs, since seed() resolves each target's folder
// against it. indexCacheSeeds has a local of the same name, which does not change where seeds go.
fs::path root;

// Creates the target's folder on demand. writeFile truncates, so a second run replaces the earlier
// seeds, and two seeds of one target under the same name would leave only the later one.
void seed(const char* target, const std::string& name, const std::string& bytes) {
    fs::create_directories(root / target);
    tamborix::fuzz::writeFile(root / target / name, bytes);
}

// Shared by the page, cell text and sheet seeds. Order and count matter to them: fillSheet derives
// addresses from the index and cellTextSeeds derives file names, so a value inserted in the middle
// moves all that follow.
std::vector<CellValue> valuesOfEveryKind() {
    return {CellValue::fromText("plain"),
            CellValue::fromText("{\"a\":1}", true),
            CellValue::fromText("a, \"quoted\"\nsecond line"),
            CellValue::fromNumberText(1234.5, "1,234.50"),
            CellValue::fromNumberFormatted(9.99, NumberPrecision::Decimal2, true, 2),
            CellValue::fromNumberFormatted(-0.5, NumberPrecision::Scientific),
            CellValue::fromInteger(42),
            CellValue::fromBooleanText(true, "yes"),
            CellValue::fromBoolean(false),
            CellValue::error(ErrorType::DIV0),
            CellValue::fromDate(Date{2024, 2, 29}),
            CellValue::fromTime(TimeOfDay{23, 59, 1}),
            CellValue::fromDateTime(DateTime{1999, 12, 31, 8, 0, 30}),
            CellValue::fromGeoPoint(GeoPoint{51.5, -0.12, "London"}, CoordinateSystem::GCJ02,
                                    GeoCoordinateType::Latitude),
            CellValue::none()};
}

// A sheet of every kind of value on a few rows, with formulas.
void fillSheet(Sheet& sheet) {
    const auto values = valuesOfEveryKind();
    // Five values go down each column: index 7 lands on row 2, column 1 (B3). The fifteen values
    // fill A1:C5, which keeps them clear of the formulas on row index 6.
    for (size_t i = 0; i < values.size(); ++i)
        sheet.setCellValue(CellAddress(static_cast<int32_t>(i % 5), static_cast<int32_t>(i / 5)), values[i]);
    sheet.setCellFormula(CellAddress(6, 0), "=SUM(A1:C3)*2");
    // B9 is a cell this function leaves unset, so the formula refers to an empty place, while the
    // SUM above covers filled cells of mixed types.
    sheet.setCellFormula(CellAddress(6, 1), "=B9");
    sheet.setCellFormula(CellAddress(6, 2), "=IF(A1>2,\"big\",\"small\")");
}

void pageSeeds() {
    Page page = Page::create(3, 0);
    page.setRow(0, valuesOfEveryKind());
    // Only rows 0, 4 and 7 are given values, so the page has gaps between written rows as well as
    // rows of very different widths.
    page.setCell(4, 2, CellValue::fromNumberText(0.1, "0.10"));
    page.setRow(7, {CellValue::fromText("after empty rows")});
    // One page is written in all three versions, so the seeds differ in encoding and not in what
    // was put in.
    seed("fuzz_page_file", "every_kind_v2", page.serialize(2));
    seed("fuzz_page_file", "every_kind_v3", page.serialize(3));
    seed("fuzz_page_file", "every_kind_v1", page.serialize(1));
    seed("fuzz_page_file", "empty", Page::create(0, 2).serialize());
}

// Takes two snapshots of one store's meta file. Each must be read straight after its
// writePagedMeta call, because the second write goes to the same meta.bin.
void metaSeeds(const fs::path& scratch) {
    PagedStorage store((scratch / "paged").string());
    store.create((scratch / "source.csv").string(), 3, 4);
    store.writePagedMeta();
    seed("fuzz_meta_file", "empty", tamborix::fuzz::readFile(fs::path(store.getStorageFolder()) / "meta.bin"));
    store.setHeader(true);
    store.setRow(0, {CellValue::fromText("id"), CellValue::fromText("name"), CellValue::empty()});
    // Row 41 is written with nothing set between it and row 0, so the second snapshot describes a
    // store reaching well past its header.
    store.setCellValue(41, 2, CellValue::fromInteger(5));
    store.writePagedMeta();
    seed("fuzz_meta_file", "header", tamborix::fuzz::readFile(fs::path(store.getStorageFolder()) / "meta.bin"));
    // Comes last because meta.bin is read from the store's own folder, and both seeds have been
    // copied out by now.
    store.closeAndDelete();
}

void hmtSeeds(const fs::path& scratch) {
    // Goes through a scratch file because the index saves to a path. The last four bytes are cut
    // off before seeding: a 100-byte file gives a 96-byte seed.
    auto save = [&](indexing::HMTIndex& index, const char* name) {
        index.saveToFile(scratch / name);
        const std::string file = tamborix::fuzz::readFile(scratch / name);
        seed("fuzz_hmt_file", name, file.substr(0, file.size() - 4));  // the target appends the CRC
    };
    indexing::HMTIndex empty;
    save(empty, "empty");
    indexing::HMTIndex small;
    small.insert("ab", 0);
    small.insert("cd", 1);
    save(small, "leaf");
    // Enough near-equal texts for routing nodes and BK leaves.
    indexing::HMTIndex large;
    std::vector<indexing::HMTEntry> entries;
    // 150 is a multiple of 3, so rows sharing a number also share the suffix: rows 3, 153, 303 and
    // 453 all hold "item3x". The 600 rows therefore give 150 distinct texts, each on four rows.
    for (uint64_t row = 0; row < 600; ++row) {
        std::string text = "item" + std::to_string(row % 150) + (row % 3 == 0 ? "x" : "");
        // The text is added to the pool of the index that will be built, and the entry keeps what
        // add returns. Entries made from another index's pool would not belong to this one.
        entries.push_back(indexing::HMTEntry{large.stringPool().add(text), row});
    }
    large.build(entries);
    save(large, "tree");
}

void cellListAndCsvSeeds(const fs::path& scratch) {
    Sheet sheet("S");
    fillSheet(sheet);
    CSVDataHandler handler;
    handler.writeCellList(&sheet, (scratch / "cells.csv").string());
    seed("fuzz_cell_list", "sheet", tamborix::fuzz::readFile(scratch / "cells.csv"));
    handler.writeGrid(&sheet, (scratch / "grid.csv").string());
    const std::string grid = tamborix::fuzz::readFile(scratch / "grid.csv");
    // The seed starts with a zero byte ahead of the CSV text. The count-and-character constructor
    // is needed, as a "\0" literal would be read as an empty C string and add nothing.
    seed("fuzz_csv_import", "grid_comma", std::string(1, '\0') + grid);

    Sheet table("T");
    const char* header[] = {"id", "date", "amount", "flag"};
    for (int32_t c = 0; c < 4; ++c) table.setCellValue(CellAddress(0, c), CellValue::fromText(header[c]));
    for (int32_t r = 1; r < 30; ++r) {
        table.setCellValue(CellAddress(r, 0), CellValue::fromInteger(r));
        // The day stays within 1 to 28, so each date exists whichever month it meets, February
        // included. Row 28 gives month 5, day 1.
        table.setCellValue(CellAddress(r, 1), CellValue::fromDate(Date{2024, 1 + r % 12, 1 + r % 28}));
        table.setCellValue(CellAddress(r, 2), CellValue::fromNumberText(r * 1000.25, std::to_string(r) + ",000.25"));
        table.setCellValue(CellAddress(r, 3), CellValue::fromBoolean(r % 2 == 0));
    }
    // Set only after the first grid is written, so that one keeps the handler's default delimiter
    // and just this table uses semicolons. Its seed is marked with a leading byte of 1.
    handler.setDelimiter(';');
    handler.writeGrid(&table, (scratch / "table.csv").string());
    seed("fuzz_csv_import", "table_semicolon", std::string(1, '\1') + tamborix::fuzz::readFile(scratch / "table.csv"));
}

void formulaSeeds() {
    using spreadsheet::formula::FormulaUpdater;
    const char* formulas[] = {"=SUM(A1:C3)*2",          "=IF(A1>2,\"big\",\"small\")", "=AVERAGE(A1:B3)/0",
                              "=CONCATENATE(\"a\",A2)", "=$A$1+A$2-$B1",              "=-(-(1+2)^3)%",
                              "=MAX(A:A)&\" \"&MIN(1,2)", "=COUNT(A1:A3,B1)<>3"};
    int n = 0;
    for (const char* formula : formulas) {
        seed("fuzz_formula", "formula" + std::to_string(n++), formula);
        // The counter moves on for both seeds, so even numbers hold the formulas as listed and odd
        // ones the same formulas rewritten for inserted rows. Eight formulas give formula0 to
        // formula15.
        seed("fuzz_formula", "formula" + std::to_string(n++), FormulaUpdater::updateFormulaForInsertRows(formula, 1, 2));
    }
}

void columnTypeSeeds() {
    spreadsheet::data_types::ColumnTypeManager manager;
    // The typed columns are 0, 3 and 7, so the document has gaps between column numbers and cannot
    // be taken for a plain run from zero.
    manager.setSpec(0, spreadsheet::data_types::ColumnTypeSpec(CellType::Number));
    manager.setSpec(3, spreadsheet::data_types::ColumnTypeSpec(CellType::Date));
    manager.setSpec(7, spreadsheet::data_types::ColumnTypeSpec(CellType::Boolean));
    seed("fuzz_column_types_json", "three", manager.toJSON().dump());
}

void cellTextSeeds() {
    int n = 0;
    for (const CellValue& value : valuesOfEveryKind()) {
        // Each value is paired with all eight choices, giving 120 seeds. The value at index 6 with
        // choice 3 becomes text51 (6 * 8 + 3).
        for (uint8_t choice = 0; choice < 8; ++choice) {
            // choice, column type, decimal and grouping separators, date pattern, then the text
            std::string bytes{static_cast<char>(choice), static_cast<char>(value.type()), 0, 0, 1};
            // The five leading bytes include zeros. They survive because the string was built from
            // a list of characters and carries its own length.
            seed("fuzz_cell_text", "text" + std::to_string(n++), bytes + value.toString());
        }
    }
}


void archiveSeeds(const fs::path& scratch) {
    using spreadsheet::services::persistence::CompressionHandler;
    const fs::path book = scratch / "book";
    fs::create_directories(book / "sheets");
    tamborix::fuzz::writeFile(book / "metadata.json", "{\"version\":\"1.0\",\"sheets\":[]}");
    tamborix::fuzz::writeFile(book / "sheets" / "Sheet1.csv", "A1,1\nB2,\"two, quoted\"\n");
    CompressionHandler handler;
    // The archives are written beside the book folder and not inside it, so neither is packed into
    // itself or into the other.
    handler.compressDirectory(book, scratch / "deflated.zip");
    seed("fuzz_workbook_archive", "deflated", tamborix::fuzz::readFile(scratch / "deflated.zip"));
    // Method 0 is the ZIP format's stored method, so this second archive holds the same files
    // without compression.
    handler.setCompressionMethod(0);
    handler.compressDirectory(book, scratch / "stored.zip");
    // Adds a member with no bytes to the finished archive. It has to follow compressDirectory,
    // which makes the file, and precede the read that turns it into a seed.
    handler.addFile(scratch / "stored.zip", "data/empty.idx", "");
    seed("fuzz_workbook_archive", "stored", tamborix::fuzz::readFile(scratch / "stored.zip"));
}

// Mixes texts, booleans, numbers and a date in one column, so each index is built from values of
// foreign types too. "north" stands at positions 0 and 7 to give a repeated text.
std::vector<CellValue> mixedColumn() {
    return {CellValue::fromText("north"), CellValue::fromBoolean(true),   CellValue::fromInteger(7),
            CellValue::fromNumberText(-2.5, "-2.5"), CellValue::fromText("south"), CellValue::fromBoolean(false),
            CellValue::fromDate(Date{2024, 2, 29}), CellValue::fromText("north")};
}

// The first byte chooses the reader: 0 range, 1 boolean, 2 text, 3 a sheet's store.
void compactIndexSeeds() {
    const auto values = mixedColumn();
    auto put = [](uint8_t choice, const char* name, const std::vector<uint8_t>& blob) {
        seed("fuzz_compact_index", name, std::string(1, static_cast<char>(choice)) + std::string(blob.begin(), blob.end()));
    };
    indexing::CompactRangeIndex range;
    range.build(values);
    put(0, "range", range.serialize());
    indexing::CompactBoolIndex flags;
    flags.build(values);
    put(1, "bool", flags.serialize());
    indexing::CompactTextIndex texts;
    texts.build(values);
    put(2, "text", texts.serialize());
    indexing::IndexManager store;
    // The same values are indexed for three columns with differing arguments, so the serialized
    // store holds more than a single column.
    store.buildColumnIndex(0, values, 2, true);
    store.buildColumnIndex(1, values, 4, false);
    store.buildColumnIndex(2, values, 3, false);
    put(3, "store", store.serialize());
}

// The first byte chooses the file: 0 "cache.json", 1 "meta.json", 2 "index_map.json".
void indexCacheSeeds(const fs::path& scratch) {
    using spreadsheet::services::cache::IndexCacheManager;
    const fs::path root = scratch / "index-cache";
    const std::string dataPath = (scratch / "data.csv").string();
    // The data file has to exist before the manager is used and keep its bytes until the folder
    // name below is worked out from its hash.
    tamborix::fuzz::writeFile(dataPath, "id,name\n1,north\n2,south\n");
    IndexCacheManager manager(root);
    manager.saveColumnIndex(dataPath, 1, "name", "north\nsouth\n", "art", {1, 2, 3}, "string", 2, 5);
    manager.saveColumnIndex(dataPath, 0, "id", "1\n2\n", "range", {4, 5}, "number", 2, 1, {}, {1.0, 2.0, false});
    // Repeats how the manager names a data file's folder. If the two ever differed, readFile would
    // answer an empty string and the meta and index_map seeds would shrink to their leading byte
    // without any error.
    const fs::path folder = root / IndexCacheManager::compactHash(IndexCacheManager::fileMD5(dataPath));
    seed("fuzz_index_cache_json", "cache", std::string(1, '\0') + tamborix::fuzz::readFile(root / "cache.json"));
    seed("fuzz_index_cache_json", "meta", std::string(1, '\1') + tamborix::fuzz::readFile(folder / "meta.json"));
    seed("fuzz_index_cache_json", "index_map",
         std::string(1, '\2') + tamborix::fuzz::readFile(folder / "index_map.json"));
}

void macroSeeds() {
    spreadsheet::api::Spreadsheet book;  // starts with "Sheet1"
    // Made before the macros because the second one is attached to this sheet.
    book.createSheet("Data");
    spreadsheet::macros::SheetMacroManager manager(&book);
    const std::string id = manager.createMacro("Sheet1", "Totals", "SET total 0\nMESSAGE done", "sums up");
    manager.addTrigger(id, spreadsheet::macros::MacroTrigger::OnSheetOpen);
    // Contrasts with the first macro: no trigger, an empty last argument and quotes in the code,
    // which the JSON writer must escape.
    manager.createMacro("Data", "Quiet", "MESSAGE \"quoted, text\"", "");
    seed("fuzz_macros_json", "two", manager.toJSON().dump(2));
}

void sheetMetadataSeeds(const fs::path& scratch) {
    spreadsheet::api::Spreadsheet book;  // starts with "Sheet1"
    auto sheet = book.getSheetByName("Sheet1").value();
    // Gives the book the same two sheets, "Sheet1" and "Data", that the metadata target's
    // workbook() creates, so the sheet names in the seed match sheets there.
    book.createSheet("Data");
    fillSheet(*sheet);
    sheet->setHeaderRow(true, 0);
    sheet->setColumnWidth(1, 120.5f);
    sheet->setRowHeight(3, 30.0f);
    book.addNamedRange("Totals", "Sheet1!A1:C3");
    spreadsheet::services::persistence::JSONMetadataHandler handler;
    handler.writeMetadata(book, scratch / "metadata.json");
    seed("fuzz_sheet_metadata_json", "sheet", tamborix::fuzz::readFile(scratch / "metadata.json"));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s FOLDER\n", argv[0]);
        return 2;
    }
    // Must come before the seed functions. A relative folder is taken from the current directory.
    root = argv[1];
    // The seed functions share this folder, so the names they use in it must not clash. It is
    // removed at exit, by which time seed() has copied the results under root.
    const fs::path scratch = tamborix::fuzz::scratchFolder();
    pageSeeds();
    metaSeeds(scratch);
    hmtSeeds(scratch);
    cellListAndCsvSeeds(scratch);
    formulaSeeds();
    columnTypeSeeds();
    cellTextSeeds();
    archiveSeeds(scratch);
    compactIndexSeeds();
    indexCacheSeeds(scratch);
    macroSeeds();
    sheetMetadataSeeds(scratch);
    return 0;
}
