/*
 * Keeps macros in memory under their ids, runs them through the DSL interpreter and moves them to
 * and from files and JSON. mapsLock guards the maps: the metadata, the code, the execution
 * contexts, the macro attached to each sheet and the last results. A run copies the code under
 * mapsLock, lets go, and then holds executionLock, so runs take turns while other threads can
 * still query or cancel. Since a run takes mapsLock again while holding executionLock,
 * executionLock must never be taken with mapsLock held. A context's own mutex comes last, as its
 * methods take no other lock.
 */
#include "spreadsheet/macros/dsl_macro_engine.h"

#include <uuid/uuid.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "spreadsheet/core/errors/exceptions.h"
#include "spreadsheet/dsl/dsl_interpreter.h"
#include "spreadsheet/dsl/lexer.h"
#include "spreadsheet/dsl/parser.h"

namespace spreadsheet::macros::dsl {

namespace fs = std::filesystem;
using core::errors::EngineException;
using Json = nlohmann::json;

namespace {

// Metadata files hold the code and a few texts besides; anything far larger is not one.
constexpr uintmax_t kMaxMetadataFileBytes = 4 * DSLMacroEngine::kMaxCodeBytes;

// The text form of a UUID is 36 characters, and the buffer has one more for the closing zero.
std::string newId() {
    uuid_t raw;
    uuid_generate_random(raw);
    char text[37];
    uuid_unparse_lower(raw, text);
    return text;
}

using Ticks = std::chrono::duration<int64_t, std::ratio<1, 10'000'000>>;

// Now, to the 100-nanosecond resolution that the stored times keep.
TimePoint now() {
    // Floors to whole ticks, so that the seven decimals isoTimeText writes lose nothing of a time
    // made here.
    return std::chrono::time_point_cast<TimePoint::duration>(
        std::chrono::floor<Ticks>(std::chrono::system_clock::now()));
}

// Counts bytes, not characters; code of exactly the limit is accepted.
void checkCodeSize(const std::string& code) {
    if (code.size() > DSLMacroEngine::kMaxCodeBytes)
        throw EngineException("Macro code exceeds " + std::to_string(DSLMacroEngine::kMaxCodeBytes) + " bytes");
}

// A file's whole text, refused when it is larger than the limit.
std::string readFile(const fs::path& path, uintmax_t limit) {
    std::error_code ec;
    uintmax_t size = fs::file_size(path, ec);
    if (ec) throw EngineException("Cannot read file: " + path.string());
    // Checked before the text is allocated, so an oversized file costs no memory.
    if (size > limit) throw EngineException("File too large: " + path.string());
    std::ifstream in(path, std::ios::binary);
    if (!in) throw EngineException("Cannot read file: " + path.string());
    std::string text(static_cast<size_t>(size), '\0');
    in.read(text.data(), static_cast<std::streamsize>(size));
    // Keeps only what was really read, in case the file became shorter after its size was taken.
    text.resize(static_cast<size_t>(in.gcount()));
    return text;
}

// Writes through a temporary file in the same folder renamed over the target.
void writeFileReplacing(const fs::path& path, const std::string& text) {
    // The temporary file shares the target's folder because a rename cannot cross file systems,
    // and its random ending keeps two writers apart. Until the rename succeeds, the target keeps
    // its old content.
    fs::path temporary = path;
    temporary += ".tmp-" + newId();
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out.write(text.data(), static_cast<std::streamsize>(text.size()));
        // Closed before the test so that errors which show up only on flushing, such as a full
        // disk, are seen. A file that could not be opened also ends up in this branch.
        out.close();
        if (!out) {
            std::error_code ignored;
            fs::remove(temporary, ignored);
            throw EngineException("Cannot write file: " + path.string());
        }
    }
    std::error_code ec;
    fs::rename(temporary, path, ec);
    if (ec) {
        fs::remove(temporary, ec);
        throw EngineException("Cannot write file: " + path.string());
    }
}

// A macro name that can stand as a file name inside the macros folder.
bool safeFileName(const std::string& name) {
    // Two dots are refused anywhere, so a name like "a..b" is turned down too.
    if (name.empty() || name == "." || name.find("..") != std::string::npos) return false;
    // Read as unsigned so that the bytes of UTF-8 letters, 0x80 and up, are not taken for negative
    // numbers and refused as control characters.
    for (unsigned char c : name)
        if (c == '/' || c == '\\' || c < 0x20 || c == 0x7f) return false;
    return !fs::path(name).is_absolute();
}

// Raises the part after the last dot as a whole number: "1.9" becomes "1.10" and "3" becomes "4".
// A last part that is empty, has other characters or does not fit 64 bits throws, as with "1." or
// "1.0b".
std::string nextVersion(const std::string& version) {
    size_t dot = version.rfind('.');
    std::string head = dot == std::string::npos ? "" : version.substr(0, dot + 1);
    std::string last = dot == std::string::npos ? version : version.substr(dot + 1);
    int64_t number = 0;
    auto [end, ec] = std::from_chars(last.data(), last.data() + last.size(), number);
    if (last.empty() || ec != std::errc() || end != last.data() + last.size() || number < 0)
        throw EngineException("Invalid macro version: " + version);
    return head + std::to_string(number + 1);
}

}  // namespace

