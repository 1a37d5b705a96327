// The macro interface over a workbook's sheet, the database macro interface
// over the stub connection, and the macro engine's registry.

#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <sstream>

#include "spreadsheet/api/services/database_service.h"
#include "spreadsheet/api/spreadsheet.h"
#include "spreadsheet/core/errors/exceptions.h"
#include "spreadsheet/data_types/column_types.h"
#include "spreadsheet/formatting/conditional_formatting_manager.h"
#include "spreadsheet/macros/database_macro_api.h"
#include "spreadsheet/macros/engine.h"
#include "spreadsheet/macros/interpreter.h"
#include "spreadsheet/macros/macro_api.h"
#include "spreadsheet/storage/sheet.h"

namespace {

using namespace spreadsheet;
using namespace spreadsheet::macros;
using api::Spreadsheet;
using core::errors::EngineException;
using core::types::CellAddress;
using core::types::CellType;
using core::types::CellValue;
using core::types::Color;
using formatting::ConditionalCondition;
using nlohmann::json;

// Exercises the macro layer against real workbook objects, with database answers coming from the
// stub connection. The fixture binds api to the active sheet of a fresh workbook, and its member
// order matters because sheet is built from book and api from both. Values go in through api and
// are read back through api or straight from the sheet, which pins down the conversions in both
// directions. The database tests take their interface from a workbook, where an empty connection
// name stands for the default connection. The engine tests supply the current sheet context by
// hand, since name lookup depends on it.
struct MacroApiTest : ::testing::Test {
    Spreadsheet book;
    std::shared_ptr<storage::Sheet> sheet = book.getActiveSheet();
    MacroAPI api{&book, sheet, "test"};
};

TEST(ParseColor, NamesHexAndFallback) {
    // Names match whatever their case, and hex needs six digits after the "#". "#00ff8" has five,
    // so like "orange" and the empty text it falls back to opaque black.
    const std::pair<std::string, Color> cases[] = {
        {"Red", {255, 0, 0, 255}},        {"RED", {255, 0, 0, 255}},      {"grey", {128, 128, 128, 255}},
        {"Gray", {128, 128, 128, 255}},   {"#00ff80", {0, 255, 128, 255}}, {"#ABCDEF", {171, 205, 239, 255}},
        {"#00ff8", {0, 0, 0, 255}},       {"orange", {0, 0, 0, 255}},     {"", {0, 0, 0, 255}},
    };
    for (const auto& [text, color] : cases) {
        SCOPED_TRACE(text);
        const Color got = parseColor(text);
        // Compared as int vectors, so a mismatch prints all four channels as numbers.
        EXPECT_EQ(std::vector<int>({got.r, got.g, got.b, got.a}), std::vector<int>({color.r, color.g, color.b, color.a}));
    }
    try {
        // Right length but bad digits: this throws instead of falling back to black, and the
        // message has to quote the text.
        parseColor("#zz0000");
        ADD_FAILURE() << "no exception";
    } catch (const EngineException& e) {
        EXPECT_NE(std::string(e.what()).find("#zz0000"), std::string::npos);
    }
    // Alpha is dropped on the way out, so the 12 leaves no trace: 171, 205, 239 give AB, CD, EF in
    // upper case.
    EXPECT_EQ(colorText(Color{171, 205, 239, 12}), "#ABCDEF");
}

TEST_F(MacroApiTest, ValuesFormulasAndConversions) {
    api.setValue("A1", std::string("text"));
    api.setValue("B1", 2.5);
    // Number cells hold doubles, so the integer 7 is read back as 7.0.
    api.setValue("C1", int32_t(7));
    api.setValue("D1", true);
    // A null is written as the text "null" and does not empty the cell; clearCell is what makes a
    // cell read as empty text.
    api.setValue("E1", MacroNull{});
    EXPECT_EQ(api.getValue("A1"), MacroValue(std::string("text")));
    EXPECT_EQ(api.getValue("B1"), MacroValue(2.5));
    EXPECT_EQ(api.getValue("C1"), MacroValue(7.0));
    EXPECT_EQ(api.getValue("D1"), MacroValue(true));
    EXPECT_EQ(api.getValue("E1"), MacroValue(std::string("null")));
    // CellAddress takes the row first and then the column, both from zero: (0, 2) is C1.
    EXPECT_EQ(sheet->getCellValue(CellAddress(0, 2)).type(), CellType::Number);
    EXPECT_EQ(api.getFormula("A1"), "");
    api.clearCell("A1");
    EXPECT_EQ(api.getValue("A1"), MacroValue(std::string("")));
    api.clearRange("B1:C1");
    EXPECT_TRUE(sheet->getCellValue(CellAddress(0, 1)).isEmpty());
    EXPECT_EQ(api.zero(), MacroValue(0.0));
    // An empty address, a digit before the letter, an open range and a three-part range. The check
    // accepts whichever exception type the address parser throws.
    for (const char* bad : {"", "1A", "A1:", "A1:B2:C3"}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(api.setValue(bad, 1.0), std::exception);
    }
}

TEST_F(MacroApiTest, StyleProperties) {
    api.setValue("A1", std::string("x"));
    api.setStyleProperty("A1", "bold", true);
    // Boolean properties accept a real boolean or the text "true"; both read back as a boolean.
    api.setStyleProperty("A1", "italic", std::string("true"));
    api.setStyleProperty("A1", "textColor", std::string("#abcdef"));
    api.setStyleProperty("A1", "backgroundColor", std::string("yellow"));
    api.setStyleProperty("A1", "backgroundColor", 5.0);  // not a text: the colour stays
    EXPECT_EQ(api.getStyleProperty("A1", "bold"), MacroValue(true));
    EXPECT_EQ(api.getStyleProperty("A1", "italic"), MacroValue(true));
    EXPECT_EQ(api.getStyleProperty("A1", "underline"), MacroValue(false));
    EXPECT_EQ(api.getStyleProperty("A1", "textColor"), MacroValue(std::string("#ABCDEF")));
    // Colours read back as hex whatever form they were set in: "yellow" becomes #FFFF00. It also
    // shows that the number 5.0 changed nothing.
    EXPECT_EQ(api.getStyleProperty("A1", "backgroundColor"), MacroValue(std::string("#FFFF00")));
    // Unlike colour names, property names are case-sensitive, so "Bold" is as unknown as "size",
    // for reading and for writing.
    for (const char* name : {"Bold", "size"}) {
        try {
            api.setStyleProperty("A1", name, true);
            ADD_FAILURE() << "no exception";
        } catch (const EngineException& e) {
            EXPECT_EQ(std::string(e.what()), std::string("Unknown style property: ") + name);
        }
        EXPECT_THROW(api.getStyleProperty("A1", name), EngineException);
    }
    // A refused value must leave the property as it was, so parsing has to come before the write.
    // The two reads at the end check this.
    EXPECT_THROW(api.setStyleProperty("A1", "textColor", std::string("#zz0000")), EngineException);
    EXPECT_THROW(api.setStyleProperty("A1", "bold", std::string("maybe")), EngineException);
    EXPECT_EQ(api.getStyleProperty("A1", "textColor"), MacroValue(std::string("#ABCDEF")));
    EXPECT_EQ(api.getStyleProperty("A1", "bold"), MacroValue(true));
}

TEST_F(MacroApiTest, MergesSizesAndSelection) {
    api.setValue("A1", std::string("main"));
    api.mergeRange("A1:B2");
    // B2 is covered by the merge without being its top left cell, so the lookup has to work from
    // inside the range.
    EXPECT_TRUE(api.isMerged("B2"));
    EXPECT_EQ(api.getMergedRange("B2"), "A1:B2");
    EXPECT_EQ(api.getValue("A1"), MacroValue(std::string("main")));
    api.unmergeRange("A1:B2");
    EXPECT_FALSE(api.isMerged("B2"));

    api.setRowHeight(3, 33.0f);
    api.setColumnWidth(2, 120.0f);
    EXPECT_FLOAT_EQ(api.getRowHeight(3), 33.0f);
    EXPECT_FLOAT_EQ(api.getColumnWidth(2), 120.0f);

    // select sets the selection and addToSelection appends to it, so the sheet ends with two
    // ranges: B2:C3 and E5.
    api.select("B2:C3");
    EXPECT_EQ(api.getSelection(), "B2:C3");
    api.addToSelection("E5");
    EXPECT_EQ(sheet->getSelection().size(), 2u);
}

TEST_F(MacroApiTest, ColumnTypesAndOptions) {
    // Type names ignore case and unknown ones become Text. "bool" is unknown here, although
    // setColumnTypeOption below accepts it.
    const std::pair<const char*, CellType> names[] = {
        {"DateTime", CellType::DateTime}, {"number", CellType::Number}, {"BOOLEAN", CellType::Boolean},
        {"date", CellType::Date},         {"time", CellType::Time},     {"currency", CellType::Text},
        {"bool", CellType::Text},
    };
    for (const auto& [name, type] : names) {
        SCOPED_TRACE(name);
        // The same column is retyped in each round, so a new type has to replace the one before
        // it.
        api.setColumnType(1, name);
        EXPECT_EQ(sheet->getColumnType(1), static_cast<int32_t>(type));
    }

    // With no options the format must equal that of a newly built Number spec, so the test
    // compares with one instead of a fixed digit count.
    api.setColumnTypeOption(0, "number", {});
    auto spec = sheet->getColumnTypeSpec(0);
    ASSERT_TRUE(spec.has_value());
    EXPECT_EQ(spec->getType(), CellType::Number);
    EXPECT_EQ(std::get<data_types::NumberFormat>(spec->getFormat()).decimalPlaces,
              std::get<data_types::NumberFormat>(data_types::ColumnTypeSpec(CellType::Number).getFormat()).decimalPlaces);

    // Option values arrive as text, so "3" must be parsed to the integer 3. The thousands
    // separator reads true although no option names it.
    api.setColumnTypeOption(0, "Number", {{"decimalPlaces", "3"}, {"currency", "EUR"}});
    auto number = std::get<data_types::NumberFormat>(sheet->getColumnTypeSpec(0)->getFormat());
    EXPECT_EQ(number.decimalPlaces, 3);
    EXPECT_TRUE(number.useThousandsSeparator);

    // Options that are not given keep their defaults: falseValue stays "false" while trueValue
    // becomes "Y".
    api.setColumnTypeOption(2, "bool", {{"trueValue", "Y"}, {"caseSensitive", "true"}});
    auto boolean = std::get<data_types::BooleanFormat>(sheet->getColumnTypeSpec(2)->getFormat());
    EXPECT_EQ(boolean.trueValue, "Y");
    EXPECT_EQ(boolean.falseValue, "false");
    EXPECT_TRUE(boolean.caseSensitive);

    api.setColumnTypeOption(3, "datetime", {});
    EXPECT_EQ(sheet->getColumnTypeSpec(3)->getType(), CellType::DateTime);
    // An unknown type name is not an error. It replaces the DateTime spec set just before with a
    // Text one.
    api.setColumnTypeOption(3, "whatever", {});
    EXPECT_EQ(sheet->getColumnTypeSpec(3)->getType(), CellType::Text);

    try {
        // Parsing fails before anything is stored, so column 4 must still have no spec afterwards.
        api.setColumnTypeOption(4, "number", {{"decimalPlaces", "abc"}});
        ADD_FAILURE() << "no exception";
    } catch (const EngineException& e) {
        EXPECT_NE(std::string(e.what()).find("abc"), std::string::npos);
    }
    EXPECT_FALSE(sheet->getColumnTypeSpec(4).has_value());
}

TEST_F(MacroApiTest, ConditionalFormats) {
    using Op = ConditionalCondition::Operator;
    // Operator names ignore case. "between" is not among the known names and falls back to Equal.
    const std::pair<const char*, Op> operators[] = {
        {"equal", Op::Equal},          {"NotEqual", Op::NotEqual},       {"greater", Op::GreaterThan},
        {"less", Op::LessThan},        {"greaterEqual", Op::GreaterThanOrEqual},
        {"lessequal", Op::LessThanOrEqual}, {"contains", Op::Contains}, {"notcontains", Op::NotContains},
        {"beginsWith", Op::StartsWith}, {"endswith", Op::EndsWith},    {"between", Op::Equal},
    };
    auto* formats = sheet->getConditionalFormatting();
    for (const auto& [name, op] : operators) {
        SCOPED_TRACE(name);
        const std::string id = api.addConditionalFormat("A1:A10", name, 5.0, {}, 1);
        auto rules = formats->getAllRules();
        // The rule is found by the returned id, which also proves that the id belongs to a stored
        // rule.
        auto rule = std::find_if(rules.begin(), rules.end(), [&](const auto& r) { return r.id == id; });
        // Stops here if the id is missing, because the next line dereferences the iterator.
        ASSERT_NE(rule, rules.end());
        EXPECT_EQ(rule->condition.operator_, op);
        // Removing the rule by its id in each round must leave the list empty after the loop.
        api.removeConditionalFormat(id);
    }
    EXPECT_TRUE(formats->getAllRules().empty());

    // The integer 10 is stored as a numeric condition value. In the style map "true" switches bold
    // on, while "yes" for italic does not count as true and raises no error.
    const std::string id = api.addConditionalFormat("B1:B3", "greater", int32_t(10),
                                                    {{"textColor", "red"}, {"bold", "true"}, {"italic", "yes"}}, 2);
    auto rule = formats->getAllRules().at(0);
    EXPECT_EQ(rule.id, id);
    EXPECT_EQ(rule.priority, 2);
    ASSERT_EQ(rule.condition.values.size(), 1u);
    EXPECT_DOUBLE_EQ(rule.condition.values[0].asNumber(), 10.0);
    EXPECT_TRUE(rule.style.hasFontColor);
    EXPECT_EQ(rule.style.fontColor.r, 255);
    // The flag tells an unset colour from a set one, so a style without backgroundColor must leave
    // it off.
    EXPECT_FALSE(rule.style.hasBackgroundColor);
    EXPECT_TRUE(rule.style.fontBold);
    EXPECT_FALSE(rule.style.fontItalic);
    // 12 > 10 makes the rule apply to B2. B1 lies in the rule's range too, but it is empty and
    // gets no format.
    api.setValue("B2", 12.0);
    EXPECT_TRUE(formats->getCellFormat(CellAddress(1, 1)).fontBold);
    EXPECT_FALSE(formats->getCellFormat(CellAddress(0, 1)).fontBold);
    // A null value gives a condition with no values at all, not one that holds a null.
    const std::string noValue = api.addConditionalFormat("C1", "equal", MacroValue{}, {}, 3);
    for (const auto& r : formats->getAllRules()) {
        if (r.id == noValue) {
            EXPECT_TRUE(r.condition.values.empty());
        }
    }
    // Clearing works by range: the rule on B1:B3 goes and the one on C1 stays.
    api.clearConditionalFormats("B1:B3");
    ASSERT_EQ(formats->getAllRules().size(), 1u);
    EXPECT_EQ(formats->getAllRules()[0].id, noValue);
    // The bad colour is refused before the rule is added, so the count below is still 1.
    EXPECT_THROW(api.addConditionalFormat("B1:B3", "less", 1.0, {{"backgroundColor", "#zz0000"}}, 1), EngineException);
    EXPECT_EQ(formats->getAllRules().size(), 1u);
}

TEST_F(MacroApiTest, FindAndReplace) {
    // Row 1 holds the number 5 and the text "5", row 2 the boolean true and the text "true", so a
    // search must tell a typed value from its text twin.
    sheet->setCellValue(CellAddress(0, 0), CellValue::fromNumberFormatted(5.0));
    sheet->setCellValue(CellAddress(0, 1), CellValue::fromText("5"));
    sheet->setCellValue(CellAddress(1, 0), CellValue::fromBoolean(true));
    sheet->setCellValue(CellAddress(1, 1), CellValue::fromText("true"));
    struct Case {
        const char* name;
        MacroValue value;
        std::vector<std::string> found;
    };
    const Case cases[] = {
        {"integer matches the number only", int32_t(5), {"A1"}},
        {"number matches the number only", 5.0, {"A1"}},
        {"text matches both text forms", std::string("5"), {"A1", "B1"}},
        {"boolean matches the boolean only", true, {"A2"}},
        {"nothing matches nothing", MacroValue{}, {}},
        {"absent value", std::string("6"), {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // An empty range text searches the whole sheet. A typed value needs a cell of its own
        // type, while a text is compared with what the cell shows.
        EXPECT_EQ(api.findCells(c.value, ""), c.found);
    }
    // A1 also shows "5" but lies outside B1:C4, so the range has to narrow the result.
    EXPECT_EQ(api.findCells(std::string("5"), "B1:C4"), (std::vector<std::string>{"B1"}));

    EXPECT_EQ(api.replaceValue(int32_t(6), std::string("x"), ""), 0);
    // The integer matches the number in A1 but not the text in B1, so one cell is replaced and B1
    // keeps its "5".
    EXPECT_EQ(api.replaceValue(int32_t(5), std::string("five"), "A1:B2"), 1);
    EXPECT_EQ(api.getValue("A1"), MacroValue(std::string("five")));
    EXPECT_EQ(api.getValue("B1"), MacroValue(std::string("5")));
    // Rows count from 1 in address texts, so "A0" is malformed.
    EXPECT_THROW(api.findCells(1.0, "A0"), std::exception);
}

TEST_F(MacroApiTest, SheetsOfTheWorkbook) {
    EXPECT_EQ(api.getSheetName(), "Sheet1");
    auto added = api.addSheet("Second");
    ASSERT_NE(added, nullptr);
    EXPECT_EQ(added->getSheetName(), "Second");
    // A duplicate name answers null and adds nothing, as the list of names below confirms.
    EXPECT_EQ(api.addSheet("Second"), nullptr);
    EXPECT_EQ(api.getSheetNames(), (std::vector<std::string>{"Sheet1", "Second"}));
    api.activateSheet("Second");
    EXPECT_EQ(book.peekActiveSheet(), added);
    // Activating an unknown name is ignored without an error, and "Second" stays active.
    api.activateSheet("Missing");
    EXPECT_EQ(book.peekActiveSheet(), added);
    EXPECT_FALSE(api.removeSheet("Missing"));

    api.renameSheet("Main");
    EXPECT_EQ(api.getSheetName(), "Main");
    EXPECT_TRUE(api.removeSheet("Main"));
    // The fixture's own pointer would keep the removed sheet alive. Once it is dropped the sheet
    // ends, which shows that api does not own its sheet.
    sheet.reset();
    // The unary plus turns each lambda into a plain function pointer, giving the list a single
    // element type.
    for (auto call : {+[](MacroAPI& a) { a.getValue("A1"); }, +[](MacroAPI& a) { a.setValue("A1", 1.0); },
                      +[](MacroAPI& a) { a.getSheetName(); }, +[](MacroAPI& a) { a.select("A1"); }}) {
        try {
            call(api);
            ADD_FAILURE() << "no exception";
        } catch (const EngineException& e) {
            // The name in the message is the one the fixture gave to api.
            EXPECT_EQ(std::string(e.what()), "The sheet of macro 'test' no longer exists");
        }
    }
    // getSheet answers null where the cell calls throw, and calls that need just the workbook
    // still work.
    EXPECT_EQ(api.getSheet(), nullptr);
    EXPECT_EQ(api.getSheetNames(), (std::vector<std::string>{"Second"}));
}

TEST_F(MacroApiTest, VariablesMessagesAndTime) {
    // A variable that was not set reads as null, as it does again after clearVariables.
    EXPECT_EQ(api.getVariable("never"), MacroValue(MacroNull{}));
    // Variables are kept as text whatever their type was: true, -3 and 0.5 come back as "true",
    // "-3" and "0.5".
    api.setVariable("flag", true);
    api.setVariable("n", int32_t(-3));
    api.setVariable("x", 0.5);
    EXPECT_EQ(api.getVariable("flag"), MacroValue(std::string("true")));
    EXPECT_EQ(api.getVariable("n"), MacroValue(std::string("-3")));
    EXPECT_EQ(api.getVariable("x"), MacroValue(std::string("0.5")));
    api.clearVariables();
    EXPECT_EQ(api.getVariable("flag"), MacroValue(MacroNull{}));

    EXPECT_EQ(api.showMessage("hello", "Title"), "[Title] hello");
    // prompt asks nobody and answers with its default.
    EXPECT_EQ(api.prompt("Name?", "anon"), "anon");
    const std::string now = api.now();
    // Guards the indexing below. With dashes at 4 and 8 the middle field takes three characters,
    // so the shortest full text is 4+1+3+1+2+1+8 = 20.
    ASSERT_GE(now.size(), 20u);
    EXPECT_EQ(now[4], '-');
    EXPECT_EQ(now[8], '-');
    EXPECT_EQ(now[11], ' ');
    EXPECT_EQ(now[14], ':');
}

TEST_F(MacroApiTest, DatabaseForwards) {
    // The interface is shared with the workbook, so a connection opened through one is seen by the
    // other.
    ASSERT_EQ(api.getDatabaseApi(), book.getDatabaseMacroAPI());
    EXPECT_TRUE(api.dbQuery("select 1", {}).empty());  // no connection yet
    EXPECT_TRUE(api.dbConnect("ignored", ""));
    // One parameter of each kind a MacroValue can hold, including null. A row comes back as one
    // JSON text, hence the parse before comparing.
    auto rows = api.dbQuery("SELECT * FROM t WHERE a = ?", {std::string("x"), int32_t(1), 2.5, true, MacroValue{}});
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(json::parse(std::get<std::string>(rows[0])), json::parse(R"(["data1","data2"])"));
    EXPECT_TRUE(api.dbQuery("insert into t values (1)", {}).empty());
    EXPECT_TRUE(api.dbExportRange("A1:B2", "t", "upsert"));
    // A malformed range throws, whereas missing connections are reported through the return value.
    EXPECT_THROW(api.dbExportRange("nope", "t", "upsert"), std::exception);

    // Without a workbook there is no database interface, and the forwards answer false or an empty
    // list instead of failing.
    MacroAPI detached(nullptr, sheet, "d");
    EXPECT_EQ(detached.getDatabaseApi(), nullptr);
    EXPECT_FALSE(detached.dbConnect("", ""));
    EXPECT_TRUE(detached.dbQuery("select", {}).empty());
    EXPECT_FALSE(detached.dbImportQuery("select", "A1", true));
    EXPECT_FALSE(detached.dbExportRange("A1", "t", "replace"));
}

// ---- database macro interface ----

TEST(DatabaseMacroApi, OperationsBeforeAndAfterConnect) {
    Spreadsheet book;
    DatabaseMacroAPI& db = *book.getDatabaseMacroAPI();
    // Holds a text, a number, a boolean and a null, so insert and update must accept these JSON
    // kinds as column values.
    const json values = {{"name", "n"}, {"count", 2}, {"flag", true}, {"none", nullptr}};

    // Before connecting: the default connection does not exist.
    EXPECT_EQ(db.getDefaultConnection(), "macro_default");
    // The empty name means the default connection; further down the same check is made under its
    // full name.
    EXPECT_FALSE(db.isConnected(""));
    EXPECT_TRUE(db.selectRows("t", {"id"}, "", "", 0).empty());
    EXPECT_FALSE(db.insert("t", values));
    EXPECT_EQ(db.update("t", values, "id = 1"), 0u);
    EXPECT_EQ(db.deleteRows("t", "id = 1"), 0u);
    // A failed query does not throw. It answers an object with success set to false and a
    // non-empty error text.
    json failed = db.executeQuery("select 1", {});
    EXPECT_EQ(failed["success"], false);
    EXPECT_TRUE(failed["error"].is_string() && !failed["error"].get<std::string>().empty());
    EXPECT_FALSE(db.importTable("t", "A1", true));
    EXPECT_FALSE(db.transaction([] {}));
    EXPECT_EQ(db.connectionText(), "");
    EXPECT_FALSE(db.disconnect(""));
    // The text is the same after failures and after successes, so callers must learn of a failure
    // from the return values.
    EXPECT_EQ(db.getLastError(), "No error tracking implemented yet");

    ASSERT_TRUE(db.connect("anything", ""));
    EXPECT_TRUE(db.isConnected("macro_default"));
    auto rows = db.selectRows("t", {"id", "name"}, "id > 0", "id", 2);
    // The stub answers three rows of three values although two columns and a limit of 2 were asked
    // for.
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0], json::parse(R"(["1","Item 1","100.5"])"));
    EXPECT_TRUE(db.insert("t", values));
    EXPECT_EQ(db.update("t", values, "id = 1"), 1u);
    EXPECT_EQ(db.deleteRows("t", ""), 1u);
    json answer = db.executeQuery("SELECT a FROM t WHERE b = ?", {nullptr, "x", 1, 2.5, true, json::array({1})});
    EXPECT_EQ(answer["rows"], json::parse(R"([["data1","data2"]])"));
    // Proves that the callback has run by the time transaction returns.
    bool ran = false;
    EXPECT_TRUE(db.transaction([&] { ran = true; }));
    EXPECT_TRUE(ran);
    // The exception does not reach the caller, who sees just the false result.
    EXPECT_FALSE(db.transaction([] { throw std::runtime_error("inside"); }));  // rolled back by the service
    EXPECT_TRUE(db.exportRange("A1:B2", "t", "replace"));
    EXPECT_TRUE(db.exportRangeWithOption("A1:B2", "t", false));
    json schema = db.getTableSchema("t");
    ASSERT_TRUE(schema.is_object());
    EXPECT_EQ(schema["tableName"], "t");
    EXPECT_TRUE(schema["columns"].is_array());
    EXPECT_TRUE(schema["primaryKeys"].is_array());
    EXPECT_EQ(db.getLastError(), "No error tracking implemented yet");
    // Bad addresses throw even when connected. importTable wants a single start cell, so a range
    // is refused as well.
    EXPECT_THROW(db.exportRange("B", "t", "replace"), std::exception);
    EXPECT_THROW(db.importTable("t", "A1:B2", true), std::exception);
    EXPECT_TRUE(db.disconnect(""));
    EXPECT_FALSE(db.isConnected(""));
}

TEST(DatabaseMacroApi, ModesConfigurationsAndDefaults) {
    // Case is ignored, and the empty text and "insert" share code 1 with "append".
    const std::pair<const char*, int32_t> modes[] = {
        {"replace", 0}, {"UPDATE", 2}, {"UPSERT", 3}, {"upsert", 3}, {"append", 1}, {"", 1}, {"insert", 1}};
    for (const auto& [text, code] : modes) EXPECT_EQ(DatabaseMacroAPI::exportModeCode(text), code) << text;

    Spreadsheet book;
    DatabaseMacroAPI& db = *book.getDatabaseMacroAPI();
    auto& service = *book.getDatabaseService();
    // An empty object is enough to connect; the checks below fix the defaults it leaves in place.
    ASSERT_TRUE(db.connectWithConfig(json::object(), "empty"));
    auto config = service.getConnection("empty")->getConfig();
    EXPECT_EQ(config.host, "");
    EXPECT_EQ(config.port, 0);
    EXPECT_EQ(config.timeoutSeconds, 30);
    EXPECT_EQ(config.poolSize, 10);
    EXPECT_TRUE(config.autoReconnect);

    ASSERT_TRUE(db.connectWithConfig({{"type", "pg"}, {"host", "h"}, {"port", 65535}, {"database", "d"},
                                      {"username", "u"}, {"password", "p"}},
                                     "full"));
    config = service.getConnection("full")->getConfig();
    EXPECT_EQ(config.port, 65535);
    EXPECT_EQ(config.host, "h");
    // Refused are values that are not objects, ports outside the range (65535 passed above, 70000
    // and -1 do not) and a port given as text.
    for (const json& bad : {json::array(), json("text"), json({{"port", 70000}}), json({{"port", -1}}),
                            json({{"port", "80"}})}) {
        EXPECT_FALSE(db.connectWithConfig(bad, "bad")) << bad.dump();
        // A refused configuration must not leave a connection registered under its name.
        EXPECT_EQ(service.getConnection("bad"), nullptr);
    }

    // A name without a connection is ignored, so the default cannot point at nothing.
    db.setDefaultConnection("never");
    EXPECT_EQ(db.getDefaultConnection(), "macro_default");
    db.setDefaultConnection("full");
    EXPECT_EQ(db.getDefaultConnection(), "full");
    // macro_default was not connected in this test, so getting rows proves that the query went
    // through "full".
    EXPECT_EQ(db.selectRows("t", {}, "", "", 0).size(), 3u);

    // Connected directly through the service: disconnected, but not ours.
    ASSERT_TRUE(service.connect("direct").isOk());
    EXPECT_FALSE(db.disconnect("direct"));
    EXPECT_EQ(service.getConnection("direct"), nullptr);
}

TEST(DatabaseMacroApi, ImportWritesRowsWithHeaderIntoTheActiveSheet) {
    Spreadsheet book;
    DatabaseMacroAPI& db = *book.getDatabaseMacroAPI();
    ASSERT_TRUE(db.connect("", ""));
    ASSERT_TRUE(book.createSheet("Target").isOk());
    // Index 1 is "Target", since the workbook starts with "Sheet1" at index 0. The import goes to
    // whichever sheet is active when it is called.
    book.setActiveSheetIndex(1);
    // The header lands in row 2 from B2 on and the three data rows follow in rows 3 to 5, so the
    // last value is in D5, address (4, 3).
    ASSERT_TRUE(db.importTable("items", "B2", true));
    auto target = book.getSheetByName("Target").value();
    EXPECT_EQ(target->getCellValue(CellAddress(1, 1)).toString(), "id");
    EXPECT_EQ(target->getCellValue(CellAddress(1, 3)).toString(), "value");
    EXPECT_EQ(target->getCellValue(CellAddress(2, 2)).toString(), "Item 1");
    EXPECT_DOUBLE_EQ(target->getCellValue(CellAddress(4, 3)).asNumber(), 300.25);
    EXPECT_TRUE(book.getSheetByName("Sheet1").value()->getCellValue(CellAddress(1, 1)).isEmpty());
    EXPECT_TRUE(db.importQuery("select * from items", "A10", false));
}

// ---- macro engine ----

class FixedContextSource : public IMacroContextSource {
public:
    MacroContext* currentContext() override { return context; }
    // Not owned. Null means that no sheet is current; the test changes it between lookups.
    MacroContext* context = nullptr;
};

TEST(MacroEngine, RegistryLookups) {
    Spreadsheet book;
    auto sheet = book.getActiveSheet();
    sheet->setCellValue(CellAddress(0, 0), CellValue::fromText("v"));
    MacroContext context(*sheet);
    // The context takes its name from the sheet, and that name is the key for sheet macros below.
    EXPECT_EQ(context.getName(), "Sheet1");
    EXPECT_EQ(context.getCellValue(CellAddress(0, 0)).toString(), "v");

    FixedContextSource source;
    MacroEngine engine(&source);
    engine.registerMacro("both", "global text");
    // A global macro and a sheet macro may share a name without overwriting each other.
    engine.registerMacro("both", "sheet text", std::string("Sheet1"));
    engine.registerMacro("elsewhere", "other sheet", std::string("Other"));
    // An empty sheet name is still a sheet name: the macro is missing from the global list and is
    // not found from Sheet1.
    engine.registerMacro("empty-sheet", "under the empty name", std::string(""));
    EXPECT_EQ(engine.getGlobalMacroNames(), (std::vector<std::string>{"both"}));

    EXPECT_EQ(engine.resolve("both"), "global text");  // no context
    // The engine asks its source at lookup time, so setting the context now changes the answer for
    // a macro registered earlier.
    source.context = &context;
    EXPECT_EQ(engine.resolve("both"), "sheet text");
    // A macro of another sheet is not visible here. Once a global one has the same name, that one
    // is found.
    EXPECT_EQ(engine.resolve("elsewhere"), std::nullopt);
    engine.registerMacro("elsewhere", "global fallback");
    EXPECT_EQ(engine.resolve("elsewhere"), "global fallback");
    EXPECT_EQ(engine.resolve("empty-sheet"), std::nullopt);

    testing::internal::CaptureStdout();
    engine.execute("both");
    // An unknown macro prints nothing and does not throw, so the captured text holds a single
    // line.
    engine.execute("missing");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Executing macro: sheet text\n");
}

TEST(MacroInterpreter, TokenizeAnswersTheEndToken) {
    MacroInterpreter interpreter;
    // Empty, one-line and two-line sources give the same single token, with empty text and
    // position 0, 0.
    for (const char* source : {"", "x = 1 + 2", "\"text\"\n42"}) {
        auto tokens = interpreter.tokenize(source);
        ASSERT_EQ(tokens.size(), 1u);
        // Compared as a number, so an enumerator inserted before this one would make the test
        // fail.
        EXPECT_EQ(static_cast<int>(tokens[0].type), 17);
        EXPECT_EQ(tokens[0].text, "");
        EXPECT_EQ(tokens[0].line, 0u);
        EXPECT_EQ(tokens[0].column, 0u);
    }
    // The node takes ownership of both operands. The cast to a reference below throws if the left
    // one is not a NumberNode.
    BinaryOpNode node(std::make_unique<NumberNode>(1.0), TokenType::Plus, std::make_unique<StringNode>("a"));
    EXPECT_DOUBLE_EQ(dynamic_cast<NumberNode&>(*node.left).value, 1.0);
}

}  // namespace
