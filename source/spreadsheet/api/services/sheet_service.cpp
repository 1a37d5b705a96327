/*
 * Holds the workbook's sheets as an ordered list of shared pointers plus the index of the active
 * one. New names are adjusted first and checked for uniqueness afterwards, and operations given a
 * name look up its index and hand over to the form that takes an index. Deleting and moving also
 * correct the active index, so that it stays inside the list and follows its sheet where that
 * sheet remains. Expected failures come back as error results and change nothing in the list.
 */
#include "spreadsheet/api/services/sheet_service.h"

#include <algorithm>
#include <cstdio>
#include <exception>

#include "spreadsheet/config.h"
#include "spreadsheet/core/types/printf_text.h"

namespace spreadsheet::api::services {

namespace {

using core::types::printLine;

// Spaces become "_", then the name is cut to its first 16 bytes, never
// inside a character (a cut there would leave text that is not UTF-8).
std::string adjustName(std::string name) {
    std::replace(name.begin(), name.end(), ' ', '_');
    return core::types::cutUtf8(name, SheetService::kMaxNameBytes);
}

std::string outOfRange(uint64_t index) { return "Sheet index " + std::to_string(index) + " out of range"; }
std::string notFound(const std::string& name) { return "Sheet '" + name + "' not found"; }
std::string alreadyExists(const std::string& name) { return "Sheet with name '" + name + "' already exists"; }

// Drops what the sheet keeps beyond its cells before it leaves the workbook.
void cleanUpDeletedSheet(storage::Sheet& sheet) {
    // Other holders may keep the sheet alive after deletion, so its extras are dropped explicitly.
    // Failing to get the manager is swallowed on its own, so the macro handler is still cleared.
    storage::Sheet::IndexManagerPtr manager;
    try {
        manager = sheet.getIndexManager();
    } catch (const std::exception&) {
    }
    try {
        if (manager) {
            for (uint64_t column = 0; column <= 999; ++column)
                if (manager->hasIndex(column)) manager->removeIndex(column);
        }
        if (sheet.hasMacroHandler()) sheet.setMacroHandler({});
    } catch (const std::exception& e) {
        // Cleanup problems are only reported; deleteSheet goes on to remove the sheet.
        printLine("Warning: Error during cascade delete cleanup: %s", e.what());
    }
}

}  // namespace

void SheetService::initialize() {
    // Sheets added before the first call are kept and suppress "Sheet1". After dispose() the flag
    // is clear, so this can run again.
    if (initialized) return;
    if (sheets.empty()) createSheet("Sheet1");
    initialized = true;
}

void SheetService::dispose() {
    sheets.clear();
    activeIndex = 0;
    initialized = false;
}

Result<SheetPtr> SheetService::createSheet(const std::string& requested) {
    try {
        std::string name = requested;
        if (name.empty()) {
            // With "Sheet1" and "Sheet3" present, the search starts at 3, finds it taken and
            // settles on "Sheet4".
            for (uint64_t n = sheets.size() + 1;; ++n) {
                name = "Sheet" + std::to_string(n);
                if (!hasSheet(name)) break;
            }
        }
        name = adjustName(std::move(name));
        // Checking the adjusted name matters because different requests can end up equal:
        // "Quarterly Report 1" and "Quarterly Report 2" both become "Quarterly_Report".
        if (hasSheet(name)) return Result<SheetPtr>::err(alreadyExists(name));
        config::debugLog("Creating sheet: " + name);
        auto sheet = std::make_shared<storage::Sheet>(name);
        sheets.push_back(sheet);
        return Result<SheetPtr>::ok(std::move(sheet));
    } catch (const std::exception& e) {
        return Result<SheetPtr>::err(std::string("Failed to create sheet: ") + e.what());
    }
}

Result<SheetPtr> SheetService::getSheet(uint64_t index) {
    if (index >= sheets.size()) return Result<SheetPtr>::err(outOfRange(index));
    return Result<SheetPtr>::ok(sheets[index]);
}

Result<SheetPtr> SheetService::getSheetByName(const std::string& name) {
    Result<uint64_t> index = getSheetIndex(name);
    // The lookup's own error is passed on, so the caller sees the "not found" text.
    if (!index.isOk()) return Result<SheetPtr>::fail(index.error);
    return Result<SheetPtr>::ok(sheets[index.value()]);
}

Result<void> SheetService::deleteSheet(uint64_t index) {
    // This test comes first, so with a single sheet even an index past the end gets this message.
    if (sheets.size() < 2) return Result<void>::err("Cannot delete the last sheet");
    if (index >= sheets.size()) return Result<void>::err(outOfRange(index));
    cleanUpDeletedSheet(*sheets[index]);
    sheets.erase(sheets.begin() + static_cast<std::ptrdiff_t>(index));
    // The size is already the reduced one. With three sheets and the last active, deleting the
    // first gives index 1, still the same sheet; deleting the active last sheet selects the one
    // before it. Deleting an active sheet further up keeps the index, which then names the
    // following sheet.
    if (activeIndex >= sheets.size()) {
        activeIndex = sheets.size() - 1;
    } else if (activeIndex > index) {
        --activeIndex;
    }
    return Result<void>::ok();
}

Result<void> SheetService::deleteSheetByName(const std::string& name) {
    Result<uint64_t> index = getSheetIndex(name);
    if (!index.isOk()) return Result<void>::fail(index.error);
    return deleteSheet(index.value());
}

// Relies on activeIndex staying below the size whenever sheets exist; each change to the list or
// the index has to preserve that.
SheetPtr SheetService::getActiveSheet() { return sheets.empty() ? nullptr : sheets[activeIndex]; }

void SheetService::setActiveIndex(uint64_t index) {
    if (index < sheets.size()) activeIndex = index;
}

std::vector<std::string> SheetService::getSheetNames() {
    std::vector<std::string> names;
    names.reserve(sheets.size());
    for (const SheetPtr& sheet : sheets) names.push_back(sheet->getName());
    return names;
}

Result<void> SheetService::renameSheet(uint64_t index, const std::string& requested) {
    if (index >= sheets.size()) return Result<void>::err(outOfRange(index));
    if (requested.empty()) return Result<void>::err("New name cannot be empty");
    std::string name = adjustName(requested);
    // Names are unique, so a match that is this sheet's own name is no conflict, and renaming to
    // the present name succeeds.
    if (hasSheet(name) && sheets[index]->getName() != name) return Result<void>::err(alreadyExists(name));
    sheets[index]->setName(name);
    return Result<void>::ok();
}

Result<void> SheetService::renameSheetByName(const std::string& oldName, const std::string& newName) {
    Result<uint64_t> index = getSheetIndex(oldName);
    if (!index.isOk()) return Result<void>::fail(index.error);
    return renameSheet(index.value(), newName);
}

Result<void> SheetService::moveSheet(uint64_t from, uint64_t to) {
    if (from >= sheets.size()) return Result<void>::err("Source index " + std::to_string(from) + " out of range");
    if (to >= sheets.size()) return Result<void>::err("Destination index " + std::to_string(to) + " out of range");
    if (from == to) return Result<void>::ok();
    SheetPtr moved = sheets[from];
    sheets.erase(sheets.begin() + static_cast<std::ptrdiff_t>(from));
    // It lands just before the sheet that stood at `to`.
    const uint64_t landing = to < from ? to : to - 1;
    // Erasing shifts later sheets down by one, hence to - 1 when moving forward. Moving 0 to 2 in
    // A B C D lands at 1 and gives B A C D; a target of from + 1 leaves the order as it was.
    sheets.insert(sheets.begin() + static_cast<std::ptrdiff_t>(landing), moved);
    if (activeIndex == from) {
        // The active sheet stays the same one: sheets between the two places slide by one, down
        // for a forward move and up for a backward move. Moving 3 to 1 with sheet 1 active makes
        // the index 2.
        activeIndex = landing;
    } else if (from < activeIndex && activeIndex <= landing) {
        --activeIndex;
    } else if (landing <= activeIndex && activeIndex < from) {
        ++activeIndex;
    }
    return Result<void>::ok();
}

Result<SheetPtr> SheetService::copySheet(uint64_t index, const std::string&) {
    if (index >= sheets.size()) return Result<SheetPtr>::err(outOfRange(index));
    return Result<SheetPtr>::err("Copy not implemented yet");
}

bool SheetService::hasSheet(const std::string& name) {
    return std::any_of(sheets.begin(), sheets.end(), [&](const SheetPtr& sheet) { return sheet->getName() == name; });
}

Result<uint64_t> SheetService::getSheetIndex(const std::string& name) {
    // Compares with the stored form and does not adjust the argument: a sheet created as "My
    // Sheet" is found only as "My_Sheet".
    for (uint64_t i = 0; i < sheets.size(); ++i)
        if (sheets[i]->getName() == name) return Result<uint64_t>::ok(i);
    return Result<uint64_t>::err(notFound(name));
}

}  // namespace spreadsheet::api::services
