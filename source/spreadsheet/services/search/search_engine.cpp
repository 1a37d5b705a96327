#include "spreadsheet/services/search/search_engine.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <tbb/parallel_for.h>

#include <algorithm>
#include <atomic>
#include <cmath>

#include "spreadsheet/services/indexing/hmt_core.h"
#include "spreadsheet/services/indexing/index_manager_adapter.h"
#include "spreadsheet/services/indexing/index_text.h"
#include "spreadsheet/storage/paged/paged_storage.h"
#include "spreadsheet/storage/sheet.h"
#include "spreadsheet/utils/pool_handoff.h"

namespace spreadsheet::services::search {

using core::types::CellType;
using core::types::CellValue;
using indexing::lowerText;
using indexing::lowerTextInto;

namespace {

// From this many cells on, the columns of a table in memory are read side by side.
constexpr uint64_t kParallelScanCells = 200000;
// Rows a task reads of a table in pages: a few pages.
constexpr uint64_t kScanSpanRows = 4 * static_cast<uint64_t>(storage::paged::kRowsPerPage);
// Rows of a table in memory read between two reports of a followed scan.
constexpr uint64_t kMemorySpanRows = 262144;
// Index candidates read at once: enough for the pages to be read side by side.
constexpr size_t kCandidateBatch = 2048;
// The fewest candidates read at once when the visitor wants only a few hits.
constexpr size_t kFirstCandidateBatch = 16;

CellAddress addressOf(uint64_t row, uint64_t column) {
    return CellAddress(static_cast<int32_t>(row), static_cast<int32_t>(column));
}

// The text a cell is searched by: a Text value's own bytes, else its display text.
std::string_view displayText(const CellValue& value, std::string& buffer) {
    if (value.type() == CellType::Text) return value.textView();
    buffer = value.toString();
    return buffer;
}

bool hasDigit(std::string_view text) {
    return std::any_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A query of the form "abc%": its prefix, else nothing.
std::optional<std::string_view> prefixOfPattern(std::string_view query) {
    if (query.size() < 2 || query.back() != '%' || query.find('%') != query.size() - 1) return std::nullopt;
    return query.substr(0, query.size() - 1);
}

// Byte start and length in `text` of the first occurrence of `query` at or
// after byte `from`, ignoring case code point by code point.
std::optional<std::pair<size_t, size_t>> findIgnoringCase(std::string_view text, std::string_view query, size_t from) {
    std::u32string wanted;
    indexing::decodeUtf8(lowerText(query), wanted);
    if (wanted.empty()) return std::nullopt;
    struct Unit {
        char32_t lowered;
        size_t offset;
    };
    std::vector<Unit> units;
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    const int32_t length = static_cast<int32_t>(text.size());
    for (int32_t i = static_cast<int32_t>(from); i < length;) {
        const size_t offset = static_cast<size_t>(i);
        UChar32 c;
        U8_NEXT_OR_FFFD(bytes, i, length, c);
        units.push_back({static_cast<char32_t>(u_tolower(c)), offset});
    }
    for (size_t start = 0; start + wanted.size() <= units.size(); ++start) {
        size_t k = 0;
        while (k < wanted.size() && units[start + k].lowered == wanted[k]) ++k;
        if (k < wanted.size()) continue;
        const size_t begin = units[start].offset;
        const size_t end = start + k < units.size() ? units[start + k].offset : text.size();
        return std::make_pair(begin, end - begin);
    }
    return std::nullopt;
}

// Every occurrence of `search` replaced, left to right, byte for byte with
// matchCase, else ignoring case.
std::string replaceOccurrences(std::string_view text, std::string_view search, std::string_view replacement,
                               bool matchCase) {
    std::string out;
    size_t at = 0;
    for (;;) {
        std::optional<std::pair<size_t, size_t>> hit;
        if (matchCase) {
            const size_t pos = text.find(search, at);
            if (pos != std::string_view::npos) hit = std::make_pair(pos, search.size());
        } else {
            hit = findIgnoringCase(text, search, at);
        }
        if (!hit) break;
        out.append(text.substr(at, hit->first - at));
        out.append(replacement);
        at = hit->first + hit->second;
    }
    out.append(text.substr(at));
    return out;
}

// True when the value's display text surely holds a decimal digit: finite
// numbers, dates, times and date-times.
bool showsDigit(const CellValue& value) {
    switch (value.type()) {
        case CellType::Number:
            return std::isfinite(value.asNumber());
        case CellType::Date:
        case CellType::Time:
        case CellType::DateTime:
            return true;
        default:
            return false;
    }
}

// Whether every character the query needs to find (its "%" aside in a
// pattern) belongs to the alphabet: when not, no display text written only
// in that alphabet can match.
bool fitsAlphabet(std::string_view query, bool pattern, std::string_view alphabet) {
    return std::all_of(query.begin(), query.end(), [&](char c) {
        return (pattern && c == '%') || alphabet.find(c) != std::string_view::npos;
    });
}

// What dates, times and date-times show ("2024-01-31T08:00:00"), and what a
// finite number formatted by the value itself shows ("-1.5", "1.000000e+09").
constexpr std::string_view kDateAlphabet = "0123456789-:T";
constexpr std::string_view kLowerDateAlphabet = "0123456789-:t";
constexpr std::string_view kNumberAlphabet = "0123456789-.e+";

bool isAsciiText(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

char asciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

CellMatcher::CellMatcher(const std::string& query, bool matchCase, bool entireCell, bool patterns)
    : matchCase(matchCase),
      entireCell(entireCell),
      pattern(patterns && !entireCell && query.find('%') != std::string::npos),
      queryHasDigit(hasDigit(query)),
      queryIsAscii(isAsciiText(query)),
      original(query),
      compared(matchCase ? query : lowerText(query)),
      fitsDates(fitsAlphabet(compared, pattern, matchCase ? kDateAlphabet : kLowerDateAlphabet)),
      fitsNumbers(fitsAlphabet(compared, pattern, kNumberAlphabet)) {}

bool CellMatcher::matches(std::string_view display) const {
    // Whole ASCII cells compare without building a lower-cased copy.
    if (entireCell && !matchCase && queryIsAscii && isAsciiText(display)) {
        return display.size() == compared.size() &&
               std::equal(display.begin(), display.end(), compared.begin(),
                          [](char a, char b) { return asciiLower(a) == b; });
    }
    std::string_view text = display;
    if (!matchCase) {
        lowerTextInto(display, lowered);
        text = lowered;
    }
    if (entireCell) return text == compared;
    if (pattern) return SearchEngine::wildcardMatch(text, compared);
    return text.find(compared) != std::string_view::npos;
}

bool CellMatcher::matches(const CellValue& value) const {
    if (value.isEmpty()) return false;
    // A whole-cell query without a digit never equals a number or a date,
    // nor does a query with letters they never show: no need to format them.
    if (entireCell && !queryHasDigit && showsDigit(value)) return false;
    switch (value.type()) {
        case CellType::Date:
        case CellType::Time:
        case CellType::DateTime:
            if (!fitsDates) return false;
            break;
        case CellType::Number:
            if (!fitsNumbers && value.numberText().empty() && !value.isCurrency() && std::isfinite(value.asNumber())) {
                return false;
            }
            break;
        default:
            break;
    }
    return matches(displayText(value, display));
}

SearchEngine::SearchEngine(storage::Sheet& sheet, std::shared_ptr<indexing::IIndexManager> indexManager,
                           RowFilter filter)
    : sheet_(sheet), indexManager_(std::move(indexManager)), filter_(std::move(filter)) {}

bool SearchEngine::isRowSearchable(uint64_t row) const {
    if (searchHiddenRows_ || !filter_) return true;
    return filter_(row);
}

bool SearchEngine::wildcardMatch(std::string_view text, std::string_view pattern) {
    const size_t n = pattern.size();
    const size_t first = pattern.find('%');
    const size_t last = pattern.rfind('%');
    if (first == std::string_view::npos) return text == pattern;
    if (first == n - 1) return text.starts_with(pattern.substr(0, n - 1));
    if (first == 0 && last == 0) return text.ends_with(pattern.substr(1));
    if (first == 0 && last == n - 1) return text.find(pattern.substr(1, n - 2)) != std::string_view::npos;
    if (first == last) {
        return text.size() >= n - 1 && text.starts_with(pattern.substr(0, first)) &&
               text.ends_with(pattern.substr(first + 1));
    }
    size_t at = 0;
    size_t begin = 0;
    while (begin <= n) {
        size_t end = pattern.find('%', begin);
        if (end == std::string_view::npos) end = n;
        const std::string_view piece = pattern.substr(begin, end - begin);
        if (!piece.empty()) {
            const size_t pos = text.find(piece, at);
            if (pos == std::string_view::npos) return false;
            at = pos + piece.size();
        }
        begin = end + 1;
    }
    return true;
}

// ---- find ----

bool SearchEngine::indexesUsable() {
    // Indexes hold stored values: a formula shows a computed one. They are
    // kept per stored column, which indexedRows maps each shown column to.
    return indexManager_ != nullptr && sheet_.getMemoryStats().formulaCount == 0 &&
           dynamic_cast<indexing::AsyncIndexManagerAdapter*>(indexManager_.get()) != nullptr;
}

void SearchEngine::refreshIndexes() {
    if (!indexesUsable()) return;
    const CellRange range = sheet_.getDataRange();
    auto& manager = static_cast<indexing::AsyncIndexManagerAdapter&>(*indexManager_).getAsyncManager();
    for (int64_t at = 0; at <= range.end.column.value; ++at) {
        const auto shown = static_cast<uint64_t>(at);
        const uint64_t stored = sheet_.storedColumnOf(shown);
        // A stored column shown in two places is read from the first.
        if (sheet_.shownColumnOf(stored) != shown) continue;
        if (!manager.hasIndex(stored) || !manager.isDirty(stored) || manager.isBuilding(stored)) continue;
        int32_t kind = manager.getIndexType(stored);
        if (const auto spec = sheet_.getColumnTypeSpec(shown)) kind = static_cast<int32_t>(spec->getType());
        // Queued: until the new index is installed the column is read directly.
        manager.forceAsyncBuild(stored, sheet_.getColumnValues(shown), kind);
    }
}

std::optional<std::vector<uint64_t>> SearchEngine::indexedRows(uint64_t shown, const Matcher& matcher) {
    auto& manager = static_cast<indexing::AsyncIndexManagerAdapter&>(*indexManager_).getAsyncManager();
    if (matcher.original.empty()) return std::nullopt;
    // The index of the stored column the order shows here.
    const uint64_t column = sheet_.storedColumnOf(shown);
    if (matcher.entireCell) {
        if (auto rows = manager.textCandidates(column, matcher.original, false)) return rows;
    } else if (const auto prefix = matcher.pattern ? prefixOfPattern(matcher.original) : std::nullopt) {
        if (auto rows = manager.textCandidates(column, std::string(*prefix), true)) return rows;
    }
    // Numbers, dates and times show only some characters: a query they cannot
    // hold leaves the column's values of other kinds to read.
    const int32_t kind = manager.getIndexType(column);
    const bool temporal = kind == 5 || kind == 6 || kind == 7;
    if ((matcher.entireCell && !matcher.queryHasDigit) || (temporal && !matcher.fitsDates)) {
        return manager.otherKindRows(column);
    }
    return std::nullopt;
}


bool SearchEngine::scanColumns(const std::vector<uint64_t>& columns, const CellRange& range, const Matcher& matcher,
                               std::vector<std::vector<CellAddress>>& hits, const ReadProgress& reading,
                               std::vector<std::vector<CellValue>>* values) {
    hits.assign(columns.size(), {});
    if (values) values->assign(columns.size(), {});
    const auto keep = [values](size_t which, const CellValue& value) {
        if (values) (*values)[which].push_back(value);
    };
    if (columns.empty() || range.start.row.value < 0 || range.end.row.value < range.start.row.value) return true;
    const auto first = static_cast<uint64_t>(range.start.row.value);
    const auto last = static_cast<uint64_t>(range.end.row.value);
    // With formulas a cell shows its computed value, so every cell is read on
    // its own; without, the stored values are what cells show: the header
    // rows are read one by one, the data rows where the store keeps them.
    const uint64_t dataStart = sheet_.getMemoryStats().formulaCount != 0 ? last + 1 : sheet_.getFirstDataRow();
    for (size_t i = 0; i < columns.size(); ++i) {
        for (uint64_t row = first; row <= last && row < dataStart; ++row) {
            const CellAddress address = addressOf(row, columns[i]);
            const CellValue value = sheet_.getCellValue(address);
            if (!matcher.matches(value)) continue;
            hits[i].push_back(address);
            keep(i, value);
        }
    }
    const uint64_t from = std::max(first, dataStart);
    // Spans of rows read so far, for `reading`; once it says stop, no
    // further span is read.
    std::atomic<uint64_t> spansRead{0};
    std::atomic<bool> stopped{false};
    auto spanRead = [&](uint64_t spans) {
        if (reading && !reading(static_cast<double>(spansRead.fetch_add(1) + 1) / static_cast<double>(spans)))
            stopped.store(true);
    };
    if (from <= last && sheet_.isPagedMode()) {
        // Spans of rows side by side on the task pool, each reading its pages
        // once for all the columns; each span keeps its hits apart until all
        // are in.
        const uint64_t spans = (last - from) / kScanSpanRows + 1;
        std::vector<std::vector<std::vector<CellAddress>>> spanHits(spans);
        std::vector<std::vector<std::vector<CellValue>>> spanValues(values ? spans : 0);
        spreadsheet::utils::parallelFor(uint64_t{0}, spans, [&](uint64_t span) {
            if (stopped.load()) return;
            const Matcher own(matcher);  // its buffers are not shared between threads
            auto& found = spanHits[span];
            found.resize(columns.size());
            if (values) spanValues[span].resize(columns.size());
            const uint64_t begin = from + span * kScanSpanRows;
            const uint64_t end = std::min(last, begin + kScanSpanRows - 1);
            // A text is matched where it lies in the page file's bytes; a
            // value is made only of a hit whose value is asked for.
            const size_t n = columns.size();
            sheet_.forEachStoredPageOfColumns(
                columns, begin, end, [&](uint64_t firstRow, uint64_t rows, std::span<const storage::paged::ColumnCell> cells) {
                    const storage::paged::ColumnCell* cell = cells.data();
                    for (uint64_t row = firstRow; row < firstRow + rows; ++row) {
                        for (size_t which = 0; which < n; ++which, ++cell) {
                            if (!(cell->isText ? own.matches(cell->text) : own.matches(cell->value))) continue;
                            found[which].push_back(addressOf(row, columns[which]));
                            if (values)
                                spanValues[span][which].push_back(cell->isText ? CellValue::fromText(cell->text)
                                                                               : cell->value);
                        }
                    }
                });
            spanRead(spans);
        });
        for (uint64_t span = 0; span < spans; ++span) {
            const auto& found = spanHits[span];
            for (size_t i = 0; i < found.size(); ++i) {
                hits[i].insert(hits[i].end(), found[i].begin(), found[i].end());
                if (values) {
                    auto& own = spanValues[span][i];
                    (*values)[i].insert((*values)[i].end(), std::make_move_iterator(own.begin()),
                                        std::make_move_iterator(own.end()));
                }
            }
        }
    } else if (from <= last) {
        auto scanOne = [&](size_t i, const Matcher& own, uint64_t begin, uint64_t end) {
            sheet_.forEachStoredValue(columns[i], begin, end, [&](uint64_t row, const CellValue& value) {
                if (!own.matches(value)) return;
                hits[i].push_back(addressOf(row, columns[i]));
                keep(i, value);
            });
        };
        if (reading) {
            // A column at a time, a span of rows at a time, so that the
            // reading is followed and may be stopped.
            const uint64_t perColumn = (last - from) / kMemorySpanRows + 1;
            for (size_t i = 0; i < columns.size() && !stopped.load(); ++i) {
                for (uint64_t begin = from; begin <= last && !stopped.load(); begin += kMemorySpanRows) {
                    scanOne(i, matcher, begin, std::min(last, begin + kMemorySpanRows - 1));
                    spanRead(perColumn * columns.size());
                }
            }
        } else if (columns.size() > 1 && (last - from + 1) * columns.size() >= kParallelScanCells) {
            // Large tables in memory are read a column a task: such reads
            // change nothing in the sheet.
            spreadsheet::utils::parallelFor(size_t{0}, columns.size(), [&](size_t i) { scanOne(i, Matcher(matcher), from, last); });
        } else {
            for (size_t i = 0; i < columns.size(); ++i) scanOne(i, matcher, from, last);
        }
    }
    if (stopped.load()) {
        hits.assign(columns.size(), {});
        if (values) values->assign(columns.size(), {});
        return false;
    }
    // Rows are judged once the cells are read (a filter may read the table),
    // and put in order: the store need not hand its values over in row order.
    for (size_t i = 0; i < hits.size(); ++i) {
        std::vector<CellAddress>& found = hits[i];
        std::vector<size_t> order;
        for (size_t k = 0; k < found.size(); ++k)
            if (isRowSearchable(static_cast<uint64_t>(found[k].row.value))) order.push_back(k);
        std::stable_sort(order.begin(), order.end(),
                         [&](size_t a, size_t b) { return found[a].row.value < found[b].row.value; });
        std::vector<CellAddress> ordered;
        ordered.reserve(order.size());
        for (size_t k : order) ordered.push_back(found[k]);
        found = std::move(ordered);
        if (!values) continue;
        std::vector<CellValue>& taken = (*values)[i];
        std::vector<CellValue> orderedValues;
        orderedValues.reserve(order.size());
        for (size_t k : order) orderedValues.push_back(std::move(taken[k]));
        taken = std::move(orderedValues);
    }
    return true;
}

bool SearchEngine::readCandidates(uint64_t column, const std::vector<uint64_t>& indexRows, const CellRange& range,
                                  const Matcher& matcher, const HitVisitor& take, size_t wanted,
                                  const ReadProgress& reading) {
    // Index rows count from the first data row; rows above it are read here,
    // first. The candidates are taken in row order as the batches need them,
    // so that a search that wants a few hits judges only as many rows.
    const auto first = static_cast<uint64_t>(range.start.row.value);
    const auto last = static_cast<uint64_t>(range.end.row.value);
    const uint64_t dataStart = sheet_.getFirstDataRow();
    std::vector<uint64_t> sorted;
    const std::vector<uint64_t>* rows = &indexRows;
    if (!std::is_sorted(indexRows.begin(), indexRows.end())) {
        sorted = indexRows;
        std::sort(sorted.begin(), sorted.end());
        rows = &sorted;
    }
    uint64_t above = first;
    auto at = static_cast<size_t>(std::lower_bound(rows->begin(), rows->end(), first > dataStart ? first - dataStart : 0) -
                                  rows->begin());
    const size_t startAt = at;
    bool stopped = false;
    const auto batchDone = [&] {
        const size_t candidates = rows->size() - startAt;
        const double done = candidates == 0 ? 1.0 : static_cast<double>(at - startAt) / static_cast<double>(candidates);
        stopped = !reading(std::min(done, 1.0));
        return !stopped;
    };
    handOverFrom(
        [&](size_t count, std::vector<CellAddress>& batch) {
            while (batch.size() < count) {
                uint64_t row = 0;
                if (above <= last && above < dataStart) {
                    row = above++;
                } else if (at < rows->size() && (*rows)[at] + dataStart <= last) {
                    row = (*rows)[at++] + dataStart;
                } else {
                    return;
                }
                if (row >= first && isRowSearchable(row)) batch.push_back(addressOf(row, column));
            }
        },
        &matcher, take, wanted, reading ? std::function<bool()>(batchDone) : std::function<bool()>());
    return !stopped;
}

void SearchEngine::handOverFrom(const CellSource& next, const Matcher* matcher, const HitVisitor& take,
                                size_t wanted, const std::function<bool()>& batchDone) {
    // A batch of cells at a time, so that a visitor that has enough stops the
    // reading: the first batch about what it wants, then as many as the
    // hits still wanted need at the share of hits seen so far (growing ones
    // while none was seen). The cells of one batch are read side by side.
    size_t size = std::clamp<size_t>(wanted, kFirstCandidateBatch, kCandidateBatch);
    size_t taken = 0;
    size_t read = 0;
    std::vector<CellAddress> batch;
    for (;;) {
        batch.clear();
        next(size, batch);
        if (batch.empty()) return;
        const std::vector<CellValue> values = sheet_.getCellValues(batch);
        for (size_t k = 0; k < batch.size(); ++k) {
            if (matcher && !matcher->matches(values[k])) continue;
            if (!take(batch[k], values[k])) return;
            ++taken;
        }
        if (batchDone && !batchDone()) return;
        read += batch.size();
        if (taken == 0 || wanted == SIZE_MAX || taken >= wanted) {
            size = std::min(2 * size, kCandidateBatch);
        } else {
            // Cells read per hit, rounded up, for the hits still wanted, and a few more.
            const size_t perHit = (read + taken - 1) / taken;
            size = std::clamp<size_t>((wanted - taken) * perHit + kFirstCandidateBatch, kFirstCandidateBatch, kCandidateBatch);
        }
    }
}

std::vector<CellAddress> SearchEngine::find(const std::string& query, bool matchCase, bool matchEntireCell) {
    const CellRange range = sheet_.getDataRange();
    if (range.end.column.value < 0) return {};
    return findInColumns(query, matchCase, matchEntireCell, static_cast<uint64_t>(std::max(range.start.column.value, 0)),
                         static_cast<uint64_t>(range.end.column.value));
}

std::vector<CellAddress> SearchEngine::findInColumns(const std::string& query, bool matchCase, bool matchEntireCell,
                                                     uint64_t firstColumn, uint64_t lastColumn, bool patterns) {
    std::vector<CellAddress> hits;
    findHitsInColumns(query, matchCase, matchEntireCell, firstColumn, lastColumn, patterns, hits, nullptr);
    return hits;
}

std::optional<std::vector<uint64_t>> SearchEngine::candidateRows(uint64_t column, const std::string& query,
                                                                 bool matchCase, bool matchEntireCell) {
    if (!indexesUsable()) return std::nullopt;
    const std::optional<std::vector<uint64_t>> indexed =
        indexedRows(column, Matcher(query, matchCase, matchEntireCell, false));
    if (!indexed) return std::nullopt;
    // Index rows count from the first data row; the rows above it are
    // candidates all.
    const uint64_t dataStart = sheet_.getFirstDataRow();
    std::vector<uint64_t> rows;
    rows.reserve(dataStart + indexed->size());
    for (uint64_t row = 0; row < dataStart; ++row) rows.push_back(row);
    for (uint64_t row : *indexed) rows.push_back(row + dataStart);
    if (!std::is_sorted(rows.begin(), rows.end())) std::sort(rows.begin(), rows.end());
    return rows;
}

std::vector<std::pair<CellAddress, CellValue>> SearchEngine::findInColumnsWithValues(
    const std::string& query, bool matchCase, bool matchEntireCell, uint64_t firstColumn, uint64_t lastColumn,
    bool patterns) {
    std::vector<CellAddress> hits;
    std::vector<CellValue> values;
    findHitsInColumns(query, matchCase, matchEntireCell, firstColumn, lastColumn, patterns, hits, &values);
    std::vector<std::pair<CellAddress, CellValue>> found;
    found.reserve(hits.size());
    for (size_t k = 0; k < hits.size(); ++k) found.emplace_back(hits[k], std::move(values[k]));
    return found;
}

void SearchEngine::findHitsInColumns(const std::string& query, bool matchCase, bool matchEntireCell,
                                     uint64_t firstColumn, uint64_t lastColumn, bool patterns,
                                     std::vector<CellAddress>& hits, std::vector<CellValue>* values) {
    hits.clear();
    if (values) values->clear();
    const CellRange range = sheet_.getDataRange();
    if (range.end.column.value < 0 || range.start.column.value < 0) return;
    firstColumn = std::max(firstColumn, static_cast<uint64_t>(range.start.column.value));
    lastColumn = std::min(lastColumn, static_cast<uint64_t>(range.end.column.value));
    if (firstColumn > lastColumn) return;
    const Matcher matcher(query, matchCase, matchEntireCell, patterns);
    const bool useIndexes = indexesUsable();
    // Columns whose index answers are read at their candidate rows; the
    // others (no index, or one out of date) whole, all together.
    std::vector<uint64_t> toScan;
    for (uint64_t column = firstColumn; column <= lastColumn; ++column) {
        const auto rows = useIndexes ? indexedRows(column, matcher) : std::nullopt;
        if (!rows) {
            toScan.push_back(column);
            continue;
        }
        readCandidates(column, *rows, range, matcher, [&](const CellAddress& hit, const CellValue& value) {
            hits.push_back(hit);
            if (values) values->push_back(value);
            return true;
        });
    }
    std::vector<std::vector<CellAddress>> scanned;
    std::vector<std::vector<CellValue>> scannedValues;
    scanColumns(toScan, range, matcher, scanned, {}, values ? &scannedValues : nullptr);
    for (size_t i = 0; i < scanned.size(); ++i) {
        hits.insert(hits.end(), scanned[i].begin(), scanned[i].end());
        if (values)
            values->insert(values->end(), std::make_move_iterator(scannedValues[i].begin()),
                           std::make_move_iterator(scannedValues[i].end()));
    }
    // Row by row, each row from left to right.
    std::vector<size_t> order(hits.size());
    for (size_t k = 0; k < order.size(); ++k) order[k] = k;
    const auto before = [&](size_t a, size_t b) {
        const CellAddress& x = hits[a];
        const CellAddress& y = hits[b];
        return x.row.value != y.row.value ? x.row.value < y.row.value : x.column.value < y.column.value;
    };
    if (std::is_sorted(order.begin(), order.end(), before)) return;
    std::sort(order.begin(), order.end(), before);
    std::vector<CellAddress> orderedHits;
    orderedHits.reserve(order.size());
    for (size_t k : order) orderedHits.push_back(hits[k]);
    hits = std::move(orderedHits);
    if (!values) return;
    std::vector<CellValue> orderedValues;
    orderedValues.reserve(order.size());
    for (size_t k : order) orderedValues.push_back(std::move((*values)[k]));
    *values = std::move(orderedValues);
}

bool SearchEngine::findInColumnFromIndex(const std::string& query, bool matchCase, bool matchEntireCell,
                                         uint64_t column, const HitVisitor& take, size_t wanted,
                                         const ReadProgress& reading, bool* answered) {
    if (answered) *answered = false;
    const CellRange range = sheet_.getDataRange();
    const auto at = static_cast<int64_t>(column);
    if (at < range.start.column.value || at > range.end.column.value) {
        if (answered) *answered = true;
        return true;
    }
    const Matcher matcher(query, matchCase, matchEntireCell);
    const auto rows = indexesUsable() ? indexedRows(column, matcher) : std::nullopt;
    if (!rows) return false;
    if (answered) *answered = true;
    return readCandidates(column, *rows, range, matcher, take, wanted, reading);
}

bool SearchEngine::findInColumn(const std::string& query, bool matchCase, bool matchEntireCell, uint64_t column,
                                const HitVisitor& take, size_t wanted, const ReadProgress& reading) {
    // find answers every column on its own (its index, else all its cells),
    // so this column's hits are the same here.
    bool answered = false;
    const bool done = findInColumnFromIndex(query, matchCase, matchEntireCell, column, take, wanted, reading, &answered);
    if (answered) return done;
    const CellRange range = sheet_.getDataRange();
    const Matcher matcher(query, matchCase, matchEntireCell);
    std::vector<std::vector<CellAddress>> hits;
    std::vector<std::vector<CellValue>> values;
    if (!scanColumns({column}, range, matcher, hits, reading, &values)) return false;
    for (size_t k = 0; k < hits.front().size(); ++k)
        if (!take(hits.front()[k], values.front()[k])) break;
    return true;
}

std::optional<SearchResult> SearchEngine::findAllHit(const CellAddress& address, const CellValue& value,
                                                    const std::string& query, const std::string& compared,
                                                    const SearchFlags& flags) {
    if (value.isEmpty()) return std::nullopt;
    thread_local std::string buffer;
    thread_local std::string lowered;
    const std::string_view display = displayText(value, buffer);
    if (flags.matchEntireCell) {
        if (!flags.matchCase) lowerTextInto(display, lowered);
        const std::string_view text = flags.matchCase ? display : std::string_view(lowered);
        if (!display.empty() && text == compared) return SearchResult{address, std::string(display), 0, 0};
        return std::nullopt;
    }
    // The matched part is cut from the display text itself.
    std::optional<std::pair<size_t, size_t>> hit;
    if (flags.matchCase) {
        const size_t pos = display.find(query);
        if (pos != std::string_view::npos) hit = std::make_pair(pos, query.size());
    } else {
        hit = findIgnoringCase(display, query, 0);
    }
    if (!hit) return std::nullopt;
    return SearchResult{address, std::string(display.substr(hit->first, hit->second)), 0, 0};
}

std::vector<SearchResult> SearchEngine::findAll(const std::string& query, const SearchFlags& flags) {
    std::vector<SearchResult> results;
    if (query.empty()) return results;
    const CellRange range = sheet_.getDataRange();
    const std::string compared = flags.matchCase ? query : lowerText(query);
    for (int32_t r = range.start.row.value; r <= range.end.row.value; ++r) {
        if (!isRowSearchable(static_cast<uint64_t>(r))) continue;
        for (int32_t c = range.start.column.value; c <= range.end.column.value; ++c) {
            const CellAddress address(r, c);
            if (auto hit = findAllHit(address, sheet_.getCellValue(address), query, compared, flags)) {
                results.push_back(std::move(*hit));
            }
        }
    }
    return results;
}

// ---- replace ----

int32_t SearchEngine::replaceAll(const std::string& search, const std::string& replacement, const CellRange& range,
                                 bool matchCase) {
    if (search.empty()) return 0;
    int32_t count = 0;
    std::string buffer;
    range.forEachAddress([&](const CellAddress& address) {
        const CellValue value = sheet_.getCellAt(address).value;
        if (value.isEmpty()) return 0;
        const std::string display(displayText(value, buffer));
        const std::string changed = replaceOccurrences(display, search, replacement, matchCase);
        if (changed == display) return 0;
        sheet_.setCellValue(address, CellValue::fromText(changed));
        ++count;
        return 0;
    });
    return count;
}

ReplaceResult SearchEngine::replaceAllInSheet(const std::string& search, const std::string& replacement,
                                              bool matchCase) {
    ReplaceResult result;
    if (search.empty()) return result;
    std::string buffer;
    for (const auto& [address, cell] : sheet_.getCells()) {
        if (cell.value.isEmpty()) continue;
        const std::string display(displayText(cell.value, buffer));
        const std::string changed = replaceOccurrences(display, search, replacement, matchCase);
        if (changed == display) continue;
        sheet_.setCellValue(address, CellValue::fromText(changed));
        ++result.count;
        result.addresses.push_back(address);
    }
    return result;
}

// ---- find next and statistics ----

std::optional<CellAddress> SearchEngine::findNext(const std::string& query, const CellAddress& start,
                                                  const SearchFlags& flags) {
    const CellRange range = sheet_.getDataRange();
    const Matcher matcher(query, flags.matchCase, flags.matchEntireCell);
    const int64_t cells = static_cast<int64_t>(range.end.row.value - range.start.row.value + 1) *
                          (range.end.column.value - range.start.column.value + 1);
    auto step = [&](CellAddress at) {
        if (at.row.value < range.end.row.value) return CellAddress(at.row.value + 1, at.column.value);
        if (at.column.value < range.end.column.value) return CellAddress(range.start.row.value, at.column.value + 1);
        return range.start;
    };
    auto matchesAt = [&](const CellAddress& at) {
        return isRowSearchable(static_cast<uint64_t>(at.row.value)) && matcher.matches(sheet_.getCellValue(at));
    };
    // Every cell of the range once, the start cell last; a start outside the
    // range never comes round again, so the walk is bounded by the cell count.
    CellAddress at = start;
    for (int64_t i = 0; i < cells; ++i) {
        at = step(at);
        if (at == start) break;
        if (matchesAt(at)) return at;
    }
    if (matchesAt(start)) return start;
    return std::nullopt;
}

SearchStatistics SearchEngine::getSearchStatistics(const std::string& query, bool matchCase) {
    SearchStatistics stats;
    const std::string compared = matchCase ? query : lowerText(query);
    std::string buffer;
    std::string lowered;
    for (const auto& [address, cell] : sheet_.getCells()) {
        ++stats.cellsVisited;
        if (cell.value.isEmpty()) continue;
        ++stats.nonEmptyCells;
        std::string_view text = displayText(cell.value, buffer);
        if (!matchCase) {
            lowerTextInto(text, lowered);
            text = lowered;
        }
        size_t pos = text.find(compared);
        if (pos == std::string_view::npos) continue;
        ++stats.matchingCells;
        // An empty query occurs nowhere in particular: nothing to count.
        if (compared.empty()) continue;
        for (; pos != std::string_view::npos; pos = text.find(compared, pos + compared.size())) ++stats.occurrences;
    }
    return stats;
}

}  // namespace spreadsheet::services::search
