#pragma once
// Named database connections, queries and statements on them, callbacks run
// inside a transaction, and the import of a query result into a sheet. The
// one connection type is a stub that reaches no database: it answers every
// query with fixed results, and no statement text goes anywhere.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "spreadsheet/core/services/interfaces.h"
#include "spreadsheet/storage/sheet.h"

namespace spreadsheet::api::services {

using core::types::CellAddress;
using core::types::CellRange;

// A value of a result row or a statement parameter.
struct DatabaseNull {
    bool operator==(const DatabaseNull&) const = default;
};

struct DatabaseValue {
    std::variant<std::monostate, DatabaseNull, bool, int32_t, int64_t, float, double, std::string> value;

    // A text unchanged, numbers in decimal (the shortest form that reads
    // back), a bool as "true" or "false", null as "NULL", nothing as "".
    std::string toString() const;
    bool isNothing() const { return value.index() <= 1; }
};

enum class QueryKind : int32_t { Select = 0, Insert = 1, Update = 2, Delete = 3, Raw = 6 };

struct DatabaseQuery {
    QueryKind kind = QueryKind::Select;
    std::string table;
    std::vector<std::string> columns;
    std::map<std::string, std::string> values;
    std::string where;
    std::string orderBy;
    uint64_t limit = 0;
    std::string sql;

    static DatabaseQuery select(const std::string& table, const std::vector<std::string>& columns = {});
    static DatabaseQuery insert(const std::string& table);
    static DatabaseQuery update(const std::string& table);
    static DatabaseQuery deleteFrom(const std::string& table);
    DatabaseQuery& setWhere(const std::string& condition);
    DatabaseQuery& setOrderBy(const std::string& column, bool ascending);
    DatabaseQuery& setLimit(uint64_t count);
};

enum class QueryResultType : int32_t { Rows = 0, Affected = 1, Schema = 2, Success = 3 };

struct QueryResult {
    QueryResultType type = QueryResultType::Success;
    int64_t affectedRows = 0;
    std::vector<std::vector<DatabaseValue>> rows;
    std::vector<std::string> columns;
    std::vector<std::string> columnTypes;
    std::string error;
    bool success = true;
};

struct TableColumn {
    std::string name;
    std::string type;
    bool nullable = true;
    std::string defaultValue;
};

struct TableSchema {
    std::string tableName;
    std::vector<TableColumn> columns;
    std::vector<std::string> primaryKeys;
};

struct ConnectionConfig {
    std::string type;
    std::string host;
    uint16_t port = 0;
    std::string database;
    std::string username;
    std::string password;
    std::map<std::string, std::string> options;
    int32_t timeoutSeconds = 30;
    int32_t poolSize = 10;
    bool autoReconnect = true;
};

class IDatabaseConnection {
public:
    virtual ~IDatabaseConnection() = default;
    virtual bool isConnected() = 0;
    virtual QueryResult executeQuery(const DatabaseQuery& query) = 0;
    virtual QueryResult executeSql(const std::string& sql, const std::vector<DatabaseValue>& parameters) = 0;
    virtual core::errors::Result<void> beginTransaction() = 0;
    virtual core::errors::Result<void> commit() = 0;
    virtual core::errors::Result<void> rollback() = 0;
    virtual void disconnect() = 0;
    virtual ConnectionConfig getConfig() = 0;
};

// Answers every query with canned results; reaches no database.
class StubDatabaseConnection : public IDatabaseConnection {
public:
    explicit StubDatabaseConnection(const ConnectionConfig& config) : config(config) {}
    bool isConnected() override { return connected; }
    QueryResult executeQuery(const DatabaseQuery& query) override;
    // The parameters are not looked at; only the statement's first word decides.
    QueryResult executeSql(const std::string& sql, const std::vector<DatabaseValue>& parameters) override;
    core::errors::Result<void> beginTransaction() override;
    core::errors::Result<void> commit() override { return endTransaction(); }
    core::errors::Result<void> rollback() override { return endTransaction(); }
    // Queries still answer afterwards.
    void disconnect() override { connected = false; }
    // A copy of the texts, port and options; the other settings at their defaults.
    ConnectionConfig getConfig() override;

private:
    core::errors::Result<void> endTransaction();