// ---- times ----

std::string isoTimeText(TimePoint time) {
    // Writes local time without a zone offset, so the text means the same instant only where the
    // same time zone applies. Trailing zeros of the fraction are dropped, and a whole second has
    // no fraction at all.
    auto ticks = std::chrono::duration_cast<std::chrono::duration<int64_t, std::ratio<1, 10'000'000>>>(
                     time.time_since_epoch()).count();
    int64_t seconds = ticks / 10'000'000;
    int64_t fraction = ticks % 10'000'000;
    // Division rounds towards zero, so times before 1970 leave a negative remainder: -1 tick gives
    // second 0 and fraction -1, corrected here to second -1 and fraction 9999999.
    if (fraction < 0) {
        fraction += 10'000'000;
        --seconds;
    }
    std::time_t whole = static_cast<std::time_t>(seconds);
    std::tm local{};
    // The reentrant form fills the caller's own struct, where plain localtime would share one
    // between threads.
    localtime_r(&whole, &local);
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d", local.tm_year + 1900, local.tm_mon + 1,
                  local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    std::string result = text;
    if (fraction != 0) {
        char digits[16];
        // Padded to seven digits so the place value holds: 5000000 gives ".5000000" and then ".5",
        // while 50 gives ".0000050" and then ".000005". The trimming stops by itself, as the
        // fraction is not 0.
        std::snprintf(digits, sizeof digits, ".%07lld", static_cast<long long>(fraction));
        std::string part = digits;
        while (part.back() == '0') part.pop_back();
        result += part;
    }
    return result;
}

// Reverses isoTimeText: local time, up to seven decimals, and nothing after them, so a trailing
// "Z" or offset gives nullopt.
std::optional<TimePoint> parseIsoTime(const std::string& text) {
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, used = 0;
    // %n stores how many characters were consumed and does not count among the six fields. Asking
    // for 19 turns down shortened fields such as "2024-1-5T10:00:00".
    if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &year, &month, &day, &hour, &minute, &second,
                    &used) != 6 || used != 19)
        return std::nullopt;
    int64_t fraction = 0;
    size_t position = 19;
    if (position < text.size() && text[position] == '.') {
        size_t digits = 0;
        for (++position; position < text.size() && text[position] >= '0' && text[position] <= '9'; ++position) {
            if (++digits > 7) return std::nullopt;
            fraction = fraction * 10 + (text[position] - '0');
        }
        if (digits == 0) return std::nullopt;
        // Scales to ticks whatever the number of digits: ".5" reads as 5 and becomes 5000000.
        for (; digits < 7; ++digits) fraction *= 10;
    }
    if (position != text.size() || month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 ||
        second > 60)
        return std::nullopt;
    std::tm local{};
    local.tm_year = year - 1900;
    local.tm_mon = month - 1;
    local.tm_mday = day;
    local.tm_hour = hour;
    local.tm_min = minute;
    local.tm_sec = second;
    // A negative value lets mktime work out whether daylight saving applies; 0 would shift summer
    // times by an hour where it does.
    local.tm_isdst = -1;
    std::time_t whole = std::mktime(&local);
    TimePoint time = std::chrono::system_clock::from_time_t(whole);
    return time + std::chrono::duration_cast<TimePoint::duration>(
                      std::chrono::duration<int64_t, std::ratio<1, 10'000'000>>(fraction));
}

