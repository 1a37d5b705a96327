#include "spreadsheet/api/services/filter_service.h"

#include <algorithm>
#include <charconv>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>

#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include "spreadsheet/core/errors/exceptions.h"
#include "spreadsheet/services/indexing/index_text.h"
#include "spreadsheet/utils/pool_handoff.h"
#include "spreadsheet/utils/writer_aside.h"

namespace spreadsheet::api::services {

using core::errors::EngineException;
using core::types::CellType;
using spreadsheet::services::indexing::lowerText;
using storage::paged::ColumnCell;

namespace {

const char* const kNotReady = "FilterService not ready";

bool knownType(FilterType type) {
    const auto code = static_cast<int32_t>(type);
    return code >= static_cast<int32_t>(FilterType::None) && code <= static_cast<int32_t>(FilterType::InList);
}

Result<void> refuseUnknownType(FilterType type) {
    return Result<void>::err("Unsupported filter type " + std::to_string(static_cast<int32_t>(type)));
}

// The operand as a number: numbers as they are, texts that are wholly a number parsed.
std::optional<double> operandNumber(const CellValue& value) {
    if (value.isNumber()) return value.toNumber();
    if (!value.isText()) return std::nullopt;
    std::string_view text = value.textView();
    while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
    while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    double number = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), number);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return number;
}

// The cell read as a number: dates as their day number, everything else as
// CellValue::toNumber reads it (texts and empty cells as 0).
double cellNumber(const CellValue& cell) {
    if (cell.type() == CellType::Date) return static_cast<double>(cell.asDate().toDayNumber());
    if (cell.type() == CellType::DateTime) return static_cast<double>(cell.asDateTime().date().toDayNumber());
    return cell.toNumber();
}

// One operand, prepared once for every cell of the column.
struct Operand {
    bool present = false;  // given and not the empty value
    std::optional<double> number;
    std::string text;       // its text form, case kept
    std::string lowered;  // its text form lower-cased
};

Operand prepareOperand(const FilterCriteria& criteria, size_t index) {
    Operand operand;
    if (index >= criteria.values.size()) return operand;
    const CellValue& value = criteria.values[index];
    operand.present = !value.isEmpty();
    operand.number = operandNumber(value);
    operand.text = value.toString();
    operand.lowered = lowerText(operand.text);
    return operand;
}

// A condition with its operands prepared.
struct PreparedFilter {
    uint64_t column = 0;
    const FilterCriteria* criteria = nullptr;
    Operand first;
    Operand second;
    std::vector<std::string> listTexts;  // InList: texts of the operands that hold something

    PreparedFilter(uint64_t column, const FilterCriteria& c) : column(column), criteria(&c) {
        first = prepareOperand(c, 0);
        second = prepareOperand(c, 1);
        const bool textTest = c.type == FilterType::Contains || c.type == FilterType::StartsWith ||
                              c.type == FilterType::EndsWith || c.type == FilterType::NotContains;
        if (textTest && first.present && !c.values[0].isText())
            throw EngineException("text filters need a text value, not " + first.text);
        if (c.type == FilterType::InList)
            for (const auto& value : c.values)
                if (!value.isEmpty()) listTexts.push_back(value.toString());
    }

    // -1, 0 or 1 for the cell against the operand; nullopt when a NaN makes
    // the numbers incomparable. Numbers when the operand reads as one, else
    // the display texts byte by byte (the cell's made only then).
    static std::optional<int> compare(const CellValue& cell, const Operand& operand, bool ignoreCase) {
        if (operand.number) {
            const double x = cellNumber(cell);
            const double y = *operand.number;
            if (x < y) return -1;
            if (x > y) return 1;
            if (x == y) return 0;
            return std::nullopt;
        }
        const std::string cellText = cell.toString();
        const int c = ignoreCase ? lowerText(cellText).compare(operand.lowered) : cellText.compare(operand.text);
        return (c > 0) - (c < 0);
    }

