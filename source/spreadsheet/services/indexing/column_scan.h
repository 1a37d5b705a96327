#pragma once
// Builds the basic index of one column from its values read in spans of
// SortedKeyRows::kSpanRows rows. Each span is gathered on its own (spans may
// be gathered on different threads) into packed per-kind entries; once all
// spans are in, the column's kind is chosen from what was seen and the
// structures of that kind are made. A value is read once and never copied.

#include <array>
#include <functional>
#include <cstdint>
#include <vector>

#include "spreadsheet/services/indexing/compact_indexes.h"

namespace spreadsheet::services::indexing {

// What choosing a column's kind looks at: how many values of each kind, the
// kind of the first number-like value and the first values.
struct ValueKindCounts {
    uint64_t nonEmpty = 0;
    uint64_t text = 0;
    uint64_t number = 0;
    uint64_t boolean = 0;
    uint64_t date = 0;
    uint64_t time = 0;
    uint64_t dateTime = 0;
    // Number (3), Date (5), Time (6) or DateTime (7) of the first value of
    // those kinds; 0 when there is none.
    int32_t firstNumberLike = 0;
    uint64_t rows = 0;
    // The first values of the column (at most kLeadingValues), empties included.
    std::vector<CellValue> leading;
    static constexpr size_t kLeadingValues = 10;

    void add(const CellValue& value);
    // Adds the kind counts of values that come after these (their first
    // number-like kind counts when these have none); rows and leading values
    // stay.
    void addCounts(const ValueKindCounts& later);
    // Takes back one add of the value (the first number-like kind stays).
    void remove(const CellValue& value);
    // Takes back the adds `gone` counted (its kind counts; rows, leading
    // values and the first number-like kind stay).
    void removeCounts(const ValueKindCounts& gone);
    // Follows a row edit: `removed` counts the non-empty values of the
    // deleted rows (an add of each); a first value that moved in from beyond
    // the ones kept is asked of `readValue` (its row after the change).
    // False when one is needed and there is no reader.
    bool shiftRows(const RowShift& shift, const ValueKindCounts& removed,
                   const std::function<CellValue(uint64_t row)>& readValue);
};

// The index kind of a column: hint 1 numeric, 2 text, 3 boolean, anything
// else decided from the counts.
int32_t chooseValueKind(const ValueKindCounts& counts, int32_t hint);

class ColumnScan {
public:
    static constexpr uint64_t kSpanRows = SortedKeyRows::kSpanRows;

    // Gathers one span's values: add them in ascending row order.
    class SpanGatherer {
    public:
        // Starts span `span` afresh (its memory is reused), with room for
        // `rows` rows at once.
        void start(size_t span, size_t rows = kSpanRows);
        // `offset` is the row's position within the span; empty values may be left out.
        void add(uint32_t offset, const CellValue& value);
        // add of a text value holding `text`, without a value made of it.
        void addText(uint32_t offset, std::string_view text);
        // Adds what a gatherer of the same span gathered apart, from rows
        // after every row gathered here.
        void append(const SpanGatherer& piece);

    private:
        friend class ColumnScan;
        size_t span_ = 0;
        uint64_t base_ = 0;
        KeyEntries text_;
        std::array<KeyEntries, 4> range_;
        ScratchVector<uint64_t> emptyTexts_;
        std::array<ScratchVector<uint64_t>, 4> nonFinite_;
        ScratchVector<uint64_t> trues_;
        ScratchVector<uint64_t> falses_;
        ScratchVector<uint64_t> others_;
        ValueKindCounts counts_;
    };

    // One span packed apart from any scan (pack), for the scan of a column
    // whose row count was not known yet as it was gathered (adopt).
    class PackedSpan;

    explicit ColumnScan(uint64_t rowCount);
    uint64_t rowCount() const { return rowCount_; }
    size_t spanCount() const { return parts_.size(); }
    // Packs a gathered span, sorting in `sortScratch` (memory kept for the
    // next span). Different spans may be finished at once.
    void finishSpan(SpanGatherer& gatherer, KeyEntries& sortScratch);
    static PackedSpan pack(SpanGatherer& gatherer, KeyEntries& sortScratch);
    // Takes a packed span of this scan's rows in as if it was finished here.
    void adopt(PackedSpan&& packed);
    // Gathers every value of an array, span by span.
    void scanAll(const ColumnValues& values);

    // The counts of every finished span.
    ValueKindCounts counts() const;
    // The structures of `kind` (a CellType code); the scan gives its
    // entries away.
    ScannedColumn take(int32_t kind);

private:
    // One span's packed entries and the rows of its other values.
    struct Part {
        KeySpan text;
        std::array<KeySpan, 4> range;  // Number, Date, Time, DateTime
        RowList emptyTexts;            // Text values holding ""
        std::array<RowList, 4> nonFinite;
        RowList trues;
        RowList falses;
        RowList others;  // non-empty values of no indexed kind
        ValueKindCounts counts;
    };

    static void packInto(SpanGatherer& gatherer, KeyEntries& sortScratch, Part& part);

    uint64_t rowCount_;
    std::vector<Part> parts_;
};

class ColumnScan::PackedSpan {
private:
    friend class ColumnScan;
    size_t span_ = 0;
    Part part_;
};

}  // namespace spreadsheet::services::indexing
