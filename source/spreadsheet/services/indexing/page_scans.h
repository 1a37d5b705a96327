#pragma once
// The basic-index scans of a table's columns gathered from its values while
// a paged import parses them: each page's values are gathered on the worker
// that parses the page, into pieces of the spans of ColumnScan::kSpanRows
// rows its rows fall in, and a span is packed (sorted) as soon as the pages
// it covers are all in, beside the parsing and writing of later pages. So
// the columns' indexes need no second reading of the table.

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include <tbb/enumerable_thread_specific.h>

#include "spreadsheet/services/indexing/column_scan.h"

namespace spreadsheet::services::indexing {

class PageScans {
public:
    // One page's values, gathered by column into the spans its rows fall in
    // (a page is shorter than a span, so at most two of them).
    class Page {
    public:
        // Starts over for the index rows [first, first + rows) of the scans' columns.
        void start(uint64_t first, uint64_t rows);
        // Values of one column come in ascending rows; empty ones may be left out.
        void add(size_t column, uint64_t indexRow, const CellValue& value) {
            const size_t span = static_cast<size_t>(indexRow / ColumnScan::kSpanRows);
            pieces_[(span - firstSpan_) * columns_ + column].add(
                static_cast<uint32_t>(indexRow % ColumnScan::kSpanRows), value);
        }

        void addText(size_t column, uint64_t indexRow, std::string_view text) {
            const size_t span = static_cast<size_t>(indexRow / ColumnScan::kSpanRows);
            pieces_[(span - firstSpan_) * columns_ + column].addText(
                static_cast<uint32_t>(indexRow % ColumnScan::kSpanRows), text);
        }

    private:
        friend class PageScans;
        explicit Page(size_t columns) : columns_(columns), pieces_(2 * columns) {}
        size_t columns_;
        uint64_t first_ = 0;
        uint64_t end_ = 0;
        size_t firstSpan_ = 0;
        size_t spans_ = 0;
        std::vector<ColumnScan::SpanGatherer> pieces_;  // [(span - firstSpan_) * columns_ + column]
    };

    // A span whose pages are all in, packed by pack() (on any thread).
    class Span {
    public:
        void pack();

    private:
        friend class PageScans;
        PageScans* owner_ = nullptr;
        size_t span_ = 0;
        std::vector<std::shared_ptr<const Page>> pages_;
        std::vector<ColumnScan::PackedSpan> packed_;  // one a column once packed
    };

    explicit PageScans(size_t columns);
    PageScans(const PageScans&) = delete;
    PageScans& operator=(const PageScans&) = delete;

    size_t columns() const { return columns_; }
    // A page to gather into, fresh or one given back; it goes back by itself
    // when the spans it fed are packed.
    std::shared_ptr<Page> newPage();
    // Takes the pages in ascending rows, without gaps, the first starting at
    // index row 0; answers the spans they complete, to be packed.
    std::vector<std::unique_ptr<Span>> pageDone(std::shared_ptr<const Page> page);
    // After the last page: the span still open, if any.
    std::unique_ptr<Span> lastSpan();
    // Keeps a packed span's columns.
    void keep(Span& span);
    // The scans of `rows` index rows from every span kept; the scans are
    // given away.
    std::vector<ColumnScan> finish(uint64_t rows);

private:
    // What a thread packs a span with: the span's pieces put together, and
    // memory to sort them in.
    struct Packing {
        ColumnScan::SpanGatherer whole;
        KeyEntries sortScratch;
    };

    // Pages given back, kept with their memory for the next ones; shared
    // with the pages out, which may outlive the scans.
    struct FreePages {
        std::mutex mutex;
        std::vector<std::unique_ptr<Page>> pages;
    };

    size_t columns_;
    std::unique_ptr<Span> open_;
    std::vector<std::vector<ColumnScan::PackedSpan>> kept_;  // per column
    tbb::enumerable_thread_specific<Packing> packings_;
    std::shared_ptr<FreePages> free_;
};

}  // namespace spreadsheet::services::indexing