    bool textContains(const std::string& cellText) const {
        if (criteria->ignoreCase) return lowerText(cellText).find(first.lowered) != std::string::npos;
        return cellText.find(first.text) != std::string::npos;
    }

    bool passes(const CellValue& cell) const {
        const FilterCriteria& c = *criteria;
        const auto holds = [](std::optional<int> r, auto test) { return r.has_value() && test(*r); };
        switch (c.type) {
            case FilterType::None:
                return true;
            case FilterType::Equals:
            case FilterType::NotEquals: {
                if (!first.present) return c.type == FilterType::NotEquals;
                const bool equal = holds(compare(cell, first, c.ignoreCase), [](int r) { return r == 0; });
                return c.type == FilterType::Equals ? equal : !equal;
            }
            case FilterType::GreaterThan:
            case FilterType::LessThan:
            case FilterType::GreaterOrEqual:
            case FilterType::LessOrEqual: {
                if (!first.present) return false;
                const auto r = compare(cell, first, true);
                switch (c.type) {
                    case FilterType::GreaterThan: return holds(r, [](int v) { return v > 0; });
                    case FilterType::LessThan: return holds(r, [](int v) { return v < 0; });
                    case FilterType::GreaterOrEqual: return holds(r, [](int v) { return v >= 0; });
                    default: return holds(r, [](int v) { return v <= 0; });
                }
            }
            case FilterType::Between: {
                if (c.values.size() < 2) return false;
                return holds(compare(cell, first, true), [](int v) { return v >= 0; }) &&
                       holds(compare(cell, second, true), [](int v) { return v <= 0; });
            }
            case FilterType::Contains:
                return first.present && textContains(cell.toString());
            case FilterType::NotContains:
                return !first.present || !textContains(cell.toString());
            case FilterType::StartsWith:
            case FilterType::EndsWith: {
                if (!first.present) return false;
                const std::string text = c.ignoreCase ? lowerText(cell.toString()) : cell.toString();
                const std::string& operand = c.ignoreCase ? first.lowered : first.text;
                return c.type == FilterType::StartsWith ? text.starts_with(operand) : text.ends_with(operand);
            }
            case FilterType::InList: {
                const std::string text = cell.toString();
                return std::find(listTexts.begin(), listTexts.end(), text) != listTexts.end();
            }
        }
        return false;  // kinds the service does not know are refused before they are stored
    }
};

// The table's conditions, each prepared once for all the rows it judges.
std::vector<PreparedFilter> prepareFilters(const ColumnFilterTable& filters) {
    std::vector<PreparedFilter> prepared;
    prepared.reserve(filters.size());
    for (const auto& [column, criteria] : filters) prepared.emplace_back(column, criteria);
    return prepared;
}

// A condition's answers for the texts it judges through passes() in one
// span (non-ASCII texts under a case-blind test, comparisons with a text
// operand): a column of a few hundred distinct such texts is judged once a
// text, not once a row. A text cell's answer depends on its text alone.
// Bounded: past kMaxTexts texts the rest are judged each time.
class TextAnswers {
public:
    static constexpr size_t kMaxTexts = 4096;

    template <typename Judge>
    bool answer(std::string_view text, Judge&& judge) {
        if (auto found = answers_.find(text); found != answers_.end()) return found->second;
        const bool passes = judge();
        if (answers_.size() < kMaxTexts) answers_.emplace(std::string(text), passes);
        return passes;
    }

private:
    struct Hash {
        using is_transparent = void;
        size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
    };
    std::unordered_map<std::string, bool, Hash, std::equal_to<>> answers_;
};

// How a condition judges a text cell from its text alone, without building
// its display text: every kind's answer for a text cell depends on the text
// only (a text reads as the number 0), so these give what passes() gives.
enum class TextRoad : uint8_t {
    Constant,     // the same answer for every text
    Equal,        // the text (lower-cased when case is ignored) equals the operand
    NotEqual,
    Contains,
    NotContains,
    StartsWith,
    EndsWith,
    InList,       // the text, case kept, is one of the list's texts
    Judged,       // passes() itself, its answers kept per distinct text
};

