// The database service over its stub connection: connections and the
// default one, the canned results, the typed import into a sheet,
// transactions and the JSON form of results.

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "spreadsheet/api/services/database_service.h"
#include "support/messages.h"

namespace {

using spreadsheet::api::services::ConnectionConfig;
using spreadsheet::api::services::DatabaseNull;
using spreadsheet::api::services::DatabaseQuery;
using spreadsheet::api::services::DatabaseService;
using spreadsheet::api::services::DatabaseValue;
using spreadsheet::api::services::databaseValueToCell;
using spreadsheet::api::services::QueryKind;
using spreadsheet::api::services::QueryResult;
using spreadsheet::api::services::QueryResultType;
using spreadsheet::api::services::queryResultToJSON;
using spreadsheet::core::types::CellAddress;
using spreadsheet::core::types::CellRange;
using spreadsheet::core::types::CellType;
using spreadsheet::core::types::CellValue;
using spreadsheet::core::types::NumberPrecision;
using spreadsheet::core::types::parseCellAddress;
using spreadsheet::storage::Sheet;
using tamborix::test::errorOf;

CellValue T(const std::string& text) { return CellValue::fromText(text); }
CellValue N(double number) { return CellValue::fromNumberFormatted(number); }

}  // namespace

// One service goes through none, two and one connection, then a reset. The steps build on each
// other, so moving a connect or disconnect changes which lookups below succeed.
TEST(DatabaseService, ConnectionsAndTheDefaultOne) {
    DatabaseService service;
    EXPECT_TRUE(service.isReady());
    EXPECT_EQ(errorOf(service.executeQuery(DatabaseQuery::select("t"), "")), "Connection not found");
    ASSERT_TRUE(service.connect("a").isOk());
    ASSERT_TRUE(service.connect("b").isOk());
    EXPECT_EQ(service.getDefaultConnection(), "a");  // the first one added

    auto result = service.executeQuery(DatabaseQuery::select("t"), "");
    ASSERT_TRUE(result.isOk());
    EXPECT_EQ(result.value().type, QueryResultType::Rows);
    EXPECT_EQ(result.value().columns, (std::vector<std::string>{"id", "name", "value"}));
    ASSERT_EQ(result.value().rows.size(), 3u);
    // Indexes are zero-based, so this is the value column of the third row; the import test below
    // expects the same 300.25 in C4, one row lower because of the header.
    EXPECT_EQ(result.value().rows[2][2].toString(), "300.25");

    // Disconnecting puts the missing name in its message, while a query on a missing connection
    // gives only the bare text.
    EXPECT_EQ(errorOf(service.disconnect("zz")), "Connection not found: zz");
    ASSERT_TRUE(service.disconnect("a").isOk());
    // The default names a connection that is gone.
    EXPECT_EQ(errorOf(service.executeSql("select 1", {}, "")), "Connection not found");
    // Only a was dropped: b still answers when named, but it has not taken over as the default.
    EXPECT_TRUE(service.executeSql("select 1", {}, "b").isOk());
    service.resetConnections();
    EXPECT_TRUE(service.getConnectionNames().empty());
    EXPECT_EQ(service.getDefaultConnection(), "default");
}

