#pragma once
// The database side of the macro interface: named connections, queries,
// imports of query results into the workbook and exports of cell ranges to
// tables, all as single calls on the workbook's database service. Statement
// and where texts are handed to the service unchanged; its one connection kind
// is a stub that reaches no database.

#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

namespace spreadsheet::api {
class Spreadsheet;
namespace services {
class IDatabaseService;
}
}  // namespace spreadsheet::api

namespace spreadsheet::macros {

class DatabaseMacroAPI {
public:
    DatabaseMacroAPI(api::services::IDatabaseService* databaseService, api::Spreadsheet* spreadsheet)
        : databaseService(databaseService), spreadsheet(spreadsheet) {}
    virtual ~DatabaseMacroAPI() = default;

    // An empty name means the default connection.
    virtual bool connect(const std::string& connectionText, const std::string& name);
    // A configuration that is not an object, or a port outside 0..65535, connects nothing.
    virtual bool connectWithConfig(const nlohmann::json& config, const std::string& name);
    virtual bool disconnect(const std::string& name);
    virtual bool isConnected(const std::string& name);
    virtual std::vector<nlohmann::json> selectRows(const std::string& table, const std::vector<std::string>& columns,
                                                   const std::string& where, const std::string& orderBy,
                                                   uint64_t limit);
    virtual bool insert(const std::string& table, const nlohmann::json& values);
    virtual uint64_t update(const std::string& table, const nlohmann::json& values, const std::string& where);
    virtual uint64_t deleteRows(const std::string& table, const std::string& where);
    virtual nlohmann::json executeQuery(const std::string& statement, const std::vector<nlohmann::json>& parameters);
    // Imports go into the workbook's active sheet; false without one.
    virtual bool importQuery(const std::string& statement, const std::string& targetCell, bool includeHeaders);
    virtual bool importTable(const std::string& table, const std::string& targetCell, bool includeHeaders);
    virtual bool exportRange(const std::string& rangeA1, const std::string& table, const std::string& mode);
    virtual bool transaction(const std::function<void()>& action);
    virtual std::string connectionText();
    virtual nlohmann::json getTableSchema(const std::string& table);
    virtual bool exportRangeWithOption(const std::string& rangeA1, const std::string& table, bool replace);
    virtual std::string getLastError() { return "No error tracking implemented yet"; }
    virtual void setDefaultConnection(const std::string& name);
    virtual std::string getDefaultConnection() { return defaultConnection; }

    // "replace" 0, "update" 2, "upsert" 3 (any case), anything else 1.
    static int32_t exportModeCode(const std::string& mode);

    api::services::IDatabaseService* getDatabaseService() const { return databaseService; }
    api::Spreadsheet* getSpreadsheet() const { return spreadsheet; }

private:
    std::string nameOrDefault(const std::string& name) const { return name.empty() ? defaultConnection : name; }

    api::services::IDatabaseService* databaseService;
    api::Spreadsheet* spreadsheet;
    std::string defaultConnection = "macro_default";
    std::unordered_map<std::string, std::string> connectedNames;
};

}  // namespace spreadsheet::macros
