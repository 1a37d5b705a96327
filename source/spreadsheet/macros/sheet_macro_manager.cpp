/*
 * Keeps text macros by id, attaches one at a time to each sheet, and runs them on request or when
 * a sheet event fires. An event reaches fireTrigger, which picks the attached macros that list it
 * and sends them through executeMacroById and executeMacro to runMacroCommands; the result is then
 * stored under the macro id. Sheet names lead to macro ids in one map and to sheet interfaces in
 * another, so attaching and removing must keep both in step with the macros themselves. A running
 * flag, raised for the length of a run, makes events that arrive meanwhile do nothing. Macros can
 * also come from and go to plain files and JSON.
 */
#include "spreadsheet/macros/sheet_macro_manager.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>
#include <uuid/uuid.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "spreadsheet/api/spreadsheet.h"
#include "spreadsheet/core/errors/exceptions.h"
#include "spreadsheet/services/cache/cache_files.h"
#include "spreadsheet/storage/paged/paged_files.h"
#include "spreadsheet/storage/sheet.h"

namespace spreadsheet::macros {

using core::errors::EngineException;

namespace {

// Indexed by the numeric value of MacroTrigger, so the order must match the enumerators. These
// texts are also what macros store and what JSON holds, so changing one stops saved macros from
// matching their trigger.
constexpr const char* kTriggerNames[] = {
    "Manual",        "OnSheetOpen", "OnSheetClose",   "OnCellChange",   "OnSelectionChange",
    "OnFormulaChange", "OnDataEntry", "OnBeforeSave", "OnAfterSave",    "OnTimer",
    "OnRowInsert",   "OnRowDelete", "OnColumnInsert", "OnColumnDelete", "OnMerge",
    "OnUnmerge",     "OnSort",      "OnFilter",       "OnFormat",
};

// A random UUID in lower case. The buffer holds its 36 characters and the terminating null.
std::string newMacroId() {
    uuid_t raw;
    uuid_generate_random(raw);
    char text[37];
    uuid_unparse_lower(raw, text);
    return text;
}

// Now, at the 100-nanosecond resolution the stored texts keep.
MacroClock::time_point nowTicks() {
    // The integer division drops what is below 100 ns: 1,234,567 ns becomes 12,345 ticks, and then
    // 1,234,500 ns.
    const auto ticks = std::chrono::duration_cast<std::chrono::nanoseconds>(MacroClock::now().time_since_epoch()) / 100;
    return MacroClock::time_point(std::chrono::duration_cast<MacroClock::duration>(std::chrono::nanoseconds(ticks * 100)));
}

// Called before code is stored, so that a refusal leaves the manager as it was. Code of exactly
// kMaxMacroCodeBytes passes.
void checkCodeSize(size_t bytes) {
    if (bytes > kMaxMacroCodeBytes)
        throw EngineException("Macro code of " + std::to_string(bytes) + " bytes is larger than the 1 MiB limit");
}

// Fills in the first "%s" only and inserts the argument as it is, so a percent sign in a sheet
// name or path has no effect. The pattern must contain "%s", or replace throws std::out_of_range.
std::string sprintfText(const char* pattern, const std::string& argument) {
    std::string text = pattern;
    text.replace(text.find("%s"), 2, argument);
    return text;
}

// Lines split at LF, CR, CR LF, VT, FF, U+0085, U+2028 and U+2029.
std::vector<std::string_view> splitLines(std::string_view code) {
    // The views point into the caller's text, which must outlive them. There is at least one line,
    // even for empty code, and text ending in a break yields a last empty line.
    std::vector<std::string_view> lines;
    size_t start = 0, i = 0;
    while (i < code.size()) {
        const unsigned char c = static_cast<unsigned char>(code[i]);
        // Length in bytes of the break at i, or 0 for none. The multi-byte breaks are matched by
        // their UTF-8 bytes, and CR LF counts as one break: in "a\r\nb" the break at 1 has length
        // 2, so the next line starts at 3 and no empty line appears between.
        size_t breakLength = 0;
        if (c == '\r')
            breakLength = (i + 1 < code.size() && code[i + 1] == '\n') ? 2 : 1;
        else if (c == '\n' || c == '\v' || c == '\f')
            breakLength = 1;
        else if (c == 0xC2 && i + 1 < code.size() && static_cast<unsigned char>(code[i + 1]) == 0x85)
            breakLength = 2;
        else if (c == 0xE2 && i + 2 < code.size() && static_cast<unsigned char>(code[i + 1]) == 0x80 &&
                 (static_cast<unsigned char>(code[i + 2]) == 0xA8 || static_cast<unsigned char>(code[i + 2]) == 0xA9))
            breakLength = 3;
        if (breakLength == 0) {
            ++i;
            continue;
        }
        lines.push_back(code.substr(start, i - start));
        i += breakLength;
        start = i;
    }
    // What follows the last break has no break to end it, so it is added here.
    lines.push_back(code.substr(start));
    return lines;
}

// Without leading and trailing Unicode white space.
std::string trimUnicode(std::string_view text) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    const int32_t length = static_cast<int32_t>(text.size());
    int32_t begin = 0;
    while (begin < length) {
        int32_t next = begin;
        UChar32 c;
        U8_NEXT(bytes, next, length, c);
        // A negative c means malformed UTF-8. Trimming stops there, so such bytes stay in the
        // text. The position moves on only after a character proved to be white space.
        if (c < 0 || !u_isUWhiteSpace(c)) break;
        begin = next;
    }
    int32_t end = length;
    // Stops at begin, so text made only of white space gives an empty string and the two ends
    // can't cross.
    while (end > begin) {
        int32_t previous = end;
        UChar32 c;
        U8_PREV(bytes, 0, previous, c);
        if (c < 0 || !u_isUWhiteSpace(c)) break;
        end = previous;
    }
    return std::string(text.substr(static_cast<size_t>(begin), static_cast<size_t>(end - begin)));
}

// A text shorter than the prefix simply compares unequal. No word boundary is checked: "MERGED"
// starts with "MERGE".
bool startsWith(const std::string& text, std::string_view prefix) { return text.compare(0, prefix.size(), prefix) == 0; }

// Clears the manager's running flag when a run ends, however it ends.
class RunGuard {
public:
    // Keeps a reference, so the flag must outlive the guard. The destructor sets it to false and
    // does not restore an earlier value, so an inner guard on the same flag would clear it while
    // the outer run goes on.
    explicit RunGuard(bool& flag) : flag(flag) { flag = true; }
    ~RunGuard() { flag = false; }
    RunGuard(const RunGuard&) = delete;
    RunGuard& operator=(const RunGuard&) = delete;

private:
    bool& flag;
};

}  // namespace