TEST(DatabaseService, CannedResults) {
    DatabaseService service;
    ASSERT_TRUE(service.connect("db").isOk());
    // The first word decides the canned type, in capitals or not: SELECT gives Rows, Insert and
    // delete give Affected, and drop falls to Success. Table t is never created, so only the text
    // can matter.
    struct Case {
        const char* sql;
        QueryResultType type;
    } statements[] = {
        {"SELECT * FROM t", QueryResultType::Rows},
        {"  select x", QueryResultType::Success},  // leading blanks are not trimmed
        {"Insert into t values (1)", QueryResultType::Affected},
        {"delete from t", QueryResultType::Affected},
        {"drop table t", QueryResultType::Success},
    };
    for (const Case& c : statements) {
        auto result = service.executeSql(c.sql, {DatabaseValue{int64_t(1)}}, "db");
        ASSERT_TRUE(result.isOk()) << c.sql;
        EXPECT_EQ(result.value().type, c.type) << c.sql;
    }
    // A bare select with nothing after it is enough to give rows, with column names that differ
    // from the id, name and value of a built query.
    EXPECT_EQ(service.executeSql("select", {}, "db").value().columns, (std::vector<std::string>{"column1", "column2"}));
    for (QueryKind kind : {QueryKind::Insert, QueryKind::Update, QueryKind::Delete}) {
        DatabaseQuery query = DatabaseQuery::insert("t");
        query.kind = kind;
        EXPECT_EQ(service.executeQuery(query, "").value().affectedRows, 1);
    }
    DatabaseQuery raw;
    raw.kind = QueryKind::Raw;
    raw.sql = "select 1";
    // The kind wins over the text: executeSql answers statements that start with select with Rows,
    // but a Raw query gives Success.
    EXPECT_EQ(service.executeQuery(raw, "").value().type, QueryResultType::Success);

    DatabaseQuery ordered = DatabaseQuery::select("t", {"a"}).setWhere("a > 1").setOrderBy("a", false).setLimit(5);
    EXPECT_EQ(ordered.orderBy, "a DESC");
    EXPECT_EQ(ordered.limit, 5u);
    EXPECT_TRUE(service.getTableSchema("t", "").value().columns.empty());
    EXPECT_EQ(service.exportSheetToTable({}, "t", 0, "", nullptr).value(), 0u);
}

TEST(DatabaseService, ImportWritesTypedValues) {
    DatabaseService service;
    ASSERT_TRUE(service.connect("a").isOk());
    auto sheet = std::make_shared<Sheet>("S");
    auto range = service.importQueryResult(DatabaseQuery::select("t"), parseCellAddress("A1"), true, "", sheet);
    ASSERT_TRUE(range.isOk()) << errorOf(range);
    // The range covers what was written: three columns, and one header row plus three data rows
    // from A1, so it ends at C4.
    EXPECT_EQ(range.value().toString(), "A1:C4");
    EXPECT_EQ(sheet->getCellValue(parseCellAddress("B1")), T("name"));
    EXPECT_EQ(sheet->getCellValue(parseCellAddress("A2")), N(1));
    EXPECT_EQ(sheet->getCellValue(parseCellAddress("B3")), T("Item 2"));
    EXPECT_EQ(sheet->getCellValue(parseCellAddress("C4")), N(300.25));

    auto plain = service.importQueryResult(DatabaseQuery::select("t"), parseCellAddress("E5"), false, "", sheet);
    EXPECT_EQ(plain.value().toString(), "E5:G7");

    // Nothing to write: the start cell alone, also at the first row.
    DatabaseQuery empty = DatabaseQuery::insert("t");
    // With no rows, an end worked out as start plus rows minus one would fall above the start, at
    // A1 even on row -1. Hence one start in the first row and one further down.
    for (const char* start : {"A1", "D9"}) {
        auto none = service.importQueryResult(empty, parseCellAddress(start), true, "", sheet);
        ASSERT_TRUE(none.isOk()) << errorOf(none);
        EXPECT_EQ(none.value(), CellRange(parseCellAddress(start), parseCellAddress(start)));
    }
    EXPECT_EQ(errorOf(service.importQueryResult(DatabaseQuery::select("t"), parseCellAddress("A1"), true, "", nullptr)),
              "Target sheet is required for import");
    // Past the last column: the failing write is named.
    auto tooWide = service.importQueryResult(DatabaseQuery::select("t"), CellAddress(0, 700), true, "", sheet);
    // rfind with position 0 matches only at the beginning, so this checks the prefix and leaves
    // the rest of the message open.
    EXPECT_EQ(errorOf(tooWide).rfind("Failed to set header at ", 0), 0u) << errorOf(tooWide);
}

