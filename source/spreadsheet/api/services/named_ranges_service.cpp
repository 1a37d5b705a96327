/*
 * Keeps a table from user-chosen names to reference texts and checks both against fixed character
 * patterns before they enter. Names are trimmed on the way in and on lookup, so surrounding blanks
 * do not matter but case does. References stay plain text and are parsed again for each geometric
 * query or count, where those that do not read as a cell range are passed over or counted apart.
 * Import goes through the same checks as adding a single name.
 */
#include "spreadsheet/api/services/named_ranges_service.h"

#include <algorithm>
#include <array>
#include <optional>

#include "spreadsheet/core/errors/exceptions.h"
#include "spreadsheet/services/persistence/utils.h"

namespace spreadsheet::api::services {

using core::types::CellRange;
using spreadsheet::services::persistence::splitText;
using spreadsheet::services::persistence::toUpperAscii;
using spreadsheet::services::persistence::trimText;

namespace {

constexpr std::array<std::string_view, 15> kReservedWords = {
    "TRUE", "FALSE", "AND", "OR", "NOT", "IF", "SUM", "COUNT", "AVERAGE", "MIN", "MAX", "ABS", "ROUND", "PI", "E"};

bool isUpperLetter(char c) { return c >= 'A' && c <= 'Z'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Letters then digits, each at least one: the shape of a cell address (upper-cased text).
bool isCellShape(std::string_view text) {
    // For "AB12" the loop stops at 2 and the rest "12" is all digits, so it passes. "AB" has no
    // digits and "A1B" has a letter after one, so both fail.
    size_t letters = 0;
    while (letters < text.size() && isUpperLetter(text[letters])) ++letters;
    return letters > 0 && letters < text.size() &&
           std::all_of(text.begin() + letters, text.end(), isDigit);
}

bool isLettersOnly(std::string_view text) { return !text.empty() && std::all_of(text.begin(), text.end(), isUpperLetter); }
bool isDigitsOnly(std::string_view text) { return !text.empty() && std::all_of(text.begin(), text.end(), isDigit); }

// Both sides of exactly one colon pass the test.
template <typename Test>
bool isPair(std::string_view text, Test test) {
    // The text "A:C" is split into "A" and "C". A bare ":" gives two empty sides, which the tests
    // used here reject.
    const size_t colon = text.find(':');
    if (colon == std::string_view::npos || text.find(':', colon + 1) != std::string_view::npos) return false;
    return test(text.substr(0, colon)) && test(text.substr(colon + 1));
}

// The reference as a cell range, when it reads as one.
std::optional<CellRange> referenceRange(const std::string& reference) {
    // The parser reports bad text by throwing. Only the engine's own exceptions mean "not a
    // range"; others pass through to the caller.
    try {
        return core::types::parseCellRange(reference);
    } catch (const core::errors::EngineException&) {
        return std::nullopt;
    }
}

}  // namespace

bool NamedRangesService::isValidName(std::string_view rawName) {
    const std::string_view name = trimText(rawName);
    // front() needs a non-empty text, so the empty check has to come first.
    if (name.empty() || isDigit(name.front())) return false;
    const bool plainBytes = std::all_of(name.begin(), name.end(), [](char c) {
        return isUpperLetter(c) || (c >= 'a' && c <= 'z') || isDigit(c) || c == '_' || c == '.';
    });
    if (!plainBytes) return false;
    // Only ASCII is left here, so ASCII upper-casing is the full one.
    const std::string upper = toUpperAscii(name);
    // A name shaped like an address could not be told from a cell. "Tax2024" is refused because it
    // is letters followed by digits, while "Tax_2024" is accepted.
    if (isCellShape(upper)) return false;
    // The comparison uses the upper-cased name, so "sum" and "Sum" are refused as well, while
    // "Summary" passes.
    return std::find(kReservedWords.begin(), kReservedWords.end(), upper) == kReservedWords.end();
}

bool NamedRangesService::isValidReference(std::string_view reference) {
    if (reference.empty()) return false;
    std::string_view rest = reference;
    // The part before the first "!" must not be empty but is otherwise unchecked. "Data!B2:C4" is
    // judged by "B2:C4", and "Data!" fails because nothing is left to match.
    if (const size_t bang = reference.find('!'); bang != std::string_view::npos) {
        if (bang == 0) return false;
        rest = reference.substr(bang + 1);
    }
    const std::string upper = toUpperAscii(rest);
    // Both sides of a pair must have the same shape: "A1:B2", "A:C" and "2:5" pass, "A1:B" does
    // not. Dollar signs fit none of the shapes, and blanks are not trimmed here.
    return isPair(upper, isCellShape) || isCellShape(upper) || isPair(upper, isLettersOnly) || isPair(rest, isDigitsOnly);
}

bool NamedRangesService::addNamedRange(std::string_view name, const std::string& reference) {
    if (!isValidName(name) || !isValidReference(reference)) return false;
    // emplace leaves an existing entry alone and reports false, so a duplicate name never
    // overwrites a reference.
    return table_.emplace(std::string(trimText(name)), reference).second;
}

bool NamedRangesService::updateNamedRange(std::string_view name, const std::string& reference) {
    auto it = table_.find(std::string(trimText(name)));
    if (it == table_.end() || !isValidReference(reference)) return false;
    it->second = reference;
    return true;
}

std::string NamedRangesService::getNamedRange(std::string_view name) const {
    auto it = table_.find(std::string(trimText(name)));
    // References that came in through the checks are never empty, so "" then clearly means an
    // absent name.
    return it == table_.end() ? std::string() : it->second;
}

bool NamedRangesService::removeNamedRange(std::string_view name) { return table_.erase(std::string(trimText(name))) > 0; }

bool NamedRangesService::hasNamedRange(std::string_view name) const {
    return table_.count(std::string(trimText(name))) > 0;
}

std::vector<std::string> NamedRangesService::getNames() const {
    std::vector<std::string> names;
    names.reserve(table_.size());
    // The order is that of the hash table, so callers that show the names should sort them.
    for (const auto& [name, reference] : table_) names.push_back(name);
    return names;
}

bool NamedRangesService::renameNamedRange(std::string_view oldName, std::string_view newName) {
    const std::string from(trimText(oldName));
    const std::string to(trimText(newName));
    auto it = table_.find(from);
    // The target is checked before anything is touched, so a refused rename leaves the table as it
    // was. Changing only the case counts as a new name.
    if (it == table_.end() || from == to || !isValidName(to) || table_.count(to) > 0) return false;
    // The reference is taken out first because erasing the entry destroys it and invalidates the
    // iterator.
    std::string reference = std::move(it->second);
    table_.erase(it);
    table_.emplace(to, std::move(reference));
    return true;
}

std::vector<std::string> NamedRangesService::findIntersecting(std::string_view rangeText) const {
    std::optional<CellRange> area = referenceRange(std::string(rangeText));
    std::vector<std::string> names;
    // An unreadable query text gives the same empty result as a query that overlaps nothing.
    if (!area) return names;
    for (const auto& [name, reference] : table_) {
        std::optional<CellRange> range = referenceRange(reference);
        if (range && range->intersects(*area)) names.push_back(name);
    }
    return names;
}

std::vector<std::string> NamedRangesService::findContaining(const core::types::CellAddress& address) const {
    std::vector<std::string> names;
    for (const auto& [name, reference] : table_) {
        std::optional<CellRange> range = referenceRange(reference);
        if (range && range->contains(address)) names.push_back(name);
    }
    return names;
}

NamedRangeStatistics NamedRangesService::getStatistics() const {
    NamedRangeStatistics stats;
    for (const auto& [name, reference] : table_) {
        ++stats.totalNames;
        std::optional<CellRange> range = referenceRange(reference);
        if (!range) {
            ++stats.otherReferences;
            continue;
        }
        ++stats.rangeReferences;
        // The conditional picks which counter to increment. Single and multi thus add up to
        // rangeReferences, and range and other references add up to totalNames.
        ++(range->cellCount() == 1 ? stats.singleCellReferences : stats.multiCellReferences);
    }
    return stats;
}

std::vector<std::string> NamedRangesService::exportLines() const {
    std::vector<std::string> lines;
    lines.reserve(table_.size());
    for (const auto& [name, reference] : table_) lines.push_back(name + "=" + reference);
    return lines;
}

bool NamedRangesService::importLines(const std::vector<std::string>& lines) {
    bool allAdded = true;
    for (const std::string& line : lines) {
        const std::vector<std::string_view> parts = splitText(line, '=');
        // A bad or duplicate line is skipped and the loop goes on, so a false result can still
        // leave new names in the table. Existing names keep their references.
        if (parts.size() != 2 || !addNamedRange(trimText(parts[0]), std::string(trimText(parts[1])))) allAdded = false;
    }
    return allAdded;
}

}  // namespace spreadsheet::api::services
