/*
 * Keeps a table of named connections, runs queries through them and carries results into sheets or
 * JSON. A call first resolves its connection name through getConnection, then hands the query to
 * that connection, which answers with a QueryResult. The import runs the same query path, converts
 * each value by its column's type and writes it straight to the sheet. Transaction state lives in
 * the connection, not in the service, so everyone holding that connection shares it. Standard
 * exceptions from running a query, importing or a transaction callback are turned into error
 * results.
 */
#include "spreadsheet/api/services/database_service.h"

#include <charconv>
#include <exception>

#include <nlohmann/json.hpp>

#include "spreadsheet/services/persistence/utils.h"

namespace spreadsheet::api::services {

namespace {

using core::errors::Result;
using core::types::CellValue;
using core::types::NumberPrecision;
using spreadsheet::services::persistence::toLowerAscii;

const char* const kNotFound = "Connection not found";

// The shortest decimal text that reads back as the same number.
template <typename Number>
std::string shortestText(Number number) {
    // Keeping the argument's own type matters: the float 0.1f gives "0.1", but widened to double
    // first it would give "0.10000000149011612".
    char buffer[64];
    auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, number);
    // to_chars writes no terminating zero, so the text is cut at the end pointer it returned. A
    // failed conversion gives an empty text.
    return error == std::errc() ? std::string(buffer, end) : std::string();
}

// The parameter type decides which alternative the variant holds: a plain literal such as 1 would
// be stored as int32_t, here it becomes int64_t.
DatabaseValue integerValue(int64_t v) { return DatabaseValue{v}; }
DatabaseValue textValue(const char* v) { return DatabaseValue{std::string(v)}; }

const char* resultTypeLabel(QueryResultType type) {
    switch (type) {
        case QueryResultType::Rows: return "Rows";
        case QueryResultType::Affected: return "Affected";
        case QueryResultType::Schema: return "Schema";
        default: return "Success";
    }
}

// Compares exactly, including case, so callers lower the name first.
bool isOneOf(const std::string& name, std::initializer_list<const char*> names) {
    for (const char* candidate : names)
        if (name == candidate) return true;
    return false;
}

}  // namespace

// ---- values and queries ----

std::string DatabaseValue::toString() const {
    // Each alternative compiles just its own branch. The bool test has to come before the integral
    // one, because bool is an integral type and would otherwise print as "1" or "0".
    return std::visit(
        [](const auto& v) -> std::string {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, std::monostate>) return "";
            else if constexpr (std::is_same_v<T, DatabaseNull>) return "NULL";
            else if constexpr (std::is_same_v<T, bool>) return v ? "true" : "false";
            else if constexpr (std::is_same_v<T, std::string>) return v;
            else if constexpr (std::is_integral_v<T>) return std::to_string(v);
            else return shortestText(v);
        },
        value);
}

DatabaseQuery DatabaseQuery::select(const std::string& table, const std::vector<std::string>& columns) {
    DatabaseQuery query;
    query.kind = QueryKind::Select;
    query.table = table;
    query.columns = columns;
    return query;
}

DatabaseQuery DatabaseQuery::insert(const std::string& table) {
    DatabaseQuery query;
    query.kind = QueryKind::Insert;
    query.table = table;
    return query;
}

DatabaseQuery DatabaseQuery::update(const std::string& table) {
    // Borrows insert to fill in the table and then overwrites the kind; the remaining fields keep
    // their defaults.
    DatabaseQuery query = insert(table);
    query.kind = QueryKind::Update;
    return query;
}

DatabaseQuery DatabaseQuery::deleteFrom(const std::string& table) {
    DatabaseQuery query = insert(table);
    query.kind = QueryKind::Delete;
    return query;
}

// Replaces an earlier condition rather than adding to it, and returns the query itself so that
// calls can be chained.
DatabaseQuery& DatabaseQuery::setWhere(const std::string& condition) {
    where = condition;
    return *this;
}

// Stores column and direction as one text, so "price" with ascending false becomes "price DESC". A
// second call replaces the first.
DatabaseQuery& DatabaseQuery::setOrderBy(const std::string& column, bool ascending) {
    orderBy = column + (ascending ? " ASC" : " DESC");
    return *this;
}

DatabaseQuery& DatabaseQuery::setLimit(uint64_t count) {
    limit = count;
    return *this;
}

// ---- stub connection ----

