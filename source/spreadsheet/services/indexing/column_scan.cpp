/*
 * Turns a column's values into one index in two stages. Each span of rows is first gathered into
 * per-kind lists by a SpanGatherer, then packed into that span's slot, either directly with
 * finishSpan or through pack and a later adopt. Once the spans are in, counts adds up their
 * tallies, chooseValueKind settles on a kind from them, and take joins the packed entries of that
 * kind into a structure and lists the rows it leaves out. The tallies can also follow later edits
 * through remove, removeCounts and shiftRows, so the kind can be chosen again without another
 * scan.
 */
#include "spreadsheet/services/indexing/column_scan.h"

#include <algorithm>
#include <cmath>

#include "spreadsheet/services/indexing/index_text.h"
#include "spreadsheet/services/persistence/csv_type_detector.h"

namespace spreadsheet::services::indexing {

using core::types::CellType;

namespace {

// Hints have their own numbering, apart from the kind codes chooseValueKind returns: hint 2 gives
// kind 2, but hint 3 gives kind 4 and hint 1 gives 3, 5, 6 or 7.
constexpr int32_t kHintNumeric = 1;
constexpr int32_t kHintText = 2;
constexpr int32_t kHintBoolean = 3;

// Slot of a range kind in the per-kind arrays: Number, Date, Time, DateTime.
int rangeSlot(int32_t kind) {
    switch (kind) {
        case 3: return 0;
        case 5: return 1;
        case 6: return 2;
        case 7: return 3;
        default: return -1;
    }
}

// Offsets are kept in 16 bits relative to the span's first row, so a span may hold at most 65536
// rows; adding the base gives the column row back.
void appendRows(const KeySpan& span, RowList& out) {
    for (uint16_t offset : span.offsets) out.push_back(span.base + offset);
}

void append(const RowList& rows, RowList& out) { out.insert(out.end(), rows.begin(), rows.end()); }

}  // namespace

// ---- kind choice ----

void ValueKindCounts::add(const CellValue& value) {
    const CellType type = value.type();
    if (type == CellType::Empty) return;
    ++nonEmpty;
    switch (type) {
        case CellType::Text: ++text; break;
        case CellType::Number: ++number; break;
        case CellType::Boolean: ++boolean; break;
        case CellType::Date: ++date; break;
        case CellType::Time: ++time; break;
        case CellType::DateTime: ++dateTime; break;
        default: break;
    }
    // Set once, by the earliest value that has a range slot, so values must be added in row order.
    // Texts and booleans have slot -1 and leave it alone.
    if (firstNumberLike == 0 && rangeSlot(static_cast<int32_t>(type)) >= 0) firstNumberLike = static_cast<int32_t>(type);
}

void ValueKindCounts::addCounts(const ValueKindCounts& later) {
    nonEmpty += later.nonEmpty;
    text += later.text;
    number += later.number;
    boolean += later.boolean;
    date += later.date;
    time += later.time;
    dateTime += later.dateTime;
    // The earlier rows win, which is why the argument must hold the rows that follow these.
    if (firstNumberLike == 0) firstNumberLike = later.firstNumberLike;
}

int32_t chooseValueKind(const ValueKindCounts& counts, int32_t hint) {
    if (hint == kHintNumeric) {
        // A date-like value before the first number decides; otherwise numbers.
        return counts.firstNumberLike == 0 ? 3 : counts.firstNumberLike;
    }
    if (hint == kHintText) return 2;
    if (hint == kHintBoolean) return 4;
    // Hints are answered before this test, so a hinted column without values still gets its hinted
    // kind. Without a hint it gets 0, for which take returns nothing but the counts.
    if (counts.rows == 0 || counts.nonEmpty == 0) return 0;
    // Integer division with a strict comparison means a true majority: of 5 values half is 2 and 3
    // dates suffice, while of 4 values half is also 2 and 2 dates do not.
    const uint64_t half = counts.nonEmpty / 2;
    if (counts.date > half) return 5;
    if (counts.time > half) return 6;
    if (counts.dateTime > half) return 7;
    if (counts.text <= half) {
        // Numbers win ties: 5 numbers and 5 texts give 3. With 4 texts, 3 numbers and 3 booleans
        // the numbers fall behind the texts, and since texts outnumber booleans the answer is 2.
        if (counts.number < counts.text || counts.number < counts.boolean) return counts.text < counts.boolean ? 4 : 2;
        return 3;
    }
    // Mostly texts: the CSV detector looks at what the first ones say.
    persistence::CSVTypeDetector detector;
    const int32_t detected = detector.classifyValues(counts.leading, ValueKindCounts::kLeadingValues);
    // Any code but 0 and 2 becomes the column's kind, so a column of text values can get a range
    // or boolean kind. For a range kind, take then lists the text rows as unindexed.
    return detected == 0 || detected == 2 ? 2 : detected;
}

void ValueKindCounts::remove(const CellValue& value) {
    const CellType type = value.type();
    if (type == CellType::Empty) return;
    // Stops at zero, because an unsigned count would wrap to a huge number and look like a
    // majority to chooseValueKind.
    auto down = [](uint64_t& count) { count -= count > 0 ? 1 : 0; };
    down(nonEmpty);
    switch (type) {
        case CellType::Text: down(text); break;
        case CellType::Number: down(number); break;
        case CellType::Boolean: down(boolean); break;
        case CellType::Date: down(date); break;
        case CellType::Time: down(time); break;
        case CellType::DateTime: down(dateTime); break;
        default: break;
    }
}

void ValueKindCounts::removeCounts(const ValueKindCounts& gone) {
    // Takes off no more than is there, for the same reason as in remove.
    auto down = [](uint64_t& count, uint64_t by) { count -= std::min(count, by); };
    down(nonEmpty, gone.nonEmpty);
    down(text, gone.text);
    down(number, gone.number);
    down(boolean, gone.boolean);
    down(date, gone.date);
    down(time, gone.time);
    down(dateTime, gone.dateTime);
}

bool ValueKindCounts::shiftRows(const RowShift& shift, const ValueKindCounts& removed,
                                const std::function<CellValue(uint64_t row)>& readValue) {
    removeCounts(removed);
    const uint64_t before = rows;
    // Both questions are put with the old row count. If 3 rows were added and 5 deleted among 100,
    // the result is 98.
    rows = rows + shift.addedWithin(before) - shift.deletedBelow(before);
    // The first values again, walked in the order they stand after the
    // change: kept ones, new empty rows, and rows from beyond those kept.
    const size_t wanted = static_cast<size_t>(std::min<uint64_t>(rows, kLeadingValues));
    // Steps are read in old row numbers and in ascending order. With ten values kept and one step
    // at row 2 that deletes 5 rows and adds none, old rows 0, 1, 7, 8 and 9 are reused and new
    // rows 5 to 9 are read.
    std::vector<CellValue> fresh;
    fresh.reserve(wanted);
    uint64_t oldRow = 0;
    auto takeOld = [&](uint64_t end) {
        for (; oldRow < end && fresh.size() < wanted; ++oldRow) {
            if (oldRow < leading.size()) {
                fresh.push_back(leading[oldRow]);
            } else {
                // By now the counts and rows have moved on while the leading values are still the
                // old ones, so after a false result these tallies no longer describe one state of
                // the column.
                if (!readValue) return false;
                // One entry is pushed per new row from row 0 on, so the current size is the row
                // number after the change. The reader must therefore see the column as already
                // edited.
                fresh.push_back(readValue(fresh.size()));
            }
        }
        return true;
    };
    for (const RowShift::Step& step : shift.steps()) {
        if (fresh.size() >= wanted) break;
        if (!takeOld(step.at)) return false;
        for (uint64_t k = 0; k < step.added && fresh.size() < wanted; ++k) fresh.emplace_back();
        oldRow = step.at + step.gone;
    }
    // No end is needed after the last step: the loop stops at `wanted`, which is no larger than
    // the new row count.
    if (!takeOld(UINT64_MAX)) return false;
    leading = std::move(fresh);
    return true;
}

// ---- gathering ----

void ColumnScan::SpanGatherer::start(size_t span, size_t rows) {
    span_ = span;
    base_ = span * kSpanRows;
    // Room for all the rows at once: untouched room costs no memory.
    text_.reserve(rows);
    for (auto& entries : range_) entries.reserve(rows);
    text_.clear();
    for (auto& entries : range_) entries.clear();
    emptyTexts_.clear();
    for (auto& rows : nonFinite_) rows.clear();
    trues_.clear();
    falses_.clear();
    others_.clear();
    counts_ = ValueKindCounts{};
}

void ColumnScan::SpanGatherer::add(uint32_t offset, const CellValue& value) {
    if (span_ == 0 && offset < ValueKindCounts::kLeadingValues) {
        // Pads the rows that were left out with empty values: a first add at offset 3 gives three
        // empties and then the value. A smaller offset than the last would cut off values already
        // kept, hence the ascending order.
        counts_.leading.resize(offset);
        counts_.leading.push_back(value);
    }
    const CellType type = value.type();
    if (type == CellType::Empty) return;
    counts_.add(value);
    const uint64_t row = base_ + offset;
    const auto at = static_cast<uint16_t>(offset);
    switch (type) {
        case CellType::Text: {
            const std::string_view text = value.textView();
            if (text.empty()) {
                // Empty texts get no key entry, so their rows are kept apart.
                emptyTexts_.push_back(row);
            } else {
                text_.push_back({textKey(text), at});
            }
            return;
        }
        case CellType::Boolean:
            (value.asBoolean() ? trues_ : falses_).push_back(row);
            return;
        default:
            break;
    }
    const int slot = rangeSlot(static_cast<int32_t>(type));
    // Kinds without a slot, and values that yield no reading, end up in others_, which take
    // reports as unindexed.
    const auto reading = slot >= 0 ? searchReading(value) : std::nullopt;
    if (!reading) {
        others_.push_back(row);
        return;
    }
    range_[slot].push_back({RangeIndex::orderKey(*reading), at});
    // Such a row is in both lists. When its own kind is chosen, take reports it from here; when
    // another kind is chosen, it is reported from the range entries.
    if (!std::isfinite(*reading)) nonFinite_[slot].push_back(row);
}

// Must keep the same books as add does for a text value. The tallies are raised directly because
// the kind is known, and a text cannot change firstNumberLike.
void ColumnScan::SpanGatherer::addText(uint32_t offset, std::string_view text) {
    if (span_ == 0 && offset < ValueKindCounts::kLeadingValues) {
        counts_.leading.resize(offset);
        counts_.leading.push_back(CellValue::fromText(text));
    }
    ++counts_.nonEmpty;
    ++counts_.text;
    if (text.empty()) {
        emptyTexts_.push_back(base_ + offset);
    } else {
        text_.push_back({textKey(text), static_cast<uint16_t>(offset)});
    }
}

void ColumnScan::SpanGatherer::append(const SpanGatherer& piece) {
    // Offsets and rows are copied unchanged, which holds because both gatherers were started on
    // the same span and share its base.
    auto add = [](auto& to, const auto& from) { to.insert(to.end(), from.begin(), from.end()); };
    add(text_, piece.text_);
    for (size_t i = 0; i < 4; ++i) {
        add(range_[i], piece.range_[i]);
        add(nonFinite_[i], piece.nonFinite_[i]);
    }
    add(emptyTexts_, piece.emptyTexts_);
    add(trues_, piece.trues_);
    add(falses_, piece.falses_);
    add(others_, piece.others_);
    counts_.addCounts(piece.counts_);
    // Only the first rows of the first span are kept: a later piece holds
    // them only when nothing before it did.
    if (piece.counts_.leading.size() > counts_.leading.size()) counts_.leading = piece.counts_.leading;
}

// ---- the scan ----

ColumnScan::ColumnScan(uint64_t rowCount) : rowCount_(rowCount), parts_((rowCount + kSpanRows - 1) / kSpanRows) {}

// Writes just the slot of its own span, so threads finishing different spans do not meet, given a
// gatherer and scratch memory each. A span beyond the row count makes at throw.
void ColumnScan::finishSpan(SpanGatherer& g, KeyEntries& sortScratch) { packInto(g, sortScratch, parts_.at(g.span_)); }

ColumnScan::PackedSpan ColumnScan::pack(SpanGatherer& gatherer, KeyEntries& sortScratch) {
    PackedSpan packed;
    packed.span_ = gatherer.span_;
    packInto(gatherer, sortScratch, packed.part_);
    return packed;
}

void ColumnScan::adopt(PackedSpan&& packed) { parts_.at(packed.span_) = std::move(packed.part_); }

void ColumnScan::packInto(SpanGatherer& g, KeyEntries& sortScratch, Part& part) {
    part.text = SortedKeyRows::makeSpan(g.base_, g.text_, sortScratch);
    // Copied rather than moved, so the gatherer keeps its memory for the next span.
    auto copy = [](const ScratchVector<uint64_t>& from, RowList& to) { to.assign(from.begin(), from.end()); };
    for (size_t i = 0; i < 4; ++i) {
        part.range[i] = SortedKeyRows::makeSpan(g.base_, g.range_[i], sortScratch);
        copy(g.nonFinite_[i], part.nonFinite[i]);
    }
    copy(g.emptyTexts_, part.emptyTexts);
    copy(g.trues_, part.trues);
    copy(g.falses_, part.falses);
    copy(g.others_, part.others);
    part.counts = g.counts_;
}

void ColumnScan::scanAll(const ColumnValues& values) {
    SpanGatherer gatherer;
    KeyEntries sortScratch;
    for (size_t span = 0; span < parts_.size(); ++span) {
        const size_t base = span * kSpanRows;
        const size_t end = std::min<size_t>(values.size(), base + kSpanRows);
        // If the array ends before this span, `end` is below `base` and the difference would wrap;
        // the span is then finished with no values.
        gatherer.start(span, end > base ? end - base : 0);
        for (size_t i = base; i < end; ++i) gatherer.add(static_cast<uint32_t>(i - base), values[i]);
        finishSpan(gatherer, sortScratch);
    }
}

ValueKindCounts ColumnScan::counts() const {
    ValueKindCounts total;
    total.rows = rowCount_;
    // Parts stand in row order, so the first number-like kind found is that of the whole column.
    for (const Part& part : parts_) total.addCounts(part.counts);
    if (!parts_.empty()) total.leading = parts_.front().counts.leading;
    // Trailing empties may not have been gathered: a column of 4 rows with a value in row 0 alone
    // ends up with that value and three empties.
    total.leading.resize(std::min<uint64_t>(rowCount_, ValueKindCounts::kLeadingValues));
    return total;
}

ScannedColumn ColumnScan::take(int32_t kind) {
    ScannedColumn out;
    out.counts = std::make_shared<const ValueKindCounts>(counts());
    const int slot = rangeSlot(kind);
    // Booleans return early: rows of other kinds are not listed as unindexed here.
    if (kind == 4) {
        BoolIndex index;
        for (const Part& part : parts_) {
            append(part.trues, index.trueRows);
            append(part.falses, index.falseRows);
        }
        index.valueCount = static_cast<uint32_t>(rowCount_);
        out.boolean = std::move(index);
        return out;
    }
    if (kind != 2 && slot < 0) return out;

    // The rows of non-empty values the structure does not answer for.
    RowList unindexed;
    for (const Part& part : parts_) {
        for (int i = 0; i < 4; ++i) {
            if (i == slot) {
                // Finite values of the chosen kind are answered by the structure, so just the
                // non-finite ones are listed.
                append(part.nonFinite[i], unindexed);
            } else {
                appendRows(part.range[i], unindexed);
            }
        }
        // For kind 2 the texts are the index's own entries, and empty texts are then in neither
        // the index nor this list.
        if (kind != 2) {
            appendRows(part.text, unindexed);
            append(part.emptyTexts, unindexed);
        }
        append(part.trues, unindexed);
        append(part.falses, unindexed);
        append(part.others, unindexed);
    }
    // Rows were collected kind by kind. In a number column with a text in row 2 and a date in row
    // 5, the 5 is appended before the 2.
    std::sort(unindexed.begin(), unindexed.end());
    unindexed.erase(std::unique(unindexed.begin(), unindexed.end()), unindexed.end());
    out.unindexed = std::move(unindexed);

    SortedKeyRows entries;
    for (Part& part : parts_) {
        // Moves the chosen entries out of the parts, so a second take could not build the index
        // again, though counts still works.
        entries.addSpan(std::move(kind == 2 ? part.text : part.range[slot]));
    }
    if (kind == 2) {
        ARTIndex index;
        index.adopt(std::move(entries));
        out.textKey = std::move(index);
    } else {
        RangeIndex index;
        index.adopt(std::move(entries), kind);
        out.range = std::move(index);
    }
    return out;
}

}  // namespace spreadsheet::services::indexing
