/*
 * Declares the service that moves contents between the active sheet and CSV, HTML or other text,
 * along with the interface its callers hold. Outcomes travel in Result, so a failed import or
 * export is reported as a value, and exported text comes back inside it. One options struct steers
 * the CSV and format exports, while the HTML export takes a bare range. The implementation shares
 * ownership of a sheet service and a data service, and it is ready only when both are present.
 */
#pragma once
// CSV import into the active sheet, and the active sheet (or a range of it)
// as CSV text, a CSV file or an HTML table.

#include <memory>
#include <string>

#include "spreadsheet/api/services/data_service.h"
#include "spreadsheet/api/services/sheet_service.h"
#include "spreadsheet/core/errors/result.h"
#include "spreadsheet/core/services/interfaces.h"
#include "spreadsheet/core/types/address.h"

namespace spreadsheet::api::services {

struct ExportOptions {
    bool includeHeaders = false;
    std::string delimiter = ",";
    // All four numbers 0: the sheet's data range.
    core::types::CellRange range;
};

class IImportExportService : public core::services::IService {
public:
    virtual Result<void> importCSV(const std::string& path) = 0;
    virtual Result<void> exportCSV(const std::string& path, const ExportOptions& options) = 0;
    virtual Result<void> importExcel() = 0;
    virtual Result<void> exportExcel() = 0;
    virtual Result<void> importFromString() = 0;
    virtual Result<std::string> exportToFormat(const std::string& format, const ExportOptions& options) = 0;
};

class ImportExportService : public IImportExportService {
public:
    ImportExportService(std::shared_ptr<SheetService> sheets, std::shared_ptr<DataService> data)
        : sheets(std::move(sheets)), data(std::move(data)) {}

    void initialize() override { ready = true; }
    // Lowers the flag but keeps both services, so a later initialize() makes the object ready
    // again.
    void dispose() override { ready = false; }
    // A null service passes the constructor without complaint and shows up here, as a service that
    // stays unready even after initialize().
    bool isReady() override { return ready && sheets && data; }
    Result<void> importCSV(const std::string& path) override;
    Result<void> exportCSV(const std::string& path, const ExportOptions& options) override;
    Result<void> importExcel() override;
    Result<void> exportExcel() override;
    Result<void> importFromString() override;
    Result<std::string> exportToFormat(const std::string& format, const ExportOptions& options) override;
    // Cell texts are escaped for HTML.
    virtual Result<std::string> exportHTML(const core::types::CellRange& range);
    virtual Result<void> importJSON();
    virtual Result<std::string> exportJSON();

private:
    Result<std::string> buildCSV(const ExportOptions& options);

    std::shared_ptr<SheetService> sheets;
    std::shared_ptr<DataService> data;
    bool ready = false;
};

}  // namespace spreadsheet::api::services
