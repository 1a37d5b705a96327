// Replace-all over whole columns, a few pages (or runs of rows) of all of
// them at a time.

#include "spreadsheet/history/column_replace_command.h"

#include <algorithm>
#include <atomic>
#include <iterator>
#include <limits>
#include <utility>

#include "spreadsheet/history/command_support.h"
#include "spreadsheet/history/range_snapshot.h"
#include "spreadsheet/services/search/search_engine.h"
#include "spreadsheet/storage/paged/page.h"
#include "spreadsheet/storage/paged/paged_storage.h"
#include "spreadsheet/utils/writer_aside.h"

namespace spreadsheet::history {

namespace {

using storage::paged::ColumnRecords;

// Rows of a slice, in which all the area's columns are written together.
// In pages: as many pages as a column's clear works on side by side, each
// read and written once for all the columns. In memory: about as many cells
// as a range write's block holds, in whole runs of 64 rows.
int64_t sliceRowsOf(bool paged, size_t width) {
    if (paged) return RangeSnapshot::columnBlockPages() * storage::paged::kRowsPerPage;
    return std::max<int64_t>(64, RangeSnapshot::kMemoryBlockCells / static_cast<int64_t>(std::max<size_t>(width, 1)) / 64 * 64);
}

// Slices a replace takes together at most when they are cheap, and blocks
// its undo and redo take together (a block: the rows of one of the
// replace's slices). Together only while each slice ends within a few
// milliseconds (forEachBlockPaced), so that a reader let in between two
// still waits for no more than about that.
constexpr size_t kMostSlicesTogether = 4;

// The steps an undo or redo of a replace takes together at most: in pages
// while each is cheap; in memory as many as a range write's blocks, cut back
// at once when one is slow.
size_t mostTogether(bool paged) { return paged ? kMostSlicesTogether : RangeSnapshot::kMemoryBlocksTogether; }

// What was worked out for each record met on one page (or run of rows): a
// column holds the same few texts again and again, each searched, replaced
// and converted once. Up to kRemembered records are kept.
template <typename Value>
class RememberedRecords {
public:
    static constexpr size_t kRemembered = 1024;
    // What was worked out for `record` before, or null.
    const Value* find(std::string_view record) const {
        if (slots.empty()) return nullptr;
        const uint64_t hash = hashOf(record);
        for (size_t at = hash & (slots.size() - 1);; at = (at + 1) & (slots.size() - 1)) {
            const Slot& slot = slots[at];
            if (!slot.used) return nullptr;
            if (slot.hash == hash && sameBytes(slot.record, record)) return &slot.value;
        }
    }
    // Remembers what was worked out for `record` (while there is room); answers it.
    Value& remember(std::string_view record, Value result) {
        if (count >= kRemembered) {
            last = std::move(result);
            return last;
        }
        // Kept at most half full, so that a search ends soon.
        if (2 * (count + 1) > slots.size()) grow();
        const uint64_t hash = hashOf(record);
        size_t at = hash & (slots.size() - 1);
        while (slots[at].used) at = (at + 1) & (slots.size() - 1);
        Slot& slot = slots[at];
        slot.used = true;
        slot.hash = hash;
        slot.record.assign(record);
        slot.value = std::move(result);
        ++count;
        return slot.value;
    }
    // Whether `value` is one remembered (not the one kept past kRemembered).
    bool remembered(const Value& value) const { return &value != &last; }

private:
    struct Slot {
        bool used = false;
        uint64_t hash = 0;
        std::string record;
        Value value;
    };
    // Records are short: compared byte by byte here, where a library
    // compare would cost more to call than it does.
    static bool sameBytes(std::string_view a, std::string_view b) {
        if (a.size() != b.size()) return false;
        for (size_t k = 0; k < a.size(); ++k)
            if (a[k] != b[k]) return false;
        return true;
    }
    // Records are short: a byte-wise hash costs less than setting one up.
    static uint64_t hashOf(std::string_view record) {
        uint64_t hash = 14695981039346656037ull;
        for (const char c : record) hash = (hash ^ static_cast<uint8_t>(c)) * 1099511628211ull;
        return hash ^ (hash >> 29);
    }
    void grow() {
        std::vector<Slot> old = std::move(slots);
        slots.assign(std::max<size_t>(16, old.size() * 2), Slot());
        for (Slot& slot : old) {
            if (!slot.used) continue;
            size_t at = slot.hash & (slots.size() - 1);
            while (slots[at].used) at = (at + 1) & (slots.size() - 1);
            slots[at] = std::move(slot);
        }
    }

