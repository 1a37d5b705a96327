// Column types of a sheet: inference, stored types and specifications under
// the column order, validation and conversion on write, format properties,
// conditional formats across type changes and edits, and indexing of typed
// columns.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "sheet_fakes.h"
#include "spreadsheet/storage/sheet.h"

namespace {

using spreadsheet::core::types::CellAddress;
using spreadsheet::core::types::CellType;
using spreadsheet::core::types::CellValue;
using spreadsheet::core::types::parseCellAddress;
using spreadsheet::core::types::parseCellRange;
using spreadsheet::data_types::ColumnTypeSpec;
using spreadsheet::formatting::ConditionalCondition;
using spreadsheet::formatting::ConditionalStyle;
using spreadsheet::storage::Sheet;

// Addresses in these tests are written in A1 form and name logical columns, the ones the user
// sees. An installed column order decides which physical column stands behind a letter.
CellAddress A(const char* a1) { return parseCellAddress(a1); }
CellValue N(int64_t n) { return CellValue::fromInteger(n); }
// The sheet's type getters and setters work with plain integers, so the enumerators are cast once
// here.
int32_t code(CellType type) { return static_cast<int32_t>(type); }

TEST(SheetColumnTypes, InferenceFromDataValues) {
    Sheet sheet("S");
    // Row 0 becomes the header, which keeps "Amount" out of the inference. The data values of
    // column B are then 1, 2 and "x", and two numbers against one text give Number.
    sheet.setHeaderRow(true, 0);
    sheet.setCellValue(A("B1"), CellValue::fromText("Amount"));
    sheet.setCellValue(A("B2"), N(1));
    sheet.setCellValue(A("B3"), N(2));
    sheet.setCellValue(A("B4"), CellValue::fromText("x"));
    EXPECT_EQ(sheet.getColumnType(1), code(CellType::Number));
    EXPECT_EQ(sheet.getColumnTypeOfIndex(1), code(CellType::Number));
    // Column F was never written, so there is nothing to infer from and the answer is Empty.
    EXPECT_EQ(sheet.getColumnType(5), code(CellType::Empty));

    // Only the first 100 non-empty values count, however far down they are.
    Sheet sparse("S");
    // The hundred texts sit at rows 0, 9000, 18000 and so on up to 891000, all above the numbers
    // that start at row 900000. They use up the sample of 100, so Text wins although the column
    // holds 150 numbers. Counting all values would give Number, and stopping after a fixed stretch
    // of rows would see fewer texts.
    for (int32_t row = 0; row < 100; ++row) sparse.setCellValue(CellAddress(row * 9000, 0), CellValue::fromText("t"));
    for (int32_t row = 0; row < 150; ++row) sparse.setCellValue(CellAddress(900000 + row, 0), N(row));
    EXPECT_EQ(sparse.getColumnType(0), code(CellType::Text));
    // A column whose values all lie past row 1,048,576 of a sheet that holds them.
    Sheet tall("S");
    for (int32_t row = 1048576; row < 1048586; ++row) tall.setCellValue(CellAddress(row, 0), N(row));
    EXPECT_EQ(tall.getColumnType(0), code(CellType::Number));

    // A stored type wins over the values.
    sheet.setColumnType(1, code(CellType::Text));
    // Column B still holds its two numbers, so Text can come only from the stored type.
    EXPECT_EQ(sheet.getColumnType(1), code(CellType::Text));
}

TEST(SheetColumnTypes, TypesSpecsAndMetadataLiveUnderThePhysicalColumn) {
    Sheet sheet("S");
    // Entry i of the order is the physical column shown at logical position i, so logical 0 is
    // physical 1 and logical 1 is physical 0.
    sheet.setColumnOrder({1, 0});
    sheet.setColumnType(0, code(CellType::Text));
    EXPECT_EQ(sheet.getColumnType(0), code(CellType::Text));
    ASSERT_TRUE(sheet.getColumnTypeSpec(0).has_value());
    EXPECT_EQ(sheet.getColumnTypeSpec(0)->getType(), CellType::Text);
    // The type manager is asked with physical numbers, while the sheet's own getters translate
    // first. The specification set for logical 0 must therefore be found under 1 here and must be
    // absent under 0.
    EXPECT_TRUE(sheet.getColumnTypeManager().hasSpec(1));
    EXPECT_FALSE(sheet.getColumnTypeManager().hasSpec(0));

    // The new record holds the defaults; the logical column reads it.
    Sheet::ColumnMetadata metadata = sheet.getColumnMetadata(0);
    EXPECT_EQ(metadata, Sheet::ColumnMetadata());
    EXPECT_EQ(metadata.precision, 2);
    EXPECT_EQ(metadata.numberFormat, "decimal");
    EXPECT_EQ(metadata.dateFormat, "yyyy-MM-dd");
    EXPECT_EQ(metadata.timezone, "UTC");
    EXPECT_EQ(metadata.currencySymbol, "$");
    EXPECT_EQ(metadata.currencyPosition, "prefix");
    EXPECT_EQ(metadata.percentMultiplier, 100.0);
    EXPECT_EQ(metadata.projection, "WGS84");
    EXPECT_EQ(metadata.geoFormat, "decimal-degrees");

    // This is written through logical 0 while the order is active, so it belongs to physical 1.
    // Once the order is dropped below, logical and physical numbers agree and the time zone must
    // show up at column 1, with column 0 back at the default.
    sheet.setColumnFormatProperty(0, "timezone", "Europe/Berlin");
    sheet.setColumnOrder({});
    EXPECT_EQ(sheet.getColumnMetadata(1).timezone, "Europe/Berlin");
    EXPECT_EQ(sheet.getColumnMetadata(0).timezone, "UTC");

    // Removing the specification keeps the metadata; the type is inferred again.
    sheet.setCellValue(A("B1"), N(3));
    // The 3 written to B1 is what inference finds once the stored Text type is gone. The time zone
    // has to survive, because the metadata record is separate from the specification.
    sheet.removeColumnTypeSpec(1);
    EXPECT_FALSE(sheet.hasColumnTypeSpec(1));
    EXPECT_EQ(sheet.getColumnType(1), code(CellType::Number));
    EXPECT_EQ(sheet.getColumnMetadata(1).timezone, "Europe/Berlin");
    EXPECT_FALSE(sheet.getColumnTypeSpec(1).has_value());
}

TEST(SheetColumnTypes, FormatProperties) {
    // One property write and the field it should end up in. The reader turns that field into text,
    // so that flags, numbers and strings share one table.
    struct Case {
        const char* key;
        const char* value;
        // The lambdas in the table capture nothing, which is what lets them convert to this plain
        // function pointer. A capturing lambda would not compile here.
        std::string (*read)(const Sheet::ColumnMetadata&);
        const char* expected;
    };
    // Flags go through std::to_string, so they read "0" or "1"; "true" sets the separator flag and
    // "yes" does not. The key "position" lands in the general property map and leaves
    // currencyPosition at its default, which is why the last row expects "suffix" followed by
    // "prefix".
    const std::vector<Case> cases = {
        {"thousandsSeparator", "yes", [](const Sheet::ColumnMetadata& m) { return std::to_string(m.thousandsSeparator); }, "0"},
        {"thousandsSeparator", "true", [](const Sheet::ColumnMetadata& m) { return std::to_string(m.thousandsSeparator); }, "1"},
        {"precision", "5", [](const Sheet::ColumnMetadata& m) { return std::to_string(m.precision); }, "5"},
        {"dateFormat", "dd.MM.yyyy", [](const Sheet::ColumnMetadata& m) { return m.dateFormat; }, "dd.MM.yyyy"},
        {"projection", "EPSG:3857", [](const Sheet::ColumnMetadata& m) { return m.projection; }, "EPSG:3857"},
        {"numberFormat", "percent", [](const Sheet::ColumnMetadata& m) { return m.numberFormat; }, "percent"},
        {"currencySymbol", "EUR", [](const Sheet::ColumnMetadata& m) { return m.currencySymbol; }, "EUR"},
        {"position", "suffix", [](const Sheet::ColumnMetadata& m) { return m.properties.at("position") + m.currencyPosition; }, "suffixprefix"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        // A new sheet for each row keeps one property from hiding the result of the next.
        Sheet sheet("S");
        sheet.setColumnFormatProperty(2, c.key, c.value);
        EXPECT_EQ(c.read(sheet.getColumnMetadata(2)), c.expected);
    }

    Sheet sheet("S");
    sheet.setColumnFormatProperty(0, "dateFormat", "d/M/yy");
    // "two" is not a number, so the call throws. The record must come out as it was before:
    // precision at the default 2 and the date format set just above still in place.
    EXPECT_THROW(sheet.setColumnFormatProperty(0, "precision", "two"), std::exception);
    EXPECT_EQ(sheet.getColumnMetadata(0).precision, 2);
    EXPECT_EQ(sheet.getColumnMetadata(0).dateFormat, "d/M/yy");
}

TEST(SheetColumnTypes, WritesThroughTheSpecification) {
    Sheet sheet("S");
    sheet.setColumnTypeSpec(0, ColumnTypeSpec(CellType::Number).setStrict(true));
    // This 1 is the value the refused write below must leave in the cell.
    sheet.setCellValue(A("A1"), N(1));

    // A rejected value without conversion answers the specification's message.
    const CellValue word = CellValue::fromText("abc");
    // The check runs first because its message is the reference: the refused write has to report
    // the same text and not one of its own.
    auto check = sheet.validateValueForColumn(A("A1"), word);
    ASSERT_FALSE(check.isValid);
    // The last argument switches conversion. With false, a value the specification rejects is
    // refused outright.
    auto refused = sheet.setCellValueForColumn(A("A1"), word, false);
    ASSERT_FALSE(refused.isOk());
    EXPECT_EQ(refused.error.message, check.message);
    EXPECT_EQ(sheet.getCellValue(A("A1")), N(1));

    // Conversion stores the converted value, or the specification's suggestion
    // for a value it rejects; a column without a type takes anything.
    ASSERT_TRUE(sheet.setCellValueForColumn(A("A2"), CellValue::fromNumberFormatted(2.71828), true).isOk());
    // With conversion on, 2.71828 is stored rounded to two decimals, as 2.72.
    EXPECT_EQ(sheet.getCellValue(A("A2")).toNumber(), 2.72);
    ColumnTypeSpec whole(CellType::Number);
    whole.setNumberFormat(spreadsheet::data_types::NumberFormat::integerFormat());
    sheet.setColumnTypeSpec(2, whole);
    ASSERT_FALSE(sheet.validateValueForColumn(A("C1"), CellValue::fromNumberFormatted(2.7)).isValid);
    ASSERT_TRUE(sheet.setCellValueForColumn(A("C1"), CellValue::fromNumberFormatted(2.7), true).isOk());
    // The whole-number format rejects 2.7, and the suggestion that gets stored is 2. The fraction
    // is cut off; rounding would have given 3.
    EXPECT_EQ(sheet.getCellValue(A("C1")), N(2));
    EXPECT_TRUE(sheet.validateValueForColumn(A("B1"), word).isValid);
    ASSERT_TRUE(sheet.setCellValueForColumn(A("B1"), word, false).isOk());
    EXPECT_EQ(sheet.formatCellForColumn(A("B1")), "abc");

    // The write's own failure is passed on.
    auto failed = sheet.setCellValueForColumn(CellAddress(-1, 1), word, false);
    ASSERT_FALSE(failed.isOk());
    EXPECT_EQ(failed.error.message, "Invalid cell address: row=-1, col=1");

    std::vector<uint64_t> validated;
    // The callback is installed late, so the validations above leave no trace in the list. Of the
    // two calls below, A3 reports column 0, and B3 reports nothing because its column has no
    // specification.
    sheet.setColumnValidationCallback(
        [&](uint64_t column, const spreadsheet::data_types::ColumnValidationResult&) { validated.push_back(column); });
    sheet.validateValueForColumn(A("A3"), N(2));
    sheet.validateValueForColumn(A("B3"), N(2));
    EXPECT_EQ(validated, (std::vector<uint64_t>{0}));
}

TEST(SheetColumnTypes, ConditionalFormatsAcrossEditsAndTypeChanges) {
    Sheet sheet("S");
    // Logical A is physical 1 and logical B is physical 0. The rules below are given as logical
    // ranges, so a type change has to be matched to them through this order.
    sheet.setColumnOrder({1, 0});
    auto* formats = sheet.getConditionalFormatting();
    ConditionalCondition over10;
    over10.operator_ = ConditionalCondition::Operator::GreaterThan;
    over10.values.push_back(N(10));
    ConditionalStyle bold;
    bold.fontBold = bold.hasFontBold = true;
    formats->addRule(parseCellRange("A1:A5"), over10, bold, "", 0);
    formats->addRule(parseCellRange("B1:B5"), over10, bold, "", 0);

    // Edits re-evaluate the cell.
    sheet.setCellValue(A("A1"), N(11));
    sheet.setCellValue(A("B1"), N(12));
    EXPECT_TRUE(formats->getCellFormat(A("A1")).fontBold);
    sheet.setCellValue(A("A1"), N(3));
    EXPECT_FALSE(formats->getCellFormat(A("A1")).fontBold);
    sheet.setCellValue(A("A1"), N(30));
    EXPECT_TRUE(formats->getCellFormat(A("A1")).fontBold);

    // A type change of logical A (physical B) drops A's rule only, by
    // either way of setting the type.
    sheet.setColumnTypeSpec(0, ColumnTypeSpec(CellType::Number));
    ASSERT_EQ(formats->getAllRules().size(), 1u);
    EXPECT_EQ(formats->getAllRules()[0].range, parseCellRange("B1:B5"));
    EXPECT_FALSE(formats->getCellFormat(A("A1")).fontBold);
    EXPECT_TRUE(formats->getCellFormat(A("B1")).fontBold);
    // The surviving rule must still be live and not just listed: 1 is not above 10, so B1 loses
    // its bold.
    sheet.setCellValue(A("B1"), N(1));
    EXPECT_FALSE(formats->getCellFormat(A("B1")).fontBold);

    // This is the second way of setting a type, by its code, and it must drop the rule of logical
    // B in the same manner.
    sheet.setColumnType(1, code(CellType::Text));
    EXPECT_TRUE(formats->getAllRules().empty());
}

// An index manager whose indexes hold one row, row 0, of one physical column only.
class OneColumnIndexManager : public tamborix::test::RecordingIndexManager {
public:
    explicit OneColumnIndexManager(uint64_t column) : column(column) {}
    // Claiming an index for each column invites a caller to search the index instead of reading
    // the cells.
    bool hasIndex(uint64_t) override { return true; }
    // The value asked for is ignored, so an answer taken from here depends on the column number
    // alone.
    spreadsheet::services::indexing::RowList searchExact(uint64_t asked, const CellValue&) override {
        return asked == column ? spreadsheet::services::indexing::RowList{0} : spreadsheet::services::indexing::RowList{};
    }
    uint64_t column;
};

TEST(SheetColumnTypes, ConditionalFormatsReadTheColumnTheUserSees) {
    // Logical A is physical B; the sheet's indexes are kept by physical column,
    // so formats over logical columns must not take their answers from them.
    Sheet sheet("S");
    // Column 1 is where A1's value is stored. If the formats asked the indexes with logical
    // numbers, A would be told no rows and B would be told row 0, so B1 would turn bold and A1
    // would not, the exact opposite of what the checks below expect.
    sheet.setIndexManager(std::make_shared<OneColumnIndexManager>(1));
    sheet.setColumnOrder({1, 0});
    sheet.setCellValue(A("A1"), N(5));
    sheet.setCellValue(A("B1"), N(6));
    ConditionalCondition five;
    five.operator_ = ConditionalCondition::Operator::Equal;
    five.values.push_back(N(5));
    ConditionalStyle bold;
    bold.fontBold = bold.hasFontBold = true;
    sheet.getConditionalFormatting()->addRule(parseCellRange("A1:B200"), five, bold, "", 0);
    sheet.getConditionalFormatting()->applyToRange(parseCellRange("A1:B200"));
    EXPECT_TRUE(sheet.getConditionalFormatting()->getCellFormat(A("A1")).fontBold);
    EXPECT_FALSE(sheet.getConditionalFormatting()->getCellFormat(A("B1")).fontBold);
}

TEST(SheetColumnTypes, TypedColumnsAreIndexedWithTheirHints) {
    Sheet sheet("S");
    sheet.setCellValue(A("A1"), CellValue::fromText("a"));
    sheet.setCellValue(A("B1"), N(1));
    sheet.setCellValue(A("C1"), CellValue::fromBoolean(true));
    // The types are stored before there is an index manager, so the builds checked below are set
    // off by installing it.
    sheet.setColumnType(0, code(CellType::Text));
    sheet.setColumnType(1, code(CellType::Number));
    sheet.setColumnType(2, code(CellType::Boolean));
    sheet.setColumnType(3, code(CellType::Date));  // no values: nothing to build

    // The test keeps its own shared pointer so that it can read the records after the sheet has
    // been given the manager.
    auto index = std::make_shared<tamborix::test::RecordingIndexManager>();
    sheet.setIndexManager(index);
    ASSERT_EQ(index->builds.size(), 3u);
    std::vector<std::pair<uint64_t, int32_t>> built;
    for (const auto& build : index->builds) built.emplace_back(build.column, build.hint);
    // The pairs are column and hint: the text column is built with 2, the number column with 1 and
    // the boolean column with 3. Comparing vectors also fixes the order of the builds.
    EXPECT_EQ(built, (std::vector<std::pair<uint64_t, int32_t>>{{0, 2}, {1, 1}, {2, 3}}));

    // Switching automatic indexing on builds only what has no index yet.
    index->indexed.erase(1);
    index->builds.clear();
    sheet.setAutoIndexing(true);
    ASSERT_EQ(index->builds.size(), 1u);
    EXPECT_EQ(index->builds[0].column, 1u);
}

}  // namespace