QueryResult StubDatabaseConnection::executeQuery(const DatabaseQuery& query) {
    QueryResult result;
    switch (query.kind) {
        case QueryKind::Insert:
        case QueryKind::Update:
        case QueryKind::Delete:
            result.type = QueryResultType::Affected;
            result.affectedRows = 1;
            break;
        case QueryKind::Select:
            result.type = QueryResultType::Rows;
            // Names, types and row values match by position, and the import relies on this to pick
            // each value's type. Here 100.5 is at index 2 and is therefore read as "decimal".
            result.columns = {"id", "name", "value"};
            result.columnTypes = {"integer", "text", "decimal"};
            result.rows = {{integerValue(1), textValue("Item 1"), DatabaseValue{100.5}},
                           {integerValue(2), textValue("Item 2"), DatabaseValue{200.75}},
                           {integerValue(3), textValue("Item 3"), DatabaseValue{300.25}}};
            break;
        // Any other kind, such as Raw, keeps the defaults: type Success, no rows and zero affected
        // rows.
        default:
            break;
    }
    return result;
}

QueryResult StubDatabaseConnection::executeSql(const std::string& sql, const std::vector<DatabaseValue>&) {
    QueryResult result;
    const std::string lowered = toLowerAscii(sql);
    // Tests a prefix after lowering, so "SELECT 1" matches while a statement with a leading space
    // does not and comes back as a plain Success.
    if (lowered.starts_with("select")) {
        result.type = QueryResultType::Rows;
        result.columns = {"column1", "column2"};
        result.rows = {{textValue("data1"), textValue("data2")}};
    } else if (lowered.starts_with("insert") || lowered.starts_with("update") || lowered.starts_with("delete")) {
        result.type = QueryResultType::Affected;
        result.affectedRows = 1;
    }
    return result;
}

// Transactions do not nest: a second begin is refused until a commit or rollback has ended the
// first.
Result<void> StubDatabaseConnection::beginTransaction() {
    if (inTransaction) return Result<void>::err("Transaction already in progress");
    inTransaction = true;
    return Result<void>::ok();
}

// Shared by commit and rollback, which for this connection differ in nothing: both clear the flag
// and both fail when no transaction is open.
Result<void> StubDatabaseConnection::endTransaction() {
    if (!inTransaction) return Result<void>::err("No transaction in progress");
    inTransaction = false;
    return Result<void>::ok();
}

ConnectionConfig StubDatabaseConnection::getConfig() {
    ConnectionConfig copy;
    copy.type = config.type;
    copy.host = config.host;
    copy.port = config.port;
    copy.database = config.database;
    copy.username = config.username;
    copy.password = config.password;
    copy.options = config.options;
    return copy;
}

// ---- service ----

Result<void> DatabaseService::addConnection(const std::string& name, const ConnectionConfig& config) {
    connections[name] = std::make_shared<StubDatabaseConnection>(config);
    // Checked after the insertion, so adding "a" to an empty table makes it the default, and
    // adding "b" then leaves "a" in place. Adding a sole connection again under its own name also
    // makes it the default.
    if (connections.size() == 1) defaultConnection = name;
    return Result<void>::ok();
}

// Uses a default configuration, so calling it with a name already in the table replaces that
// connection and its settings.
Result<void> DatabaseService::connect(const std::string& name) { return addConnection(name, ConnectionConfig()); }

Result<void> DatabaseService::disconnect(const std::string& name) {
    // An empty name picks the default. The default name itself is not changed by the removal, so
    // empty names find nothing until a connection with that name exists or a new default is
    // chosen.
    const std::string& key = name.empty() ? defaultConnection : name;
    auto found = connections.find(key);
    if (found == connections.end()) return Result<void>::err(std::string(kNotFound) + ": " + key);
    // Done before the erase because others may still share the connection; they then see it as
    // disconnected.
    found->second->disconnect();
    connections.erase(found);
    return Result<void>::ok();
}

// Returns null for an unknown name, which callers test before use. The shared pointer keeps the
// connection alive during a call even if its table entry is removed.
ConnectionPtr DatabaseService::getConnection(const std::string& name) {
    auto found = connections.find(name.empty() ? defaultConnection : name);
    return found == connections.end() ? nullptr : found->second;
}

std::vector<std::string> DatabaseService::getConnectionNames() {
    std::vector<std::string> names;
    // The table is unordered, so the names come in no particular order.
    for (const auto& [name, connection] : connections) names.push_back(name);
    return names;
}

Result<QueryResult> DatabaseService::executeQuery(const DatabaseQuery& query, const std::string& name) {
    ConnectionPtr connection = getConnection(name);
    if (!connection) return Result<QueryResult>::err(kNotFound);
    try {
        return Result<QueryResult>::ok(connection->executeQuery(query));
    } catch (const std::exception& e) {
        return Result<QueryResult>::err(e.what());
    }
}

