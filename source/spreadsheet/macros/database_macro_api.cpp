/*
 * Turns macro calls into single calls on the database service and reduces the answers to plain
 * values: booleans, counts, texts or JSON. JSON arguments are first converted to the service's own
 * types by the helpers at the top. Connecting records a name in connectedNames, and only a
 * recorded name can become the default connection, which the queries, imports, exports and the
 * transaction then use. Most failures the service reports come back as false, 0, empty or null
 * without a reason; executeQuery alone passes the message on.
 */
#include "spreadsheet/macros/database_macro_api.h"

#include "spreadsheet/api/services/database_service.h"
#include "spreadsheet/api/spreadsheet.h"
#include "spreadsheet/services/cache/cache_files.h"

namespace spreadsheet::macros {

using namespace api::services;
using core::types::parseCellAddress;
using core::types::parseCellRange;

namespace {

// Strings come out without quotes, while numbers, arrays and objects come out as their JSON text.
// Null becomes an empty text, so after this step it cannot be told from "".
std::string jsonToText(const nlohmann::json& value) {
    if (value.is_null()) return "";
    if (value.is_string()) return value.get<std::string>();
    if (value.is_boolean()) return value.get<bool>() ? "true" : "false";
    return value.dump();
}

// Keeps the kind of a parameter, unlike jsonToText. All numbers become double, so whole numbers
// beyond 2^53 may be rounded; null leaves the value as it was constructed, and arrays and objects
// are passed as JSON text.
DatabaseValue jsonToDatabaseValue(const nlohmann::json& value) {
    DatabaseValue out;
    if (value.is_string())
        out.value = value.get<std::string>();
    else if (value.is_number())
        out.value = value.get<double>();
    else if (value.is_boolean())
        out.value = value.get<bool>();
    else if (!value.is_null())
        out.value = value.dump();
    return out;
}

// A missing key and a value that is not a string both give an empty text, so neither stops
// connectWithConfig.
std::string memberText(const nlohmann::json& config, const char* key) {
    auto it = config.find(key);
    return it != config.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Anything but an object adds no values, and the query still goes to the service.
void fillValues(DatabaseQuery& query, const nlohmann::json& values) {
    if (!values.is_object()) return;
    for (auto it = values.begin(); it != values.end(); ++it) query.values[it.key()] = jsonToText(it.value());
}

}  // namespace

// The service is asked by name alone. The name is recorded only after it agrees, so a failed
// connect cannot make a name eligible as the default.
bool DatabaseMacroAPI::connect(const std::string&, const std::string& name) {
    const std::string key = nameOrDefault(name);
    if (!databaseService->connect(key).isOk()) return false;
    connectedNames[key] = key;
    return true;
}

bool DatabaseMacroAPI::connectWithConfig(const nlohmann::json& config, const std::string& name) {
    if (!config.is_object()) return false;
    ConnectionConfig record;
    record.type = memberText(config, "type");
    record.host = memberText(config, "host");
    record.database = memberText(config, "database");
    record.username = memberText(config, "username");
    record.password = memberText(config, "password");
    if (auto port = config.find("port"); port != config.end()) {
        // A port given as a string, such as "5432", is refused. With no port at all, the record
        // keeps the one it was constructed with.
        if (!port->is_number_integer()) return false;
        const int64_t value = port->get<int64_t>();
        // The range is checked on 64 bits before the narrowing: 70000 cast straight to 16 bits
        // would become 4464.
        if (value < 0 || value > 65535) return false;
        record.port = static_cast<uint16_t>(value);
    }
    const std::string key = nameOrDefault(name);
    // The configuration is only handed over for registration; connect is not called on the service
    // here, though the name is recorded as after connect.
    if (!databaseService->addConnection(key, record).isOk()) return false;
    connectedNames[key] = key;
    return true;
}

bool DatabaseMacroAPI::disconnect(const std::string& name) {
    const std::string key = nameOrDefault(name);
    if (!databaseService->disconnect(key).isOk()) return false;
    // True only if the name was also recorded here: a connection made elsewhere is closed by the
    // service and still gives false. The default connection keeps its name even when it is the one
    // closed.
    return connectedNames.erase(key) > 0;
}

// Asks the service for the live state and does not consult connectedNames.
bool DatabaseMacroAPI::isConnected(const std::string& name) {
    ConnectionPtr connection = databaseService->getConnection(nameOrDefault(name));
    return connection && connection->isConnected();
}

// An empty where, an empty orderBy and a limit of 0 each leave that part out of the query. A
// failed query gives an empty list, just like one that matches nothing.
std::vector<nlohmann::json> DatabaseMacroAPI::selectRows(const std::string& table,
                                                         const std::vector<std::string>& columns,
                                                         const std::string& where, const std::string& orderBy,
                                                         uint64_t limit) {
    DatabaseQuery query = DatabaseQuery::select(table, columns);
    if (!where.empty()) query.setWhere(where);
    if (!orderBy.empty()) query.setOrderBy(orderBy, true);
    if (limit != 0) query.setLimit(limit);
    auto result = databaseService->executeQuery(query, defaultConnection);
    // Two levels of failure are checked: the service call itself, and the outcome recorded in the
    // query result.
    if (!result.isOk() || !result.value().success) return {};
    nlohmann::json form = queryResultToJSON(result.value());
    std::vector<nlohmann::json> rows;
    if (form.contains("rows"))
        for (const auto& row : form["rows"]) rows.push_back(row);
    return rows;
}

// An empty object is sent as an insert without values; the service decides what becomes of it.
bool DatabaseMacroAPI::insert(const std::string& table, const nlohmann::json& values) {
    DatabaseQuery query = DatabaseQuery::insert(table);
    fillValues(query, values);
    auto result = databaseService->executeQuery(query, defaultConnection);
    return result.isOk() && result.value().success;
}

// An empty where sends the update without a condition. A result of 0 can mean a failure as well as
// no row changed.
uint64_t DatabaseMacroAPI::update(const std::string& table, const nlohmann::json& values, const std::string& where) {
    DatabaseQuery query = DatabaseQuery::update(table);
    fillValues(query, values);
    if (!where.empty()) query.setWhere(where);
    auto result = databaseService->executeQuery(query, defaultConnection);
    if (!result.isOk() || !result.value().success) return 0;
    // A negative count is raised to 0 before the cast; -1 would otherwise turn into the largest
    // 64-bit number.
    return static_cast<uint64_t>(std::max<int64_t>(0, result.value().affectedRows));
}

// As with update, an empty where sets no condition, and 0 covers both failure and nothing deleted.
uint64_t DatabaseMacroAPI::deleteRows(const std::string& table, const std::string& where) {
    DatabaseQuery query = DatabaseQuery::deleteFrom(table);
    if (!where.empty()) query.setWhere(where);
    auto result = databaseService->executeQuery(query, defaultConnection);
    if (!result.isOk() || !result.value().success) return 0;
    return static_cast<uint64_t>(std::max<int64_t>(0, result.value().affectedRows));
}

nlohmann::json DatabaseMacroAPI::executeQuery(const std::string& statement,
                                              const std::vector<nlohmann::json>& parameters) {
    std::vector<DatabaseValue> values;
    values.reserve(parameters.size());
    for (const auto& parameter : parameters) values.push_back(jsonToDatabaseValue(parameter));
    auto result = databaseService->executeSql(statement, values, defaultConnection);
    // Each inner pair starts with a string, so the library builds an object from the braces and
    // not an array.
    if (!result.isOk()) return {{"success", false}, {"error", result.error.message}};
    return queryResultToJSON(result.value());
}

bool DatabaseMacroAPI::importQuery(const std::string& statement, const std::string& targetCell,
                                   bool includeHeaders) {
    DatabaseQuery query;
    query.kind = QueryKind::Raw;
    query.sql = statement;
    const auto start = parseCellAddress(targetCell);
    // The workbook pointer may be null, which counts as having no active sheet.
    SheetPtr sheet = spreadsheet ? spreadsheet->getActiveSheet() : nullptr;
    if (!sheet) return false;
    return databaseService->importQueryResult(query, start, includeHeaders, defaultConnection, sheet).isOk();
}

bool DatabaseMacroAPI::importTable(const std::string& table, const std::string& targetCell, bool includeHeaders) {
    const auto start = parseCellAddress(targetCell);
    SheetPtr sheet = spreadsheet ? spreadsheet->getActiveSheet() : nullptr;
    if (!sheet) return false;
    return databaseService
        ->importQueryResult(DatabaseQuery::select(table, {"*"}), start, includeHeaders, defaultConnection, sheet)
        .isOk();
}

// An unknown word is not refused: "REPLACE" gives 0, but the misspelt "replce" gives 1.
int32_t DatabaseMacroAPI::exportModeCode(const std::string& mode) {
    const std::string lowered = services::cache::fullLowerText(mode);
    if (lowered == "replace") return 0;
    if (lowered == "update") return 2;
    if (lowered == "upsert") return 3;
    return 1;
}

// Unlike the imports, a missing sheet is not caught here: the null pointer goes on to the service.
bool DatabaseMacroAPI::exportRange(const std::string& rangeA1, const std::string& table, const std::string& mode) {
    const auto range = parseCellRange(rangeA1);
    SheetPtr sheet = spreadsheet ? spreadsheet->peekActiveSheet() : nullptr;
    return databaseService->exportSheetToTable(range, table, exportModeCode(mode), defaultConnection, sheet).isOk();
}

// Database calls made inside the action use the default connection of that moment, so an action
// that switches it sends its later calls to a different connection from the one named here.
bool DatabaseMacroAPI::transaction(const std::function<void()>& action) {
    return databaseService->withTransaction(action, defaultConnection).isOk();
}

std::string DatabaseMacroAPI::connectionText() {
    auto result = databaseService->getConnectionText(defaultConnection);
    return result.isOk() ? result.value() : std::string();
}

nlohmann::json DatabaseMacroAPI::getTableSchema(const std::string& table) {
    auto result = databaseService->getTableSchema(table, defaultConnection);
    // Becomes a JSON null, which callers can tell from the object of a found table.
    if (!result.isOk()) return nullptr;
    const TableSchema& schema = result.value();
    // Starting from an array makes a table without columns give [] and not null.
    nlohmann::json columns = nlohmann::json::array();
    for (const auto& column : schema.columns)
        columns.push_back({{"name", column.name},
                           {"type", column.type},
                           {"nullable", column.nullable},
                           {"default", column.defaultValue}});
    return {{"tableName", schema.tableName}, {"columns", columns}, {"primaryKeys", schema.primaryKeys}};
}

bool DatabaseMacroAPI::exportRangeWithOption(const std::string& rangeA1, const std::string& table, bool replace) {
    const auto range = parseCellRange(rangeA1);
    SheetPtr sheet = spreadsheet ? spreadsheet->peekActiveSheet() : nullptr;
    return databaseService->exportRangeToTable(range, table, replace, defaultConnection, sheet).isOk();
}

// A name not recorded by connect or connectWithConfig, or since disconnected, is ignored without
// notice. An empty name is never recorded, so the default cannot become empty.
void DatabaseMacroAPI::setDefaultConnection(const std::string& name) {
    if (connectedNames.count(name)) defaultConnection = name;
}

}  // namespace spreadsheet::macros