// Gives an empty text, not null, for a value beyond the table, so callers can build a std::string
// from the result.
const char* macroTriggerName(MacroTrigger trigger) {
    const auto index = static_cast<size_t>(trigger);
    return index < std::size(kTriggerNames) ? kTriggerNames[index] : "";
}

std::string macroTimeText(MacroClock::time_point time) {
    // The extended form without its separators.
    std::string text = services::cache::timestampText(time);
    // The first 19 characters are the date and time, the part where separators are dropped. What
    // follows is copied unchanged, which keeps a minus sign there: "2024-03-05T14:07:09.5" becomes
    // "20240305T140709.5".
    std::string basic;
    for (size_t i = 0; i < text.size(); ++i)
        if (i >= 19 || (text[i] != '-' && text[i] != ':')) basic += text[i];
    return basic;
}

// Reverses macroTimeText by putting the separators back and leaving the real parsing to the
// timestamp service. Raises when the text is too short, has no T at index 8, or is refused by that
// service.
MacroClock::time_point parseMacroTimeText(const std::string& text) {
    std::optional<MacroClock::time_point> parsed;
    if (text.size() >= 15 && text[8] == 'T') {
        // The length check above keeps these fixed positions inside the text. "20240305T140709.5"
        // becomes "2024-03-05T14:07:09.5"; the last piece, from 13 on, carries the seconds and any
        // fraction.
        const std::string extended = text.substr(0, 4) + "-" + text.substr(4, 2) + "-" + text.substr(6, 2) + "T" +
                                     text.substr(9, 2) + ":" + text.substr(11, 2) + ":" + text.substr(13);
        parsed = services::cache::parseTimestampText(extended);
    }
    if (!parsed) throw EngineException("Invalid time '" + text + "': expected YYYYMMDDTHHMMSS[.fraction]");
    return *parsed;
}