Result<QueryResult> DatabaseService::executeSql(const std::string& sql, const std::vector<DatabaseValue>& parameters,
                                                const std::string& name) {
    ConnectionPtr connection = getConnection(name);
    if (!connection) return Result<QueryResult>::err(kNotFound);
    try {
        return Result<QueryResult>::ok(connection->executeSql(sql, parameters));
    } catch (const std::exception& e) {
        return Result<QueryResult>::err(e.what());
    }
}

// The type name picks the branch, but the value must also hold a matching alternative, otherwise
// it ends as text. An int64_t 7 under "integer" becomes the number 7, while a string "7" under
// "integer" stays the text "7".
CellValue databaseValueToCell(const DatabaseValue& value, const std::string& typeName) {
    // Covers both the unset value and a database null; either gives an empty cell, not the text
    // "NULL".
    if (value.isNothing()) return CellValue();
    const std::string type = toLowerAscii(typeName);
    const auto& held = value.value;
    if (isOneOf(type, {"bit", "bool", "boolean"})) {
        if (const bool* flag = std::get_if<bool>(&held)) return CellValue::fromBoolean(*flag);
        const std::string text = value.toString();
        // Without a real bool, the texts "true" and "1" count as true, so an integer 1 is true.
        // Everything else is false, including "TRUE", since the value is not lowered.
        return CellValue::fromBoolean(text == "true" || text == "1");
    }
    if (isOneOf(type, {"int", "bigint", "integer", "tinyint", "smallint"})) {
        // A double holds whole numbers exactly up to 9,007,199,254,740,992 (2 to the 53rd); larger
        // ones may be rounded.
        if (const auto* v = std::get_if<int64_t>(&held)) return CellValue::fromNumberFormatted(double(*v));
        if (const auto* v = std::get_if<int32_t>(&held)) return CellValue::fromNumberFormatted(double(*v));
    } else if (isOneOf(type, {"real", "float", "double", "decimal", "numeric"})) {
        if (const auto* v = std::get_if<double>(&held)) return CellValue::fromNumberFormatted(*v);
        if (const auto* v = std::get_if<float>(&held)) return CellValue::fromNumberFormatted(double(*v));
    } else if (isOneOf(type, {"money", "currency"})) {
        if (const auto* v = std::get_if<double>(&held))
            return CellValue::fromNumberFormatted(*v, NumberPrecision::Decimal2, true, 2);
    } else if (isOneOf(type, {"json", "jsonb"})) {
        return CellValue::fromText(value.toString(), true);
    }
    return CellValue::fromText(value.toString());
}

// The query runs before the sheet is checked, so a query error is reported ahead of a missing
// sheet. A cell that fails ends the import, and the cells written before it stay.
Result<CellRange> DatabaseService::importQueryResult(const DatabaseQuery& query, const CellAddress& start,
                                                     bool includeHeaders, const std::string& name, SheetPtr sheet) {
    Result<QueryResult> ran = executeQuery(query, name);
    if (!ran.isOk()) return Result<CellRange>::err(ran.error.message);
    if (!sheet) return Result<CellRange>::err("Target sheet is required for import");
    const QueryResult& result = ran.value();
    try {
        int64_t row = start.row.value;
        const int32_t column = start.column.value;
        const size_t n = result.columns.size();
        // Captures row by reference, so it follows the row as the loops advance it. It returns
        // nothing on success and the full message, with the cell's address, on failure.
        auto write = [&](size_t i, const CellValue& value, const char* what) -> std::optional<std::string> {
            const CellAddress at = CellAddress::fromSize(uint64_t(row), uint64_t(column) + i);
            Result<void> written = sheet->setCellValue(at, value);
            if (written.isOk()) return std::nullopt;
            return std::string(what) + at.toString() + ": " + written.error.message;
        };
        if (includeHeaders && n > 0) {
            for (size_t i = 0; i < n; ++i)
                if (auto failure = write(i, CellValue::fromText(result.columns[i]), "Failed to set header at "))
                    return Result<CellRange>::err(*failure);
            // Moves the data below the header row; without headers, the first result row lands on
            // the start row.
            ++row;
        }
        for (const auto& values : result.rows) {
            // Stops at the shorter of columns and values: surplus values are dropped, and a short
            // row leaves its remaining cells as they were.
            for (size_t i = 0; i < n && i < values.size(); ++i) {
                // A column without a declared type is treated as text.
                const std::string type = i < result.columnTypes.size() ? result.columnTypes[i] : "text";
                if (auto failure = write(i, databaseValueToCell(values[i], type), "Failed to set cell at "))
                    return Result<CellRange>::err(*failure);
            }
            ++row;
        }
        // Nothing written: the start cell alone.
        const int64_t lastRow = row > start.row.value ? row - 1 : start.row.value;
        // With no columns, n - 1 would wrap around to a huge number, hence the test. Starting at
        // row 4, column 2, a header and three rows leave row at 8, so the last row is 7; three
        // columns end at 2 + 3 - 1 = 4.
        const uint64_t lastColumn = uint64_t(column) + (n > 0 ? n - 1 : 0);
        const CellAddress end = CellAddress::fromSize(uint64_t(lastRow), lastColumn);
        // Covers every address of the returned range, even those a short row left unwritten. A
        // sheet may have no conditional formatting, in which case this is skipped.
        if (auto* formatting = sheet->getConditionalFormatting()) {
            CellRange(start, end).forEachAddress([&](const CellAddress& address) {
                formatting->invalidateCache(CellRange(address, address));
                return 0;
            });
        }
        return Result<CellRange>::ok(CellRange(start, end));
    } catch (const std::exception& e) {
        return Result<CellRange>::err(std::string("Failed to import query result: ") + e.what());
    }
}

