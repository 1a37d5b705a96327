/*
 * Gives callers one object for a workbook: it builds the services, points them at the active sheet
 * and passes requests on to a service, to the sheet itself or, as a command, to the history.
 * Methods that go through getActiveSheet rebind the services on the way, while those using
 * peekActiveSheet leave the bindings alone. Several services share one history, and dataService
 * shares the optional cell cache, so changes made past dataService may have to drop cached values.
 * Depending on the method, failure shows as an error result, an empty or default value, or an
 * exception.
 */
#include "spreadsheet/api/spreadsheet.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <iostream>

#include "spreadsheet/api/services/import_export_service.h"
#include "spreadsheet/api/spreadsheet_persistence.h"
#include "spreadsheet/history/command.h"
#include "spreadsheet/io/dump.h"
#include "spreadsheet/macros/database_macro_api.h"
#include "spreadsheet/macros/sheet_macro_manager.h"
#include "spreadsheet/services/data/validation_engine.h"
#include "spreadsheet/services/navigation/navigation_engine.h"
#include "spreadsheet/services/persistence/persistence_service.h"

namespace spreadsheet::api {

using core::errors::EngineException;
using core::errors::ErrorCode;
using core::errors::ErrorInfo;
using core::types::ColumnIndex;
using core::types::parseCellAddress;
using core::types::parseCellRange;
using ::spreadsheet::services::persistence::FileInfo;
using ::spreadsheet::services::persistence::PersistenceService;

namespace {

// The missing-sheet text exists in two languages, and which one a caller sees depends on the
// method: selection and fill methods return the Russian one, while cell, merge and CSV methods
// return this one. Code that compares messages has to know both.
const char* kNoActiveSheet = "No active sheet";
const char* kNoActiveSheetRu = "Нет активного листа";

// Rebuilds an error as a result of type T, which may differ from the type that failed. Only the
// text of the error's toString() goes over, as the new message; the original ErrorInfo is not kept
// as a structure.
template <typename T>
Result<T> passOn(const core::errors::ErrorInfo& error) {
    return Result<T>::err(error.toString());
}

// The strict counterpart of lenientColumn: the text goes to ColumnIndex as it is, so malformed
// letters are handled there and not skipped here.
uint64_t columnOf(const std::string& letters) { return static_cast<uint64_t>(ColumnIndex::fromLetters(letters).value); }

// Column letters read from the last character to the first; other characters
// are skipped without taking a weight. "" and anything without letters is 0.
uint64_t lenientColumn(const std::string& text) {
    // The letters form a base-26 number with digits 1 to 26 and no zero. For "AB", B adds 2 * 1
    // and A adds 1 * 26, giving 28, and the final step makes that the zero-based index 27.
    uint64_t sum = 0, weight = 1;
    for (auto it = text.rbegin(); it != text.rend(); ++it) {
        char c = *it;
        int letter = (c >= 'A' && c <= 'Z') ? c - 'A' + 1 : (c >= 'a' && c <= 'z') ? c - 'a' + 1 : 0;
        // Skipping before the weight is multiplied keeps the letters' places intact: "A1" and
        // "$A$" both come out as 0, the same as "A".
        if (!letter) continue;
        sum += static_cast<uint64_t>(letter) * weight;
        weight *= 26;
    }
    // The test for 0 keeps the subtraction from wrapping around when no letter was found. As a
    // result "" and "A" give the same index, and callers cannot tell them apart.
    return sum == 0 ? 0 : sum - 1;
}

// Accepts text only when strtod consumes it to the end. "1e3" gives 1000 and " 5" gives 5, since
// strtod skips leading blanks, while "5 " and "10 kg" leave characters over and count as text. The
// decimal separator follows the C locale in force.
std::optional<double> numberOfText(const std::string& text) {
    if (text.empty()) return std::nullopt;
    char* end = nullptr;
    double value = std::strtod(text.c_str(), &end);
    if (end != text.c_str() + text.size()) return std::nullopt;
    return value;
}

// A sheet name as one component of a file name: separators and characters
// file systems reserve become '_'; "." and ".." are refused.
std::optional<std::string> fileNamePart(const std::string& name) {
    if (name.empty() || name == "." || name == "..") return std::nullopt;
    std::string part = name;
    // "Q1/Q2" becomes "Q1_Q2". The cast to unsigned char in the test matters for UTF-8 names:
    // where char is signed, bytes of Cyrillic letters are negative, would count as below 0x20 and
    // would each turn into '_'.
    for (char& c : part)
        if (c == '/' || c == '\\' || c == ':' || c == '*' || c == '?' || c == '"' || c == '<' || c == '>' ||
            c == '|' || static_cast<unsigned char>(c) < 0x20)
            c = '_';
    return part;
}

}  // namespace

// The order of creation follows the constructor arguments: a service has to exist before it is
// handed to another, or the other would receive a null pointer. So the history comes before the
// services that record into it, mergeService before filterService and textService, and
// sheetService and dataService before importExportService.
Spreadsheet::Spreadsheet() {
    sheetService = std::make_shared<services::SheetService>();
    historyService = std::make_shared<services::HistoryService>(100);
    dataService = std::make_shared<services::DataService>(historyService);
    clipboardService = std::make_shared<services::ClipboardService>(historyService);
    validationService = std::make_shared<services::ValidationService>(historyService);
    searchService = std::make_shared<services::SearchService>();
    sortService = std::make_shared<services::SortService>(historyService);
    mergeService = std::make_shared<services::MergeService>(historyService);
    filterService = std::make_shared<services::FilterService>(mergeService);
    importExportService = std::make_shared<services::ImportExportService>(sheetService, dataService);
    textService = std::make_shared<services::TextService>(dataService, historyService, mergeService);
    namedRangesService = std::make_shared<services::NamedRangesService>();
    databaseService = std::make_shared<services::DatabaseService>();
    rowColumnService = std::make_shared<services::RowColumnService>(historyService);

    sheetService->initialize();
    historyService->initialize();
    dataService->initialize();
    searchService->initialize();
    sortService->initialize();
    filterService->initialize();
    mergeService->initialize();
    clipboardService->initialize();
    validationService->initialize();
    importExportService->initialize();
    textService->initialize();
    databaseService->initialize();
    rowColumnService->initialize();

    // There may be no sheet yet at this point; the services then stay unbound until getActiveSheet
    // finds one.
    if (SheetPtr sheet = sheetService->getActiveSheet()) {
        bindActiveSheet(sheet);
        // bindActiveSheet does not cover the row and column service, so it is given the sheet
        // separately.
        rowColumnService->setActiveSheet(sheet);
    }
    // Both macro objects receive a bare pointer to this object, and the second also one to the
    // database service, so they are created last, when the services are in place, and must not be
    // used after this object is gone.
    macroManager = std::make_unique<macros::SheetMacroManager>(this);
    databaseMacroAPI = std::make_unique<macros::DatabaseMacroAPI>(databaseService.get(), this);
}

// Defined here, where the included headers make the macro and persistence classes complete types;
// a unique_ptr needs the complete type to delete what it owns.
Spreadsheet::~Spreadsheet() = default;

// Points the services that work on a single sheet at the given one. Each pointer is tested because
// dispose() leaves them null. A new service that keeps its own active sheet has to be added here,
// or it would go on working on the previous sheet after a switch.
void Spreadsheet::bindActiveSheet(const SheetPtr& sheet) {
    if (dataService) dataService->setActiveSheet(sheet);
    if (searchService) searchService->setActiveSheet(sheet);
    if (sortService) sortService->setActiveSheet(sheet);
    if (filterService) filterService->setActiveSheet(sheet);
    if (mergeService) mergeService->setActiveSheet(sheet);
    if (clipboardService) clipboardService->setActiveSheet(sheet);
    if (validationService) validationService->setActiveSheet(sheet);
    if (textService) textService->setActiveSheet(sheet);
}

// Shares one cache between this object and dataService, so that the invalidations made here act on
// the same entries the service uses. The member is passed on, not the parameter, which is empty
// after the move. A null cache is accepted, and the invalidation steps here are then skipped.
void Spreadsheet::setCellCache(std::shared_ptr<::spreadsheet::services::performance::CacheEngine> cache) {
    cellCache = std::move(cache);
    if (dataService) dataService->setCellCache(cellCache);
}

// Drops the cached entries of a range after a change that did not go through dataService. Meant
// for changes whose extent is known; where it is not, callers clear the whole cache.
void Spreadsheet::refreshCache(const CellRange& range) {
    if (cellCache) cellCache->invalidateRange(range);
}

// ---------------------------------------------------------------- files

PersistenceService& Spreadsheet::getPersistence() {
    // Created at first use and then kept, so a workbook that is never saved, exported or imported
    // has no persistence service.
    if (!persistence) persistence = std::make_unique<PersistenceService>();
    return *persistence;
}

Result<void> Spreadsheet::saveWorkbook(const std::string& path) {
    // Has to come before the save, which then works with the index managers in the state this step
    // leaves them in.
    prepareIndexManagersForSave(*this);
    return getPersistence().save(path, *this);
}

// With activeOnly the path is used exactly as given. Otherwise it is a pattern for one file per
// sheet: "out/book.csv" with sheets Jan and Feb gives "out/book_Jan.csv" and "out/book_Feb.csv".
// The first failure ends the export, and files written before it stay on disk.
Result<void> Spreadsheet::exportCSV(const std::string& path, bool activeOnly) {
    if (activeOnly) {
        SheetPtr sheet = sheetService->getActiveSheet();
        if (!sheet) return Result<void>::err(kNoActiveSheet);
        return getPersistence().exportSheetCSV(sheet.get(), path);
    }
    std::filesystem::path target(path);
    // A path without an extension gets ".csv", so "out/book" leads to names such as
    // "out/book_Jan.csv"; any other extension is kept.
    std::string extension = target.has_extension() ? target.extension().string() : ".csv";
    std::filesystem::path base = target.parent_path() / target.stem();
    for (const SheetPtr& sheet : sheetService->getSheets()) {
        std::optional<std::string> part = fileNamePart(sheet->getSheetName());
        // Reached for an empty name, "." or "..". The check stands inside the loop, so sheets
        // ahead of the refused one have already been exported.
        if (!part) return Result<void>::err("Sheet name cannot be used in a file name: " + sheet->getSheetName());
        std::string file = base.string() + "_" + *part + extension;
        Result<void> written = getPersistence().exportSheetCSV(sheet.get(), file);
        if (!written.isOk()) return written;
    }
    return Result<void>::ok();
}

Result<void> Spreadsheet::importCSV(const std::string& path, bool clearFirst) {
    SheetPtr sheet = sheetService->getActiveSheet();
    if (!sheet) {
        Result<SheetPtr> created = sheetService->createSheet("Sheet1");
        if (!created.isOk()) return passOn<void>(created.error);
        // The sheet is read back from the service, not taken from the result, so the import goes
        // to whatever the service now treats as active.
        sheet = sheetService->getActiveSheet();
    }
    return getPersistence().importCSVToSheet(sheet.get(), path, clearFirst, true, nullptr, nullptr);
}

Result<FileInfo> Spreadsheet::getWorkbookInfo(const std::string& path) { return getPersistence().readInfo(path); }

Result<void> Spreadsheet::loadFile(const std::string& path) {
    return core::errors::tryResult(
        [&] {
            if (!std::filesystem::exists(path)) throw EngineException("Файл не найден: " + path);
            std::string extension = std::filesystem::path(path).extension().string();
            // Lowering the extension makes ".CSV" and ".csv" match the same test. The lambda takes
            // unsigned char because tolower is undefined for negative values other than EOF, which
            // bytes above 127 would be where char is signed.
            std::transform(extension.begin(), extension.end(), extension.begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
            if (extension == ".csv" || extension == ".txt")
                throw EngineException("Не удалось загрузить CSV: " +
                                      ErrorInfo{ErrorCode::InvalidOperation, "CSV import not implemented", {}, {}}.toString());
            throw EngineException("Неподдерживаемый формат файла: " + extension);
        },
        "Ошибка при загрузке файла " + path);
}

Result<void> Spreadsheet::saveFile(const std::string& path) {
    return core::errors::tryResult(
        [&] {
            std::string extension = std::filesystem::path(path).extension().string();
            std::transform(extension.begin(), extension.end(), extension.begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
            if (extension == ".csv") throw EngineException("Не удалось экспортировать в CSV: CSV export not implemented");
            throw EngineException("Неподдерживаемый формат файла: " + extension);
        },
        "Ошибка при сохранении файла " + path);
}

// Releases the services, dependents ahead of what they were built with: filterService before
// mergeService, textService before dataService, the history and sheetService after the services
// that received them. A second call does nothing. Afterwards getActiveSheet and peekActiveSheet
// return null, but methods that use a service pointer directly must no longer be called.
void Spreadsheet::dispose() {
    if (disposed) return;
    rowColumnService.reset();
    databaseService.reset();
    textService.reset();
    namedRangesService.reset();
    importExportService.reset();
    filterService.reset();
    mergeService.reset();
    sortService.reset();
    searchService.reset();
    validationService.reset();
    clipboardService.reset();
    dataService.reset();
    historyService.reset();
    sheetService.reset();
    macroManager.reset();
    databaseMacroAPI.reset();
    disposed = true;
}

// ---------------------------------------------------------------- sheets

Result<SheetPtr> Spreadsheet::createSheet(const std::string& name) {
    // The service can fail in two ways, by an error result or by an exception; both reach the
    // caller as an error result. The two lookups below follow the same pattern.
    try {
        Result<SheetPtr> created = sheetService->createSheet(name);
        if (!created.isOk()) return passOn<SheetPtr>(created.error);
        return created;
    } catch (const std::exception& e) {
        return Result<SheetPtr>::err(std::string("Ошибка при создании листа: ") + e.what());
    }
}

Result<SheetPtr> Spreadsheet::getSheetByIndex(uint64_t index) {
    try {
        Result<SheetPtr> found = sheetService->getSheet(index);
        if (!found.isOk()) return passOn<SheetPtr>(found.error);
        return found;
    } catch (const std::exception& e) {
        return Result<SheetPtr>::err(std::string("Ошибка при получении листа: ") + e.what());
    }
}

Result<SheetPtr> Spreadsheet::getSheetByName(const std::string& name) {
    try {
        Result<SheetPtr> found = sheetService->getSheetByName(name);
        if (!found.isOk()) return passOn<SheetPtr>(found.error);
        return found;
    } catch (const std::exception& e) {
        return Result<SheetPtr>::err(std::string("Ошибка при получении листа: ") + e.what());
    }
}

// Returns the sheet itself and not a Result, so a failed creation is thrown as an EngineException.
// Any failed lookup leads to an attempt to create, whatever the reason for the failure.
SheetPtr Spreadsheet::getOrCreateSheet(const std::string& name) {
    Result<SheetPtr> found = getSheetByName(name);
    if (found.isOk()) return found.value();
    Result<SheetPtr> created = createSheet(name);
    if (!created.isOk())
        throw EngineException("Failed to create sheet: " + name + " - " + created.errorMessage().value_or(""));
    return created.value();
}

Result<void> Spreadsheet::deleteSheet(uint64_t index) {
    try {
        // Keeps the rule that a workbook has at least one sheet: with a count of 1 the request is
        // refused before the service is asked, even if the index is out of range.
        if (sheetService->getSheetCount() < 2) return Result<void>::err("Нельзя удалить последний лист");
        Result<void> deleted = sheetService->deleteSheet(index);
        if (!deleted.isOk()) return passOn<void>(deleted.error);
        return deleted;
    } catch (const std::exception& e) {
        return Result<void>::err(std::string("Ошибка при удалении листа: ") + e.what());
    }
}

// Does more than read: on each call that finds a sheet it rebinds the services to it. Other
// methods rely on this to bring the services into line after a switch, so replacing the call with
// peekActiveSheet can leave a service on the previous sheet.
SheetPtr Spreadsheet::getActiveSheet() {
    if (!sheetService) return nullptr;
    SheetPtr sheet = sheetService->getActiveSheet();
    if (sheet) bindActiveSheet(sheet);
    return sheet;
}

// Reads the active sheet without touching the services' bindings, for methods that work on the
// sheet directly or pass it to a command.
SheetPtr Spreadsheet::peekActiveSheet() { return sheetService ? sheetService->getActiveSheet() : nullptr; }

void Spreadsheet::setActiveSheetIndex(uint64_t index) {
    sheetService->setActiveIndex(index);
    SheetPtr sheet = sheetService->getActiveSheet();
    // dataService is rebound at once because setCellValue and getCellValue skip getActiveSheet
    // while it reports ready, and would otherwise go on using the previous sheet. The other
    // services follow at the next getActiveSheet.
    if (sheet && dataService) dataService->setActiveSheet(sheet);
}

uint64_t Spreadsheet::getSheetCount() { return sheetService->getSheetCount(); }

Result<SheetPtr> Spreadsheet::createSheetUnique(const std::string& baseName) {
    std::string name = baseName;
    // The base name is tried as it is, then with 2, 3 and so on appended directly. If "Data" and
    // "Data2" exist the result is "Data3"; if "Data1" is taken the next try is "Data12". A failed
    // lookup counts as a free name.
    for (uint64_t n = 2; getSheetByName(name).isOk(); ++n) name = baseName + std::to_string(n);
    return createSheet(name);
}

Result<uint64_t> Spreadsheet::getSheetIndex(const std::string& name) { return sheetService->getSheetIndex(name); }

// Only checks and changes nothing; success means that the index exists and no sheet answers to the
// new name. The index is tested first, so when both are wrong the caller hears about the index.
Result<void> Spreadsheet::checkSheetRename(uint64_t index, const std::string& newName) {
    if (!getSheetByIndex(index).isOk())
        return Result<void>::err("Лист с индексом " + std::to_string(index) + " не найден");
    if (getSheetByName(newName).isOk()) return Result<void>::err("Лист с именем '" + newName + "' уже существует");
    return Result<void>::ok();
}

std::vector<std::string> Spreadsheet::getSheetNames() { return sheetService->getSheetNames(); }

std::vector<SheetPtr> Spreadsheet::getSheets() { return sheetService->getSheets(); }

// ---------------------------------------------------------------- cells

Result<void> Spreadsheet::setCellValue(const CellAddress& address, const CellValue& value) {
    // getActiveSheet is called here for its side effect: if the data service is not ready, the
    // call binds it to the active sheet. The error is returned only when there is no sheet to
    // bind.
    if (!dataService->isReady() && !getActiveSheet()) return Result<void>::err(kNoActiveSheet);
    return dataService->setCellValue(address, value);
}

Result<void> Spreadsheet::setCellValueA1(const std::string& a1, const CellValue& value) {
    CellAddress address;
    try {
        // Parsing is guarded on its own so that a bad address gets its own message. getCellValueA1
        // has no such guard, and there an exception from the parser reaches the caller.
        address = parseCellAddress(a1);
    } catch (const std::exception& e) {
        return Result<void>::err(std::string("Invalid address: ") + e.what());
    }
    return setCellValue(address, value);
}

// Returns an empty value for an empty cell, for a failed read and for a missing sheet alike;
// callers that need to tell these apart have to ask dataService.
CellValue Spreadsheet::getCellValue(const CellAddress& address) {
    if (!dataService->isReady() && !getActiveSheet()) return CellValue();
    Result<CellValue> read = dataService->getCellValue(address);
    return read.isOk() ? read.value() : CellValue();
}

CellValue Spreadsheet::getCellValueA1(const std::string& a1) { return getCellValue(parseCellAddress(a1)); }

// Address parsing and clearing share one try block, so an exception from either is reported with
// the same prefix.
Result<void> Spreadsheet::clearCellA1(const std::string& a1) {
    try {
        return dataService->clearCell(parseCellAddress(a1));
    } catch (const std::exception& e) {
        return Result<void>::err(std::string("Failed to clear cell: ") + e.what());
    }
}

void Spreadsheet::setCellTextColor(const CellAddress& address, uint32_t argb) {
    SheetPtr sheet = getActiveSheet();
    if (!sheet) return;
    // The cell is read whole, changed in one style field and written back, so its value and other
    // formatting survive. No command is given to the history here.
    core::Cell cell = sheet->getCellAt(address);
    cell.style.textColor = core::types::Color::fromArgb(argb);
    sheet->setCell(address, cell);
}

void Spreadsheet::setCellTextColorA1(const std::string& a1, uint32_t argb) { setCellTextColor(parseCellAddress(a1), argb); }

// The two integers are cast to core::Alignment without a range check, so callers must pass values
// of that enumeration.
void Spreadsheet::setCellAlignment(const CellAddress& address, int32_t horizontal, int32_t vertical) {
    SheetPtr sheet = getActiveSheet();
    if (!sheet) return;
    core::Cell cell = sheet->getCellAt(address);
    cell.style.horizontalAlign = static_cast<core::Alignment>(horizontal);
    cell.style.verticalAlign = static_cast<core::Alignment>(vertical);
    sheet->setCell(address, cell);
}

void Spreadsheet::setCellAlignmentA1(const std::string& a1, int32_t horizontal, int32_t vertical) {
    setCellAlignment(parseCellAddress(a1), horizontal, vertical);
}

void Spreadsheet::setRangeValue(const std::string& rangeA1, const CellValue& value) {
    SheetPtr sheet = getActiveSheet();
    if (!sheet) return;
    // One command covers the whole range, so the fill takes a single step in the history and not
    // one per cell.
    historyService->executeCommand(std::make_shared<history::SetRangeCommand>(sheet, parseCellRange(rangeA1), value));
}

// Without a sheet the answer is "A1:A1", which is also a possible range of a real sheet, so it
// does not show that the sheet is missing.
std::string Spreadsheet::getUsedRangeA1() {
    SheetPtr sheet = getActiveSheet();
    return sheet ? sheet->getDataRange().toString() : "A1:A1";
}

// ---------------------------------------------------------------- selection and navigation

CellAddress Spreadsheet::getActiveCell() { return CellAddress(0, 0); }

Result<void> Spreadsheet::setActiveCell(const CellAddress& address) {
    SheetPtr sheet = getActiveSheet();
    if (!sheet) return Result<void>::err(kNoActiveSheetRu);
    (void)address;
    return Result<void>::err("Setting the active cell is not supported");
}

Result<void> Spreadsheet::setActiveCellA1(const std::string& a1) { return setActiveCell(parseCellAddress(a1)); }

CellRange Spreadsheet::getSelection() { return CellRange(CellAddress(0, 0), CellAddress(0, 0)); }

Result<void> Spreadsheet::setSelection(const CellRange& range) {
    SheetPtr sheet = getActiveSheet();
    if (!sheet) return Result<void>::err(kNoActiveSheetRu);
    (void)range;
    return Result<void>::err("Setting the selection is not supported");
}

void Spreadsheet::setSelectionList(const std::vector<std::string>& ranges) {
    if (ranges.size() == 1) setSelection(parseCellRange(ranges.front()));
}

// Reads the selection object kept by the sheet, the same one that selectAll, selectRow and
// selectRangeA1 change. The vector holds one range, or nothing when there is no sheet.
std::vector<std::string> Spreadsheet::getFirstSelectedRange() {
    SheetPtr sheet = getActiveSheet();
    if (!sheet) return {};
    return {storage::selectionActiveRange(sheet->getSelection()).toString()};
}

bool Spreadsheet::isCellSelected(const CellAddress& address) {
    SheetPtr sheet = getActiveSheet();
    return sheet && storage::selectionContains(sheet->getSelection(), address);
}

bool Spreadsheet::isCellSelectedA1(const std::string& a1) { return isCellSelected(parseCellAddress(a1)); }

// The selection object does not get the sheet, so the sheet's row limit is passed along to bound
// the selected rows. selectRow does the same.
void Spreadsheet::selectAll() {
    if (SheetPtr sheet = peekActiveSheet()) storage::selectionSelectAll(sheet->getSelection(), sheet->getRowLimit());
}

// row1 counts from 1 as in the row headers and must be at least 1; row 5 is selected as index 4.
void Spreadsheet::selectRow(uint64_t row1) {
    if (SheetPtr sheet = peekActiveSheet())
        storage::selectionSelectRow(sheet->getSelection(), row1 - 1, sheet->getRowLimit());
}

void Spreadsheet::selectRangeA1(const std::string& rangeA1) {
    if (SheetPtr sheet = peekActiveSheet()) storage::selectionSetSingle(sheet->getSelection(), parseCellRange(rangeA1));
}

CellAddress Spreadsheet::getLastUsedCell() {
    SheetPtr sheet = getActiveSheet();
    return sheet ? sheet->getNavigationEngine()->getLastCell() : CellAddress(0, 0);
}

// The direction code goes to the navigation engine unchanged. Without a sheet the result is the
// top left cell, not the address passed in.
CellAddress Spreadsheet::navigateFrom(const CellAddress& address, int32_t direction) {
    SheetPtr sheet = getActiveSheet();
    return sheet ? sheet->getNavigationEngine()->moveToEdge(address, direction) : CellAddress(0, 0);
}

CellAddress Spreadsheet::navigateFromA1(const std::string& a1, int32_t direction) {
    return navigateFrom(parseCellAddress(a1), direction);
}

CellRange Spreadsheet::getCurrentRegion(const CellAddress& address) {
    SheetPtr sheet = getActiveSheet();
    return sheet ? sheet->getCurrentRegion(address) : CellRange(CellAddress(0, 0), CellAddress(0, 0));
}

CellRange Spreadsheet::getCurrentRegionA1(const std::string& a1) { return getCurrentRegion(parseCellAddress(a1)); }

// ---------------------------------------------------------------- fill, search, clipboard

Result<void> Spreadsheet::fillDown(const CellRange& range) {
    SheetPtr sheet = getActiveSheet();
    if (!sheet) return Result<void>::err(kNoActiveSheetRu);
    return core::errors::tryResult([&] { sheet->createDataOpsStub()->fillDown(range); }, "Ошибка при заполнении вниз");
}

// The range text is parsed before fillDown is entered, so an exception from the parser leaves this
// method as an exception and does not become an error result. The other fill methods taking text
// behave the same way.
Result<void> Spreadsheet::fillDownA1(const std::string& rangeA1) { return fillDown(parseCellRange(rangeA1)); }

Result<void> Spreadsheet::fillRight(const CellRange& range) {
    SheetPtr sheet = getActiveSheet();
    if (!sheet) return Result<void>::err(kNoActiveSheetRu);
    return core::errors::tryResult([&] { sheet->createDataOpsStub()->fillRight(range); },
                                   "Ошибка при заполнении вправо");
}

Result<void> Spreadsheet::fillRightA1(const std::string& rangeA1) { return fillRight(parseCellRange(rangeA1)); }

Result<void> Spreadsheet::autoFill(const CellRange& range, bool rightward, uint64_t count, int32_t mode) {
    SheetPtr sheet = getActiveSheet();
    if (!sheet) return Result<void>::err(kNoActiveSheetRu);
    // Only two of the direction codes can be requested through this method: 3 when rightward is
    // set, 1 otherwise.
    return core::errors::tryResult(
        [&] { sheet->createDataOpsStub()->autoFill(range, rightward ? 3 : 1, count, mode); }, "Ошибка при автозаполнении");
}

Result<void> Spreadsheet::autoFillA1(const std::string& rangeA1, bool rightward, uint64_t count, int32_t mode) {
    return autoFill(parseCellRange(rangeA1), rightward, count, mode);
}

// Runs the search by pointing the one search service at each sheet in turn. Hits come in sheet
// order and, within a sheet, in the order the service returns them. A sheet that cannot be fetched
// or searched is left out without an error, so an empty result does not prove that the text is
// absent.
std::vector<SheetSearchHit> Spreadsheet::findInAllSheets(const std::string& text, bool matchCase,
                                                         bool matchEntireCell) {
    // Remembered before the loop, because the loop changes the search service's target and the
    // target is set back from this pointer.
    SheetPtr active = getActiveSheet();
    std::vector<SheetSearchHit> hits;
    services::SearchOptions options;
    options.matchCase = matchCase;
    options.matchEntireCell = matchEntireCell;
    options.searchValues = true;
    for (uint64_t i = 0; i < getSheetCount(); ++i) {
        Result<SheetPtr> sheet = getSheetByIndex(i);
        if (!sheet.isOk()) continue;
        searchService->setActiveSheet(sheet.value());
        auto found = searchService->findAll(text, options);
        if (!found.isOk()) continue;
        for (const CellAddress& address : found.value()) hits.push_back({sheet.value()->getSheetName(), address});
    }
    // Without this step the search service would stay on the last sheet visited. The index is
    // looked up by name because setActiveSheetIndex takes a position, and that call also rebinds
    // dataService.
    if (active) {
        searchService->setActiveSheet(active);
        Result<uint64_t> index = sheetService->getSheetIndex(active->getSheetName());
        if (index.isOk()) setActiveSheetIndex(index.value());
    }
    return hits;
}

int32_t Spreadsheet::replaceInSheet(const std::string& find, const std::string& replacement, bool matchCase) {
    SheetPtr sheet = getActiveSheet();
    if (!sheet) return 0;
    if (!searchService->isReady()) searchService->setActiveSheet(sheet);
    services::SearchOptions options;
    options.matchCase = matchCase;
    auto replaced = searchService->replaceAll(find, replacement, options);
    // The search service writes to the sheet directly.
    if (cellCache) cellCache->clear();
    // A return of 0 means nothing was replaced, the replacement failed, or there was no sheet.
    return replaced.isOk() ? replaced.value() : 0;
}

void Spreadsheet::copyRange(const std::string& rangeA1) {
    SheetPtr sheet = getActiveSheet();
    if (!sheet) return;
    clipboardService->setActiveSheet(sheet);
    clipboardService->copy(parseCellRange(rangeA1));
}

void Spreadsheet::cutRange(const std::string& rangeA1) {
    SheetPtr sheet = getActiveSheet();
    if (!sheet) return;
    // Parsed ahead of the cut because the same range is needed twice, for the clipboard and for
    // dropping its cached cells.
    CellRange range = parseCellRange(rangeA1);
    clipboardService->setActiveSheet(sheet);
    clipboardService->cut(range);
    refreshCache(range);
}

void Spreadsheet::pasteAt(const std::string& a1, int32_t mode) {
    SheetPtr sheet = getActiveSheet();
    if (!sheet) return;
    clipboardService->setActiveSheet(sheet);
    clipboardService->paste(parseCellAddress(a1), mode);
    // The pasted block's size is the clipboard's; the cache is emptied whole.
    if (cellCache) cellCache->clear();
}

// ---------------------------------------------------------------- merged regions

namespace {

// Lists merged regions, all of them when within is empty, otherwise those that share at least one
// cell with it: for B2:C3 a region A1:B2 is listed with its full range, not cut down to the
// overlap. Value and colours come from the region's first cell.
std::vector<services::MergedAreaInfo> mergedAreas(storage::Sheet& sheet, const std::optional<CellRange>& within) {
    std::vector<services::MergedAreaInfo> areas;
    for (const storage::MergedRegion& region : sheet.getMergedRegions()) {
        if (within && !region.range.intersects(*within)) continue;
        core::Cell cell = sheet.getCellAt(region.range.start);
        services::MergedAreaInfo info;
        info.range = region.range;
        info.value = cell.value;
        info.style.backgroundColor = cell.style.backgroundColor;
        info.style.fontColor = cell.style.textColor;
        areas.push_back(info);
    }
    return areas;
}

}  // namespace

std::vector<services::MergedAreaInfo> Spreadsheet::getAllMergedRegions() {
    SheetPtr sheet = getActiveSheet();
    return sheet ? mergedAreas(*sheet, std::nullopt) : std::vector<services::MergedAreaInfo>{};
}

std::vector<services::MergedAreaInfo> Spreadsheet::getMergedRegionsIn(const std::string& rangeA1) {
    SheetPtr sheet = getActiveSheet();
    return sheet ? mergedAreas(*sheet, parseCellRange(rangeA1)) : std::vector<services::MergedAreaInfo>{};
}

// An empty string means that the range can be merged; anything else is the reason it cannot.
// Overlap is tested before size, so a single cell inside a merged region is reported as an
// intersection and not as too small.
std::string Spreadsheet::checkMergeRange(const std::string& rangeA1) {
    SheetPtr sheet = getActiveSheet();
    if (!sheet) return kNoActiveSheet;
    CellRange range = parseCellRange(rangeA1);
    for (const storage::MergedRegion& region : sheet->getMergedRegions())
        if (region.range.intersects(range)) return "Range intersects with existing merged cells";
    if (range.cellCount() < 2) return "Range must contain at least 2 cells";
    return {};
}

bool Spreadsheet::isRangeFreeOfMerges(const std::string& rangeA1) {
    SheetPtr sheet = getActiveSheet();
    return sheet && sheet->canMerge(parseCellRange(rangeA1));
}

Result<void> Spreadsheet::mergeCells(const std::string& rangeA1) {
    SheetPtr sheet = getActiveSheet();
    if (!sheet) return Result<void>::err(kNoActiveSheet);
    CellRange range = parseCellRange(rangeA1);
    // Asked separately from the merge so that an overlap gets its own message; the merge call
    // below can still fail for other reasons.
    if (!sheet->canMerge(range))
        return Result<void>::err("Cannot merge cells: range intersects with existing merged cells");
    if (!sheet->mergeCellsAndClear(range)) return Result<void>::err("Failed to merge cells");
    // The merge acts on the sheet directly, past dataService, so cached values of the covered
    // cells have to be dropped. This happens only after a successful merge.
    refreshCache(range);
    return Result<void>::ok();
}

Result<void> Spreadsheet::unmergeCells(const std::string& rangeA1) {
    SheetPtr sheet = getActiveSheet();
    if (!sheet) return Result<void>::err(kNoActiveSheet);
    CellRange range = parseCellRange(rangeA1);
    // Only the first cell of the given range decides which region is meant. That region is then
    // unmerged as a whole, even if it is larger than the range; further regions inside the range
    // are not touched.
    const storage::MergedRegion* region = sheet->findMergedRegion(range.start);
    if (!region) return Result<void>::err("No merged cells found in the specified range");
    // Copied before unmerging, because region points to an entry of the sheet that may no longer
    // be valid once the region is removed, and the range is still needed to refresh the cache.
    CellRange regionRange = region->range;
    if (!sheet->unmergeAndRestore(regionRange)) return Result<void>::err("Failed to unmerge cells");
    refreshCache(regionRange);
    return Result<void>::ok();
}

bool Spreadsheet::isCellMerged(const CellAddress& address) {
    SheetPtr sheet = getActiveSheet();
    return sheet && sheet->isCellMerged(address);
}

bool Spreadsheet::isCellMergedA1(const std::string& a1) { return isCellMerged(parseCellAddress(a1)); }

// Inside a region the text is a range such as "A1:C3", outside it is the cell's own address such
// as "B2", and without a sheet it is empty.
std::string Spreadsheet::getMergedRegionText(const CellAddress& address) {
    SheetPtr sheet = getActiveSheet();
    if (!sheet) return {};
    const storage::MergedRegion* region = sheet->findMergedRegion(address);
    return region ? region->range.toString() : address.toString();
}

std::string Spreadsheet::getMergedRegionTextA1(const std::string& a1) { return getMergedRegionText(parseCellAddress(a1)); }

// The flag tells whether the range is a real merged region. It is false for a plain cell, returned
// as a range of one cell, and also for the top left cell that stands in when there is no sheet.
MergedRangeOrCell Spreadsheet::getMergedRangeOrCell(const CellAddress& address) {
    SheetPtr sheet = getActiveSheet();
    if (!sheet) return {CellRange(CellAddress(0, 0), CellAddress(0, 0)), false};
    const storage::MergedRegion* region = sheet->findMergedRegion(address);
    if (region) return {region->range, true};
    return {CellRange(address, address), false};
}

MergedRangeOrCell Spreadsheet::getMergedRangeOrCellA1(const std::string& a1) {
    return getMergedRangeOrCell(parseCellAddress(a1));
}

// ---------------------------------------------------------------- rows, columns, layout

void Spreadsheet::insertRows(uint64_t row1, uint64_t count) {
    SheetPtr sheet = peekActiveSheet();
    // row1 counts from 1, and 0 is refused because row1 - 1 is unsigned and would wrap around to a
    // huge index. The same holds for the other row methods that test for 0.
    if (!sheet || row1 == 0) return;
    historyService->executeCommand(std::make_shared<history::InsertRowsCommand>(sheet, row1 - 1, count));
}

void Spreadsheet::deleteRows(uint64_t row1, uint64_t count) {
    SheetPtr sheet = peekActiveSheet();
    if (!sheet || row1 == 0) return;
    historyService->executeCommand(std::make_shared<history::DeleteRowsCommand>(sheet, row1 - 1, count));
    // Deleting rows moves the ones below up, so cached values can be wrong far beyond the deleted
    // rows; the cache is emptied whole instead of by range.
    if (cellCache) cellCache->clear();
}

void Spreadsheet::clearRow(uint64_t row1) {
    SheetPtr sheet = getActiveSheet();
    if (!sheet || row1 == 0) return;
    historyService->executeCommand(std::make_shared<history::ClearRowCommand>(sheet, row1 - 1));
}

// Unlike the row methods, the column methods call the sheet directly and hand no command to
// historyService.
void Spreadsheet::insertColumns(const std::string& letters, uint64_t count) {
    if (SheetPtr sheet = getActiveSheet()) sheet->insertColumns(columnOf(letters), count);
}

void Spreadsheet::deleteColumns(const std::string& letters, uint64_t count) {
    if (SheetPtr sheet = getActiveSheet()) sheet->deleteColumns(columnOf(letters), count);
}

void Spreadsheet::setColumnWidth(const std::string& letters, float width) {
    if (SheetPtr sheet = getActiveSheet()) sheet->setColumnWidth(columnOf(letters), width);
}

void Spreadsheet::setRowHeight(uint64_t row1, float height) {
    SheetPtr sheet = getActiveSheet();
    if (sheet && row1 > 0) sheet->setRowHeight(row1 - 1, height);
}

// Reads both names leniently: "$B$" counts as column 1, and text without letters as column 0, so
// an empty name means the first column. False means that there is no sheet or that the sheet
// refused the move.
bool Spreadsheet::moveColumn(const std::string& from, const std::string& to) {
    SheetPtr sheet = getActiveSheet();
    return sheet && sheet->moveColumn(lenientColumn(from), lenientColumn(to));
}

bool Spreadsheet::swapColumns(const std::string& a, const std::string& b) {
    SheetPtr sheet = getActiveSheet();
    return sheet && sheet->swapColumns(lenientColumn(a), lenientColumn(b));
}

void Spreadsheet::setColumnTypeByLetters(const std::string& letters, int32_t type) {
    if (SheetPtr sheet = getActiveSheet()) sheet->createStructureStub()->setColumnType(columnOf(letters), type);
}

// A result of 0 also stands for a missing sheet, so it is a reliable type only while a sheet is
// active.
int32_t Spreadsheet::getColumnTypeByLetters(const std::string& letters) {
    SheetPtr sheet = getActiveSheet();
    return sheet ? sheet->createStructureStub()->getColumnType(columnOf(letters)) : 0;
}

// The second field is true only when there is no sheet and the Text type is a fallback; a type
// read from the sheet comes with false.
ColumnTypeInfo Spreadsheet::getColumnTypeInfo(uint64_t column) {
    SheetPtr sheet = getActiveSheet();
    if (!sheet) return {static_cast<int32_t>(core::types::CellType::Text), true, {}};
    return {sheet->getColumnType(column), false, {}};
}

// Takes the first non-empty cell of the column in the order getCells yields them; nothing here
// looks for the topmost one. The scan runs over the cells of the whole sheet until it finds a
// match, so its cost grows with the sheet and not with the column.
ColumnSample Spreadsheet::getColumnSample(uint64_t column) {
    SheetPtr sheet = getActiveSheet();
    if (!sheet) return {};
    for (const auto& [address, cell] : sheet->getCells()) {
        if (static_cast<uint64_t>(address.column.value) != column || cell.value.isEmpty()) continue;
        // The last field is false when the sample found is an error value, so callers can tell it
        // from usable content.
        return {cell.value, cell.value, cell.value.type() != core::types::CellType::Error};
    }
    return {};
}

Result<void> Spreadsheet::hideRows(const std::vector<uint64_t>&) {
    return Result<void>::err("Hiding rows is not supported here; use the filter service");
}

Result<void> Spreadsheet::showRows(const std::vector<uint64_t>&) {
    return Result<void>::err("Showing rows is not supported here; use the filter service");
}

core::types::VisibilityInfo Spreadsheet::getRowVisibility(uint64_t) { return {}; }

Result<void> Spreadsheet::setStructureWidth(float) { return Result<void>::err("Setting the structure width is not supported"); }

Result<void> Spreadsheet::sortRangeByColumn(const std::string&, const std::string&, bool) {
    return Result<void>::err("Sorting a range by column is not supported here; use the sort service");
}

// ---------------------------------------------------------------- history, names, formats

void Spreadsheet::undo() {
    historyService->undo();
    // An undone command may have changed any cells, and its extent is not known here, so the whole
    // cache is emptied; otherwise reads could return values from before the undo. redo does the
    // same.
    if (cellCache) cellCache->clear();
}

void Spreadsheet::redo() {
    historyService->redo();
    if (cellCache) cellCache->clear();
}

bool Spreadsheet::canUndo() { return historyService->canUndo(); }
bool Spreadsheet::canRedo() { return historyService->canRedo(); }

// Returns the dump as text and, if print is set, also writes it to standard output. A failed
// lookup returns its message as the text and prints nothing.
std::string Spreadsheet::dumpSheet(int64_t index, bool print) {
    // -1 names the active sheet; with none, the lookup below fails.
    if (index == -1) {
        SheetPtr active = sheetService->getActiveSheet();
        const std::vector<SheetPtr>& sheets = sheetService->getSheets();
        // The active sheet is found by comparing pointers, not names; if it is the third in the
        // list, index becomes 2.
        auto it = std::find(sheets.begin(), sheets.end(), active);
        if (active && it != sheets.end()) index = it - sheets.begin();
    }
    // The cast turns a negative index into a very large one, -1 into 2^64 - 1, so it ends in the
    // error text below like any other index past the end.
    Result<SheetPtr> found = getSheetByIndex(static_cast<uint64_t>(index));
    if (!found.isOk()) return "No sheet found: " + found.error.message;
    std::string text = io::AsciiDumper(16, 4).dump(*found.value());
    if (print) std::cout << text << std::endl;
    return text;
}

bool Spreadsheet::addNamedRange(const std::string& name, const std::string& reference) {
    return namedRangesService->addNamedRange(name, reference);
}

std::string Spreadsheet::getNamedRange(const std::string& name) { return namedRangesService->getNamedRange(name); }

bool Spreadsheet::removeNamedRange(const std::string& name) { return namedRangesService->removeNamedRange(name); }

namespace {

// colorA is the font and colorB the background, an order the parameter names do not show. Both
// has-flags are set, so the style carries both colours whatever their values, black or fully
// transparent included.
formatting::ConditionalStyle highlightStyle(uint32_t colorA, uint32_t colorB) {
    formatting::ConditionalStyle style;
    style.backgroundColor = core::types::Color::fromArgb(colorB);
    style.hasBackgroundColor = true;
    style.fontColor = core::types::Color::fromArgb(colorA);
    style.hasFontColor = true;
    return style;
}

}  // namespace

std::string Spreadsheet::addValueHighlight(const std::string& rangeA1, const std::string& op, const std::string& value,
                                           uint32_t colorA, uint32_t colorB) {
    SheetPtr sheet = getActiveSheet();
    if (!sheet) return {};
    using Op = formatting::ConditionalCondition::Operator;
    // Several spellings lead to the same operator: "=" and "==" to Equal, "!=" and "<>" to
    // NotEqual.
    static const std::pair<const char*, Op> kOperators[] = {
        {"<", Op::LessThan},         {"=", Op::Equal},  {">", Op::GreaterThan},
        {"!=", Op::NotEqual},        {"<=", Op::LessThanOrEqual}, {"<>", Op::NotEqual},
        {"==", Op::Equal},           {">=", Op::GreaterThanOrEqual}};
    formatting::ConditionalCondition condition;
    condition.type = formatting::ConditionalCondition::Type::CellValue;
    // Set before the table is searched, so an operator text that is not in the table, an empty one
    // included, acts as Equal and is not reported.
    condition.operator_ = Op::Equal;
    for (const auto& [text, code] : kOperators)
        if (op == text) condition.operator_ = code;
    // Text that is a number as a whole is compared as a number, anything else as text: "10"
    // becomes the number 10, "10 kg" stays text.
    std::optional<double> number = numberOfText(value);
    condition.values.push_back(number ? CellValue::fromNumberFormatted(*number) : CellValue::fromText(value));
    return sheet->createConditionalFormattingWrapper()->addRule(parseCellRange(rangeA1), condition,
                                                                highlightStyle(colorA, colorB));
}

// The search text is always stored as text, so "10" looks for those characters and not for the
// number, unlike in addValueHighlight. An empty return value means that there was no sheet.
std::string Spreadsheet::addTextHighlight(const std::string& rangeA1, const std::string& text, uint32_t colorA,
                                          uint32_t colorB) {
    SheetPtr sheet = getActiveSheet();
    if (!sheet) return {};
    formatting::ConditionalCondition condition;
    condition.type = formatting::ConditionalCondition::Type::Text;
    condition.operator_ = formatting::ConditionalCondition::Operator::Contains;
    condition.values.push_back(CellValue::fromText(text));
    return sheet->createConditionalFormattingWrapper()->addRule(parseCellRange(rangeA1), condition,
                                                                highlightStyle(colorA, colorB));
}

void Spreadsheet::removeConditionalFormatsInRange(const std::string& rangeA1) {
    if (SheetPtr sheet = getActiveSheet())
        sheet->createConditionalFormattingWrapper()->removeRulesInRange(parseCellRange(rangeA1));
}

bool Spreadsheet::removeConditionalFormatRule(const std::string& id) {
    SheetPtr sheet = peekActiveSheet();
    return sheet && sheet->createConditionalFormattingWrapper()->removeRule(id);
}

// Works on the sheet's own validation engine. Rules set through validationService are kept in a
// separate table and stay in force there.
void Spreadsheet::removeRangeValidation(const std::string& rangeA1) {
    if (SheetPtr sheet = getActiveSheet()) sheet->getValidationEngine()->removeRangeRule(parseCellRange(rangeA1));
}

// ---------------------------------------------------------------- macros and database

std::string Spreadsheet::saveSheetMacro(const std::string& name, const std::string& code,
                                        const std::string& sheetName) {
    std::string target = sheetName;
    // An empty sheet name stands for the active sheet. Its name is resolved now, so the macro
    // stays with that sheet name when another sheet becomes active later.
    if (target.empty()) {
        SheetPtr sheet = getActiveSheet();
        if (!sheet) return {};
        target = sheet->getSheetName();
    }
    return macroManager->createMacro(target, name, code, "");
}

void Spreadsheet::runActiveSheetMacro() {
    SheetPtr sheet = getActiveSheet();
    if (!sheet) return;
    macroManager->executeMacro(sheet->getSheetName());
}

std::vector<std::string> Spreadsheet::listSheetMacros() { return macroManager->getSheetsWithMacros(); }

void Spreadsheet::runNamedSheetMacro(const std::string& sheetName) { macroManager->executeMacro(sheetName); }

void Spreadsheet::loadSheetMacro(const std::string& sheetName, const std::string& path) {
    macroManager->loadMacroFromFile(sheetName, path);
}

void Spreadsheet::exportSheetMacro(const std::string& sheetName, const std::string& path) {
    // Macros are attached by sheet name but exported by id, hence the lookup first. A sheet
    // without a macro is passed over silently and no file is written.
    if (auto attached = macroManager->getMacroForSheet(sheetName)) macroManager->exportMacroToFile(attached->id, path);
}

bool Spreadsheet::hasSheetMacro(const std::string& sheetName) { return macroManager->hasMacroForSheet(sheetName); }

Result<void> Spreadsheet::dbConnect(const std::string& name) { return databaseService->connect(name); }

Result<void> Spreadsheet::dbDisconnect(const std::string& name) { return databaseService->disconnect(name); }

Result<CellRange> Spreadsheet::importQueryToSheet(const services::DatabaseQuery& query, const CellAddress& start,
                                                  bool includeHeaders, const std::string& connection, SheetPtr sheet) {
    // A null sheet means the active one, so callers that want a particular sheet must pass it or
    // go through importQueryToNamedSheet.
    if (!sheet) sheet = getActiveSheet();
    return databaseService->importQueryResult(query, start, includeHeaders, connection, sheet);
}

Result<CellRange> Spreadsheet::importQueryToNamedSheet(const std::string& sheetName, const services::DatabaseQuery& query,
                                                       const CellAddress& start, bool includeHeaders,
                                                       const std::string& connection) {
    Result<SheetPtr> sheet = sheetService->findSheet(sheetName);
    // Failing here keeps a mistyped name from sending the data to the wrong place: a null sheet
    // passed on would be replaced by the active one.
    if (!sheet.isOk()) return Result<CellRange>::err("Sheet not found: " + sheetName);
    return importQueryToSheet(query, start, includeHeaders, connection, sheet.value());
}

Result<uint64_t> Spreadsheet::exportSheetToTable(const CellRange& range, const std::string& table, int32_t mode,
                                                 const std::string& connection, SheetPtr sheet) {
    if (!sheet) sheet = getActiveSheet();
    return databaseService->exportSheetToTable(range, table, mode, connection, sheet);
}

Result<uint64_t> Spreadsheet::exportNamedSheetToTable(const std::string& sheetName, const CellRange& range,
                                                      const std::string& table, int32_t mode,
                                                      const std::string& connection) {
    Result<SheetPtr> sheet = sheetService->findSheet(sheetName);
    // Checked for the same reason as in the import: with a null sheet the active sheet's cells
    // would be exported in place of the named one's.
    if (!sheet.isOk()) return Result<uint64_t>::err("Sheet not found: " + sheetName);
    return exportSheetToTable(range, table, mode, connection, sheet.value());
}

// ---------------------------------------------------------------- other

void Spreadsheet::setIndexProgressCallback(::spreadsheet::services::indexing::IIndexManager::ProgressCallback callback) {
    SheetPtr sheet = peekActiveSheet();
    if (sheet && sheet->getIndexManager()) sheet->getIndexManager()->setProgressCallback(std::move(callback));
}

void Spreadsheet::reservedSheetHookA() {
    if (SheetPtr sheet = peekActiveSheet()) sheet->reservedSheetHookA();
}

void Spreadsheet::reservedSheetHookB(int64_t a, int64_t b) {
    if (SheetPtr sheet = peekActiveSheet()) sheet->reservedSheetHookB(a, b);
}

core::errors::OperationProgress Spreadsheet::getIndexStatus() {
    SheetPtr sheet = peekActiveSheet();
    // A default status is returned both without a sheet and for a sheet that has no index manager.
    if (!sheet || !sheet->getIndexManager()) return {};
    return sheet->getIndexManager()->getStatus();
}

// Yields 0 when a sheet is active and NaN when none is. NaN is unequal even to itself, so callers
// have to test for it with std::isnan and not by comparison.
NumberPlaceholder Spreadsheet::getZeroOrNaN() {
    if (peekActiveSheet()) return {0.0, {}};
    return {std::nan(""), {}};
}

bool Spreadsheet::runColumnDataOperation(const std::string& rangeA1, const std::vector<std::string>& letters) {
    SheetPtr sheet = peekActiveSheet();
    if (!sheet) return false;
    std::vector<uint64_t> columns;
    // The columns keep the order in which the letters were given, and a letter named twice is
    // passed on twice.
    for (const std::string& text : letters) columns.push_back(columnOf(text));
    sheet->createDataOperationsStub()->runColumnOperation(parseCellRange(rangeA1), columns);
    return false;
}

}  // namespace spreadsheet::api