// Works through the code line by line and gathers a report in the result. The api may be null,
// since it is tested before its one use.
MacroExecutionResult runMacroCommands(const std::string& code, MacroAPI* api) {
    MacroExecutionResult result;
    result.success = true;
    for (std::string_view raw : splitLines(code)) {
        const std::string line = trimUnicode(raw);
        // Blank lines and comment lines are passed over before the count. "// x", an empty line
        // and "MESSAGE hi" give linesExecuted 1 and the value "Executed 1 lines".
        if (line.empty() || startsWith(line, "//") || startsWith(line, "#")) continue;
        ++result.linesExecuted;
        if (startsWith(line, "SET_CELL") || startsWith(line, "GET_CELL") || startsWith(line, "MERGE") ||
            startsWith(line, "FORMAT")) {
            result.output += "[Executed: " + line + "]\n";
        } else if (startsWith(line, "MESSAGE")) {
            // 7 is the length of "MESSAGE". The line is already trimmed, so a bare "MESSAGE"
            // leaves an empty message.
            const std::string message = trimUnicode(std::string_view(line).substr(7));
            if (api) api->showMessage(message, "Macro");
            result.output += "[Message shown: " + message + "]\n";
        } else {
            result.output += "[Unknown command: " + line + "]\n";
        }
    }
    result.value = "Executed " + std::to_string(result.linesExecuted) + " lines";
    return result;
}

// fireTrigger treats a trigger with no entry as switched off. With these three entries alone,
// onSheetClose and onSelectionChanged run nothing, even for macros that list those triggers.
SheetMacroManager::SheetMacroManager(api::Spreadsheet* spreadsheet) : spreadsheet(spreadsheet) {
    triggerEnabled[MacroTrigger::Manual] = true;
    triggerEnabled[MacroTrigger::OnSheetOpen] = true;
    triggerEnabled[MacroTrigger::OnCellChange] = true;
}

std::unique_ptr<MacroAPI> SheetMacroManager::makeApi(const std::shared_ptr<storage::Sheet>& sheet,
                                                     const std::string& macroName) {
    return std::make_unique<MacroAPI>(spreadsheet, sheet, macroName);
}

// Looks up an existing interface and creates none. Gives null when the sheet has gone or now bears
// another name than the one it was stored under. The pointer belongs to the apis map, so callers
// must not keep it past a removal or remake.
MacroAPI* SheetMacroManager::getMacroApi(const std::string& sheetName) {
    auto it = apis.find(sheetName);
    if (it == apis.end()) return nullptr;
    std::shared_ptr<storage::Sheet> held = it->second->getSheet();
    if (!held || held->getSheetName() != sheetName) return nullptr;
    return it->second.get();
}

// Returns the sheet's interface, building one if needed. With no workbook or no such sheet it
// falls back on getMacroApi, so the result can be null. macroName counts only when a new interface
// is built.
MacroAPI* SheetMacroManager::ensureApi(const std::string& sheetName, const std::string& macroName) {
    auto found = spreadsheet ? spreadsheet->getSheetByName(sheetName)
                             : core::errors::Result<std::shared_ptr<storage::Sheet>>::err("no workbook");
    if (!found.isOk() || !found.value()) return getMacroApi(sheetName);
    // The first use of a name inserts an empty slot here, hence the null test below. Reusing the
    // interface keeps its macro variables from one run to the next; a remade one starts without
    // them.
    auto& slot = apis[sheetName];
    // An interface whose sheet is gone, or was replaced by another of the same name, is remade.
    if (slot && slot->getSheet() == found.value()) return slot.get();
    slot = makeApi(found.value(), macroName);
    return slot.get();
}