    ConnectionConfig config;
    bool connected = true;
    bool inTransaction = false;
};

using ConnectionPtr = std::shared_ptr<IDatabaseConnection>;
using SheetPtr = std::shared_ptr<storage::Sheet>;

class IDatabaseService : public core::services::IService {
public:
    virtual core::errors::Result<void> addConnection(const std::string& name, const ConnectionConfig& config) = 0;
    virtual core::errors::Result<void> connect(const std::string& name) = 0;
    virtual core::errors::Result<void> disconnect(const std::string& name) = 0;
    virtual ConnectionPtr getConnection(const std::string& name) = 0;
    virtual std::vector<std::string> getConnectionNames() = 0;
    virtual core::errors::Result<QueryResult> executeQuery(const DatabaseQuery& query, const std::string& name) = 0;
    virtual core::errors::Result<QueryResult> executeSql(const std::string& sql,
                                                         const std::vector<DatabaseValue>& parameters,
                                                         const std::string& name) = 0;
    virtual core::errors::Result<CellRange> importQueryResult(const DatabaseQuery& query, const CellAddress& start,
                                                              bool includeHeaders, const std::string& name,
                                                              SheetPtr sheet) = 0;
    virtual core::errors::Result<uint64_t> exportSheetToTable(const CellRange& range, const std::string& table,
                                                              int32_t mode, const std::string& name,
                                                              SheetPtr sheet) = 0;
    virtual core::errors::Result<TableSchema> getTableSchema(const std::string& table, const std::string& name) = 0;
    virtual core::errors::Result<std::string> getConnectionText(const std::string& name) = 0;
    virtual core::errors::Result<void> exportRangeToTable(const CellRange& range, const std::string& table,
                                                          bool replace, const std::string& name, SheetPtr sheet) = 0;
    virtual core::errors::Result<void> withTransaction(const std::function<void()>& callback,
                                                       const std::string& name) = 0;
};

// An empty connection name stands for the default connection everywhere.
class DatabaseService : public IDatabaseService {
public:
    DatabaseService() = default;

    // Replaces a connection of that name without disconnecting it; the first
    // connection of an empty table becomes the default.
    core::errors::Result<void> addConnection(const std::string& name, const ConnectionConfig& config) override;
    core::errors::Result<void> connect(const std::string& name) override;
    core::errors::Result<void> disconnect(const std::string& name) override;
    ConnectionPtr getConnection(const std::string& name) override;
    std::vector<std::string> getConnectionNames() override;
    core::errors::Result<QueryResult> executeQuery(const DatabaseQuery& query, const std::string& name) override;
    core::errors::Result<QueryResult> executeSql(const std::string& sql, const std::vector<DatabaseValue>& parameters,
                                                 const std::string& name) override;
    // Writes the result (with a header row of column names when asked) from
    // `start`, each value converted by its column's type; not undoable.
    // Answers the range written, the start cell alone when nothing was.
    core::errors::Result<CellRange> importQueryResult(const DatabaseQuery& query, const CellAddress& start,
                                                      bool includeHeaders, const std::string& name,
                                                      SheetPtr sheet) override;
    core::errors::Result<uint64_t> exportSheetToTable(const CellRange& range, const std::string& table, int32_t mode,
                                                      const std::string& name, SheetPtr sheet) override;
    core::errors::Result<TableSchema> getTableSchema(const std::string& table, const std::string& name) override;
    core::errors::Result<std::string> getConnectionText(const std::string& name) override;
    core::errors::Result<void> exportRangeToTable(const CellRange& range, const std::string& table, bool replace,
                                                  const std::string& name, SheetPtr sheet) override;
    // Runs the callback between a begin and a commit; a refused begin runs
    // nothing, an exception from the callback rolls back.
    core::errors::Result<void> withTransaction(const std::function<void()>& callback,
                                               const std::string& name) override;
    void initialize() override { initialized = true; }
    void dispose() override;
    bool isReady() override { return initialized; }
    virtual void resetConnections();

    const std::string& getDefaultConnection() const { return defaultConnection; }

private:
    void disconnectAll();

    std::unordered_map<std::string, ConnectionPtr> connections;
    std::string defaultConnection = "default";
    bool initialized = true;
};

// The value a result value becomes in a cell, by its column's type name.
core::types::CellValue databaseValueToCell(const DatabaseValue& value, const std::string& typeName);

nlohmann::json queryResultToJSON(const QueryResult& result);

}  // namespace spreadsheet::api::services
