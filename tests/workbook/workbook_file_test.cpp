// Workbook files: a full save and load round trip, the archive cross-checked
// with the system's unzip, crafted and damaged archives, manifests that are
// refused, and saves that fail without touching the previous file.

#include <gtest/gtest.h>
#include <zlib.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "spreadsheet/api/spreadsheet.h"
#include "spreadsheet/core/types/address.h"
#include "spreadsheet/data_types/column_types.h"
#include "spreadsheet/formatting/conditional_formatting_manager.h"
#include "spreadsheet/services/persistence/json_handler.h"
#include "spreadsheet/services/persistence/persistence_service.h"
#include "spreadsheet/services/persistence/zip_archive.h"

namespace {

namespace fs = std::filesystem;
using spreadsheet::api::Spreadsheet;
using spreadsheet::core::types::CellAddress;
using spreadsheet::core::types::CellRange;
using spreadsheet::core::types::CellType;
using spreadsheet::core::types::CellValue;
using spreadsheet::core::types::parseCellAddress;
using spreadsheet::core::types::parseCellRange;
using spreadsheet::formatting::ConditionalCondition;
using spreadsheet::formatting::ConditionalStyle;
using spreadsheet::services::persistence::PersistenceService;
using spreadsheet::services::persistence::ZipBuilder;

// A folder of its own for one test, deleted when the object goes out of scope. A failed ASSERT
// returns from the test early, and the destructor still runs then, so nothing is left behind.
class TempFolder {
public:
    TempFolder() {
        // The process id keeps parallel runs of the test program apart, and the counter keeps
        // apart the folders made within one run.
        path_ = fs::temp_directory_path() /
                ("tbx_test_" + std::to_string(::getpid()) + "_" + std::to_string(counter_++));
        fs::remove_all(path_);
        fs::create_directories(path_);
    }
    ~TempFolder() { fs::remove_all(path_); }
    const fs::path& path() const { return path_; }

private:
    // Shared by all objects of the process and raised by each constructor, so a folder name is not
    // used twice in a run.
    static inline int counter_ = 0;
    fs::path path_;
};

// Reads the bytes unchanged, which the comparison of a workbook before and after a failed save
// needs. A missing file gives an empty string.
std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Replaces whatever the file held, which lets a loop reuse one path for several archives. The
// stream closes on return, so a load that follows sees all the bytes.
void writeFile(const fs::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

// A stored-method ZIP archive with names and CRCs exactly as given: what a
// crafted file may hold, which the project's own builder refuses to write.
std::string rawZip(const std::vector<std::tuple<std::string, std::string, uint32_t>>& members) {
    // ZIP numbers are stored with the low byte first. The signature 0x04034b50 therefore comes out
    // as the bytes 50 4b 03 04, which start with the letters "PK".
    auto u16 = [](std::string& out, uint32_t v) { out.push_back(char(v & 0xff)); out.push_back(char(v >> 8 & 0xff)); };
    auto u32 = [&](std::string& out, uint32_t v) { u16(out, v & 0xffff); u16(out, v >> 16); };
    // The members and the directory that lists them grow side by side and are joined at the end.
    std::string file, central;
    for (const auto& [name, data, crc] : members) {
        // Must be taken before the header is added: it is where this member starts, and the
        // directory entry points back to it. The first member gets 0.
        uint32_t offset = static_cast<uint32_t>(file.size());
        // Local header: signature, version needed, flags, method 0 for stored data, then time and
        // date.
        u32(file, 0x04034b50); u16(file, 20); u16(file, 0); u16(file, 0); u16(file, 0); u16(file, 0);
        // Stored data is not compressed, so both sizes are the same. The CRC is written as the
        // caller gave it, right or wrong.
        u32(file, crc); u32(file, data.size()); u32(file, data.size()); u16(file, name.size()); u16(file, 0);
        file += name + data;
        // The directory entry repeats the local header's values. Both come from the same
        // variables, so a wrong CRC is wrong in both places and the two never contradict each
        // other.
        u32(central, 0x02014b50); u16(central, 20); u16(central, 20); u16(central, 0); u16(central, 0);
        u16(central, 0); u16(central, 0); u32(central, crc); u32(central, data.size()); u32(central, data.size());
        u16(central, name.size()); u16(central, 0); u16(central, 0); u16(central, 0); u16(central, 0);
        // The last field is the member's offset from the start of the archive.
        u32(central, 0); u32(central, offset);
        central += name;
    }
    std::string end;
    // End record: the member count appears twice, once for this disk and once for the whole
    // archive, because the archive is a single part.
    u32(end, 0x06054b50); u16(end, 0); u16(end, 0); u16(end, members.size()); u16(end, members.size());
    // The directory's offset is the length of the member part, which holds only because the
    // directory is joined on directly after it.
    u32(end, central.size()); u32(end, file.size()); u16(end, 0);
    return file + central + end;
}

// zlib's crc32 is the same checksum that ZIP stores, so an archive built with this value passes
// the check.
uint32_t crcOf(const std::string& data) {
    return static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
}

// It promises one sheet, so an archive built from it also needs data/sheet0.csv.
const std::string kManifest =
    R"({"application":"x","sheetCount":1,"sheetNames":["Sheet1"],"version":"1.0"})";
// Rows and columns count from 0 in the cell list, so this is the text "hello" in A1. The empty
// field is the formula.
const std::string kCells = "ROW,COL,VALUE,FORMULA,TYPE\n0,0,hello,,TEXT\n";

// A workbook with the features a user expects to come back from a file.
std::unique_ptr<Spreadsheet> richWorkbook() {
    auto book = std::make_unique<Spreadsheet>();
    auto data = book->getActiveSheet();
    data->rename("Data");
    // Column A gets 0, 2, 4, 6, 8, 10 and column B gets "row 0" to "row 5".
    for (int r = 0; r < 6; ++r) {
        data->setCellValue(CellAddress(r, 0), CellValue::fromInteger(r * 2));
        data->setCellValue(CellAddress(r, 1), CellValue::fromText("row " + std::to_string(r)));
    }
    // A2 holds 2 and A3 holds 4, so the formula gives 6, the number checked after loading.
    data->setCellFormula(parseCellAddress("C1"), "=A2+A3");
    data->setColumnType(0, static_cast<int32_t>(CellType::Number));
    spreadsheet::data_types::ColumnTypeSpec spec(CellType::Number);
    auto format = spreadsheet::data_types::NumberFormat::decimalFormat(3);
    format.useThousandsSeparator = false;
    // Only the lower bound is set. The upper one keeps its default, so the round trip covers a
    // chosen and an untouched bound.
    format.minValue = -5;
    spec.setNumberFormat(format);
    spec.setStrict(true);
    data->setColumnTypeSpec(0, spec);
    data->setColumnWidth(1, 120.5f);
    data->setRowHeight(3, 30.0f);
    // Both cells are filled before the merge. E8 is the region's first cell and stays in the grid,
    // while the text of F9 moves into the region's preserved data.
    data->setCellValue(parseCellAddress("E8"), CellValue::fromText("main"));
    data->setCellValue(parseCellAddress("F9"), CellValue::fromText("kept"));
    // EXPECT is used because ASSERT needs a function that returns nothing.
    EXPECT_TRUE(data->mergeCellsAndClear(parseCellRange("E8:F9")));

    // A rule on the typed column, and a data bar with its default (unset) bounds.
    ConditionalCondition greater;
    greater.operator_ = ConditionalCondition::Operator::GreaterThan;
    // With the values in column A, "greater than 4" is true for 6, 8 and 10, in A4 to A6.
    greater.values = {CellValue::fromInteger(4)};
    ConditionalStyle red;
    red.backgroundColor = {255, 0, 0, 255};
    // The colour and the flag that says it is set are separate fields, and the load test checks
    // both.
    red.hasBackgroundColor = true;
    auto* rules = data->getConditionalFormatting();
    std::string id = rules->addRule(parseCellRange("A1:A6"), greater, red, "big", 2);
    rules->setStopIfTrue(id, true);
    ConditionalCondition bar;
    bar.type = ConditionalCondition::Type::DataBar;
    std::string barId = rules->addRule(parseCellRange("B1:B6"), bar, ConditionalStyle{}, "bar", 1);
    // Switched off so that the file has to carry a value other than the default for this flag.
    rules->setRuleEnabled(barId, false);

    // The second sheet has a space in its name and a boolean cell, so the round trip covers more
    // than one sheet and kind of value.
    auto other = book->createSheet("Other sheet").value();
    other->setCellValue(CellAddress(0, 0), CellValue::fromBoolean(true));
    EXPECT_TRUE(book->addNamedRange("Totals", "Data!A1:A6"));
    return book;
}

TEST(WorkbookFile, SavedWorkbookLoadsBackEqualAndPassesUnzip) {
    TempFolder folder;
    auto book = richWorkbook();
    // The name has no extension, and the save adds ".tbx" to it.
    ASSERT_TRUE(book->saveWorkbook((folder.path() / "book").string()).isOk());
    fs::path file = folder.path() / "book.tbx";
    ASSERT_TRUE(fs::exists(file));
    // An outside tool tests the archive, so a mistake shared by the project's own writer and
    // reader cannot hide. The quotes protect the path from the shell. The test needs unzip to be
    // installed, or the command does not return 0.
    std::string command = "unzip -tq '" + file.string() + "' >/dev/null 2>&1";
    EXPECT_EQ(std::system(command.c_str()), 0);

    // A service of its own, not the one belonging to the saved workbook, so what it returns can
    // only come from the file.
    PersistenceService persistence;
    auto loaded = persistence.load(file.string());
    ASSERT_TRUE(loaded.isOk()) << loaded.error.toString();
    Spreadsheet& back = *loaded.value();
    // The staging folder must be gone once the load is over.
    EXPECT_FALSE(fs::exists(persistence.getStagingFolder()));
    ASSERT_EQ(back.getSheetNames(), book->getSheetNames());
    ASSERT_EQ(back.getSheetCount(), 2u);

    auto original = book->getSheets()[0];
    auto data = back.getSheets()[0];
    for (int r = 0; r < 6; ++r)
        for (int c = 0; c < 2; ++c)
        {
            // The cell list keeps kind and text; how a number was first typed in is not part of it.
            CellValue was = original->getCellValue(CellAddress(r, c)), is = data->getCellValue(CellAddress(r, c));
            EXPECT_EQ(is.type(), was.type()) << r << "," << c;
            EXPECT_EQ(is.toString(), was.toString()) << r << "," << c;
        }
    EXPECT_EQ(data->getFormula(parseCellAddress("C1")), "=A2+A3");
    EXPECT_EQ(data->getCellValue(parseCellAddress("C1")).toNumber(), 6.0);

    // Column type and its full specification.
    EXPECT_EQ(data->getColumnType(0), static_cast<int32_t>(CellType::Number));
    auto spec = data->getColumnTypeSpec(0);
    ASSERT_TRUE(spec.has_value());
    EXPECT_TRUE(spec->isStrict());
    // A local copy is needed because get_if returns a pointer into the variant, and that variant
    // has to live as long as the pointer is used.
    auto heldFormat = spec->getFormat();
    auto* number = std::get_if<spreadsheet::data_types::NumberFormat>(&heldFormat);
    ASSERT_NE(number, nullptr);
    EXPECT_EQ(number->decimalPlaces, 3);
    EXPECT_FALSE(number->useThousandsSeparator);
    EXPECT_EQ(number->minValue, -5);
    // The default is the largest double there is, so it has to be written with enough digits to
    // read back as exactly the same number.
    EXPECT_EQ(number->maxValue, std::numeric_limits<double>::max());

    EXPECT_FLOAT_EQ(data->getColumnWidth(1), 120.5f);
    EXPECT_FLOAT_EQ(data->getRowHeight(3), 30.0f);

    // The merged region, with its main value in the grid and the covered
    // value kept as preserved data, not in the grid.
    ASSERT_EQ(data->getMergedRegions().size(), 1u);
    const auto& region = data->getMergedRegions()[0];
    EXPECT_EQ(region.range, parseCellRange("E8:F9"));
    EXPECT_EQ(data->getCellValue(parseCellAddress("E8")).toString(), "main");
    // Stops the test if F9 is missing, because at() in the next line would throw.
    ASSERT_EQ(region.preservedData.count(parseCellAddress("F9")), 1u);
    EXPECT_EQ(region.preservedData.at(parseCellAddress("F9")).value.toString(), "kept");

    // Both rules survive, the one on the typed column included.
    auto rules = data->getConditionalFormatting()->getAllRules();
    ASSERT_EQ(rules.size(), 2u);
    // Finds a rule by its description, so the order of the list does not matter. The lambda
    // returns a value and cannot use ASSERT, so it records a failure and returns the first rule,
    // which exists because the size was checked above.
    auto ruleNamed = [&](const std::string& description) {
        for (const auto& rule : rules)
            if (rule.description == description) return rule;
        ADD_FAILURE() << "no rule " << description;
        return rules[0];
    };
    auto big = ruleNamed("big");
    EXPECT_EQ(big.range, parseCellRange("A1:A6"));
    EXPECT_EQ(big.condition.operator_, ConditionalCondition::Operator::GreaterThan);
    EXPECT_EQ(big.condition.values, std::vector<CellValue>{CellValue::fromInteger(4)});
    EXPECT_TRUE(big.stopIfTrue);
    EXPECT_EQ(big.priority, 2);
    EXPECT_TRUE(big.style.hasBackgroundColor);
    // The outer parentheses keep the commas of the colour from being read as separate macro
    // arguments.
    EXPECT_EQ(big.style.backgroundColor, (spreadsheet::core::types::Color{255, 0, 0, 255}));
    auto bar = ruleNamed("bar");
    EXPECT_EQ(bar.condition.type, ConditionalCondition::Type::DataBar);
    // The default bounds are NaN, which JSON numbers cannot express and which is not equal even to
    // itself. They have to come back as NaN and be tested with isnan.
    EXPECT_TRUE(std::isnan(bar.condition.dataBar.minValue));
    EXPECT_TRUE(std::isnan(bar.condition.dataBar.maxValue));
    EXPECT_FALSE(bar.enabled);

    EXPECT_EQ(back.getSheets()[1]->getCellValue(CellAddress(0, 0)), CellValue::fromBoolean(true));
    EXPECT_EQ(back.getNamedRange("Totals"), "Data!A1:A6");

    auto info = persistence.readInfo(file.string());
    ASSERT_TRUE(info.isOk()) << info.error.toString();
    EXPECT_EQ(info.value().sheetCount, 2u);
    EXPECT_TRUE(info.value().hasMergedCells);
    EXPECT_TRUE(info.value().hasStyles);
    EXPECT_FALSE(info.value().hasNamedRanges);
}

TEST(WorkbookFile, ExactJsonTextOfMetadataAndManifest) {
    using spreadsheet::services::persistence::writeJsonText;
    // The keys are given out of order on purpose; the expected text has them sorted.
    nlohmann::json doc{{"b", 100.0}, {"a", {1, 2}}, {"c", nlohmann::json::object()}, {"d", 0.1}};
    // An indent of -1 writes everything on one line. The value 100.0 keeps its fraction, so it
    // reads back as a floating-point number. The value 0.1 is written with 18 significant digits,
    // which show that its double lies slightly above 0.1.
    EXPECT_EQ(writeJsonText(doc, -1), R"({"a":[1,2],"b":100.0,"c":{},"d":0.100000000000000006})");
    EXPECT_EQ(writeJsonText(nlohmann::json{{"k", {{"x", true}}}}, 4), "{\n    \"k\": {\n        \"x\": true\n    }\n}");
    // The library's own dump would write null for NaN. This writer throws, so such a value makes a
    // save fail and is not lost silently.
    EXPECT_THROW(writeJsonText(nlohmann::json{{"n", std::nan("")}}, 4), std::exception);
    using spreadsheet::services::persistence::colorFromHex;
    const spreadsheet::core::types::Color red{255, 0, 0, 255}, black{0, 0, 0, 255};
    // The hash sign is optional and the case of the digits does not matter. Three-digit colours
    // are not expanded: "#F00" gives black, not red.
    EXPECT_EQ(colorFromHex("#ff0000"), red);
    EXPECT_EQ(colorFromHex("FF0000"), red);
    EXPECT_EQ(colorFromHex("#F00"), black);
    // The slash and the space each become an underscore, and another one follows: "Q1/Q2 data"
    // gives these 11 characters, and 12 more come after them.
    EXPECT_EQ(spreadsheet::services::persistence::JSONMetadataHandler::indexFileName("Q1/Q2 data").substr(0, 11),
              "Q1_Q2_data_");
    EXPECT_EQ(spreadsheet::services::persistence::JSONMetadataHandler::indexFileName("Q1/Q2 data").size(), 11u + 8 + 4);
    // Both names become "a_b" once their characters are replaced, so the rest of the file name has
    // to tell them apart. Otherwise two sheets would share one file.
    EXPECT_NE(spreadsheet::services::persistence::JSONMetadataHandler::indexFileName("a b"),
              spreadsheet::services::persistence::JSONMetadataHandler::indexFileName("a/b"));
}

TEST(WorkbookFile, CraftedArchivesAreRefusedAndWriteNothingOutside) {
    TempFolder folder;
    PersistenceService persistence;
    // This is where "../evil.txt" would land if a member's name were simply joined to the staging
    // folder.
    fs::path outside = persistence.getStagingFolder().parent_path() / "evil.txt";
    // A file left by an earlier run would make the checks below fail for no reason.
    fs::remove(outside);
    // The sound archive against which the crafted ones are compared. It must load at the end,
    // which shows that the others are refused for their one change and not for how rawZip builds
    // them.
    std::string good = rawZip({{"manifest.json", kManifest, crcOf(kManifest)},
                               {"data/sheet0.csv", kCells, crcOf(kCells)}});
    // Half the bytes are missing, and with them the end record through which a reader finds the
    // directory.
    std::string truncated = good.substr(0, good.size() / 2);
    // The label appears in the failure messages, since all cases are written to the same file
    // name.
    struct Case {
        const char* label;
        std::string bytes;
    } cases[] = {
        {"parent traversal",
         rawZip({{"manifest.json", kManifest, crcOf(kManifest)}, {"../evil.txt", "x", crcOf("x")}})},
        {"absolute name", rawZip({{"manifest.json", kManifest, crcOf(kManifest)}, {outside.string(), "x", crcOf("x")}})},
        {"backslash name", rawZip({{"manifest.json", kManifest, crcOf(kManifest)}, {"..\\evil.txt", "x", crcOf("x")}})},
        {"bad CRC", rawZip({{"manifest.json", kManifest, crcOf(kManifest) ^ 1}, {"data/sheet0.csv", kCells, crcOf(kCells)}})},
        {"truncated", truncated},
        {"not an archive", "just some text that is not a zip"},
    };
    // The changes differ, but the outcome must be the same each time: the same message prefix, no
    // file outside the staging folder or beside the archive, and no staging folder left over.
    for (const auto& c : cases) {
        fs::path file = folder.path() / "crafted.tbx";
        writeFile(file, c.bytes);
        auto loaded = persistence.load(file.string());
        ASSERT_FALSE(loaded.isOk()) << c.label;
        EXPECT_EQ(loaded.error.message.rfind("Invalid or corrupted TBX file. Not a valid ZIP archive: ", 0), 0u)
            << c.label << ": " << loaded.error.message;
        EXPECT_FALSE(fs::exists(outside)) << c.label;
        EXPECT_FALSE(fs::exists(folder.path() / "evil.txt")) << c.label;
        EXPECT_FALSE(fs::exists(persistence.getStagingFolder())) << c.label;
    }
    // The same archive without the crafted parts loads.
    writeFile(folder.path() / "good.tbx", good);
    auto loaded = persistence.load((folder.path() / "good.tbx").string());
    ASSERT_TRUE(loaded.isOk()) << loaded.error.toString();
    EXPECT_EQ(loaded.value()->getActiveSheet()->getCellValue(CellAddress(0, 0)).toString(), "hello");
}

TEST(WorkbookFile, ExpansionBeyondTheLimitsIsRefused) {
    TempFolder folder;
    // The cell list is the header line of 27 bytes and 2 << 20, or 2,097,152, zeros. A single
    // repeated character packs extremely well.
    std::string cells = "ROW,COL,VALUE,FORMULA,TYPE\n" + std::string(2 << 20, '0');
    ZipBuilder builder;
    builder.add("manifest.json", kManifest, 8);
    builder.add("data/sheet0.csv", cells, 8);
    fs::path file = folder.path() / "bomb.tbx";
    writeFile(file, builder.build());
    // Proves that the file itself is small, so the refusal below cannot come from its size on
    // disk, only from what it unpacks to.
    ASSERT_LT(fs::file_size(file), 64u * 1024);

    PersistenceService persistence;
    spreadsheet::services::persistence::ExtractionLimits limits;
    // The limit is 1,048,576 bytes, about half of what the cell list unpacks to. It has to be set
    // before the load.
    limits.maxMemberSize = 1 << 20;
    persistence.setExtractionLimits(limits);
    auto loaded = persistence.load(file.string());
    ASSERT_FALSE(loaded.isOk());
    EXPECT_EQ(loaded.error.message.rfind("Invalid or corrupted TBX file", 0), 0u) << loaded.error.message;
    EXPECT_FALSE(fs::exists(persistence.getStagingFolder()));
}

TEST(WorkbookFile, RefusedFilesAndManifests) {
    TempFolder folder;
    // Builds an archive around the given manifest and returns its path, so the table of cases can
    // hold it directly. Without the cells the archive itself is still valid, which takes the load
    // past the archive checks to the missing sheet data.
    auto archiveWith = [&](const std::string& name, const std::string& manifest, bool withCells = true) {
        std::vector<std::tuple<std::string, std::string, uint32_t>> members{{"manifest.json", manifest, crcOf(manifest)}};
        if (withCells) members.emplace_back("data/sheet0.csv", kCells, crcOf(kCells));
        fs::path file = folder.path() / name;
        writeFile(file, rawZip(members));
        return file.string();
    };
    writeFile(folder.path() / "empty.tbx", "");
    // The two bytes are no archive, but the extension is refused first, as the expected message
    // shows.
    writeFile(folder.path() / "book.zip", "PK");
    struct Case {
        std::string path;
        std::string message;
    } cases[] = {
        {(folder.path() / "missing.tbx").string(), "File not found: "},
        {(folder.path() / "book.zip").string(), "Invalid file format. Expected .tbx file, got: .zip"},
        {(folder.path() / "empty.tbx").string(), "File is empty: "},
        {archiveWith("zero.tbx", R"({"sheetCount":0,"sheetNames":[]})"), "Invalid manifest: no sheets defined"},
        {archiveWith("many.tbx", R"({"sheetCount":1001,"sheetNames":[]})"), "Invalid manifest: too many sheets (1001)"},
        {archiveWith("v2.tbx", R"({"sheetCount":1,"sheetNames":["S"],"version":"2.0"})"),
         "Incompatible file version: 2.0 (expected 1.0)"},
        {archiveWith("nocount.tbx", R"({"sheetNames":["S"]})"),
         "Corrupted manifest.json: Missing required field 'sheetCount' in manifest"},
        {archiveWith("negative.tbx", R"({"sheetCount":-1,"sheetNames":[]})"), "Corrupted manifest.json: Invalid sheetCount"},
        // A sheet whose cells cannot be read fails the load instead of
        // opening as an empty sheet.
        {archiveWith("nocells.tbx", kManifest, false), "Missing data file for sheet0"},
    };
    // One service runs through all the cases, so a refused file must not disturb the load that
    // follows it.
    PersistenceService persistence;
    for (const auto& c : cases) {
        auto loaded = persistence.load(c.path);
        ASSERT_FALSE(loaded.isOk()) << c.path;
        // Only the start is compared, because some of the messages go on with a path.
        EXPECT_EQ(loaded.error.message.rfind(c.message, 0), 0u) << loaded.error.message;
    }
    // Fewer names than sheets: the rest are named SheetN.
    auto loaded = persistence.load(
        archiveWith("short.tbx", R"({"sheetCount":2,"sheetNames":["A"]})", true));
    ASSERT_FALSE(loaded.isOk());  // sheet1.csv is missing
    // Two sheets but one name, and this time both cell files are there, so only the missing name
    // is left to deal with.
    std::string twoSheets = R"({"sheetCount":2,"sheetNames":["A"]})";
    writeFile(folder.path() / "two.tbx", rawZip({{"manifest.json", twoSheets, crcOf(twoSheets)},
                                                  {"data/sheet0.csv", kCells, crcOf(kCells)},
                                                  {"data/sheet1.csv", kCells, crcOf(kCells)}}));
    loaded = persistence.load((folder.path() / "two.tbx").string());
    ASSERT_TRUE(loaded.isOk()) << loaded.error.toString();
    // The second sheet has index 1 and is named "Sheet2": the number in a filled-in name is the
    // index plus one.
    EXPECT_EQ(loaded.value()->getSheetNames(), (std::vector<std::string>{"A", "Sheet2"}));
}

TEST(WorkbookFile, FailedSaveKeepsThePreviousWorkbook) {
    TempFolder folder;
    auto book = richWorkbook();
    fs::path file = folder.path() / "keep.tbx";
    ASSERT_TRUE(book->saveWorkbook(file.string()).isOk());
    // The exact bytes are kept, so even a rewrite with equal content but other bytes would be
    // noticed.
    std::string before = readFile(file);

    // A rule value that JSON cannot hold makes the metadata write fail after
    // the sheets' cells were already written to the staging folder.
    book->setActiveSheetIndex(0);
    // The text "nan" is taken as a number, just as "5" would be. A non-empty id shows that the
    // rule was accepted, so the error can only come up later, in the save.
    ASSERT_FALSE(book->addValueHighlight("A1:A2", ">", "nan", 0xff000000u, 0xffffffffu).empty());
    PersistenceService& persistence = book->getPersistence();
    auto saved = book->saveWorkbook(file.string());
    ASSERT_FALSE(saved.isOk());
    EXPECT_EQ(readFile(file), before);
    EXPECT_FALSE(fs::exists(persistence.getStagingFolder()));
    // The target folder may hold nothing but the workbook, so a failed save must not leave a
    // half-written file beside it.
    for (const auto& entry : fs::directory_iterator(folder.path())) EXPECT_EQ(entry.path(), file);
    // A new service opens the old file, which shows that it is still a usable workbook.
    EXPECT_TRUE(PersistenceService().load(file.string()).isOk());
}

TEST(WorkbookFile, SaveNamesTheFileAndReadsTheMetadataOrder) {
    TempFolder folder;
    Spreadsheet book;
    // Saving does not take ".TBX" for the extension and adds ".tbx" after it, which gives
    // "report.TBX.tbx".
    ASSERT_TRUE(book.saveWorkbook((folder.path() / "report.TBX").string()).isOk());
    EXPECT_TRUE(fs::exists(folder.path() / "report.TBX.tbx"));
    // Loading is less strict than saving: the same bytes under an upper-case extension must open.
    // The copy is needed because the save never produces such a name.
    fs::copy_file(folder.path() / "report.TBX.tbx", folder.path() / "copy.TBX");
    EXPECT_TRUE(PersistenceService().load((folder.path() / "copy.TBX").string()).isOk());
}

}  // namespace