SheetMacroInfo& SheetMacroManager::macroOrThrow(const std::string& id) {
    auto it = macros.find(id);
    if (it == macros.end()) throw EngineException(sprintfText("Macro '%s' not found", id));
    return it->second;
}

// Attaches a new macro to an existing sheet and returns its id. Every check comes before the first
// change to the maps. A macro attached earlier loses its place but stays stored under its own id.
std::string SheetMacroManager::createMacro(const std::string& sheetName, const std::string& name,
                                           const std::string& code, const std::string& description) {
    checkCodeSize(code.size());
    if (!spreadsheet) throw EngineException(sprintfText("Sheet '%s' not found", sheetName));
    auto found = spreadsheet->getSheetByName(sheetName);
    if (!found.isOk() || !found.value()) throw EngineException(sprintfText("Sheet '%s' not found", sheetName));
    SheetMacroInfo info;
    info.id = newMacroId();
    info.name = name;
    info.sheetName = sheetName;
    info.code = code;
    info.description = description;
    info.lastModified = nowTicks();
    // Copied because info, with its id, is moved away on the next line while the id is still
    // needed as key and return value.
    const std::string id = info.id;
    macros[id] = std::move(info);
    sheetMacros[sheetName] = id;
    ensureApi(sheetName, name);
    return id;
}

// Reads a UTF-8 file and hands its text to createMacro, so the sheet must exist here too.
std::string SheetMacroManager::loadMacroFromFile(const std::string& sheetName, const std::string& path) {
    namespace fs = std::filesystem;
    std::error_code error;
    // With the error-code overload nothing is thrown by the filesystem call; a path that can't be
    // examined counts as not found.
    if (!fs::exists(path, error)) throw EngineException(sprintfText("Macro file '%s' not found", path));
    if (!fs::is_regular_file(path, error)) throw EngineException("Macro file '" + path + "' is not a regular file");
    const uintmax_t size = fs::file_size(path, error);
    if (error) throw EngineException("Cannot read macro file '" + path + "': " + error.message());
    // Checked before reading so that a huge file is not loaded into memory, and again on the text
    // read, since the file may have grown in between.
    checkCodeSize(static_cast<size_t>(size));
    std::ifstream in(path, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad() || !in.is_open()) throw EngineException("Cannot read macro file '" + path + "'");
    checkCodeSize(text.size());
    // The length is compared first, so a file shorter than the mark gives false instead of reading
    // past its end.
    auto startsWithBytes = [&](std::initializer_list<unsigned char> bytes) {
        return text.size() >= bytes.size() &&
               std::equal(bytes.begin(), bytes.end(), text.begin(),
                          [](unsigned char a, char b) { return a == static_cast<unsigned char>(b); });
    };
    if (startsWithBytes({0x00, 0x00, 0xFE, 0xFF}) || startsWithBytes({0xFF, 0xFE, 0x00, 0x00}) ||
        startsWithBytes({0xFE, 0xFF}) || startsWithBytes({0xFF, 0xFE}))
        throw EngineException("Macro file '" + path + "' is not UTF-8 (it starts with a UTF-16 or UTF-32 byte-order mark)");
    // Left in place, the mark would stick to the first line, because it is not white space to
    // trimUnicode, and the command there would not be recognised.
    if (startsWithBytes({0xEF, 0xBB, 0xBF})) text.erase(0, 3);
    // The name is the path without its extension and keeps its folders: "macros/sum.txt" gives
    // "macros/sum".
    const std::string id = createMacro(sheetName, fs::path(path).replace_extension().string(), text,
                                       sprintfText("Loaded from %s", path));
    macros[id].fileName = path;
    return id;
}