// ---- metadata JSON ----

Json metadataToJson(const MacroMetadata& macro) {
    Json object = {{"id", macro.id},
                   {"name", macro.name},
                   {"sheetName", macro.sheetName},
                   {"description", macro.description},
                   {"code", macro.code},
                   {"author", macro.author},
                   {"version", macro.version},
                   {"executionCount", macro.executionCount},
                   {"enabled", macro.enabled},
                   {"autoRun", macro.autoRun},
                   {"tags", macro.tags},
                   {"metadata", Json::object()}};
    // The entry starts as an empty object above, so a macro without extra texts still has
    // "metadata" in its JSON.
    for (const auto& [key, value] : macro.metadata) object["metadata"][key] = value;
    // An unset created or lastModified is written as an empty text, an unset lastExecuted not at
    // all; metadataFromJson reads both forms as unset.
    object["created"] = macro.created ? isoTimeText(*macro.created) : "";
    object["lastModified"] = macro.lastModified ? isoTimeText(*macro.lastModified) : "";
    if (macro.lastExecuted) object["lastExecuted"] = isoTimeText(*macro.lastExecuted);
    return object;
}

// Missing members take the defaults given here, but a member of the wrong type throws. The code is
// checked for size only; its syntax is first met when the macro runs.
MacroMetadata metadataFromJson(const Json& object) {
    if (!object.is_object()) throw EngineException("Macro metadata is not a JSON object");
    MacroMetadata macro;
    try {
        macro.id = object.value("id", "");
        macro.name = object.value("name", "");
        macro.sheetName = object.value("sheetName", "");
        macro.description = object.value("description", "");
        macro.code = object.value("code", "");
        macro.author = object.value("author", "");
        macro.version = object.value("version", "1.0");
        macro.executionCount = object.value("executionCount", int64_t{0});
        macro.enabled = object.value("enabled", true);
        macro.autoRun = object.value("autoRun", false);
        // Throws the engine's own exception, which the handler below does not catch, so the
        // message naming the bad key reaches the caller unchanged.
        auto readTime = [&](const char* key, std::optional<TimePoint>& target) {
            std::string text = object.value(key, "");
            if (text.empty()) return;
            target = parseIsoTime(text);
            if (!target) throw EngineException(std::string("Invalid time in macro metadata: ") + key);
        };
        readTime("created", macro.created);
        readTime("lastModified", macro.lastModified);
        readTime("lastExecuted", macro.lastExecuted);
        // Tags that are not an array are skipped, yet a single element that is not a string fails
        // the whole read.
        if (auto tags = object.find("tags"); tags != object.end() && tags->is_array())
            for (const auto& tag : *tags) macro.tags.push_back(tag.get<std::string>());
        if (auto extra = object.find("metadata"); extra != object.end() && extra->is_object())
            for (const auto& [key, value] : extra->items()) macro.metadata[key] = value.get<std::string>();
    } catch (const Json::exception& e) {
        throw EngineException(std::string("Invalid macro metadata: ") + e.what());
    }
    checkCodeSize(macro.code);
    return macro;
}

// ---- execution context ----

void ExecutionContext::setState(MacroState value) {
    std::lock_guard lock(mutex);
    state = value;
}

MacroState ExecutionContext::getState() const {
    std::lock_guard lock(mutex);
    return state;
}

// Only raises a flag; the run stops when the interpreter next asks for it through the callback
// executeMacro gives it.
void ExecutionContext::cancel() {
    std::lock_guard lock(mutex);
    cancelled = true;
}