// A condition's text road, worked out once for a column.
struct TextJudge {
    const PreparedFilter* filter = nullptr;
    TextRoad road = TextRoad::Judged;
    bool constant = false;
    bool ignoreCase = false;
    std::string_view operand;  // lower-cased when case is ignored

    explicit TextJudge(const PreparedFilter& f) : filter(&f) {
        const FilterCriteria& c = *f.criteria;
        ignoreCase = c.ignoreCase;
        operand = ignoreCase ? std::string_view(f.first.lowered) : std::string_view(f.first.text);
        const bool numberFirst = f.first.present && f.first.number.has_value();
        switch (c.type) {
            case FilterType::None:
                road = TextRoad::Constant;
                break;
            case FilterType::Equals:
            case FilterType::NotEquals:
                road = !f.first.present || numberFirst     ? TextRoad::Constant
                       : c.type == FilterType::Equals       ? TextRoad::Equal
                                                            : TextRoad::NotEqual;
                break;
            case FilterType::GreaterThan:
            case FilterType::LessThan:
            case FilterType::GreaterOrEqual:
            case FilterType::LessOrEqual:
                if (!f.first.present || numberFirst) road = TextRoad::Constant;
                break;
            case FilterType::Between:
                if (c.values.size() < 2 || (f.first.number && f.second.number)) road = TextRoad::Constant;
                break;
            case FilterType::Contains:
            case FilterType::NotContains:
            case FilterType::StartsWith:
            case FilterType::EndsWith:
                road = !f.first.present                       ? TextRoad::Constant
                       : c.type == FilterType::Contains       ? TextRoad::Contains
                       : c.type == FilterType::NotContains    ? TextRoad::NotContains
                       : c.type == FilterType::StartsWith     ? TextRoad::StartsWith
                                                              : TextRoad::EndsWith;
                break;
            case FilterType::InList:
                road = f.listTexts.empty() ? TextRoad::Constant : TextRoad::InList;
                break;
        }
        // A text whose answer does not depend on it: any text gives it.
        if (road == TextRoad::Constant) constant = f.passes(CellValue::fromText("a"));
    }

    // What passes() answers for a text cell holding `text`. `scratch` holds
    // the lower-cased text between calls (its memory reused); `answers`
    // keeps the answers of the texts judged through passes().
    bool passes(std::string_view text, std::string& scratch, TextAnswers& answers) const {
        switch (road) {
            case TextRoad::Constant:
                return constant;
            case TextRoad::InList:
                return std::find(filter->listTexts.begin(), filter->listTexts.end(), text) != filter->listTexts.end();
            case TextRoad::Judged:
                return judged(text, answers);
            case TextRoad::Equal:
            case TextRoad::NotEqual: {
                const std::optional<bool> equal = ignoreCase ? equalsLowered(text) : std::optional<bool>(same(text, operand));
                if (!equal) return judged(text, answers);
                return *equal == (road == TextRoad::Equal);
            }
            default:
                break;
        }
        std::string_view compared = text;
        if (ignoreCase) {
            // Lower-casing an ASCII text maps A-Z alone; other texts go
            // through passes(), whose answers are kept.
            if (!lowerAscii(text, scratch)) return judged(text, answers);
            compared = scratch;
        }
        switch (road) {
            case TextRoad::Contains: return compared.find(operand) != std::string_view::npos;
            case TextRoad::NotContains: return compared.find(operand) == std::string_view::npos;
            case TextRoad::StartsWith: return compared.starts_with(operand);
            default: return compared.ends_with(operand);
        }
    }

private:
    // Byte by byte in place, not through a library call: most texts differ
    // from the operand in their length or first bytes.
    static bool same(std::string_view a, std::string_view b) {
        if (a.size() != b.size()) return false;
        for (size_t i = 0; i < a.size(); ++i)
            if (a[i] != b[i]) return false;
        return true;
    }