// An unknown id raises before the file is touched. The file name is recorded only after the write
// has returned, so a write that throws leaves the old name.
void SheetMacroManager::exportMacroToFile(const std::string& id, const std::string& path) {
    SheetMacroInfo& info = macroOrThrow(id);
    storage::paged::replaceFileContents(path, info.code);
    info.fileName = path;
}

// Gives a copy, so changing it does not alter the stored macro. Empty when nothing is attached or
// the attached id has no macro.
std::optional<SheetMacroInfo> SheetMacroManager::getMacroForSheet(const std::string& sheetName) const {
    auto attached = sheetMacros.find(sheetName);
    if (attached == sheetMacros.end()) return std::nullopt;
    return getMacro(attached->second);
}

bool SheetMacroManager::removeMacroForSheet(const std::string& sheetName) {
    auto attached = sheetMacros.find(sheetName);
    if (attached == sheetMacros.end()) return false;
    // Must come before the next line, which ends the iterator that holds the id. Erasing the
    // interface afterwards also drops the sheet's macro variables; the macro's last result stays
    // stored.
    macros.erase(attached->second);
    sheetMacros.erase(attached);
    apis.erase(sheetName);
    return true;
}

// Both the lookup and the size check can raise before anything changes, so a refused update keeps
// the old code and its time.
void SheetMacroManager::updateMacroCode(const std::string& id, const std::string& code) {
    SheetMacroInfo& info = macroOrThrow(id);
    checkCodeSize(code.size());
    info.code = code;
    info.lastModified = nowTicks();
}

// A disabled macro is passed over by fireTrigger and refused by executeMacro. lastModified is left
// alone, as it follows the code.
void SheetMacroManager::setMacroEnabled(const std::string& id, bool enabled) { macroOrThrow(id).enabled = enabled; }

// Runs the macro attached to the sheet. A missing or disabled macro is reported in the result's
// error, not thrown, and such a result is not stored as the last one.
MacroExecutionResult SheetMacroManager::executeMacro(const std::string& sheetName) {
    MacroExecutionResult result;
    result.startTime = MacroClock::now();
    auto attached = sheetMacros.find(sheetName);
    // Both a sheet without a macro and an attached id without an entry end up as macros.end(), so
    // one test covers them.
    auto macro = attached == sheetMacros.end() ? macros.end() : macros.find(attached->second);
    if (macro == macros.end()) {
        result.error = sprintfText("No macro attached to sheet '%s'", sheetName);
    } else if (!macro->second.enabled) {
        result.error = "Macro is disabled";
    } else {
        // Raised before the run so that events caused by it are ignored; the guard lowers the flag
        // on return and on an exception alike.
        RunGuard guard(running);
        MacroAPI* api = ensureApi(sheetName, macro->second.name);
        // The assignment below replaces the whole result, so the start time is saved first and put
        // back after it.
        const auto start = result.startTime;
        result = runMacroCommands(macro->second.code, api);
        result.startTime = start;
        result.endTime = MacroClock::now();
        lastResults[macro->first] = result;
        return result;
    }
    result.endTime = MacroClock::now();
    return result;
}

// The id serves only to find the sheet name; executeMacro then runs whichever macro is attached to
// that sheet.
MacroExecutionResult SheetMacroManager::executeMacroById(const std::string& id) {
    auto it = macros.find(id);
    if (it == macros.end()) {
        MacroExecutionResult result;
        result.startTime = result.endTime = MacroClock::now();
        result.error = sprintfText("Macro '%s' not found", id);
        return result;
    }
    return executeMacro(it->second.sheetName);
}