bool ExecutionContext::isCancelled() const {
    std::lock_guard lock(mutex);
    return cancelled;
}

// Clears the flag a cancel left behind, since a context is used again for the macro's later runs.
// The state and the flag change under one lock, so no reader sees a running macro with the old
// flag.
void ExecutionContext::start() {
    std::lock_guard lock(mutex);
    state = MacroState::Running;
    cancelled = false;
    startTime = now();
}

// ---- engine ----

DSLMacroEngine::DSLMacroEngine(::spreadsheet::dsl::DSLInterpreter& interpreter, std::string macrosDirectory,
                               std::string currentUser)
    : interpreter(interpreter), currentUser(std::move(currentUser)), macrosDirectory(std::move(macrosDirectory)) {}

// Affects macros created and notes written from now on; authors already recorded stay.
void DSLMacroEngine::setCurrentUser(const std::string& user) {
    std::lock_guard lock(mapsLock);
    currentUser = user;
}

// Parses the code and drops the result, so only errors matter. The size check stands outside the
// try and keeps its own message. The leading :: is needed because plain dsl would mean the
// namespace this code is in.
void DSLMacroEngine::validate(const std::string& code) {
    checkCodeSize(code);
    try {
        ::spreadsheet::dsl::DSLLexer lexer(code);
        ::spreadsheet::dsl::DSLParser(lexer.tokenize()).parse();
    } catch (const EngineException& e) {
        throw EngineException(std::string("Invalid DSL syntax: ") + e.what());
    }
}

std::string DSLMacroEngine::createMacroForSheet(const std::string& sheetName, const std::string& name,
                                                const std::string& code, const std::string& description) {
    // The two methods take the sheet and the macro name in opposite order; both are strings, so
    // the compiler would not notice a mix-up.
    return createMacro(name, sheetName, code, description);
}

std::string DSLMacroEngine::createMacro(const std::string& name, const std::string& sheetName,
                                        const std::string& code, const std::string& description) {
    // Done before any lock, so parsing long code holds nobody up and a syntax error stores
    // nothing.
    validate(code);
    MacroMetadata macro;
    macro.id = newId();
    macro.name = name;
    macro.sheetName = sheetName;
    macro.description = description;
    macro.code = code;
    macro.created = macro.lastModified = now();
    std::lock_guard lock(mapsLock);
    macro.author = currentUser;
    std::string id = macro.id;
    macros[id] = std::move(macro);
    codes[id] = code;
    // A sheet has one attached macro: a newer one takes its place, while the earlier one stays
    // stored and can still be run by its id.
    if (!sheetName.empty()) sheetMacros[sheetName] = id;
    contexts[id] = std::make_shared<ExecutionContext>(id);
    return id;
}

// Works in two locked steps with the parsing between them, so that other threads are not kept
// waiting. False means the macro does not exist; a running macro, bad code or a version that
// cannot be raised throws.
bool DSLMacroEngine::updateMacro(const std::string& id, const std::string& code,
                                 const std::optional<std::string>& changeNote) {
    {
        std::lock_guard lock(mapsLock);
        if (!macros.count(id)) return false;
        auto context = contexts.find(id);
        if (context != contexts.end() && context->second->getState() == MacroState::Running)
            throw EngineException("Cannot edit macro while it's running");
    }
    validate(code);
    std::lock_guard lock(mapsLock);
    // Looked up again because the macro may have been deleted while the lock was free.
    auto found = macros.find(id);
    if (found == macros.end()) return false;
    MacroMetadata& macro = found->second;
    // Worked out before any field is touched, so a version that cannot be raised leaves the macro
    // as it was.
    std::string version = nextVersion(macro.version);
    macro.version = version;
    macro.code = code;
    codes[id] = code;
    macro.lastModified = now();
    if (changeNote) {
        // Only the latest note and editor are kept; each noted update overwrites the pair.
        macro.metadata["lastChange"] = *changeNote;
        macro.metadata["lastEditor"] = currentUser;
    }
    return true;
}