    // Whether the lower-cased text equals the (lower-cased) operand, read
    // from the text's leading ASCII bytes: those lower-case to themselves
    // (A-Z to a-z) at the same places, and any character lower-cases to at
    // least one byte, so a differing ASCII byte, or an ASCII byte past the
    // operand's end, settles it. Nothing when the first non-ASCII byte
    // comes first.
    std::optional<bool> equalsLowered(std::string_view text) const {
        for (size_t i = 0; i < text.size(); ++i) {
            const auto c = static_cast<unsigned char>(text[i]);
            if (c >= 0x80) return std::nullopt;
            if (i == operand.size()) return false;
            if (static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c) != operand[i]) return false;
        }
        return text.size() == operand.size();
    }

    bool judged(std::string_view text, TextAnswers& answers) const {
        return answers.answer(text, [&] { return filter->passes(CellValue::fromText(text)); });
    }

    // The text lower-cased into `out` when it is ASCII; false otherwise.
    static bool lowerAscii(std::string_view text, std::string& out) {
        out.resize(text.size());
        for (size_t i = 0; i < text.size(); ++i) {
            const auto c = static_cast<unsigned char>(text[i]);
            if (c >= 0x80) return false;
            out[i] = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
        }
        return true;
    }
};

// Rows a span of the column-by-column road covers: whole words of the bitmap
// (so that spans judged side by side never share one) and whole pages of a
// paged table (so that no page is decoded twice).
constexpr uint64_t kSpanRows = 80000;

}  // namespace

void RowBitmap::set(uint64_t row) {
    const uint64_t word = row / kWordRows;
    if (word >= words_.size()) words_.resize(word + 1, 0);
    const uint64_t bit = uint64_t{1} << (row % kWordRows);
    if ((words_[word] & bit) == 0) ++count_;
    words_[word] |= bit;
}

void RowBitmap::reset(uint64_t row) {
    const uint64_t word = row / kWordRows;
    if (word >= words_.size()) return;
    const uint64_t bit = uint64_t{1} << (row % kWordRows);
    if ((words_[word] & bit) != 0) --count_;
    words_[word] &= ~bit;
}

void RowBitmap::setRange(uint64_t first, uint64_t last) {
    if (last < first) return;
    reserveRows(last + 1);
    forEachWordPart(first, last, [&](uint64_t word, uint64_t mask) {
        count_ += static_cast<uint64_t>(__builtin_popcountll(mask & ~words_[word]));
        words_[word] |= mask;
    });
}

uint64_t RowBitmap::countIn(uint64_t first, uint64_t last) const {
    if (last < first || words_.empty()) return 0;
    last = std::min<uint64_t>(last, words_.size() * kWordRows - 1);
    if (last < first) return 0;
    uint64_t total = 0;
    forEachWordPart(first, last, [&](uint64_t word, uint64_t mask) {
        total += static_cast<uint64_t>(__builtin_popcountll(words_[word] & mask));
    });
    return total;
}

std::vector<uint64_t> RowBitmap::rows() const {
    std::vector<uint64_t> out;
    out.reserve(count_);
    forEach([&](uint64_t row) { out.push_back(row); });
    return out;
}

void RowBitmap::reserveRows(uint64_t rows) {
    const uint64_t wordsNeeded = (rows + kWordRows - 1) / kWordRows;
    if (wordsNeeded > words_.size()) words_.resize(wordsNeeded, 0);
}

void RowBitmap::recount() {
    count_ = 0;
    for (uint64_t word : words_) count_ += static_cast<uint64_t>(__builtin_popcountll(word));
}

bool FilterRowScope::contains(uint64_t row) const {
    if (useFirstSet && !firstSet.empty() && !firstSet.contains(row)) return false;
    if (useSecondSet && !secondSet.empty() && !secondSet.contains(row)) return false;
    return true;
}

bool FilterService::passes(const CellValue& cell, const FilterCriteria& criteria) {
    return PreparedFilter(0, criteria).passes(cell);
}