// Runs the attached macros that list the trigger, for one sheet or, with an empty sheetName, for
// all sheets. The trigger must be switched on in the manager and the macro itself enabled. Gives
// an empty list while a macro is running, which stops macros from setting each other off.
std::vector<MacroExecutionResult> SheetMacroManager::fireTrigger(MacroTrigger trigger, const std::string& sheetName) {
    std::vector<MacroExecutionResult> results;
    if (running) return results;
    auto enabled = triggerEnabled.find(trigger);
    if (enabled == triggerEnabled.end() || !enabled->second) return results;
    const std::string triggerName = macroTriggerName(trigger);
    // Only the macro attached to each sheet runs, once per fire.
    std::vector<std::string> ids;
    for (const auto& [sheet, id] : sheetMacros) {
        if (!sheetName.empty() && sheet != sheetName) continue;
        auto macro = macros.find(id);
        if (macro == macros.end() || !macro->second.enabled) continue;
        const auto& triggers = macro->second.triggers;
        if (std::find(triggers.begin(), triggers.end(), triggerName) == triggers.end()) continue;
        ids.push_back(id);
    }
    // The ids were collected first so that no macro runs while sheetMacros is being walked.
    for (const std::string& id : ids) results.push_back(executeMacroById(id));
    return results;
}

// Adds the trigger by name, once only. It takes effect only if the manager has that trigger
// switched on as well.
void SheetMacroManager::addTrigger(const std::string& id, MacroTrigger trigger) {
    auto& triggers = macroOrThrow(id).triggers;
    const std::string name = macroTriggerName(trigger);
    if (std::find(triggers.begin(), triggers.end(), name) == triggers.end()) triggers.push_back(name);
}

void SheetMacroManager::removeTrigger(const std::string& id, MacroTrigger trigger) {
    auto& triggers = macroOrThrow(id).triggers;
    // Removes every copy, which matters because lists read by fromJSON are not checked for
    // duplicates.
    std::erase(triggers, std::string(macroTriggerName(trigger)));
}

std::vector<MacroExecutionResult> SheetMacroManager::onSheetOpen(const std::string& sheetName) {
    return fireTrigger(MacroTrigger::OnSheetOpen, sheetName);
}

std::vector<MacroExecutionResult> SheetMacroManager::onSheetClose(const std::string& sheetName) {
    return fireTrigger(MacroTrigger::OnSheetClose, sheetName);
}

// Leaves the address and both values as text in the macro variables, then fires the trigger.
std::vector<MacroExecutionResult> SheetMacroManager::onCellChanged(const std::string& sheetName,
                                                                   const core::types::CellAddress& address,
                                                                   const core::types::CellValue& oldValue,
                                                                   const core::types::CellValue& newValue) {
    // Tested here as well as in fireTrigger, so that changes made during a run don't overwrite the
    // variables of the event being handled.
    if (running) return {};
    // Creates no interface: when the sheet has none, the variables are skipped and the trigger
    // still fires.
    if (MacroAPI* api = getMacroApi(sheetName)) {
        api->setVariable("changedCell", address.toString());
        api->setVariable("oldValue", oldValue.toString());
        api->setVariable("newValue", newValue.toString());
    }
    return fireTrigger(MacroTrigger::OnCellChange, sheetName);
}

std::vector<MacroExecutionResult> SheetMacroManager::onSelectionChanged(const std::string& sheetName,
                                                                        const core::types::CellRange& range) {
    // As with cell changes, a selection made during a run must not replace the stored "selection".
    if (running) return {};
    if (MacroAPI* api = getMacroApi(sheetName)) api->setVariable("selection", range.toString());
    return fireTrigger(MacroTrigger::OnSelectionChange, sheetName);
}

// Writes the macros alone. Attachments are not listed, since fromJSON rebuilds them from each
// sheetName; last results and the manager's trigger switches are left out.
nlohmann::json SheetMacroManager::toJSON() const {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& [id, info] : macros) {
        // Starts as an object so that a macro without metadata is written with {} and not null.
        nlohmann::json metadata = nlohmann::json::object();
        for (const auto& [key, value] : info.metadata) metadata[key] = value;
        list.push_back({{"id", info.id},
                        {"name", info.name},
                        {"sheetName", info.sheetName},
                        {"fileName", info.fileName},
                        {"code", info.code},
                        {"language", info.language},
                        {"description", info.description},
                        {"lastModified", macroTimeText(info.lastModified)},
                        {"enabled", info.enabled},
                        {"triggers", info.triggers},
                        {"metadata", metadata}});
    }
    return {{"version", "1.0"}, {"macros", list}};
}

