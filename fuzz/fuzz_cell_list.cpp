// Cell lists: the sheet read from any file saves to a list that reads back into
// the same cells (values and formulas) and saves to the same bytes.

#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "spreadsheet/core/errors/exceptions.h"
#include "spreadsheet/services/persistence/csv_handler.h"
#include "spreadsheet/storage/sheet.h"

using spreadsheet::core::types::CellAddress;
using spreadsheet::services::persistence::CSVDataHandler;
using spreadsheet::storage::Sheet;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto input = tamborix::fuzz::scratchFile("input.csv");
    const auto saved = tamborix::fuzz::scratchFile("saved.csv");
    const auto again = tamborix::fuzz::scratchFile("again.csv");
    tamborix::fuzz::writeFile(input, std::string_view(reinterpret_cast<const char*>(data), size));

    // The sheets keep no indexes up to date as cells arrive: that starts a
    // worker thread for each sheet and builds indexes on it, none of which
    // the list's reading or writing uses.
    CSVDataHandler handler;
    Sheet first("first");
    first.setAutoIndexing(false);
    try {
        handler.readCellList(&first, input.string());
    } catch (const spreadsheet::core::errors::EngineException&) {
        return 0;  // not a text file: refused as a whole
    }
    handler.writeCellList(&first, saved.string());

    Sheet second("second");
    second.setAutoIndexing(false);
    handler.readCellList(&second, saved.string());
    handler.writeCellList(&second, again.string());
    FUZZ_CHECK(tamborix::fuzz::readFile(saved) == tamborix::fuzz::readFile(again));

    const auto addresses = first.getStoredCellAddresses();
    for (const CellAddress& address : addresses) {
        FUZZ_CHECK(first.getFormula(address) == second.getFormula(address));
        FUZZ_CHECK(first.getCellValue(address).toString() == second.getCellValue(address).toString());
    }
    return 0;
}
