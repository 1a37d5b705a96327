#include "spreadsheet/formula/formula_updater.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <charconv>
#include <iostream>
#include <limits>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "spreadsheet/core/errors/exceptions.h"
#include "spreadsheet/core/types/address.h"

namespace spreadsheet::formula {

namespace {

// One pattern for everything a rewrite looks at: a string literal (left
// alone), or a reference (groups 1-4: column marker, letters, row marker,
// digits) optionally followed by ":" and a second reference (groups 5-8).
constexpr const char* kReferencePattern =
    R"re("(?:\\"|[^"])*+"|(\$?)([A-Z]+)(\$?)(\d+)(?::(\$?)([A-Z]+)(\$?)(\d+))?)re";

constexpr int64_t kIndexLimit = std::numeric_limits<int32_t>::max();

const pcre2_code* referencePattern() {
    static const std::unique_ptr<pcre2_code, decltype(&pcre2_code_free)> code = [] {
        int error = 0;
        PCRE2_SIZE offset = 0;
        pcre2_code* compiled = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(kReferencePattern), PCRE2_ZERO_TERMINATED,
                                             PCRE2_CASELESS, &error, &offset, nullptr);
        if (!compiled) throw core::errors::EngineException("Reference pattern does not compile");
        return std::unique_ptr<pcre2_code, decltype(&pcre2_code_free)>(compiled, pcre2_code_free);
    }();
    return code.get();
}

// One end of a matched reference, as written and as numbers.
struct Reference {
    std::string_view columnMarker, letters, rowMarker, digits;
    int64_t row = 0;     // 0-based; the written number minus one
    int64_t column = 0;  // 0-based

    std::string text() const {
        return std::string(columnMarker) + core::types::columnIndexToLetters(static_cast<uint64_t>(column)) +
               std::string(rowMarker) + std::to_string(row + 1);
    }
};

// The numbers of a matched reference; nothing when they leave the 32-bit range.
std::optional<Reference> readReference(std::string_view columnMarker, std::string_view letters,
                                       std::string_view rowMarker, std::string_view digits) {
    Reference ref{columnMarker, letters, rowMarker, digits};
    int32_t number = 0;
    auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
    if (ec != std::errc() || ptr != digits.data() + digits.size()) return std::nullopt;
    ref.row = int64_t{number} - 1;
    try {
        ref.column = core::types::parseColumnLetters(letters);
    } catch (const core::errors::EngineException&) {
        return std::nullopt;
    }
    return ref;
}

// How one structural edit moves the indexes of its axis.
struct Edit {
    enum class Kind { Insert, Delete, Move } kind;
    bool onRows;
    int64_t first;   // insert/delete: first index; move: source
    int64_t second;  // insert/delete: count; move: target

    int64_t& index(Reference& ref) const { return onRows ? ref.row : ref.column; }

    // The new index of a single reference; nothing when it was deleted.
    std::optional<int64_t> map(int64_t i) const {
        switch (kind) {
            case Kind::Insert:
                return i < first ? i : i + second;
            case Kind::Delete:
                if (i < first) return i;
                if (i < first + second) return std::nullopt;
                return i - second;
            case Kind::Move:
                if (i == first) return second;
                if (first < second && first < i && i <= second) return i - 1;
                if (second < first && second <= i && i < first) return i + 1;
                return i;
        }
        return i;
    }

    // New indexes of the two ends of a range; nothing when the whole range
    // was deleted. A deleted block inside or at the edge of a range shrinks it.
    std::optional<std::pair<int64_t, int64_t>> mapRange(int64_t a, int64_t b) const {
        if (kind != Kind::Delete) {
            // Insertions and moves map each end alone (a moved end may pass the other).
            return std::pair{*map(a), *map(b)};
        }
        const bool ascending = a <= b;
        const int64_t low = ascending ? a : b;
        const int64_t high = ascending ? b : a;
        auto newLow = map(low);
        auto newHigh = map(high);
        if (!newLow && !newHigh) return std::nullopt;
        if (!newLow) newLow = first;       // the range now starts where the block was
        if (!newHigh) newHigh = first - 1;  // and ends just before it
        return ascending ? std::pair{*newLow, *newHigh} : std::pair{*newHigh, *newLow};
    }
};

bool fits(int64_t i) { return i >= -1 && i < kIndexLimit; }

