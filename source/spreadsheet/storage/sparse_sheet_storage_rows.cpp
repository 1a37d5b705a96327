// Row and column edits of the in-memory cell store: cells of rows and
// columns taken out and put back, and the later rows or columns moved.

#include <algorithm>
#include <bit>
#include <cassert>
#include <cstring>
#include <functional>
#include <iterator>
#include <optional>
#include <stdexcept>

#include <tbb/task_arena.h>

#include "spreadsheet/storage/sparse_sheet_storage.h"
#include "spreadsheet/storage/sparse_storage_bits.h"
#include "spreadsheet/utils/pool_handoff.h"

namespace spreadsheet::storage {

using core::types::ColumnIndex;
using core::types::RowIndex;
using namespace sparse_detail;

// ---- moving records between runs ------------------------------------------------------

void SparseStorage::insertRecords(Run& to, unsigned at, const Run& from, unsigned first, unsigned end, uint64_t bits) {
    // Copies records `first` to `end` of `from` into `to`, either in front of its records or
    // behind them, and gives them the rows named by `bits`. `from` is left as it was, so a caller
    // that moves records must erase or empty them there itself.
    const unsigned n = end - first;
    if (n == 0) return;
    // One bit per record: the lowest bit belongs to the first record copied, the next to the
    // second, and so on.
    assert(static_cast<unsigned>(std::popcount(bits)) == n);
    assert(at == 0 || at == to.count());
#ifndef NDEBUG
    // Records lie in row order, so those added at the back need bits above the highest one held.
    // The `highest < 63` part also keeps the shift below 64.
    if (to.mask != 0 && at != 0) {
        const int highest = 63 - std::countl_zero(to.mask);
        assert(highest < 63 && (bits & ~(~uint64_t{0} << (highest + 1))) == 0);
    }
    // Records put in front must all lie on lower rows than the lowest one held.
    if (to.mask != 0 && at == 0) assert(std::countr_zero(to.mask) > 63 - std::countl_zero(bits));
#endif
    // Widening comes first, so that the room reserved and the records moved below use the final
    // width. Afterwards a source of another width can only be one that is not wide.
    if (from.width == kWideRecord && to.width != kWideRecord) to.widen();
    size_t bytes = 0;
    if (from.texts && from.texts->size != 0)
        for (unsigned i = first; i < end; ++i) bytes += textBytes(from, i);
    const unsigned held = to.count();
    to.reserve(size_t{held} + n);
    // The room for the texts comes before the records count: making it may
    // squeeze the run's area, which must not see records that point elsewhere.
    uint32_t place = bytes != 0 ? reserveText(to, bytes) : 0;
    // Opens a gap at the front: with 3 records held and 2 coming in, records 0 to 2 move to 2 to
    // 4. The areas overlap, hence memmove.
    if (at < held) std::memmove(to.record(at + n), to.record(at), size_t{held - at} * to.width);
    if (to.width == from.width) {
        // Payloads that refer to texts still hold offsets into the text area of `from` after this
        // copy; the last loop replaces them.
        std::memcpy(to.record(at), from.record(first), size_t{n} * from.width);
    } else {
        // With different widths a record can't be copied whole: its first 8 bytes are taken over
        // and the tag is set separately.
        for (unsigned i = 0; i < n; ++i) {
            std::memcpy(to.record(at + i), from.record(first + i), sizeof(uint64_t));
            to.setTag(at + i, from.tag(first + i));
        }
    }
    to.mask |= bits;
    to.size = static_cast<uint8_t>(held + n);
    if (bytes == 0) return;
    // Copies the texts one behind another and points the new records at them. With `place` at 100
    // and texts of 5 and 7 bytes, the offsets become 100 and 105.
    for (unsigned i = 0; i < n; ++i) {
        const size_t length = textBytes(from, first + i);
        if (length == 0) continue;
        const uint64_t payload = from.payload(first + i);
        std::memcpy(to.texts->bytes() + place, from.texts->bytes() + refOffset(payload), length);
        to.setPayload(at + i, textRef(place, refLength(payload)));
        place += static_cast<uint32_t>(length);
    }
}

// Books text bytes that no record refers to any more. Call it after the run's mask and size are up
// to date, because it may compact the text area, which works from the records left.
void SparseStorage::addTextGarbage(Run& run, uint32_t garbage) {
    if (!run.texts || garbage == 0) return;
    run.texts->garbage += garbage;
    // When nothing but garbage is left, the area starts again at 0 without copying anything.
    if (run.texts->garbage == run.texts->size) run.texts->garbage = run.texts->size = 0;
    else if (size_t{run.texts->garbage} * 2 > run.texts->size) compactTexts(run);
}

// Removes records `first` to `end`, closes the gap and books their texts as garbage. `bits` must
// name the rows of exactly these records, or the mask and the records no longer match.
void SparseStorage::eraseRecords(Run& run, unsigned first, unsigned end, uint64_t bits) {
    if (end <= first) return;
    assert(static_cast<unsigned>(std::popcount(bits & run.mask)) == end - first);
    // The text lengths are read from the records, so they are summed before the memmove overwrites
    // them.
    uint32_t garbage = 0;
    if (run.texts && run.texts->size != 0)
        for (unsigned i = first; i < end; ++i) garbage += static_cast<uint32_t>(textBytes(run, i));
    run.mask &= ~bits;
    // This still has to be the old number of records although the mask has already shrunk; the
    // size is lowered after the records have moved.
    const unsigned held = run.count();
    std::memmove(run.record(first), run.record(end), size_t{held - end} * run.width);
    run.size = static_cast<uint8_t>(held - (end - first));
    addTextGarbage(run, garbage);
}

// Takes the cells at `bits` out of `run` and returns them as a run of the same 64 rows. The
// remaining cells are packed together in place.
SparseStorage::Run SparseStorage::splitRun(Run& run, uint64_t bits) {
    // Bits of rows without a cell are dropped, so a caller may name more rows than are filled.
    bits &= run.mask;
    Run part(run.blockRow, static_cast<size_t>(std::popcount(bits)), run.width);
    uint64_t mask = run.mask;
    const unsigned cells = run.count();
    unsigned kept = 0;
    uint32_t garbage = 0;
    // Record i belongs to the i-th lowest set bit of the mask. With mask 1011 and `bits` 0010,
    // record 1 goes to the part, while records 0 and 2 stay as records 0 and 1.
    for (unsigned i = 0; i < cells; ++i) {
        const unsigned bit = static_cast<unsigned>(std::countr_zero(mask));
        mask &= mask - 1;
        if ((bits >> bit) & 1) {
            // Its full record, if any, goes along by its index.
            appendRecords(part, run, i, i + 1, uint64_t{1} << bit);
            garbage += static_cast<uint32_t>(textBytes(run, i));
            continue;
        }
        // `kept` is below i here, so the two records don't overlap and memcpy is enough.
        if (kept != i) std::memcpy(run.record(kept), run.record(i), run.width);
        ++kept;
    }
    run.mask &= ~bits;
    run.size = static_cast<uint8_t>(kept);
    addTextGarbage(run, garbage);
    return part;
}

// Joins two runs of the same 64 rows that have no row in common. `from` ends up without cells.
void SparseStorage::mergeRun(Run& to, Run&& from) {
    assert(to.blockRow == from.blockRow && (to.mask & from.mask) == 0);
    if (from.mask == 0) return;
    if (to.mask == 0) {
        // An empty target takes over the other run whole, with no record or text copied.
        to = std::move(from);
        return;
    }
    // Takes the larger of both widths at once, so that the merged run need not be widened halfway.
    Run merged(to.blockRow, static_cast<size_t>(std::popcount(to.mask | from.mask)),
               std::max(to.width, from.width));
    unsigned inTo = 0, inFrom = 0;
    // Goes through the rows of both runs from the lowest up. With `to` at 101 and `from` at 010,
    // the order is record 0 of `to`, record 0 of `from`, record 1 of `to`.
    for (uint64_t mask = to.mask | from.mask; mask; mask &= mask - 1) {
        // Isolates the lowest set bit of the mask.
        const uint64_t bit = mask & (~mask + 1);
        if (to.mask & bit) {
            appendRecords(merged, to, inTo, inTo + 1, bit);
            ++inTo;
        } else {
            appendRecords(merged, from, inFrom, inFrom + 1, bit);
            ++inFrom;
        }
    }
    to = std::move(merged);
    from = Run(from.blockRow, 0);
}

// ---- moving the rows of a column ------------------------------------------------------

std::vector<SparseStorage::RowMove> SparseStorage::closingMoves(const RowSpans& spans) {
    // Turns taken spans into moves: rows from `from` on, up to the next move, shift by `delta`.
    // Spans {2,3} and {10,1} give {5,-3} and {11,-4}, so row 5 goes to 2 and row 11 to 7. The
    // spans must ascend without overlapping, and their cells must be gone before the moves are
    // applied.
    std::vector<RowMove> moves;
    int64_t taken = 0;
    for (const auto& [first, count] : spans) {
        const int64_t start = clampIndex(first);
        // The first span that is empty or starts past the last row ends the list; spans after it
        // are ignored. takeRowSpans stops by the same test, so the cells taken match the gaps
        // closed.
        if (start > kMaxIndex || count == 0) break;
        const int64_t end = std::min(start + clampIndex(count), kMaxIndex + 1);
        taken += end - start;
        moves.push_back({end, -taken});
    }
    return moves;
}

// The counterpart of closingMoves. Spans name rows as they are numbered after the insertion, while
// a move's `from` is numbered before it.
std::vector<SparseStorage::RowMove> SparseStorage::openingMoves(const RowSpans& spans) {
    std::vector<RowMove> moves;
    int64_t opened = 0;
    for (const auto& [first, count] : spans) {
        const int64_t start = clampIndex(first);
        if (start > kMaxIndex || count == 0) break;
        const int64_t length = std::min(clampIndex(count), kMaxIndex + 1 - start);
        // Taking off what earlier spans opened gives the old row number. Spans {2,3} and {10,1}
        // give {2,3} and {7,4}: old row 6 goes to 9, old row 7 to 11, and row 10 is left free.
        moves.push_back({start - opened, opened + length});
        opened += length;
    }
    return moves;
}

// Adds a run at the end of an ascending list, joining it with the last run when both cover the
// same 64 rows. Returns a run without cells, which may still own room for reuse.
SparseStorage::Run SparseStorage::putAfter(std::vector<Run>& blocks, Run&& run) {
    if (blocks.empty() || blocks.back().blockRow != run.blockRow) {
        blocks.push_back(std::move(run));
        return Run(0, 0);
    }
    Run& last = blocks.back();
    // The records of `last` go in front of those of `run`, so its rows must be lower. That way
    // only the records and texts of `last` are copied; the swap then puts the joined run in the
    // list.
    insertRecords(run, 0, last, 0, last.count(), last.mask);
    std::swap(last, run);
    // Its cells now belong to `last` (full records go along by their indexes).
    run.size = 0;
    run.mask = 0;
    if (run.texts) run.texts->size = run.texts->garbage = 0;
    return std::move(run);
}

// Applies the moves to `sources`, which must ascend by rows, and appends the results to `blocks`
// in ascending order. `moves` must not be empty. The sources are used up on the way.
void SparseStorage::moveRuns(std::span<Run> sources, const std::vector<RowMove>& moves, std::vector<Run>& blocks) {
    const int64_t from = moves.front().from;
    // Appends records of `source` to the run of rows `block`, made at the end when needed.
    const auto appendTo = [&blocks](int32_t block, const Run& source, unsigned begin, unsigned end, uint64_t bits) {
        if (blocks.empty() || blocks.back().blockRow != block) {
            assert(blocks.empty() || blocks.back().blockRow < block);
            // A full source gets room for 64 cells at once, since the rest of the target run is
            // likely to be filled by the source after it.
            const size_t room = source.mask == ~uint64_t{0} ? 64 : end - begin;
            blocks.emplace_back(block, room, source.width);
        }
        appendRecords(blocks.back(), source, begin, end, bits);
    };
    // A run whose records were merged into another, kept empty with its
    // room for the next run made here: putting back rows near the top of a
    // long column makes and merges one small run per run of the column.
    Run spare(0, 0);
    const auto putLast = [&blocks, &spare](Run&& run) {
        // Only a returned run that owns room replaces the spare; the empty run that putAfter
        // returns when it merged nothing must not.
        if (Run left = putAfter(blocks, std::move(run)); left.cells) spare = std::move(left);
    };
    // A run for `room` cells of rows `block`, from the spare when it fits.
    const auto makeRun = [&spare](int32_t block, size_t room, uint8_t width) {
        if (!spare.cells || spare.width != width) return Run(block, room, width);
        Run made = std::move(spare);
        made.blockRow = block;
        return made;
    };
    // Index of the move in force. It only goes forward, which works because sources and moves both
    // ascend.
    size_t step = 0;
    // Puts a run whose rows all move (from `from` on) where the moves say.
    const auto place = [&](Run& source) {
        const int64_t base = int64_t{source.blockRow} * 64;
        while (step + 1 < moves.size() && moves[step + 1].from <= base) ++step;
        // True when no later move begins within this run's 64 rows, so that a single delta applies
        // to the whole run.
        const bool oneStretch = step + 1 >= moves.size() || moves[step + 1].from > base + 63;
        if (oneStretch && moves[step].delta % 64 == 0) {
            // The whole run moves by whole runs: only its number changes.
            const auto target = static_cast<int32_t>(source.blockRow + moves[step].delta / 64);
            // If the last run already covers the target rows, renumbering would put two runs on
            // them. The loop at the end of this lambda then appends the records instead, with a
            // shift of 0.
            if (blocks.empty() || blocks.back().blockRow < target) {
                source.blockRow = target;
                blocks.push_back(std::move(source));
                return;
            }
        } else if (oneStretch) {
            // The run's rows land in two runs: the run itself becomes the one
            // that takes most of them, and only the others' records and texts
            // are copied, so that a few rows deleted or put back near the top
            // of a long column cost a shift of each later run's records, not
            // a new run with copies of all its texts.
            const int64_t delta = moves[step].delta;
            // Brings the shift into 0 to 63 for negative deltas too. A delta of -3 gives shift 61
            // and the run before as `lowBlock`: bit 0 goes to bit 61 there, and bit 3 to bit 0 of
            // the run after it.
            const auto shift = static_cast<unsigned>(((delta % 64) + 64) % 64);
            const auto lowBlock = static_cast<int32_t>(source.blockRow + (delta - shift) / 64);
            // The bits that are still below 64 after the shift; the others spill into the next
            // run. The shift isn't 0 in this branch, so shifting by `64 - shift` is well defined.
            const uint64_t low = source.mask & (~uint64_t{0} >> shift);
            const uint64_t high = source.mask & ~low;
            const auto lowCount = static_cast<unsigned>(std::popcount(low));
            const unsigned count = source.count();
            // For a full run and delta -3, `low` has 3 cells and `high` 61, so the other branch is
            // taken and 3 records are copied rather than 61.
            if (lowCount * 2 >= count) {
                // Most stay in run lowBlock; the highest go on to a run of their own after it.
                std::optional<Run> top;
                if (high) {
                    // The high records are copied out before they are erased from the source, and
                    // before the source itself is handed on.
                    top.emplace(makeRun(lowBlock + 1, count - lowCount, source.width));
                    appendRecords(*top, source, lowCount, count, high >> (64 - shift));
                    eraseRecords(source, lowCount, count, high);
                }
                // Only low bits are left in the mask, so none is shifted out.
                source.mask <<= shift;
                source.blockRow = lowBlock;
                putLast(std::move(source));
                // Comes after the run of `lowBlock` to keep the list ascending; no run of these
                // rows can be in it yet.
                if (top) blocks.push_back(std::move(*top));
            } else {
                // Most go on to run lowBlock + 1; the lowest join the run before it.
                if (low) {
                    appendTo(lowBlock, source, 0, lowCount, low << shift);
                    eraseRecords(source, 0, lowCount, low);
                }
                // The low bits are gone from the mask by now, so the remaining rows shift down
                // without loss.
                source.mask >>= 64 - shift;
                source.blockRow = lowBlock + 1;
                putLast(std::move(source));
            }
            return;
        }
        // The general way, for runs cut by the start of a later move: each stretch of rows is
        // copied with its own delta. `index` is the first record not yet copied.
        unsigned index = 0;
        for (uint64_t rest = source.mask; rest;) {
            const int64_t lowest = base + std::countr_zero(rest);
            while (step + 1 < moves.size() && moves[step + 1].from <= lowest) ++step;
            // Cuts the remaining rows before the next move. In a run starting at row 64 with a
            // move from row 70, the piece gets bits 0 to 5. That move starts above the lowest
            // remaining row, so the bit count is 1 to 63.
            uint64_t piece = rest;
            if (step + 1 < moves.size() && moves[step + 1].from <= base + 63)
                piece &= (uint64_t{1} << (moves[step + 1].from - base)) - 1;
            rest &= ~piece;
            // Bit b goes to bit (b + shift) % 64 of run lowBlock or the one after.
            const int64_t delta = moves[step].delta;
            const auto shift = static_cast<unsigned>(((delta % 64) + 64) % 64);
            const auto lowBlock = static_cast<int32_t>(source.blockRow + (delta - shift) / 64);
            const uint64_t low = piece & (~uint64_t{0} >> shift);
            const uint64_t high = piece & ~low;
            const auto lowCount = static_cast<unsigned>(std::popcount(low));
            const auto count = static_cast<unsigned>(std::popcount(piece));
            if (low) appendTo(lowBlock, source, index, index + lowCount, low << shift);
            // With shift 0 `high` is empty, so the shift by 64, which the language leaves
            // undefined, is not evaluated.
            if (high) appendTo(lowBlock + 1, source, index + lowCount, index + count, high >> (64 - shift));
            index += count;
        }
        // Gives up the source's records and texts as soon as they are copied, rather than when the
        // whole list of sources goes.
        Run done = std::move(source);
    };
    for (Run& run : sources) {
        const int64_t base = int64_t{run.blockRow} * 64;
        if (base < from) {
            // The rows before the first stretch stay.
            const uint64_t staying = run.mask & ((uint64_t{1} << offsetOf(from)) - 1);
            if (staying == run.mask) {
                blocks.push_back(std::move(run));
                continue;
            }
            if (staying != 0) {
                // The staying part must enter the list first: the moving part may land on the same
                // 64 rows and is then merged behind it.
                Run moving = splitRun(run, run.mask & ~staying);
                blocks.push_back(std::move(run));
                place(moving);
                continue;
            }
        }
        place(run);
    }
}

// Rebuilds the end of a column's run list after the moves. Runs that end before the first move
// aren't touched. `inParts` allows splitting one column's work among threads.
void SparseStorage::moveColumnRows(Column& column, const std::vector<RowMove>& moves, bool inParts) {
    std::vector<Run>& blocks = column.blocks;
    if (moves.empty() || blocks.empty()) return;
    const int64_t from = moves.front().from;
    // Happens when the span taken reached the last row: nothing lies below it.
    if (from > kMaxIndex) return;
    auto first = blockAtOrAfter(blocks, blockOf(from));
    if (first == blocks.end()) return;
    // The runs are moved out first because the results are appended to the same list they came
    // from.
    std::vector<Run> tail(std::make_move_iterator(first), std::make_move_iterator(blocks.end()));
    blocks.erase(first, blocks.end());
    // A long column moves in parts side by side, each into a list of its
    // own; where two parts' runs meet on the same 64 rows they are merged.
    constexpr size_t kRunsPerPart = 2048;
    if (!inParts || tail.size() < 2 * kRunsPerPart) {
        moveRuns(tail, moves, blocks);
        return;
    }
    // Rounds up: 5000 runs make 3 parts, the last one with 904 runs.
    const size_t parts = (tail.size() + kRunsPerPart - 1) / kRunsPerPart;
    std::vector<std::vector<Run>> placed(parts);
    // Each part writes its own list and its own stretch of `tail`; the moves are only read. Every
    // part finds its first move by itself, so none depends on another's progress.
    utils::parallelFor(size_t{0}, parts, [&](size_t part) {
        const size_t begin = part * kRunsPerPart;
        const size_t count = std::min(kRunsPerPart, tail.size() - begin);
        moveRuns(std::span<Run>(tail).subspan(begin, count), moves, placed[part]);
    });
    tail.clear();
    size_t total = blocks.size();
    for (const std::vector<Run>& runs : placed) total += runs.size();
    // An upper bound, since merging at the seams can only lower the number of runs.
    blocks.reserve(total);
    for (std::vector<Run>& runs : placed) {
        // Goes in part order, which keeps the rows ascending as putAfter requires.
        for (Run& run : runs) putAfter(blocks, std::move(run));
        runs.clear();
    }
}

void SparseStorage::moveRowsOfColumns(const std::vector<Column*>& columns, const std::vector<RowMove>& moves) {
    const bool inParts = sharesColumnWork();
    forEachColumnAlone(columns.size(), [&](size_t k) { moveColumnRows(*columns[k], moves, inParts); });
}

// Opens empty rows by moving the later ones down. The spans ascend and are numbered as after the
// insertion.
void SparseStorage::openRowSpans(const RowSpans& spans) {
    const std::vector<RowMove> moves = openingMoves(spans);
    if (moves.empty()) return;
    // Check the move of the last row before touching anything.
    auto [maxRow, maxColumn] = getBounds();
    // The last move carries the sum of all opened rows.
    const int64_t opened = moves.back().delta;
    // When the last filled row lies before the first opened one, no cell moves and there is
    // nothing to check.
    if (cellCount_ > 0 && int64_t(maxRow) >= moves.front().from)
        checkMovable<RowIndex>(static_cast<int64_t>(maxRow), static_cast<uint64_t>(opened));
    std::vector<Column*> columns;
    columns.reserve(columns_.size());
    for (auto& [number, column] : columns_) columns.push_back(&column);
    moveRowsOfColumns(columns, moves);
}

// ---- taking and placing rows ------------------------------------------------------------

SparseStorage::TakenRows::TakenRows() = default;
SparseStorage::TakenRows::~TakenRows() = default;
SparseStorage::TakenRows::TakenRows(TakenRows&& other) noexcept = default;
SparseStorage::TakenRows& SparseStorage::TakenRows::operator=(TakenRows&& other) noexcept = default;

uint64_t SparseStorage::TakenRows::memoryBytes() const {
    // Counts the room reserved, not the part in use. Memory that the full cells own outside their
    // own objects is not included.
    uint64_t bytes = full_.capacity() * sizeof(OptimizedCell) + columns_.capacity() * sizeof(columns_[0]);
    for (const auto& [number, column] : columns_) {
        bytes += column.blocks.capacity() * sizeof(Run);
        for (const Run& run : column.blocks) {
            bytes += size_t{run.capacity} * run.width;
            if (run.texts) bytes += sizeof(TextArea) + run.texts->capacity;
        }
    }
    return bytes;
}

bool SparseStorage::sharesColumnWork() const {
    constexpr size_t kCellsWorthSharing = 65536;
    // Counts the cells of the whole store, not of one column. The answer can change during an
    // edit, as takeRowSpans lowers the count before it moves the remaining rows.
    return cellCount_ >= kCellsWorthSharing;
}

void SparseStorage::forEachColumnAlone(size_t count, const std::function<void(size_t)>& work) const {
    // Each column's runs are its own: a long table's columns are worked on
    // side by side. Isolated: the caller may hold a lock that other work waits for.
    if (!sharesColumnWork()) {
        for (size_t k = 0; k < count; ++k) work(k);
        return;
    }
    // While it waits, the thread may only pick up tasks started inside this call, so it can't
    // begin outside work that needs a lock its caller holds.
    tbb::this_task_arena::isolate([&] { utils::parallelFor(size_t{0}, count, work); });
}

// Cuts the spans' cells out of every column, closes the gaps and returns the cells in a form that
// placeRowSpans can put back with the same spans.
SparseStorage::TakenRows SparseStorage::takeRowSpans(const RowSpans& spans) {
    TakenRows taken;
    const std::vector<RowMove> moves = closingMoves(spans);
    if (moves.empty()) return taken;
    // Each column's cells of the spans, taken out of its runs side by side;
    // their full records (the store's) are lent in column order afterwards.
    std::vector<std::pair<int32_t, Column*>> columns;
    columns.reserve(columns_.size());
    for (auto& [number, column] : columns_) columns.emplace_back(number, &column);
    // One output list per column, so that columns worked on side by side never write to the same
    // list.
    std::vector<std::vector<Run>> outs(columns.size());
    forEachColumnAlone(columns.size(), [&](size_t k) {
        std::vector<Run>& blocks = columns[k].second->blocks;
        std::vector<Run>& out = outs[k];
        bool emptied = false;
        for (const auto& [firstRow, count] : spans) {
            const int64_t start = clampIndex(firstRow);
            if (start > kMaxIndex || count == 0) break;
            const int64_t end = std::min(start + clampIndex(count), kMaxIndex + 1);
            for (auto run = blockAtOrAfter(blocks, blockOf(start));
                 run != blocks.end() && int64_t{run->blockRow} * 64 < end; ++run) {
                const int64_t base = int64_t{run->blockRow} * 64;
                // The bits of the span within this run, both ends included. For rows 70 to 130,
                // the run starting at row 64 gives bits 6 to 63 and the one starting at 128 gives
                // bits 0 to 2.
                const uint64_t bits = run->mask & bitsBetween(static_cast<unsigned>(std::max(start, base) - base),
                                                               static_cast<unsigned>(std::min(end - 1, base + 63) - base));
                if (bits == 0) continue;
                // A run that lies wholly within the span is handed over without copying its
                // records.
                Run part = bits == run->mask ? std::move(*run) : splitRun(*run, bits);
                // This and the removal below count on a run that was moved from having a mask of
                // 0.
                emptied = emptied || run->mask == 0;
                // Two spans can take cells from the same 64 rows; merging their parts keeps one
                // run per 64 rows in the output.
                if (!out.empty() && out.back().blockRow == part.blockRow) {
                    mergeRun(out.back(), std::move(part));
                } else {
                    out.push_back(std::move(part));
                }
            }
        }
        // Emptied runs go after the last span, as erasing them earlier would upset the iteration
        // over the runs.
        if (emptied) blocks.erase(std::remove_if(blocks.begin(), blocks.end(), [](const Run& run) { return run.mask == 0; }),
                                  blocks.end());
    });
    // One column after another, because the lent records of all columns go into the one list
    // `taken.full_`.
    for (size_t k = 0; k < columns.size(); ++k) {
        if (outs[k].empty()) continue;
        for (Run& run : outs[k]) {
            lendFullRecords(run, taken.full_);
            taken.cells_ += run.count();
        }
        taken.columns_.emplace_back(columns[k].first, Column{std::move(outs[k])});
    }
    // Columns without cells leave the map before pointers to the remaining ones are collected.
    for (auto column = columns_.begin(); column != columns_.end();)
        column = column->second.blocks.empty() ? columns_.erase(column) : std::next(column);
    cellCount_ -= taken.cells_;
    // The gaps close once every column's cells are taken.
    std::vector<Column*> left;
    left.reserve(columns_.size());
    for (auto& [number, column] : columns_) left.push_back(&column);
    moveRowsOfColumns(left, moves);
    return taken;
}

// Undoes takeRowSpans when given the same spans: opens the rows again, then fills them. `taken` is
// empty afterwards.
void SparseStorage::placeRowSpans(const RowSpans& spans, TakenRows&& taken) {
    // Must come first: it frees the rows the cells return to, and its range check runs before
    // anything is taken out of `taken`.
    openRowSpans(spans);
    // The full records go back to the store in column order; then each
    // column's taken runs go in among its own, side by side.
    std::vector<std::pair<std::vector<Run>*, std::vector<Run>*>> merges;
    for (auto& [number, cells] : taken.columns_) {
        if (cells.blocks.empty()) continue;
        for (Run& run : cells.blocks) takeBackFullRecords(run, taken.full_);
        // Creates the column again if taking the rows had removed it. Pointers collected earlier
        // stay valid, because inserting into a std::map doesn't move its other elements.
        merges.emplace_back(&columns_[number].blocks, &cells.blocks);
    }
    forEachColumnAlone(merges.size(), [&](size_t k) {
        std::vector<Run>& blocks = *merges[k].first;
        std::vector<Run>& back = *merges[k].second;
        if (blocks.empty()) {
            blocks = std::move(back);
            return;
        }
        // Both lists ascend: the taken runs go in between, or into the run of their rows.
        std::vector<Run> merged;
        merged.reserve(blocks.size() + back.size());
        auto old = blocks.begin();
        for (Run& run : back) {
            while (old != blocks.end() && old->blockRow < run.blockRow) merged.push_back(std::move(*old++));
            if (old != blocks.end() && old->blockRow == run.blockRow) {
                // Cells of both lists can share these 64 rows but not a single row, since the
                // opened rows are empty.
                mergeRun(*old, std::move(run));
                merged.push_back(std::move(*old++));
            } else {
                merged.push_back(std::move(run));
            }
        }
        while (old != blocks.end()) merged.push_back(std::move(*old++));
        blocks = std::move(merged);
    });
    cellCount_ += taken.cells_;
    taken = TakenRows();
}

// Builds a map of the taken cells by address, numbered as before they were taken. `taken` keeps
// its cells.
OptimizedCellMap SparseStorage::cellsOf(const TakenRows& taken) const {
    OptimizedCellMap cells;
    cells.reserve(taken.cells_);
    for (const auto& [number, column] : taken.columns_) {
        for (const Run& run : column.blocks) {
            uint64_t mask = run.mask;
            for (unsigned index = 0; index < run.count(); ++index) {
                const auto bit = static_cast<unsigned>(std::countr_zero(mask));
                mask &= mask - 1;
                // Row number from run and bit: run 2 and bit 5 give row 133.
                const CellAddress address(static_cast<int32_t>(int64_t{run.blockRow} * 64 + bit), number);
                if (kindOf(run.tag(index)) == kExtended) {
                    // For such a record the payload is the index of its full cell in
                    // `taken.full_`, which is copied here. Other cells are rebuilt from their
                    // value alone.
                    cells.emplace(address, taken.full_[run.payload(index)]);
                } else {
                    OptimizedCell entry;
                    entry.value = valueOf(run, index);
                    cells.emplace(address, std::move(entry));
                }
            }
        }
    }
    return cells;
}

// ---- structure edits ----------------------------------------------------------------

void SparseStorage::insertRows(uint64_t at, uint64_t count) {
    if (count == 0) return;
    openRowSpans({{at, count}});
}

void SparseStorage::shiftRowsUp(uint64_t at, uint64_t count) {
    if (count == 0) return;
    // The result is not kept, so the cells of these rows are gone for good.
    takeRowSpans({{at, count}});
}

// Takes every cell from `fromRow` down out of a column. `place` gives a cell's new row, or nothing
// to drop it. The lifted cells come back in the order of their old rows, and the caller has to put
// them back with append().
std::vector<SparseStorage::Lifted> SparseStorage::liftFrom(int32_t column, Column& cells, int64_t fromRow,
                                                          const Placement& place, const DropVisitor& drop) {
    std::vector<Lifted> lifted;
    fromRow = clampIndex(fromRow);
    if (fromRow > kMaxIndex) return lifted;
    std::vector<Run>& blocks = cells.blocks;
    auto first = blockAtOrAfter(blocks, blockOf(fromRow));
    auto keepUpTo = first;  // runs before this one stay in the column
    for (auto block = first; block != blocks.end(); ++block) {
        const int64_t base = int64_t{block->blockRow} * 64;
        // The rows that stay are the run's first cells.
        const uint64_t staying =
            block->blockRow == blockOf(fromRow) ? block->mask & ((uint64_t{1} << offsetOf(fromRow)) - 1) : 0;
        uint64_t mask = block->mask & ~staying;
        // Starts behind the staying records. Indexes hold throughout the loop, because the run is
        // cut down only after it.
        for (unsigned index = static_cast<unsigned>(std::popcount(staying)); mask; ++index) {
            const unsigned bit = static_cast<unsigned>(std::countr_zero(mask));
            mask &= mask - 1;
            const auto row = static_cast<int32_t>(base + bit);
            if (std::optional<int32_t> target = place(row)) {
                // Lifted cells are not subtracted from the cell count here, as they are to return;
                // only dropped ones are.
                lifted.push_back(Lifted{*target, detach(*block, index)});
                continue;
            }
            // The visitor gets the cell before its record is released.
            if (drop) drop(CellAddress(row, column), entryOf(*block, index));
            release(*block, index);
            --cellCount_;
        }
        block->mask = staying;
        block->size = static_cast<uint8_t>(std::popcount(staying));
        if (staying != 0) {
            // Checked only now that mask and size cover just the staying records, which are the
            // ones whose texts must survive.
            if (block->texts && size_t{block->texts->garbage} * 2 > block->texts->size)
                compactTexts(*block);
            keepUpTo = std::next(block);
        }
    }
    // Only the run containing `fromRow` can keep cells, so everything from here on is empty.
    blocks.erase(keepUpTo, blocks.end());
    return lifted;
}

// Puts a lifted cell at the end of a column. Its row must be below every row the column holds, so
// callers have to append in ascending order.
void SparseStorage::append(Column& column, int32_t row, Detached&& cell) {
    std::vector<Run>& blocks = column.blocks;
    assert(blocks.empty() || highestRow(blocks.back().blockRow, blocks.back().mask) < row);
    if (blocks.empty() || blocks.back().blockRow != blockOf(row)) {
        blocks.emplace_back(blockOf(row), 0);
        settleAfterFullRun(blocks, std::prev(blocks.end()));
    }
    Run& run = blocks.back();
    attach(run, run.append(offsetOf(row)), std::move(cell));
}


namespace {

// Rows ascending without repeats as runs of adjacent rows.
SparseStorage::RowSpans spansOfRows(const std::vector<uint64_t>& rows) {
    SparseStorage::RowSpans spans;
    for (uint64_t row : rows) {
        // Extends the last span when the row follows directly on it: rows 3, 4, 5, 9 give {3,3}
        // and {9,1}.
        if (!spans.empty() && spans.back().first + spans.back().second == row) ++spans.back().second;
        else spans.emplace_back(row, 1);
    }
    return spans;
}

}  // namespace

OptimizedCellMap SparseStorage::deleteRowSet(const std::vector<uint64_t>& rows) {
    std::vector<uint64_t> deleted(rows);
    if (!std::is_sorted(deleted.begin(), deleted.end())) std::sort(deleted.begin(), deleted.end());
    // A repeated row would start a second span on the same row, and the rows below would then
    // close up by one too many.
    deleted.erase(std::unique(deleted.begin(), deleted.end()), deleted.end());
    if (deleted.empty()) return {};
    return cellsOf(takeRowSpans(spansOfRows(deleted)));
}

// The rows are numbered as after the insertion and must come ascending without repeats; unlike
// deleteRowSet, this doesn't sort them.
void SparseStorage::insertRowSet(const std::vector<uint64_t>& rows) {
    if (rows.empty()) return;
    openRowSpans(spansOfRows(rows));
}

// Reorders rows `firstRow` to `lastRow` in the given columns: the cells of row `sources[i]` go to
// row `firstRow + i`. For rows 10 to 12 and sources 12, 10, row 12 goes to 10, row 10 to 11, and
// the cells of row 11 are dropped.
void SparseStorage::permuteRows(std::span<const int32_t> columns, int32_t firstRow, int32_t lastRow,
                                std::span<const int32_t> sources) {
    if (firstRow < 0 || lastRow < firstRow) return;
    const size_t span = static_cast<size_t>(lastRow - firstRow) + 1;
    if (sources.size() > span) throw std::invalid_argument("more source rows than rows to reorder");
    // Where each row of the span goes; -1 drops it.
    std::vector<int32_t> targetOf(span, -1);
    for (size_t i = 0; i < sources.size(); ++i) {
        const int32_t source = sources[i];
        // A target already set means the source is repeated. These checks run before any column is
        // changed, so a refused call leaves the store as it was.
        if (source < firstRow || source > lastRow || targetOf[static_cast<size_t>(source - firstRow)] >= 0)
            throw std::invalid_argument("source rows must be distinct rows of the span");
        targetOf[static_cast<size_t>(source - firstRow)] = firstRow + static_cast<int32_t>(i);
    }
    const Placement place = [&](int32_t row) -> std::optional<int32_t> {
        if (row > lastRow) return row;
        const int32_t target = targetOf[static_cast<size_t>(row - firstRow)];
        return target < 0 ? std::nullopt : std::optional<int32_t>(target);
    };
    // Lifted cells come out in source order; `slot` puts those of the span
    // back in target order, then the rows below the span follow unchanged.
    std::vector<int32_t> distinctColumns(columns.begin(), columns.end());
    std::sort(distinctColumns.begin(), distinctColumns.end());
    // A column named twice would otherwise be reordered twice.
    distinctColumns.erase(std::unique(distinctColumns.begin(), distinctColumns.end()), distinctColumns.end());
    std::vector<uint32_t> slot(span);
    for (int32_t columnNumber : distinctColumns) {
        auto column = columns_.find(columnNumber);
        if (column == columns_.end()) continue;
        // Cells below the span are lifted as well, since append() can only add at the end of a
        // column.
        std::vector<Lifted> lifted = liftFrom(column->first, column->second, firstRow, place, nullptr);
        // Reset for each column, or indexes of the previous column's lifted cells would be used.
        std::fill(slot.begin(), slot.end(), UINT32_MAX);
        // Counts the lifted cells that belong to the span. They come first, and their targets stay
        // within the span, so the first row past `lastRow` ends them.
        size_t inSpan = 0;
        for (; inSpan < lifted.size() && lifted[inSpan].row <= lastRow; ++inSpan)
            slot[static_cast<size_t>(lifted[inSpan].row - firstRow)] = static_cast<uint32_t>(inSpan);
        for (size_t i = 0; i < span; ++i)
            if (slot[i] != UINT32_MAX) {
                Lifted& cell = lifted[slot[i]];
                append(column->second, cell.row, std::move(cell.cell));
            }
        for (size_t k = inSpan; k < lifted.size(); ++k) append(column->second, lifted[k].row, std::move(lifted[k].cell));
        if (column->second.blocks.empty()) columns_.erase(column);
    }
}

// Releases all cells of a column, copying them into `removed` first if that is given. The column's
// entry in the map is left for the caller to remove.
void SparseStorage::dropColumn(int32_t column, Column& cells, OptimizedCellMap* removed) {
    for (Run& run : cells.blocks) {
        uint64_t mask = run.mask;
        const unsigned count = run.count();
        for (unsigned index = 0; index < count; ++index) {
            unsigned bit = static_cast<unsigned>(std::countr_zero(mask));
            mask &= mask - 1;
            if (removed) {
                removed->emplace(CellAddress(static_cast<int32_t>(int64_t{run.blockRow} * 64 + bit), column),
                                 entryOf(run, index));
            }
            release(run, index);
        }
        cellCount_ -= count;
    }
    cells.blocks.clear();
}

void SparseStorage::insertColumns(uint64_t at, uint64_t count) {
    if (count == 0 || columns_.empty()) return;
    int64_t lastColumn = columns_.rbegin()->first;
    // Columns before `at` stay, so the range check is needed only if the last column moves.
    if (lastColumn >= clampIndex(at)) checkMovable<ColumnIndex>(lastColumn, count);
    // Map keys can't be changed in place, so the columns move into a new map under their new
    // numbers.
    std::map<int32_t, Column> moved;
    for (auto& [column, cells] : columns_) {
        // With `at` 3 and `count` 2, columns 2, 3, 5 become 2, 5, 7. The order is kept and no two
        // columns meet.
        int32_t target = column >= clampIndex(at) ? static_cast<int32_t>(column + int64_t(count)) : column;
        moved.emplace(target, std::move(cells));
    }
    columns_ = std::move(moved);
}

// Drops `count` columns from `at` on and moves the later ones left. With `at` 3 and `count` 2,
// columns 3 and 4 go and column 5 becomes 3.
void SparseStorage::shiftColumnsLeft(uint64_t at, uint64_t count) {
    if (count == 0) return;
    int64_t first = clampIndex(at);
    int64_t end = first + clampIndex(count);  // first column that stays
    std::map<int32_t, Column> moved;
    for (auto& [column, cells] : columns_) {
        if (column < first) {
            moved.emplace(column, std::move(cells));
        } else if (column >= end) {
            moved.emplace(static_cast<int32_t>(column - int64_t(count)), std::move(cells));
        } else {
            // The cells are released here rather than left to the old map, so that the store's
            // cell count follows.
            dropColumn(column, cells, nullptr);
        }
    }
    columns_ = std::move(moved);
}


}  // namespace spreadsheet::storage