// Hands out a shared pointer, so the context outlives a deleteMacro that removes it from the map
// meanwhile.
std::shared_ptr<ExecutionContext> DSLMacroEngine::contextOf(const std::string& id) {
    std::lock_guard lock(mapsLock);
    auto found = contexts.find(id);
    return found == contexts.end() ? nullptr : found->second;
}

// The duration runs from the call of executeMacro and so includes any wait for another macro to
// end. The result is stored even for an id that has no macro, so getLastResult can return that
// failure.
void DSLMacroEngine::finish(const std::string& id, MacroExecutionResult& result) {
    result.endTime = now();
    result.duration = std::chrono::duration_cast<std::chrono::nanoseconds>(result.endTime - result.startTime);
    std::lock_guard lock(mapsLock);
    lastResults[id] = result;
}

// Runs the macro in the calling thread and reports failures in the result instead of throwing
// them. Success, failure and cancellation all pass through finish at the end.
MacroExecutionResult DSLMacroEngine::executeMacro(const std::string& id) {
    MacroExecutionResult result;
    result.startTime = now();
    std::shared_ptr<ExecutionContext> context;
    auto fail = [&](MacroState state, const std::string& error) {
        result.success = false;
        result.error = error;
        // Without a context, as when the id is unknown, there is no state to set and the result
        // keeps its initial one.
        if (context) {
            context->setState(state);
            result.state = state;
        }
    };
    try {
        std::string code;
        std::string name;
        {
            std::lock_guard lock(mapsLock);
            auto found = macros.find(id);
            if (found == macros.end()) throw EngineException("Macro not found: " + id);
            name = found->second.name;
            auto existing = contexts.find(id);
            if (existing == contexts.end())
                existing = contexts.emplace(id, std::make_shared<ExecutionContext>(id)).first;
            context = existing->second;
            if (!found->second.enabled) throw EngineException("Macro is disabled: " + name);
            if (context->getState() == MacroState::Running) throw EngineException("Macro is already running: " + name);
            // A copy, so the run is not touched by an update that replaces the stored code later.
            code = codes[id];
        }
        // Makes macros run one after another on the shared interpreter. The state turns to Running
        // only once the lock is held, so a waiting macro cannot be cancelled yet.
        std::lock_guard running(executionLock);
        context->start();
        interpreter.run(code, [&context] { return context->isCancelled(); });
        // The interpreter may return normally although a cancel came in; this still reports the
        // run as cancelled and leaves the execution count alone.
        if (context->isCancelled()) throw ::spreadsheet::dsl::QueryCancelledException();
        result.success = true;
        result.message = "Macro executed successfully";
        // Counts the lines of the text, not the statements carried out: "a\nb" gives 2, and a
        // closing newline makes it 3.
        result.linesProcessed = static_cast<int64_t>(std::count(code.begin(), code.end(), '\n')) + 1;
        {
            std::lock_guard lock(mapsLock);
            // Searched again because mapsLock was free during the run; a macro that has gone is
            // not created anew, as macros[id] would do.
            if (auto found = macros.find(id); found != macros.end()) {
                ++found->second.executionCount;
                found->second.lastExecuted = now();
            }
        }
        context->setState(MacroState::Completed);
        result.state = MacroState::Completed;
    } catch (const ::spreadsheet::dsl::QueryCancelledException& e) {
        // Caught ahead of the general handler so that a cancel ends as Cancelled and not as
        // Failed.
        fail(MacroState::Cancelled, "Macro execution cancelled");
    } catch (const std::exception& e) {
        fail(MacroState::Failed, e.what());
    } catch (...) {
        fail(MacroState::Failed, "Unknown error while running the macro");
    }
    finish(id, result);
    return result;
}

// Takes the id out under the lock and frees it before executeMacro, which takes mapsLock itself.
// With no macro attached, the failure is only returned, as there is no id to store it under.
MacroExecutionResult DSLMacroEngine::executeSheetMacro(const std::string& sheetName) {
    std::string id;
    {
        std::lock_guard lock(mapsLock);
        auto found = sheetMacros.find(sheetName);
        if (found != sheetMacros.end()) id = found->second;
    }
    if (id.empty()) {
        MacroExecutionResult result;
        result.startTime = result.endTime = now();
        result.error = "No macro found for sheet: " + sheetName;
        result.state = MacroState::Failed;
        return result;
    }
    return executeMacro(id);
}