void FilterService::initialize() {
    initialized = true;
    hiddenRows.clear();
    columnFilters.clear();
}

void FilterService::dispose() {
    sheet.reset();
    cellView = nullptr;
    hiddenRows.clear();
    columnFilters.clear();
    autoFilterActive = false;
    initialized = false;
}

void FilterService::setActiveSheet(std::shared_ptr<storage::Sheet> newSheet) {
    sheet = std::move(newSheet);
    cellView = sheet ? sheet->getDataSource() : nullptr;
}

CellValue FilterService::readCell(uint64_t row, uint64_t column) {
    const CellAddress address = CellAddress::fromSize(row, column);
    if (cellView) return cellView->getCellValue(address);
    if (sheet) return sheet->getCellValue(address);
    return CellValue::empty();
}

Result<void> FilterService::setAutoFilter(const CellRange& range) {
    if (!isReady()) return Result<void>::err(kNotReady);
    try {
        autoFilterRange = belowHeader(range);
        autoFilterActive = true;
        ++changes;
        reapply();
        return Result<void>::ok();
    } catch (const std::exception& e) {
        return Result<void>::err(std::string("Failed to set auto filter: ") + e.what());
    }
}

CellRange FilterService::belowHeader(const CellRange& range) {
    CellRange stored = range;
    if (sheet && sheet->hasHeaderRow() && static_cast<uint64_t>(stored.start.row.value) < sheet->getHeaderRowIndex())
        stored.start.row = core::types::RowIndex::fromSize(sheet->getHeaderRowIndex());
    return stored;
}

bool FilterService::autoFilterCovers(const CellRange& range) {
    return isReady() && autoFilterActive && autoFilterRange == belowHeader(range);
}

Result<void> FilterService::setColumnFilter(uint64_t column, const FilterCriteria& criteria) {
    if (!isReady()) return Result<void>::err(kNotReady);
    if (!knownType(criteria.type)) return refuseUnknownType(criteria.type);
    try {
        columnFilters[column] = criteria;
        ++changes;
        reapply();
        return Result<void>::ok();
    } catch (const std::exception& e) {
        return Result<void>::err(std::string("Failed to apply filter: ") + e.what());
    }
}

Result<void> FilterService::applyFilters(const ColumnFilterTable& filters) {
    if (!isReady()) return Result<void>::err(kNotReady);
    for (const auto& [column, criteria] : filters)
        if (!knownType(criteria.type)) return refuseUnknownType(criteria.type);
    try {
        columnFilters = filters;
        ++changes;
        reapply();
        return Result<void>::ok();
    } catch (const std::exception& e) {
        return Result<void>::err(std::string("Failed to apply filters: ") + e.what());
    }
}

Result<void> FilterService::clearFilter(uint64_t column) {
    if (!isReady()) return Result<void>::err(kNotReady);
    try {
        if (columnFilters.erase(column) == 0) return Result<void>::ok();
        ++changes;
        if (!columnFilters.empty() || autoFilterActive)
            reapply();
        else
            hiddenRows.clear();
        return Result<void>::ok();
    } catch (const std::exception& e) {
        return Result<void>::err(std::string("Failed to clear filter: ") + e.what());
    }
}

void FilterService::clearAllFilters() {
    ++changes;
    columnFilters.clear();
    hiddenRows.clear();
    // Nothing is judged any more; only the row scope can still hide rows.
    reapply();
}

std::vector<uint64_t> FilterService::getHiddenRows() { return hiddenRows.rows(); }

FilterCriteria FilterService::getColumnFilter(uint64_t column) {
    auto found = columnFilters.find(column);
    return found == columnFilters.end() ? FilterCriteria{} : found->second;
}

std::vector<uint64_t> FilterService::getFilteredColumns() {
    std::vector<uint64_t> columns;
    for (const auto& [column, criteria] : columnFilters) columns.push_back(column);
    std::sort(columns.begin(), columns.end());
    return columns;
}