// The replacement of one single reference.
std::string rewriteReference(std::string_view matched, Reference ref, const Edit& edit) {
    int64_t& i = edit.index(ref);
    auto moved = edit.map(i);
    if (!moved) return "#REF!";
    if (*moved == i || !fits(*moved)) return std::string(matched);
    i = *moved;
    return ref.text();
}

// The replacement of one range: always written anew from its parts.
std::string rewriteRange(std::string_view matched, Reference start, Reference end, const Edit& edit) {
    int64_t& a = edit.index(start);
    int64_t& b = edit.index(end);
    auto moved = edit.mapRange(a, b);
    if (!moved) return "#REF!";
    if (!fits(moved->first) || !fits(moved->second)) return std::string(matched);
    a = moved->first;
    b = moved->second;
    return start.text() + ":" + end.text();
}

// Rewrites every reference and range of the formula for the edit.
std::string rewrite(const std::string& formula, const Edit& edit) {
    const pcre2_code* code = referencePattern();
    std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> match(
        pcre2_match_data_create_from_pattern(code, nullptr), pcre2_match_data_free);
    auto subject = reinterpret_cast<PCRE2_SPTR>(formula.data());
    std::string out;
    size_t offset = 0;
    while (offset < formula.size()) {
        int rc = pcre2_match(code, subject, formula.size(), offset, 0, match.get(), nullptr);
        if (rc < 0) break;  // no further match (or a matching failure): keep the rest
        const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(match.get());
        auto group = [&](int n) -> std::string_view {
            if (n >= rc || ov[2 * n] == PCRE2_UNSET) return {};
            return std::string_view(formula).substr(ov[2 * n], ov[2 * n + 1] - ov[2 * n]);
        };
        out.append(formula, offset, ov[0] - offset);
        std::string_view matched = group(0);
        if (group(2).empty()) {
            out.append(matched);  // a string literal
        } else {
            auto start = readReference(group(1), group(2), group(3), group(4));
            if (group(6).empty()) {
                out += start ? rewriteReference(matched, *start, edit) : std::string(matched);
            } else {
                auto end = readReference(group(5), group(6), group(7), group(8));
                out += start && end ? rewriteRange(matched, *start, *end, edit) : std::string(matched);
            }
        }
        offset = ov[1];
    }
    if (offset < formula.size()) out.append(formula, offset);
    return out;
}

std::string insertOrDelete(const std::string& formula, Edit::Kind kind, bool onRows, int32_t at, int32_t count) {
    if (formula.empty() || at < 0 || count < 1) return formula;
    return rewrite(formula, Edit{kind, onRows, at, count});
}

}  // namespace

std::string FormulaUpdater::updateFormulaForInsertRows(const std::string& formula, int32_t atRow, int32_t count) {
    return insertOrDelete(formula, Edit::Kind::Insert, true, atRow, count);
}

std::string FormulaUpdater::updateFormulaForDeleteRows(const std::string& formula, int32_t atRow, int32_t count) {
    return insertOrDelete(formula, Edit::Kind::Delete, true, atRow, count);
}

std::string FormulaUpdater::updateFormulaForInsertColumns(const std::string& formula, int32_t atColumn,
                                                          int32_t count) {
    return insertOrDelete(formula, Edit::Kind::Insert, false, atColumn, count);
}

std::string FormulaUpdater::updateFormulaForDeleteColumns(const std::string& formula, int32_t atColumn,
                                                          int32_t count) {
    return insertOrDelete(formula, Edit::Kind::Delete, false, atColumn, count);
}

std::string FormulaUpdater::updateFormulaForMoveColumn(const std::string& formula, int32_t fromColumn,
                                                       int32_t toColumn) {
    if (formula.empty() || fromColumn == toColumn || fromColumn < 0 || toColumn < 0) return formula;
    std::cout << "[DEBUG FormulaUpdater] updateFormulaForMoveColumn: fromCol=" << fromColumn << " toCol=" << toColumn
              << " formula='" << formula << "'" << std::endl;
    std::string result = rewrite(formula, Edit{Edit::Kind::Move, false, fromColumn, toColumn});
    std::cout << "[DEBUG FormulaUpdater] Result: '" << result << "'" << std::endl;
    return result;
}

}  // namespace spreadsheet::formula