Result<uint64_t> DatabaseService::exportSheetToTable(const CellRange&, const std::string&, int32_t,
                                                     const std::string&, SheetPtr) {
    return Result<uint64_t>::ok(0);
}

Result<TableSchema> DatabaseService::getTableSchema(const std::string& table, const std::string&) {
    TableSchema schema;
    schema.tableName = table;
    return Result<TableSchema>::ok(schema);
}

Result<std::string> DatabaseService::getConnectionText(const std::string&) { return Result<std::string>::ok({}); }

Result<void> DatabaseService::exportRangeToTable(const CellRange&, const std::string&, bool, const std::string&,
                                                 SheetPtr) {
    return Result<void>::ok();
}

Result<void> DatabaseService::withTransaction(const std::function<void()>& callback, const std::string& name) {
    // Looked up once and held, so commit or rollback reaches the connection that began the
    // transaction even if the callback removes or replaces that name.
    ConnectionPtr connection = getConnection(name);
    if (!connection) return Result<void>::err(kNotFound);
    Result<void> begun = connection->beginTransaction();
    if (!begun.isOk()) return begun;
    try {
        // Calling an empty std::function would throw; with this test a missing callback gives an
        // empty transaction that is begun and committed.
        if (callback) callback();
    } catch (const std::exception& e) {
        // The rollback's own result is not passed on; the caller gets the callback's error.
        connection->rollback();
        return Result<void>::err(e.what());
    }
    return connection->commit();
}

// Marks each connection as disconnected before dropping it, for the sake of anyone still holding a
// pointer to it. The default name is left as it is.
void DatabaseService::disconnectAll() {
    for (auto& [name, connection] : connections) connection->disconnect();
    connections.clear();
}

void DatabaseService::dispose() {
    // The flag starts out true, so this works without an initialize call, and a second dispose
    // does nothing.
    if (!initialized) return;
    disconnectAll();
    initialized = false;
}

// Also puts the default name back to "default", which dispose does not do, and leaves the service
// ready.
void DatabaseService::resetConnections() {
    disconnectAll();
    defaultConnection = "default";
}

nlohmann::json queryResultToJSON(const QueryResult& result) {
    nlohmann::json json = nlohmann::json::object();
    json["type"] = resultTypeLabel(result.type);
    json["success"] = result.success;
    // A failed result carries its type, the success flag and the error, and no rows or counts.
    if (!result.success) {
        json["error"] = result.error;
        return json;
    }
    if (result.type == QueryResultType::Affected) {
        json["affectedRows"] = result.affectedRows;
    } else if (result.type == QueryResultType::Rows) {
        json["columns"] = result.columns;
        nlohmann::json rows = nlohmann::json::array();
        for (const auto& values : result.rows) {
            nlohmann::json row = nlohmann::json::array();
            // Every value is written as text, so the number 100.5 becomes "100.5" and a null
            // becomes "NULL". Values keep their column order, which is how a reader matches them
            // to the names.
            for (const auto& value : values) row.push_back(value.toString());
            rows.push_back(std::move(row));
        }
        json["rows"] = std::move(rows);
    }
    return json;
}

}  // namespace spreadsheet::api::services