    std::vector<Slot> slots;
    size_t count = 0;
    Value last;
};

// What a replace made of a record.
struct Made {
    enum class Outcome : uint8_t { NotFound, Unchanged, Replaced };
    Outcome outcome = Outcome::NotFound;
    std::string record;
};
using MadeRecords = RememberedRecords<Made>;

// Each pass over a table (a first execute, a redo) is a new round: what a
// thread worked out in one round for a column's records serves the pages
// it goes on to in that round, each distinct record worked out once a
// thread rather than once a page.
std::atomic<uint64_t> rounds{0};

MadeRecords& madeOnThisThread(uint64_t round, size_t column) {
    thread_local uint64_t heldRound = 0;
    thread_local std::vector<std::unique_ptr<MadeRecords>> byColumn;
    if (heldRound != round) {
        byColumn.clear();
        heldRound = round;
    }
    if (byColumn.size() <= column) byColumn.resize(column + 1);
    if (!byColumn[column]) byColumn[column] = std::make_unique<MadeRecords>();
    return *byColumn[column];
}

}  // namespace

// ---- KeptColumnRecords ----

namespace {

size_t varintSize(uint64_t value) {
    size_t size = 1;
    for (; value >= 0x80; value >>= 7) ++size;
    return size;
}

}  // namespace

void KeptColumnRecords::add(int32_t first, int32_t last, const std::vector<ColumnRecords>& pieces) {
    Block block;
    block.first = first;
    block.last = last;
    // Sized exactly, so that what is kept is written once and never moved.
    size_t size = 0;
    int32_t previous = first;
    for (const ColumnRecords& piece : pieces) {
        size += piece.records.size();
        for (const int32_t row : piece.rows) {
            size += varintSize(static_cast<uint64_t>(row - previous));
            previous = row;
        }
    }
    block.bytes.reserve(size);
    storage::paged::ByteWriter out(block.bytes);
    previous = first;
    for (const ColumnRecords& piece : pieces) {
        if (piece.size() == 0) continue;
        block.marks.push_back({piece.rows[0], previous, block.bytes.size()});
        for (size_t k = 0; k < piece.size(); ++k) {
            out.varint(static_cast<uint64_t>(piece.rows[k] - previous));
            previous = piece.rows[k];
            block.bytes.append(piece.record(k));
        }
        block.count += piece.size();
    }
    total += block.count;
    kept.push_back(std::move(block));
}

KeptColumnRecords::Cursor::Cursor(const KeptColumnRecords& records, size_t firstBlock, size_t lastBlock)
    : kept(records.kept), firstBlock(firstBlock), lastBlock(std::min(lastBlock + 1, records.kept.size())) {}

void KeptColumnRecords::Cursor::seek(int32_t wanted) {
    ended = true;
    const auto begin = kept.begin() + static_cast<std::ptrdiff_t>(firstBlock);
    const auto end = kept.begin() + static_cast<std::ptrdiff_t>(lastBlock);
    // The first block that may hold the row, then its last piece starting at or before it.
    auto holding = std::partition_point(begin, end, [&](const Block& held) { return held.last < wanted; });
    for (; holding != end && holding->marks.empty(); ++holding) {
    }
    if (holding == end) return;
    const std::vector<Mark>& marks = holding->marks;
    auto mark = std::partition_point(marks.begin(), marks.end(), [&](const Mark& m) { return m.row <= wanted; });
    if (mark != marks.begin()) --mark;
    block = static_cast<size_t>(holding - kept.begin());
    source = std::string_view(holding->bytes).substr(mark->at);
    in.emplace(source, "Invalid undo record");
    row = mark->previous;
    ended = false;
    step();
}

bool KeptColumnRecords::Cursor::step() {
    if (ended) return false;
    if (in->remaining() == 0) {
        // The next block with records, when it lies within the cursor's.
        for (++block; block < lastBlock && kept[block].count == 0; ++block) {
        }
        if (block >= lastBlock) {
            ended = true;
            return false;
        }
        source = kept[block].bytes;
        in.emplace(source, "Invalid undo record");
        row = kept[block].first;
    }
    row += static_cast<int32_t>(in->varint());
    const size_t from = in->position();
    storage::paged::skipCellRecord(*in);
    record = source.substr(from, in->position() - from);
    return true;
}

std::optional<std::string_view> KeptColumnRecords::Cursor::at(int32_t wanted) {
    // Far ahead (past the piece of the current record): found through the marks.
    if (ended || wanted < row || wanted - row > storage::paged::kRowsPerPage) seek(wanted);
    while (!ended && row < wanted) step();
    if (ended || row != wanted) return std::nullopt;
    return record;
}

size_t KeptColumnRecords::bytes() const {
    size_t size = 0;
    for (const Block& block : kept)
        size += block.bytes.capacity() + block.marks.capacity() * sizeof(Mark) + sizeof(Block);
    return size;
}

// ---- ColumnReplaceChanges ----

ColumnReplaceChanges::ColumnReplaceChanges(std::string search, std::string replacement, bool matchCase,
                                           std::vector<Conversion> conversions)
    : search(std::move(search)), replacement(std::move(replacement)), matchCase(matchCase),
      conversions(std::move(conversions)) {}

bool ColumnReplaceChanges::replaced(size_t column, std::string_view record, std::string& out) const {
    std::string before;
    std::string_view text;
    if (storage::paged::plainTextOfRecord(record, text)) {
        before.assign(text);
    } else {
        storage::paged::ByteReader in(record, "Invalid undo record");
        const CellValue value = storage::paged::readCellRecord(in);
        if (value.isEmpty()) return false;
        before = value.toString();
    }
    std::string after = replaceText(before, search, replacement, matchCase);
    if (after == before) return false;
    out.clear();
    if (conversions[column])
        storage::paged::appendCellRecord(out, conversions[column](CellValue::fromText(std::move(after))));
    else
        storage::paged::appendTextRecord(out, after);
    return true;
}

void ColumnReplaceChanges::forEachChangeOf(
    size_t column, bool forward, const std::function<void(int32_t row, CellValue before, CellValue after)>& visit) const {
    forEachChangeIn(column, forward, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max(),
                    [&](int32_t row, uint32_t, const CellValue& before, const CellValue& after) {
                        visit(row, before, after);
                    });
}

void ColumnReplaceChanges::forEachChangeIn(size_t column, bool forward, int32_t first, int32_t end,
                                           const ChangeVisit& visit) const {
    if (column >= kept.size()) return;
    const auto& blocks = kept[column].blocks();
    // The values before and after of each kept record, worked out once for
    // each record met (up to kRemembered of them), with its id.
    struct Change {
        uint32_t id = kNoId;
        CellValue before;
        CellValue after;
    };
    RememberedRecords<Change> changes;
    uint32_t ids = 0;
    std::string made;
    auto block = std::partition_point(blocks.begin(), blocks.end(),
                                      [&](const KeptColumnRecords::Block& held) { return held.last < first; });
    for (; block != blocks.end() && block->first < end; ++block) {
        // Read from the last piece that starts at or before `first`.
        std::string_view bytes = block->bytes;
        int32_t row = block->first;
        const auto& marks = block->marks;
        if (auto mark = std::partition_point(marks.begin(), marks.end(),
                                             [&](const KeptColumnRecords::Mark& m) { return m.row <= first; });
            mark != marks.begin()) {
            --mark;
            bytes = bytes.substr(mark->at);
            row = mark->previous;
        }
        storage::paged::ByteReader in(bytes, "Invalid undo record");
        while (in.remaining() > 0) {
            row += static_cast<int32_t>(in.varint());
            const size_t from = in.position();
            storage::paged::skipCellRecord(in);
            if (row < first) continue;
            if (row >= end) break;
            const std::string_view record = bytes.substr(from, in.position() - from);
            const Change* change = changes.find(record);
            if (!change) {
                storage::paged::ByteReader was(record, "Invalid undo record");
                Change fresh;
                fresh.before = storage::paged::readCellRecord(was);
                fresh.after = fresh.before;
                if (replaced(column, record, made)) {
                    storage::paged::ByteReader now(made, "Invalid undo record");
                    fresh.after = storage::paged::readCellRecord(now);
                }
                if (!forward) std::swap(fresh.before, fresh.after);
                Change& known = changes.remember(record, std::move(fresh));
                known.id = changes.remembered(known) ? ids++ : kNoId;
                change = &known;
            }
            visit(row, change->id, change->before, change->after);
        }
    }
}

std::optional<int32_t> ColumnReplaceChanges::firstChangedRowOf(size_t column) const {
    if (column >= kept.size()) return std::nullopt;
    for (const KeptColumnRecords::Block& block : kept[column].blocks()) {
        if (block.count == 0) continue;
        storage::paged::ByteReader in(block.bytes, "Invalid undo record");
        return block.first + static_cast<int32_t>(in.varint());
    }
    return std::nullopt;
}

// ---- ColumnReplaceCommand ----

ColumnReplaceCommand::ColumnReplaceCommand(SheetPtr sheet, const CellRange& area, std::string search,
                                           std::string replacement, bool matchCase, bool wholeCell,
                                           std::function<bool(uint64_t row)> shown)
    : sheet(std::move(sheet)), area(area), search(std::move(search)), replacement(std::move(replacement)),
      matchCase(matchCase), wholeCell(wholeCell), shown(std::move(shown)),
      cells(std::make_shared<ColumnReplaceChanges>(this->search, this->replacement, matchCase,
                                                  std::vector<ColumnReplaceChanges::Conversion>())) {}

bool ColumnReplaceCommand::serves(storage::Sheet& sheet, const CellRange& area, const std::string& search,
                                  bool wholeCell) {
    if (search.empty()) return false;
    if (!wholeCell && search.find('%') != std::string::npos) return false;
    if (area.start.row.value < 0 || area.start.column.value < 0 || area.end.row.value < area.start.row.value ||
        area.end.column.value < area.start.column.value)
        return false;
    for (int32_t column = area.start.column.value; column <= area.end.column.value; ++column)
        if (!sheet.columnConversion(static_cast<uint64_t>(column))) return false;
    return sheet.columnsMappable(area);
}

std::function<ColumnReplaceCommand::Change()> ColumnReplaceCommand::replacing(size_t column, int32_t first,
                                                                             const std::vector<uint8_t>& shownRows) const {
    return [this, column, first, &shownRows]() -> Change {
        services::search::CellMatcher matcher(search, matchCase, wholeCell, false);
        return [this, column, first, &shownRows, matcher = std::move(matcher),
                remembered = static_cast<MadeRecords*>(nullptr)](int32_t row, std::string_view record,
                                                                 std::string_view& replacement) mutable {
            if (!shownRows.empty() && shownRows[static_cast<size_t>(row - first)] == 0) return;
            // A change is called on one thread only, for one page.
            if (!remembered) remembered = &madeOnThisThread(round, column);
            const Made* result = remembered->find(record);
            if (!result) {
                Made fresh;
                std::string_view text;
                const bool found = storage::paged::plainTextOfRecord(record, text)
                                       ? matcher.matches(text)
                                       : [&] {
                                             storage::paged::ByteReader in(record, "Invalid undo record");
                                             return matcher.matches(storage::paged::readCellRecord(in));
                                         }();
                if (found)
                    fresh.outcome = cells->replaced(column, record, fresh.record) ? Made::Outcome::Replaced
                                                                                  : Made::Outcome::Unchanged;
                result = &remembered->remember(record, std::move(fresh));
            }
            if (result->outcome == Made::Outcome::Replaced)
                replacement = result->record;
            else if (result->outcome == Made::Outcome::Unchanged)
                unchanged.fetch_add(1, std::memory_order_relaxed);
        };
    };
}

std::vector<int32_t> ColumnReplaceCommand::keptRows(size_t column, size_t firstBlock, size_t lastBlock) const {
    std::vector<int32_t> rows;
    const auto& blocks = cells->kept[column].blocks();
    for (size_t block = firstBlock; block <= lastBlock && block < blocks.size(); ++block) {
        const KeptColumnRecords::Block& held = blocks[block];
        storage::paged::ByteReader in(held.bytes, "Invalid undo record");
        int32_t row = held.first;
        for (size_t k = 0; k < held.count; ++k) {
            row += static_cast<int32_t>(in.varint());
            storage::paged::skipCellRecord(in);
            rows.push_back(row);
        }
    }
    return rows;
}

std::function<ColumnReplaceCommand::Change()> ColumnReplaceCommand::rewriting(size_t column, size_t firstBlock,
                                                                             size_t lastBlock, bool redo) const {
    return [this, column, firstBlock, lastBlock, redo]() -> Change {
        return [this, column, redo, kept = KeptColumnRecords::Cursor(cells->kept[column], firstBlock, lastBlock),
                remembered = static_cast<MadeRecords*>(nullptr)](int32_t row, std::string_view,
                                                                 std::string_view& replacement) mutable {
            const std::optional<std::string_view> at = kept.at(row);
            if (!at) return;
            if (!redo) {
                replacement = *at;
                return;
            }
            if (!remembered) remembered = &madeOnThisThread(round, column);
            const Made* result = remembered->find(*at);
            if (!result) {
                Made fresh;
                if (cells->replaced(column, *at, fresh.record)) fresh.outcome = Made::Outcome::Replaced;
                result = &remembered->remember(*at, std::move(fresh));
            }
            if (result->outcome == Made::Outcome::Replaced) replacement = result->record;
        };
    };
}

std::vector<uint64_t> ColumnReplaceCommand::areaColumns() const {
    std::vector<uint64_t> columns;
    for (int32_t column = area.start.column.value; column <= area.end.column.value; ++column)
        columns.push_back(static_cast<uint64_t>(column));
    return columns;
}

bool ColumnReplaceCommand::execute() {
    round = ++rounds;
    if (captured) {
        rewriteAll(true);
        executed = true;
        return true;
    }
    failure = true;
    unchanged = 0;
    const std::vector<uint64_t> columns = areaColumns();
    std::vector<ColumnReplaceChanges::Conversion> conversions;
    for (uint64_t column : columns) {
        auto conversion = sheet->columnConversion(column);
        if (!conversion) return false;
        conversions.push_back(std::move(*conversion));
    }
    cells = std::make_shared<ColumnReplaceChanges>(search, replacement, matchCase, std::move(conversions));
    cells->kept.assign(columns.size(), KeptColumnRecords());
    const bool paged = cellsInPages(*sheet);
    const int64_t lastRow =
        paged ? std::min<int64_t>(area.end.row.value, int64_t{sheet->getPagedStorage()->getRowCount()} - 1)
              : area.end.row.value;
    const int64_t sliceRows = sliceRowsOf(paged, columns.size());
    std::vector<std::pair<int32_t, int32_t>> slices;
    for (int64_t first = area.start.row.value; first <= lastRow;) {
        const int64_t last = std::min<int64_t>((first / sliceRows + 1) * sliceRows - 1, lastRow);
        slices.emplace_back(static_cast<int32_t>(first), static_cast<int32_t>(last));
        first = last + 1;
    }
    // The rows an index says may match, of every column or of none: looked
    // up while readers read (with breaks), the table whole and unchanged yet.
    std::vector<std::vector<int32_t>> candidates;
    if (paged && candidateRows) {
        const utils::WriterAside::Slice beforeAnySlice(static_cast<bool>(betweenSlices));
        utils::WriterAside::run([&] {
            for (uint64_t column : columns) {
                std::optional<std::vector<uint64_t>> rows = candidateRows(column);
                if (!rows) {
                    candidates.clear();
                    break;
                }
                std::vector<int32_t>& listed = candidates.emplace_back();
                listed.reserve(rows->size());
                // A header row is never replaced.
                for (uint64_t row : *rows)
                    if (row >= static_cast<uint64_t>(area.start.row.value) &&
                        row <= static_cast<uint64_t>(lastRow) && !sheet->isHeaderRow(row))
                        listed.push_back(static_cast<int32_t>(row));
            }
        });
    }
    // Each column's candidates within the rows [first, last].
    const auto candidatesIn = [&](int32_t first, int32_t last) {
        std::vector<std::vector<int32_t>> within;
        for (const std::vector<int32_t>& rows : candidates)
            within.emplace_back(std::lower_bound(rows.begin(), rows.end(), first),
                                std::upper_bound(rows.begin(), rows.end(), last));
        return within;
    };
    std::vector<uint8_t> shownRows;
    // A slice's columns are written together, so that a reader let in
    // between two slices sees every row whole: each row as the replace
    // left it or as it was.
    const bool whole = applyOrRestore(
        [&] {
            // Cheap slices of pages go together: most of a column's pages
            // may hold no cell to replace, or a few. In memory each slice is
            // kept as a block of its own, so that the undo and redo, which
            // rewrite a kept block whole, can be cut as finely; their steps
            // go together while cheap.
            return forEachBlockPaced(slices.size(), paged ? kMostSlicesTogether : 1, betweenSlices,
                                     [&](size_t from, size_t to) {
                const int32_t first = slices[from].first;
                const int32_t last = slices[to - 1].second;
                shownRows.clear();
                // Which rows are searched: decided here, where the filter may be read.
                if (shown || sheet->isHeaderRow(static_cast<uint64_t>(first))) {
                    shownRows.resize(static_cast<size_t>(last - first + 1), 1);
                    for (int32_t row = first; row <= last; ++row) {
                        const auto at = static_cast<uint64_t>(row);
                        if (sheet->isHeaderRow(at) || (shown && !shown(at)))
                            shownRows[static_cast<size_t>(row - first)] = 0;
                    }
                }
                std::vector<std::vector<ColumnRecords>> pieces;
                // What was replaced is kept also when a page failed.
                const auto keep = [&] {
                    pieces.resize(columns.size());
                    for (size_t column = 0; column < columns.size(); ++column)
                        cells->kept[column].add(first, last, pieces[column]);
                };
                try {
                    sheet->mapPagedColumns(columns, static_cast<uint64_t>(first), static_cast<uint64_t>(last),
                                           [&](size_t column) { return replacing(column, first, shownRows); },
                                           false, pieces, candidatesIn(first, last));
                } catch (...) {
                    keep();
                    throw;
                }
                // The slice is written and the table whole: what it
                // replaced is kept while readers read.
                utils::WriterAside::run(keep);
                return true;
            });
        },
        [&] { rewriteAll(false); });
    if (changedCount() > 0) markColumnsDirty(*sheet, columnsOf(area));
    if (!whole) return false;
    failure = false;
    // Nothing found: no step to keep.
    if (foundCount() == 0) return false;
    captured = true;
    executed = true;
    return true;
}

void ColumnReplaceCommand::rewriteAll(bool redo) {
    // Every column kept a block for each slice it was written in, the same
    // rows for all of them: the columns of a block are rewritten together.
    // In memory, where a step's cost is its rows in the columns it
    // rewrites, blocks that follow each other go together up to a slice's
    // cells, so that an undo of cells in a few of the area's columns
    // makes no more breaks than it has work for; in pages a step is a
    // block's pages.
    const std::vector<KeptColumnRecords>& kept = cells->kept;
    size_t blocks = 0;
    for (const KeptColumnRecords& column : kept) blocks = std::max(blocks, column.blocks().size());
    const std::vector<uint64_t> columns = areaColumns();
    const bool paged = cellsInPages(*sheet);
    const int64_t stepCells = sliceRowsOf(paged, columns.size()) * static_cast<int64_t>(columns.size());
    // Each step: its first and last block, rows and the columns it rewrites.
    struct Step {
        size_t firstBlock = 0;
        size_t lastBlock = 0;
        int32_t firstRow = 0;
        int32_t lastRow = -1;
        std::vector<size_t> columns;
    };
    // A step that goes on into the blocks of `next`, which follow its own.
    const auto join = [](Step& into, const Step& next) {
        into.lastBlock = next.lastBlock;
        into.firstRow = std::min(into.firstRow, next.firstRow);
        into.lastRow = std::max(into.lastRow, next.lastRow);
        std::vector<size_t> both;
        std::set_union(into.columns.begin(), into.columns.end(), next.columns.begin(), next.columns.end(),
                       std::back_inserter(both));
        into.columns = std::move(both);
    };
    std::vector<Step> steps;
    for (size_t block = 0; block < blocks; ++block) {
        Step next;
        next.firstBlock = next.lastBlock = block;
        bool rows = false;
        for (size_t column = 0; column < kept.size(); ++column) {
            const auto& held = kept[column].blocks();
            if (block >= held.size()) continue;
            next.firstRow = rows ? std::min(next.firstRow, held[block].first) : held[block].first;
            next.lastRow = rows ? std::max(next.lastRow, held[block].last) : held[block].last;
            rows = true;
            if (held[block].count > 0) next.columns.push_back(column);
        }
        if (!paged && !steps.empty()) {
            Step joined = steps.back();
            join(joined, next);
            const int64_t cells =
                (int64_t{joined.lastRow} - joined.firstRow + 1) * static_cast<int64_t>(joined.columns.size());
            if (cells <= stepCells) {
                steps.back() = std::move(joined);
                continue;
            }
        }
        steps.push_back(std::move(next));
    }
    IndexingPause pause(*sheet, true, false);
    // Cheap steps go together as the replace's slices did (a step after a
    // replace of a few rows a page is cheap; in memory, a step is a block's
    // rows in the columns it rewrites, put together above).
    forEachBlockPaced(steps.size(), mostTogether(paged), betweenSlices, [&](size_t from, size_t to) {
        // Steps with nothing to rewrite add no rows to the ones around them.
        Step step = steps[from];
        for (size_t at = from + 1; at < to; ++at) {
            if (steps[at].columns.empty()) continue;
            if (step.columns.empty())
                step = steps[at];
            else
                join(step, steps[at]);
        }
        if (step.columns.empty()) return true;
        std::vector<uint64_t> written;
        // The kept cells alone are rewritten: the pages and rows of the
        // step that hold none are neither read nor written again.
        std::vector<std::vector<int32_t>> rows;
        // Where most rows of every column were replaced, each page is walked
        // through whole: finding each kept row in it on its own costs more.
        bool dense = true;
        const int64_t stepRows = int64_t{step.lastRow} - step.firstRow + 1;
        for (size_t column : step.columns) {
            written.push_back(columns[column]);
            size_t count = 0;
            const auto& blocks = kept[column].blocks();
            for (size_t block = step.firstBlock; block <= step.lastBlock && block < blocks.size(); ++block)
                count += blocks[block].count;
            if (static_cast<int64_t>(count) * 2 < stepRows) dense = false;
        }
        // The rows of the step's own records, read while readers read the table.
        if (!dense)
            utils::WriterAside::run([&] {
                for (size_t column : step.columns) rows.push_back(keptRows(column, step.firstBlock, step.lastBlock));
            });
        std::vector<std::vector<ColumnRecords>> pieces;
        sheet->mapPagedColumns(written, static_cast<uint64_t>(step.firstRow), static_cast<uint64_t>(step.lastRow),
                               [&](size_t k) { return rewriting(step.columns[k], step.firstBlock, step.lastBlock, redo); },
                               false, pieces,
                               rows);
        return true;
    });
}

bool ColumnReplaceCommand::undo() {
    rewriteAll(false);
    markColumnsDirty(*sheet, columnsOf(area));
    return true;
}

size_t ColumnReplaceCommand::foundCount() const { return changedCount() + unchanged.load(); }

size_t ColumnReplaceCommand::changedCount() const {
    size_t count = 0;
    for (const KeptColumnRecords& column : cells->kept) count += column.count();
    return count;
}

void ColumnReplaceCommand::forEachChanged(int32_t every, int32_t last,
                                          const std::function<bool(int32_t place, const CellAddress&)>& visit) const {
    every = std::max(every, 1);
    int32_t place = 0;
    const std::vector<KeptColumnRecords>& kept = cells->kept;
    for (size_t column = 0; column < kept.size(); ++column) {
        const int32_t at = area.start.column.value + static_cast<int32_t>(column);
        for (const KeptColumnRecords::Block& block : kept[column].blocks()) {
            // Places before the block's first one to visit are skipped whole.
            const auto count = static_cast<int32_t>(block.count);
            const int32_t nextEvery = (place / every + 1) * every;
            if (nextEvery > place + count && (last <= place || last > place + count)) {
                place += count;
                continue;
            }
            storage::paged::ByteReader in(block.bytes, "Invalid undo record");
            int32_t row = block.first;
            for (int32_t k = 0; k < count; ++k) {
                row += static_cast<int32_t>(in.varint());
                storage::paged::skipCellRecord(in);
                ++place;
                if ((place % every == 0 || place == last) && !visit(place, CellAddress(row, at))) return;
            }
        }
    }
}

std::set<uint64_t> ColumnReplaceCommand::columnsChanged() const {
    std::set<uint64_t> columns;
    for (size_t column = 0; column < cells->kept.size(); ++column)
        if (cells->changedCountOf(column) > 0) columns.insert(static_cast<uint64_t>(area.start.column.value) + column);
    return columns;
}

size_t ColumnReplaceCommand::keptBytes() const {
    size_t size = 0;
    for (const KeptColumnRecords& column : cells->kept) size += column.bytes();
    return size;
}

std::optional<std::set<uint64_t>> ColumnReplaceCommand::cellColumns() { return columnsOf(area); }

std::string ColumnReplaceCommand::description() {
    return "Replace '" + search + "' with '" + replacement + "' (" + std::to_string(foundCount()) + " cells)";
}

}  // namespace spreadsheet::history