FilterStatistics FilterService::getStatistics() {
    FilterStatistics stats;
    stats.filterCount = columnFilters.size();
    stats.hiddenRows = hiddenRows.count();
    // Rows first..last inclusive, less the hidden ones among them.
    const auto visibleBetween = [&](uint64_t first, uint64_t last) {
        const uint64_t hiddenInside = hiddenRows.countIn(first, last);
        const uint64_t rows = last - first + 1;
        return rows > hiddenInside ? rows - hiddenInside : 0;
    };
    if (autoFilterActive) {
        stats.visibleRows = visibleBetween(static_cast<uint64_t>(autoFilterRange.start.row.value),
                                           static_cast<uint64_t>(autoFilterRange.end.row.value));
        stats.autoFilterRange = autoFilterRange;
    } else if (sheet) {
        stats.visibleRows = visibleBetween(0, static_cast<uint64_t>(sheet->getDataRange().end.row.value));
    }
    return stats;
}

void FilterService::refreshHiddenRows(const CellRange& rows) {
    if (autoFilterActive) {
        reapply();
        return;
    }
    hiddenRows.clear();
    ++changes;
    if (rows.start.row.value < 0 || rows.end.row.value < rows.start.row.value) return;
    hideOutsideScope(hiddenRows, static_cast<uint64_t>(rows.start.row.value), static_cast<uint64_t>(rows.end.row.value));
}

void FilterService::hideOutsideScope(RowBitmap& hidden, uint64_t first, uint64_t last) const {
    if (!rowScope.inForce()) return;
    // Every row first, then the rows of the scope (walked from one of its
    // sets, not row by row) shown again.
    hidden.setRange(first, last);
    const bool useFirst = rowScope.useFirstSet && !rowScope.firstSet.empty();
    const auto& walked = useFirst ? rowScope.firstSet : rowScope.secondSet;
    for (uint64_t row : walked)
        if (row >= first && row <= last && rowScope.contains(row)) hidden.reset(row);
}

Result<void> FilterService::storeAutoFilter(const CellRange& range) {
    if (!isReady()) return Result<void>::err(kNotReady);
    autoFilterRange = belowHeader(range);
    autoFilterActive = true;
    ++changes;
    return Result<void>::ok();
}

Result<void> FilterService::installColumnFilters(const ColumnFilterTable& filters, RowBitmap hidden) {
    if (!isReady()) return Result<void>::err(kNotReady);
    for (const auto& [column, criteria] : filters)
        if (!knownType(criteria.type)) return refuseUnknownType(criteria.type);
    columnFilters = filters;
    hiddenRows = std::move(hidden);
    ++changes;
    return Result<void>::ok();
}

void FilterService::reapply() {
    if (!autoFilterActive) return;
    // The rows are judged while readers read, where the table's writer lets
    // them in (a long table's rows take a second or more): they see the rows
    // hidden as before until the new verdicts are in.
    std::optional<RowBitmap> judged;
    utils::WriterAside::run([&] { judged = judgeRows(columnFilters); });
    ++changes;
    hiddenRows.clear();
    if (judged) hiddenRows = std::move(*judged);
}

std::optional<RowBitmap> FilterService::judgeRows(const ColumnFilterTable& filters, const std::function<bool()>& stop,
                                                  const std::function<void(double)>& progress) {
    RowBitmap hidden;
    if (!autoFilterActive) return hidden;
    uint64_t first = static_cast<uint64_t>(autoFilterRange.start.row.value);
    const uint64_t last = static_cast<uint64_t>(autoFilterRange.end.row.value);
    if (autoFilterRange.start.row.value < 0 || autoFilterRange.end.row.value < autoFilterRange.start.row.value)
        return hidden;

    // Rows outside the scope are hidden whatever the conditions say.
    hideOutsideScope(hidden, first, last);

    // The header row is never judged.
    if (sheet && sheet->hasHeaderRow()) {
        const uint64_t header = sheet->getHeaderRowIndex();
        if (first <= header && header <= last) first = header + 1;
    }
    if (filters.empty() || last < first) return hidden;
    const bool judged = storedValuesAnswer() ? judgeByColumns(filters, first, last, hidden, stop, progress)
                                             : judgeCellByCell(filters, first, last, hidden, stop);
    if (!judged) return std::nullopt;
    if (progress) progress(1.0);
    return hidden;
}