// Takes effect only on a running macro and does not wait for it. The state reads Cancelled at
// once, though the run goes on until the interpreter next asks for the flag or finishes.
bool DSLMacroEngine::cancelMacro(const std::string& id) {
    auto context = contextOf(id);
    if (!context || context->getState() != MacroState::Running) return false;
    context->cancel();
    context->setState(MacroState::Cancelled);
    return true;
}

bool DSLMacroEngine::isRunning(const std::string& id) {
    auto context = contextOf(id);
    return context && context->getState() == MacroState::Running;
}

MacroState DSLMacroEngine::getState(const std::string& id) {
    auto context = contextOf(id);
    // An unknown id reads as Idle, the same as a macro never run would be expected to, so this
    // cannot tell whether a macro exists.
    return context ? context->getState() : MacroState::Idle;
}

std::string DSLMacroEngine::getCode(const std::string& id) {
    std::lock_guard lock(mapsLock);
    auto found = codes.find(id);
    return found == codes.end() ? std::string() : found->second;
}

// Copies the macro under the lock and writes the files without it, so a slow disk does not block
// other calls. A given path is used as it stands; the name is checked only when it has to form the
// file name.
void DSLMacroEngine::saveMacro(const std::string& id, const std::optional<std::string>& path) {
    MacroMetadata macro;
    {
        std::lock_guard lock(mapsLock);
        auto found = macros.find(id);
        if (found == macros.end()) throw EngineException("Macro not found: " + id);
        macro = found->second;
        macro.code = codes[id];
    }
    fs::path target;
    if (path) {
        target = *path;
    } else {
        if (!safeFileName(macro.name)) throw EngineException("Macro name cannot be used as a file name: " + macro.name);
        target = fs::path(macrosDirectory) / (macro.name + ".dsl");
    }
    std::error_code ec;
    // A bare file name has no parent folder, so there is nothing to create.
    if (target.has_parent_path() && !fs::exists(target.parent_path())) {
        fs::create_directories(target.parent_path(), ec);
        if (ec) throw EngineException("Cannot create folder: " + target.parent_path().string());
    }
    fs::path metadataPath = target;
    // Replaces the last extension only: "report.dsl" gives "report.meta.json". loadMacro derives
    // the name the same way, so both must change together.
    metadataPath.replace_extension(".meta.json");
    writeFileReplacing(target, macro.code);
    writeFileReplacing(metadataPath, metadataToJson(macro).dump());
}

// The caller must hold mapsLock. A macro with the same id is replaced and gets a fresh context;
// one without an id receives a new one.
std::string DSLMacroEngine::storeLoaded(MacroMetadata macro, const std::string& attachTo) {
    if (macro.id.empty()) macro.id = newId();
    std::string id = macro.id;
    codes[id] = macro.code;
    contexts[id] = std::make_shared<ExecutionContext>(id);
    if (!attachTo.empty()) sheetMacros[attachTo] = id;
    // Moved last, since the id and the code are still read from macro above.
    macros[id] = std::move(macro);
    return id;
}

// With a metadata file beside the code, the macro keeps its id, version and counts; without one it
// is created anew, which also checks the syntax.
std::string DSLMacroEngine::loadMacro(const std::string& path, const std::optional<std::string>& sheetName) {
    fs::path codePath = path;
    std::error_code ec;
    if (!fs::is_regular_file(codePath, ec)) throw EngineException("File not found: " + path);
    std::string code = readFile(codePath, kMaxCodeBytes);
    fs::path metadataPath = codePath;
    metadataPath.replace_extension(".meta.json");
    if (!fs::exists(metadataPath, ec)) {
        return createMacro(codePath.stem().string(), sheetName.value_or(""), code, "Loaded from " + path);
    }
    // With exceptions switched off, the parser marks bad text as discarded, which is tested next.
    Json document = Json::parse(readFile(metadataPath, kMaxMetadataFileBytes), nullptr, false);
    if (document.is_discarded())
        throw EngineException("Macro metadata file is not valid JSON: " + metadataPath.string());
    MacroMetadata macro = metadataFromJson(document);
    // The code file wins over the copy in the metadata, so edits made to it by hand are picked up.
    macro.code = code;
    // A given sheet name comes before the stored one; a given empty name attaches the macro to no
    // sheet.
    std::string attachTo = sheetName ? *sheetName : macro.sheetName;
    std::lock_guard lock(mapsLock);
    return storeLoaded(std::move(macro), attachTo);
}

