// Column filters from condition records and from the patterns typed into a
// column's filter box, read according to the column's type.

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstring>
#include <exception>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "c_api/spreadsheet_c_full/package.h"
#include "spreadsheet/api/services/filter_service.h"
#include "spreadsheet/storage/sheet.h"

using namespace spreadsheet;
using namespace spreadsheet::c_api;
using core::services::FilterCriteria;
using core::services::FilterType;
using core::types::CellRange;
using core::types::CellType;
using core::types::CellValue;

namespace {

constexpr int32_t kLastOperator = SS_FILTER_PATTERN;
constexpr size_t kMaxListValues = 64;

// The condition after reading: operator, numbers or one text, case flag.
struct Condition {
    int32_t op = SS_FILTER_NONE;
    double value = std::numeric_limits<double>::quiet_NaN();
    double value2 = std::numeric_limits<double>::quiet_NaN();
    std::string text;
    std::vector<double> list;
    bool matchCase = false;
};

std::string_view trimmed(std::string_view text) {
    const char* blanks = " \t\r\n\f\v";
    size_t first = text.find_first_not_of(blanks);
    if (first == std::string_view::npos) return {};
    size_t last = text.find_last_not_of(blanks);
    return text.substr(first, last - first + 1);
}

// A text test read from its % signs: both ends contains (or does not
// contain), a leading one ends with, a trailing one starts with; the signs
// are removed. Other operators and texts without a sign keep their code.
void readWildcards(Condition& c) {
    const std::string& t = c.text;
    if (t.size() >= 2 && t.front() == '%' && t.back() == '%') {
        c.op = c.op == SS_FILTER_NOT_CONTAINS ? SS_FILTER_NOT_CONTAINS : SS_FILTER_CONTAINS;
        c.text = t.substr(1, t.size() - 2);
    } else if (t == "%") {
        c.op = SS_FILTER_NONE;
    } else if (!t.empty() && t.front() == '%') {
        c.op = SS_FILTER_ENDS_WITH;
        c.text = t.substr(1);
    } else if (!t.empty() && t.back() == '%') {
        c.op = SS_FILTER_STARTS_WITH;
        c.text = t.substr(0, t.size() - 1);
    }
}

// The engine's criterion for a condition; `textEquals` carries an equals
// test as text (a text column) rather than as a number.
FilterCriteria criterionOf(Condition c, bool textEquals) {
    FilterCriteria criterion;
    criterion.ignoreCase = !c.matchCase;
    auto number = [](double v) { return CellValue::fromNumberFormatted(v); };
    switch (c.op) {
        case SS_FILTER_NONE:
            break;
        case SS_FILTER_EQUALS:
            criterion.values.push_back(textEquals ? CellValue::fromText(c.text) : number(c.value));
            break;
        case SS_FILTER_NOT_EQUAL:
        case SS_FILTER_GREATER:
        case SS_FILTER_LESS:
        case SS_FILTER_GREATER_OR_EQUAL:
        case SS_FILTER_LESS_OR_EQUAL:
            criterion.values.push_back(number(c.value));
            break;
        case SS_FILTER_BETWEEN:
            criterion.values = {number(c.value), number(c.value2)};
            break;
        case SS_FILTER_ONE_OF:
            for (double v : c.list) criterion.values.push_back(number(v));
            break;
        case SS_FILTER_PATTERN:
            criterion.text = c.text;
            break;
        default:  // the four text tests
            if (c.text.empty()) {
                c.op = SS_FILTER_NONE;
                break;
            }
            readWildcards(c);
            criterion.values.push_back(CellValue::fromText(c.text));
            break;
    }
    criterion.type = static_cast<FilterType>(c.op);
    return criterion;
}

// The header row and the first auto-filter range, set before a filter is
// applied: a sheet whose data starts at row 0 without a header row gets
// row 0 as its header. These stay even when a later step fails. With
// `judgeLater` a new range is only stored: the caller judges the rows.
void prepareAutoFilter(SpreadsheetWrapper* w, bool judgeLater = false) {
    if (!w->activeSheet) return;
    auto& sheet = *w->activeSheet;
    CellRange data = sheet.getDataRange();
    if (!sheet.hasHeaderRow() && data.start.row.value == 0) sheet.setHeaderRow(true, 0);
    // Setting an unchanged range again would only judge every row once more.
    if (w->filterService->autoFilterCovers(data)) return;
    if (judgeLater)
        (void)w->filterService->storeAutoFilter(data);
    else
        (void)w->filterService->setAutoFilterRange(data);
}

// Hands the criterion to the service and keeps the interface's rows in step;
// 0 or -11 with the service's message.
int32_t setCriterion(SpreadsheetWrapper* w, int32_t column, const FilterCriteria& criterion) {
    syncRowFilters(w);
    auto result = w->filterService->setColumnFilter(static_cast<uint64_t>(column), criterion);
    if (!result.isOk()) {
        storeError(w, SS_ERROR_OPERATION_FAILED, result.error.message);
        return SS_ERROR_OPERATION_FAILED;
    }
    invalidateVisibleRows(w);
    return SS_OK;
}

// Strips one leading comparison, tried in the order >=, <=, >, <.
int32_t leadingOperator(std::string_view& text) {
    static const std::pair<std::string_view, int32_t> operators[] = {
        {">=", SS_FILTER_GREATER_OR_EQUAL}, {"<=", SS_FILTER_LESS_OR_EQUAL}, {">", SS_FILTER_GREATER}, {"<", SS_FILTER_LESS}};
    for (const auto& [sign, op] : operators) {
        if (text.starts_with(sign)) {
            text.remove_prefix(sign.size());
            text = trimmed(text);
            return op;
        }
    }
    return SS_FILTER_EQUALS;
}

std::optional<double> wholeNumber(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    double value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size() || std::isnan(value)) return std::nullopt;
    return value;
}