bool FilterService::storedValuesAnswer() {
    // Formula cells store their text, not their result, and merged regions
    // redirect conditions to their main cell: both need cell reads. So does a
    // cell view other than the sheet's own.
    if (cellByCell || !sheet || cellView != sheet->getDataSource()) return false;
    if (mergeService && mergeService->isReady() && !mergeService->getAllMergedRanges().empty()) return false;
    return sheet->getMemoryStats().formulaCount == 0;
}

bool FilterService::judgeByColumns(const ColumnFilterTable& filters, uint64_t first, uint64_t last,
                                   RowBitmap& hidden, const std::function<bool()>& stop,
                                   const std::function<void(double)>& progress) {
    const std::vector<PreparedFilter> prepared = prepareFilters(filters);
    // Cells holding nothing are not visited: each condition's answer for an
    // empty cell stands for them.
    std::vector<char> emptyPasses;
    for (const auto& filter : prepared) emptyPasses.push_back(filter.passes(CellValue::empty()) ? 1 : 0);
    std::vector<uint64_t> columns;
    for (const auto& filter : prepared) columns.push_back(filter.column);
    std::vector<TextJudge> textJudges;
    for (const auto& filter : prepared) textJudges.emplace_back(filter);

    hidden.reserveRows(last + 1);
    uint64_t* hiddenWords = hidden.words();
    const uint64_t firstSpan = first / kSpanRows;
    const uint64_t spanCount = last / kSpanRows - firstSpan + 1;
    std::atomic<uint64_t> spansDone{0};
    std::atomic<bool> stopped{false};

    // One span: the rows every condition passes, then the others hidden
    // unless the scope hid them already.
    const auto judgeSpan = [&](uint64_t span) {
        if (stopped.load(std::memory_order_relaxed)) return;
        if (stop && stop()) {
            stopped.store(true);
            return;
        }
        const uint64_t from = std::max(first, span * kSpanRows);
        const uint64_t to = std::min(last, span * kSpanRows + kSpanRows - 1);
        const uint64_t base = span * kSpanRows;  // a multiple of the word width
        // Each condition's column read together, in place (a paged table's
        // pages decoded once for them all, outside the store's hold).
        const size_t words = (to - base) / RowBitmap::kWordRows + 1;
        std::vector<std::vector<uint64_t>> passes(prepared.size());
        for (size_t f = 0; f < prepared.size(); ++f) passes[f].assign(words, emptyPasses[f] ? ~uint64_t{0} : 0);
        std::vector<TextAnswers> answers(prepared.size());
        std::string scratch;
        const auto note = [&](size_t which, uint64_t row, bool kept) {
            const uint64_t offset = row - base;
            const uint64_t bit = uint64_t{1} << (offset % RowBitmap::kWordRows);
            uint64_t& word = passes[which][offset / RowBitmap::kWordRows];
            if (kept)
                word |= bit;
            else
                word &= ~bit;
        };
        const auto judgeText = [&](size_t which, std::string_view text) {
            return textJudges[which].passes(text, scratch, answers[which]);
        };
        const auto judgeValue = [&](size_t which, const CellValue& value) {
            return value.isText() ? judgeText(which, value.textView()) : prepared[which].passes(value);
        };
        // A paged table's texts are judged where they lie in the page
        // files' bytes, no value made of them.
        const size_t n = columns.size();
        const bool paged = sheet->forEachStoredPageOfColumns(
            columns, from, to, [&](uint64_t firstRow, uint64_t rows, std::span<const ColumnCell> cells) {
                const ColumnCell* cell = cells.data();
                for (uint64_t row = firstRow; row < firstRow + rows; ++row) {
                    for (size_t which = 0; which < n; ++which, ++cell) {
                        if (cell->isText)
                            note(which, row, judgeText(which, cell->text));
                        else if (!cell->value.isEmpty())
                            note(which, row, judgeValue(which, cell->value));
                    }
                }
            });
        if (!paged)
            sheet->forEachStoredValueOfColumns(columns, from, to, [&](size_t which, uint64_t row, const CellValue& value) {
                note(which, row, judgeValue(which, value));
            });
        std::vector<uint64_t>& passing = passes[0];
        for (size_t f = 1; f < prepared.size(); ++f)
            for (size_t w = 0; w < words; ++w) passing[w] &= passes[f][w];
        const uint64_t baseWord = base / RowBitmap::kWordRows;
        RowBitmap::forEachWordPart(from, to, [&](uint64_t word, uint64_t mask) {
            hiddenWords[word] |= ~passing[word - baseWord] & mask;
        });
        const uint64_t done = spansDone.fetch_add(1) + 1;
        if (progress) progress(static_cast<double>(done) / static_cast<double>(spanCount));
    };

    // A paged table decodes its pages span by span side by side; a table in
    // memory reads a column in place, quick enough on one thread.
    // One core is left to the window's thread, which paints meanwhile.
    if (sheet->isPagedMode() && spanCount > 1) {
        const int cores = static_cast<int>(std::thread::hardware_concurrency());
        tbb::task_arena arena(std::max(1, cores - 1));
        arena.execute([&] { spreadsheet::utils::parallelFor(uint64_t{0}, spanCount, [&](uint64_t i) { judgeSpan(firstSpan + i); }); });
    } else {
        for (uint64_t i = 0; i < spanCount; ++i) judgeSpan(firstSpan + i);
    }
    hidden.recount();
    return !stopped.load();
}