TEST(DatabaseService, ValueConversionByType) {
    // A value becomes a typed cell only if what it holds suits the column's type name: an int32
    // under smallint becomes the number 7, but the text 7 under int stays text. Null and a
    // default-made value give an empty cell.
    struct Case {
        DatabaseValue value;
        const char* type;
        CellValue expected;
    } cases[] = {
        {DatabaseValue{true}, "BOOLEAN", CellValue::fromBoolean(true)},
        {DatabaseValue{std::string("1")}, "bit", CellValue::fromBoolean(true)},
        {DatabaseValue{std::string("TRUE")}, "bool", CellValue::fromBoolean(false)},
        {DatabaseValue{int32_t(7)}, "smallint", N(7)},
        {DatabaseValue{std::string("7")}, "int", T("7")},
        {DatabaseValue{2.5f}, "real", N(2.5)},
        {DatabaseValue{12.345}, "money", CellValue::fromNumberFormatted(12.345, NumberPrecision::Decimal2, true, 2)},
        {DatabaseValue{1.5f}, "money", T("1.5")},
        {DatabaseValue{std::string("{\"a\":1}")}, "jsonb", CellValue::fromText("{\"a\":1}", true)},
        {DatabaseValue{int64_t(20240101)}, "date", T("20240101")},
        {DatabaseValue{DatabaseNull{}}, "integer", CellValue()},
        {DatabaseValue{}, "text", CellValue()},
    };
    for (const Case& c : cases) EXPECT_EQ(databaseValueToCell(c.value, c.type), c.expected) << c.type;
}

TEST(DatabaseService, Transactions) {
    DatabaseService service;
    ASSERT_TRUE(service.connect("db").isOk());
    // This has to be the connection the service itself works on, since its commit and rollback are
    // used below to probe whether a transaction was left open.
    auto connection = service.getConnection("db");
    // Shared by two callbacks: it reaches 1 in the transaction that runs and must still be 1 after
    // the one whose begin is refused.
    int calls = 0;
    ASSERT_TRUE(service.withTransaction([&] { ++calls; }, "").isOk());
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(errorOf(connection->commit()), "No transaction in progress");  // it was committed

    // A callback that raises is rolled back and reported.
    auto failed = service.withTransaction([] { throw std::runtime_error("boom"); }, "db");
    EXPECT_EQ(errorOf(failed), "boom");
    // The refusal shows that the service has already ended the transaction; one left open would be
    // found here.
    EXPECT_EQ(errorOf(connection->rollback()), "No transaction in progress");

    // A begin that is refused runs nothing and commits nothing.
    ASSERT_TRUE(connection->beginTransaction().isOk());
    EXPECT_EQ(errorOf(connection->beginTransaction()), "Transaction already in progress");
    // The outer begin was made straight on the connection, so the service's own begin fails. It
    // must then leave that transaction alone, which the commit below checks.
    EXPECT_EQ(errorOf(service.withTransaction([&] { ++calls; }, "db")), "Transaction already in progress");
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(connection->commit().isOk());  // the outer transaction is still open
    EXPECT_EQ(errorOf(service.withTransaction([] {}, "nope")), "Connection not found");
}

TEST(DatabaseService, ResultsAsJSON) {
    QueryResult failed;
    failed.success = false;
    failed.type = QueryResultType::Rows;
    failed.error = "bad";
    failed.columns = {"x"};
    // A failed result is cut down to type, success and error: the column x set above must not
    // appear, because the whole object is compared.
    EXPECT_EQ(queryResultToJSON(failed), nlohmann::json::parse(R"({"type":"Rows","success":false,"error":"bad"})"));

    DatabaseService service;
    ASSERT_TRUE(service.connect("db").isOk());
    const auto rows = queryResultToJSON(service.executeQuery(DatabaseQuery::select("t"), "").value());
    // Values are written as JSON strings, numbers included, though the import turns the same
    // values into number cells.
    EXPECT_EQ(rows["rows"][1], nlohmann::json::parse(R"(["2","Item 2","200.75"])"));
    EXPECT_EQ(rows["columns"].size(), 3u);
    const auto affected = queryResultToJSON(service.executeQuery(DatabaseQuery::deleteFrom("t"), "").value());
    EXPECT_EQ(affected, nlohmann::json::parse(R"({"type":"Affected","success":true,"affectedRows":1})"));
    EXPECT_EQ(DatabaseValue{DatabaseNull{}}.toString(), "NULL");
    EXPECT_EQ(DatabaseValue{0.1}.toString(), "0.1");
}