// Holds mapsLock throughout, so the list shows all macros at one moment. Last results and run
// states are not part of it.
Json DSLMacroEngine::exportAll() {
    std::lock_guard lock(mapsLock);
    Json list = Json::array();
    for (const auto& [id, macro] : macros) {
        MacroMetadata copy = macro;
        copy.code = codes[id];
        list.push_back(metadataToJson(copy));
    }
    return Json{{"version", "2.0"}, {"exportTime", isoTimeText(now())}, {"user", currentUser}, {"macros", list}};
}

// A document without a "macros" array is ignored silently, while a bad element throws. Macros keep
// their ids, so an import replaces stored ones with the same id, and of two elements sharing an id
// the later wins.
void DSLMacroEngine::importAll(const Json& document) {
    if (!document.is_object()) return;
    auto list = document.find("macros");
    if (list == document.end() || !list->is_array()) return;
    // Every element is read before any is stored, so a bad document changes nothing.
    std::vector<MacroMetadata> read;
    for (const auto& element : *list) read.push_back(metadataFromJson(element));
    std::lock_guard lock(mapsLock);
    for (auto& macro : read) {
        // Copied first, because macro is moved from in the next call.
        std::string attachTo = macro.sheetName;
        storeLoaded(std::move(macro), attachTo);
    }
}

std::vector<std::string> DSLMacroEngine::getMacroIds() {
    std::lock_guard lock(mapsLock);
    std::vector<std::string> ids;
    for (const auto& entry : macros) ids.push_back(entry.first);
    return ids;
}

bool DSLMacroEngine::deleteMacro(const std::string& id) {
    std::lock_guard lock(mapsLock);
    auto found = macros.find(id);
    if (found == macros.end()) return false;
    auto context = contexts.find(id);
    if (context != contexts.end() && context->second->getState() == MacroState::Running)
        throw EngineException("Cannot delete running macro");
    auto attached = sheetMacros.find(found->second.sheetName);
    // Detaches the sheet only if it still points to this macro: when B was attached to the same
    // sheet after A, deleting A leaves B in place. It must come before the erase, which ends
    // found.
    if (attached != sheetMacros.end() && attached->second == id) sheetMacros.erase(attached);
    macros.erase(found);
    codes.erase(id);
    contexts.erase(id);
    lastResults.erase(id);
    return true;
}

// Returns a copy; changing it does not alter the stored macro.
std::optional<MacroMetadata> DSLMacroEngine::getMacro(const std::string& id) {
    std::lock_guard lock(mapsLock);
    auto found = macros.find(id);
    if (found == macros.end()) return std::nullopt;
    return found->second;
}

std::optional<MacroExecutionResult> DSLMacroEngine::getLastResult(const std::string& id) {
    std::lock_guard lock(mapsLock);
    auto found = lastResults.find(id);
    if (found == lastResults.end()) return std::nullopt;
    return found->second;
}

// Decides over later runs only, as executeMacro tests the flag before it starts; a run in progress
// goes on. Returns the macro as it now stands, or nullopt for an unknown id.
std::optional<MacroMetadata> DSLMacroEngine::setEnabled(const std::string& id, bool enabled) {
    std::lock_guard lock(mapsLock);
    auto found = macros.find(id);
    if (found == macros.end()) return std::nullopt;
    found->second.enabled = enabled;
    return found->second;
}

}  // namespace spreadsheet::macros::dsl