std::optional<int32_t> wholeInteger(std::string_view text) {
    int32_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// Day number of a calendar date (0001-01-01 is day 1); none when impossible.
std::optional<double> dayNumber(int32_t year, int32_t month, int32_t day) {
    if (year < 1 || month < 1 || month > 12 || day < 1) return std::nullopt;
    try {
        return static_cast<double>(core::types::Date::fromParts(year, month, day).toDayNumber());
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

int32_t daysInMonth(int32_t year, int32_t month) {
    static const int32_t lengths[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return month == 2 && leap ? 29 : lengths[month - 1];
}

// A date pattern: a day, a month or a year, with an optional comparison.
// False when a part is not a number or the date is impossible.
bool readDatePattern(std::string_view text, Condition& c) {
    int32_t op = leadingOperator(text);
    std::vector<int32_t> parts;
    size_t start = 0;
    while (true) {
        size_t dash = text.find('-', start);
        auto part = wholeInteger(trimmed(text.substr(start, dash == std::string_view::npos ? dash : dash - start)));
        if (!part) return false;
        parts.push_back(*part);
        if (dash == std::string_view::npos) break;
        start = dash + 1;
    }
    std::optional<double> first, last;
    if (parts.size() == 3) {
        first = last = dayNumber(parts[0], parts[1], parts[2]);
    } else if (parts.size() == 2) {
        first = dayNumber(parts[0], parts[1], 1);
        if (first) last = dayNumber(parts[0], parts[1], daysInMonth(parts[0], parts[1]));
    } else if (parts.size() == 1) {
        first = dayNumber(parts[0], 1, 1);
        last = dayNumber(parts[0], 12, 31);
        if (op == SS_FILTER_GREATER) {
            // After a year means from the first day of the next one.
            op = SS_FILTER_GREATER_OR_EQUAL;
            first = last ? std::optional<double>(*last + 1) : std::nullopt;
        }
    } else {
        c.op = SS_FILTER_NONE;
        return true;
    }
    if (!first || !last) return false;
    c.op = op;
    switch (op) {
        case SS_FILTER_EQUALS:
            if (*first == *last) {
                c.value = *first;
            } else {
                c.op = SS_FILTER_BETWEEN;
                c.value = *first;
                c.value2 = *last;
            }
            break;
        case SS_FILTER_GREATER:
        case SS_FILTER_LESS_OR_EQUAL:
            c.value = *last;
            break;
        default:  // <, >= and > after a year
            c.value = *first;
            break;
    }
    return true;
}

// The pattern read for the column's type; 0 or -6 with its message stored.
int32_t readPattern(SpreadsheetWrapper* w, int32_t type, std::string_view pattern, bool matchCase, Condition& c) {
    auto unreadable = [&](const char* what, std::string_view text) {
        storeError(w, SS_ERROR_PARSE, std::string(what) + std::string(text));
        return SS_ERROR_PARSE;
    };
    switch (static_cast<CellType>(type)) {
        case CellType::Text:
            c.op = SS_FILTER_EQUALS;
            c.text = std::string(pattern);
            c.matchCase = matchCase;
            readWildcards(c);
            return SS_OK;
        case CellType::Number: {
            std::string_view rest = pattern;
            c.op = leadingOperator(rest);
            auto number = wholeNumber(rest);
            if (!number) return unreadable("Invalid number format: ", rest);
            c.value = *number;
            return SS_OK;
        }
        case CellType::Date:
        case CellType::DateTime: {
            std::string_view rest = pattern;
            std::string_view shown = pattern;
            leadingOperator(shown);
            if (!readDatePattern(rest, c)) return unreadable("Invalid date format: ", shown);
            return SS_OK;
        }
        case CellType::Boolean: {
            std::string lowered(pattern);
            for (char& ch : lowered) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
            if (lowered != "true" && lowered != "false") return unreadable("Invalid boolean value: ", pattern);
            c.op = SS_FILTER_EQUALS;
            c.value = lowered == "true" ? 1.0 : 0.0;
            return SS_OK;
        }
        default:
            c.op = SS_FILTER_CONTAINS;
            c.text = std::string(pattern);
            return SS_OK;
    }
}

int32_t refuseColumn(SpreadsheetWrapper* w) {
    storeError(w, SS_ERROR_INVALID_INDEX, "Invalid column index");
    return SS_ERROR_INVALID_INDEX;
}

int32_t filterServiceMissing(SpreadsheetWrapper* w) {
    storeError(w, SS_ERROR_FILTER, "FilterService not initialized");
    return SS_ERROR_FILTER;
}

// A typed pattern read for its column under the writer side: the criterion,
// or `cleared` when a blank pattern removed the column's filter. The auto
// filter is prepared (its rows judged now or, with `judgeLater`, by the
// caller). The codes of ss_filter_apply_pattern, errors stored.
int32_t readPatternRequest(SpreadsheetWrapper* w, int32_t column, const char* pattern, bool matchCase,
                           bool judgeLater, FilterCriteria& criterion, bool& cleared) {
    cleared = false;
    if (!w->filterService) return filterServiceMissing(w);
    if (!isValidUtf8Text(pattern)) return invalidUtf8(w);
    clearError(w);
    if (column < 0) return refuseColumn(w);
    std::string_view text = trimmed(pattern);
    if (text.empty()) {
        cleared = true;
        return clearColumnFilterLocked(w, column);
    }
    prepareAutoFilter(w, judgeLater);
    int32_t type = w->activeSheet ? w->activeSheet->getColumnType(static_cast<uint64_t>(column))
                                  : static_cast<int32_t>(CellType::Text);
    Condition condition;
    if (int32_t code = readPattern(w, type, text, matchCase, condition); code != SS_OK) return code;
    criterion = criterionOf(condition, static_cast<CellType>(type) == CellType::Text);
    return SS_OK;
}

}  // namespace

namespace spreadsheet::c_api {

int32_t clearColumnFilterLocked(SpreadsheetWrapper* w, int32_t column) {
    syncRowFilters(w);
    auto result = w->filterService->clearFilter(static_cast<uint64_t>(column));
    if (!result.isOk()) {
        storeError(w, SS_ERROR_OPERATION_FAILED, result.error.message);
        return SS_ERROR_OPERATION_FAILED;
    }
    // Without a condition left the service forgets its hidden rows; the row
    // filters that are still on hide theirs again.
    if (w->filterService->getFilteredColumns().empty()) reapplyRowFilters(w);
    invalidateVisibleRows(w);
    return SS_OK;
}

int32_t applyPatternLocked(SpreadsheetWrapper* w, int32_t column, const char* pattern, bool matchCase) {
    FilterCriteria criterion;
    bool cleared = false;
    if (int32_t code = readPatternRequest(w, column, pattern, matchCase, false, criterion, cleared);
        code != SS_OK || cleared)
        return code;
    return setCriterion(w, column, criterion);
}

int32_t applyPatternInBackground(SpreadsheetWrapper* w, int32_t column, const char* pattern, bool matchCase,
                                 const std::atomic<bool>* cancel, const std::function<void(double)>& progress) {
    // The state the rows are judged against; the result is installed only
    // when it still holds.
    struct Snapshot {
        storage::Sheet* sheet = nullptr;
        uint64_t dataVersion = 0;
        uint64_t filterChanges = 0;
        uint64_t rowOperations = 0;
        bool operator==(const Snapshot&) const = default;
    };
    const auto snapshotOf = [w]() {
        Snapshot now;
        now.sheet = w->activeSheet.get();
        now.dataVersion = w->activeSheet ? w->activeSheet->getDataVersion() : 0;
        now.filterChanges = w->filterService ? w->filterService->changeCount() : 0;
        now.rowOperations = w->rowOperationCount;
        return now;
    };

    FilterCriteria criterion;
    core::services::ColumnFilterTable filters;
    Snapshot before;
    // The conditions to judge (the column's new one among the others) and
    // the state they are judged against; the caller holds the writer side.
    // A blank pattern clears the column: the other columns' conditions are
    // judged here, as a new one would be.
    const bool clearing = pattern && trimmed(pattern).empty();
    const auto takeConditions = [&]() {
        syncRowFilters(w);
        filters = w->filterService->getColumnFilters();
        if (clearing)
            filters.erase(static_cast<uint64_t>(column));
        else
            filters[static_cast<uint64_t>(column)] = criterion;
        before = snapshotOf();
    };
    // The change made at once, in the writer's hold.
    const auto inHold = [&]() {
        return clearing ? clearColumnFilterLocked(w, column) : setCriterion(w, column, criterion);
    };
    {
        std::unique_lock<HandleLock> guard(w->dataLock);
        if (clearing) {
            if (!w->filterService) return filterServiceMissing(w);
            clearError(w);
            if (column < 0) return refuseColumn(w);
            takeConditions();
            // Nothing else to judge: clearing is quick.
            if (filters.empty() || !w->filterService->hasColumnFilter(static_cast<uint64_t>(column)))
                return clearColumnFilterLocked(w, column);
        } else {
            bool cleared = false;
            if (int32_t code = readPatternRequest(w, column, pattern, matchCase, true, criterion, cleared);
                code != SS_OK || cleared)
                return code;
            takeConditions();
        }
    }

    // The rows are judged under the reader side. A writer that comes (an
    // edit) is let in at once: the judging stops and starts again on the
    // table as the writer left it, so that what is installed was judged on
    // the table as it stands. After a few such rounds the rows are judged in
    // the writer's hold, where nothing can come between (so does a judging
    // that writers kept stopping).
    const auto stop = [&]() { return (cancel && cancel->load(std::memory_order_relaxed)) || w->dataLock.writerWaiting(); };
    constexpr int kChangedRounds = 4;
    constexpr int kRounds = 64;
    int changed = 0;
    for (int round = 0;; ++round) {
        std::optional<api::services::RowBitmap> judged;
        {
            std::shared_lock<HandleLock> guard(w->dataLock);
            if (snapshotOf() == before) {
                try {
                    judged = w->filterService->judgeRows(filters, stop, progress);
                } catch (const std::exception& e) {
                    storeError(w, SS_ERROR_OPERATION_FAILED, std::string("Failed to apply filter: ") + e.what());
                    return SS_ERROR_OPERATION_FAILED;
                }
            }
        }
        std::unique_lock<HandleLock> guard(w->dataLock);
        if (cancel && cancel->load()) return SS_ERROR_OPERATION_FAILED;
        if (judged && snapshotOf() == before) {
            auto installed = w->filterService->installColumnFilters(filters, std::move(*judged));
            if (!installed.isOk()) {
                storeError(w, SS_ERROR_OPERATION_FAILED, installed.error.message);
                return SS_ERROR_OPERATION_FAILED;
            }
            invalidateVisibleRows(w);
            return SS_OK;
        }
        if (!(snapshotOf() == before)) ++changed;
        if (changed >= kChangedRounds || round + 1 >= kRounds) return inHold();
        // Stopped for a writer, or the table or its filters changed meanwhile: judged again.
        takeConditions();
    }
}

}  // namespace spreadsheet::c_api

extern "C" {

int32_t ss_filter_apply(SS_Spreadsheet* handle, int32_t column, const SS_FilterCondition* condition) {
    auto* w = static_cast<SpreadsheetWrapper*>(handle);
    if (!w || !condition) return SS_ERROR_NULL_POINTER;
    std::unique_lock<HandleLock> guard(w->dataLock);
    try {
        if (!w->filterService) return filterServiceMissing(w);
        clearError(w);
        if (condition->op < 0 || condition->op > kLastOperator) {
            storeError(w, SS_ERROR_INVALID_INDEX, "Invalid filter operator");
            return SS_ERROR_INVALID_INDEX;
        }
        if (column < 0) return refuseColumn(w);
        Condition c;
        c.op = condition->op;
        c.value = condition->value;
        c.value2 = condition->value2;
        c.text.assign(condition->text, strnlen(condition->text, sizeof condition->text));
        if (!isValidUtf8Text(c.text.c_str())) return invalidUtf8(w);
        size_t listSize = condition->value_count < 1 ? 0 : std::min<size_t>(condition->value_count, kMaxListValues);
        c.list.assign(condition->values, condition->values + listSize);
        c.matchCase = condition->match_case;

        prepareAutoFilter(w);
        FilterCriteria criterion = criterionOf(c, true);
        if (w->activeSheet) {
            CellRange data = w->activeSheet->getDataRange();
            const CellRange whole(core::types::CellAddress(0, 0), data.end);
            if (!w->filterService->autoFilterCovers(whole)) {
                auto range = w->filterService->setAutoFilterRange(whole);
                if (!range.isOk()) {
                    storeError(w, SS_ERROR_OPERATION_FAILED, "Failed to set autoFilter range: " + range.error.message);
                    return SS_ERROR_OPERATION_FAILED;
                }
            }
        }
        return setCriterion(w, column, criterion);
    } catch (const std::exception& e) {
        storeError(w, SS_ERROR_OPERATION_FAILED, e.what());
        return SS_ERROR_OPERATION_FAILED;
    }
}

int32_t ss_filter_apply_pattern(SS_Spreadsheet* handle, int32_t column, const char* pattern, bool match_case) {
    auto* w = static_cast<SpreadsheetWrapper*>(handle);
    if (!w || !pattern) return SS_ERROR_NULL_POINTER;
    std::unique_lock<HandleLock> guard(w->dataLock);
    try {
        return applyPatternLocked(w, column, pattern, match_case);
    } catch (const std::exception& e) {
        storeError(w, SS_ERROR_OPERATION_FAILED, e.what());
        return SS_ERROR_OPERATION_FAILED;
    }
}

}  // extern "C"