// Adds to what is already held: a known id is replaced, the rest stays. Elements are stored one by
// one, so those read before an exception remain. Sheets are not looked up, and the interface is
// built when the macro first runs.
void SheetMacroManager::fromJSON(const nlohmann::json& document) {
    if (!document.is_object()) throw EngineException("Invalid macro data: the document is not a JSON object");
    // Only the presence of the version is tested, not its value.
    if (!document.contains("version")) throw EngineException("Invalid macro data: missing version");
    if (!document.contains("macros")) return;
    for (const nlohmann::json& element : document.at("macros")) {
        SheetMacroInfo info;
        // id, name, sheetName and code are required, as at() throws when one is missing. The other
        // fields keep their defaults when absent.
        info.id = element.at("id").get<std::string>();
        info.name = element.at("name").get<std::string>();
        info.sheetName = element.at("sheetName").get<std::string>();
        info.code = element.at("code").get<std::string>();
        checkCodeSize(info.code.size());
        if (element.contains("fileName") && !element["fileName"].is_null())
            info.fileName = element["fileName"].get<std::string>();
        if (element.contains("language")) info.language = element["language"].get<std::string>();
        if (element.contains("description")) info.description = element["description"].get<std::string>();
        if (element.contains("enabled")) info.enabled = element["enabled"].get<bool>();
        if (element.contains("triggers"))
            for (const auto& trigger : element["triggers"]) info.triggers.push_back(trigger.get<std::string>());
        // Metadata is held as text. A string is taken as it is and any other value as its JSON
        // text, so 5 becomes "5" and is written back as a string.
        if (element.contains("metadata"))
            for (auto it = element["metadata"].begin(); it != element["metadata"].end(); ++it)
                info.metadata[it.key()] = it.value().is_string() ? it.value().get<std::string>() : it.value().dump();
        info.lastModified = element.contains("lastModified")
                                ? parseMacroTimeText(element["lastModified"].get<std::string>())
                                : nowTicks();
        const std::string id = info.id;
        // Must precede the move below, which empties info. If several elements name the same
        // sheet, the last in the list ends up attached.
        sheetMacros[info.sheetName] = id;
        macros[id] = std::move(info);
    }
}

std::vector<std::string> SheetMacroManager::getMacroIds() const {
    std::vector<std::string> ids;
    for (const auto& entry : macros) ids.push_back(entry.first);
    return ids;
}

std::vector<std::string> SheetMacroManager::getSheetsWithMacros() const {
    std::vector<std::string> names;
    for (const auto& entry : sheetMacros) names.push_back(entry.first);
    return names;
}

std::optional<SheetMacroInfo> SheetMacroManager::getMacro(const std::string& id) const {
    auto it = macros.find(id);
    if (it == macros.end()) return std::nullopt;
    return it->second;
}

// Empty until the macro has completed a run. The result may come from older code, as
// updateMacroCode does not clear it.
std::optional<MacroExecutionResult> SheetMacroManager::getLastResult(const std::string& id) const {
    auto it = lastResults.find(id);
    if (it == lastResults.end()) return std::nullopt;
    return it->second;
}

// Counts afresh on each call. Results outlive removed macros, so storedResults can exceed
// totalMacros.
MacroStatistics SheetMacroManager::getStatistics() const {
    MacroStatistics statistics;
    statistics.totalMacros = macros.size();
    for (const auto& entry : macros)
        if (entry.second.enabled) ++statistics.enabledMacros;
    statistics.sheetsWithMacros = sheetMacros.size();
    statistics.storedResults = lastResults.size();
    // The conditional picks which counter to raise, so the two add up to storedResults.
    for (const auto& entry : lastResults) ++(entry.second.success ? statistics.successfulResults : statistics.failedResults);
    return statistics;
}

}  // namespace spreadsheet::macros