bool FilterService::judgeCellByCell(const ColumnFilterTable& filters, uint64_t first, uint64_t last,
                                    RowBitmap& hidden, const std::function<bool()>& stop) {
    const std::vector<PreparedFilter> prepared = prepareFilters(filters);
    const bool scoped = rowScope.inForce();

    const uint64_t firstColumn = static_cast<uint64_t>(autoFilterRange.start.column.value);
    const uint64_t lastColumn = static_cast<uint64_t>(autoFilterRange.end.column.value);
    for (uint64_t row = first; row <= last; ++row) {
        if (stop && row % 65536 == 0 && stop()) return false;
        if (scoped && !rowScope.contains(row)) continue;

        // A merged region met on the row: one that began above decides the
        // row by its first row; the last one beginning on the row redirects
        // the conditions on its columns to its main cell.
        std::optional<CellRange> region;
        bool decided = false;
        if (mergeService) {
            for (uint64_t column = firstColumn; column <= lastColumn; ++column) {
                const CellAddress address = CellAddress::fromSize(row, column);
                if (!mergeService->isMerged(address)) continue;
                const CellRange range = mergeService->getMergeInfo(address).range;
                const auto regionFirst = static_cast<uint64_t>(range.start.row.value);
                if (regionFirst < row) {
                    if (hidden.test(regionFirst)) hidden.set(row);
                    decided = true;
                    break;
                }
                region = range;
            }
        }
        if (decided) continue;

        bool rejected = false;
        for (const auto& filter : prepared) {
            uint64_t column = filter.column;
            if (region && column >= static_cast<uint64_t>(region->start.column.value) &&
                column <= static_cast<uint64_t>(region->end.column.value))
                column = static_cast<uint64_t>(region->start.column.value);
            if (!filter.passes(readCell(row, column))) {
                rejected = true;
                break;
            }
        }
        if (!rejected) continue;
        hidden.set(row);
        if (region)
            for (uint64_t below = row + 1; below <= static_cast<uint64_t>(region->end.row.value); ++below)
                hidden.set(below);
    }
    return true;
}

}  // namespace spreadsheet::api::services
