#pragma once
// The database side of the macro interface: what a macro reaches of the
// workbook's database service.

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

    api::services::IDatabaseService* getDatabaseService() const { return databaseService; }
    api::Spreadsheet* getSpreadsheet() const { return spreadsheet; }

private:
    api::services::IDatabaseService* databaseService;
    api::Spreadsheet* spreadsheet;
};

}  // namespace spreadsheet::macros
