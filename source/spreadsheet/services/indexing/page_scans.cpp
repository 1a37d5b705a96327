/*
 * Cuts pages of rows into pieces by span, joins the pieces of a span once its pages are in, and
 * collects the packed results into one scan per column. A page from newPage() is started, filled
 * and passed to pageDone(), which hands out completed spans. Each span then goes through pack()
 * and keep(), and finish() comes last. Spans share ownership of their pages, so a page returns to
 * the free list when its last holder lets go.
 */
#include "spreadsheet/services/indexing/page_scans.h"

#include <algorithm>

namespace spreadsheet::services::indexing {

// With S rows a span, the page [S - 10, S + 20) covers two spans: 10 rows go to the pieces of span
// 0 and 20 to those of span 1.
void PageScans::Page::start(uint64_t first, uint64_t rows) {
    first_ = first;
    end_ = first + rows;
    firstSpan_ = static_cast<size_t>(first / ColumnScan::kSpanRows);
    // The last row is end_ - 1, so a page ending exactly on a span border does not claim the next
    // span. Zero rows are handled apart because end_ - 1 could wrap.
    spans_ = rows == 0 ? 0 : static_cast<size_t>((end_ - 1) / ColumnScan::kSpanRows) + 1 - firstSpan_;
    for (size_t k = 0; k < spans_; ++k) {
        const uint64_t spanBegin = (firstSpan_ + k) * ColumnScan::kSpanRows;
        const uint64_t from = std::max(first_, spanBegin);
        const uint64_t to = std::min(end_, spanBegin + ColumnScan::kSpanRows);
        for (size_t column = 0; column < columns_; ++column)
            pieces_[k * columns_ + column].start(firstSpan_ + k, static_cast<size_t>(to - from));
    }
}

void PageScans::Span::pack() {
    // Each thread has its own buffers, so spans can be packed at the same time. They belong to the
    // owner, which must outlive this call.
    Packing& packing = owner_->packings_.local();
    const size_t columns = owner_->columns_;
    packed_.clear();
    packed_.reserve(columns);
    for (size_t column = 0; column < columns; ++column) {
        packing.whole.start(span_);
        for (const auto& page : pages_) {
            // A page's pieces cover its first span and possibly the next.
            if (span_ < page->firstSpan_ || span_ >= page->firstSpan_ + page->spans_) continue;
            packing.whole.append(page->pieces_[(span_ - page->firstSpan_) * page->columns_ + column]);
        }
        packed_.push_back(ColumnScan::pack(packing.whole, packing.sortScratch));
    }
    // The pages go back to be gathered into again once no span needs them.
    pages_.clear();
}

PageScans::PageScans(size_t columns) : columns_(columns), kept_(columns), free_(std::make_shared<FreePages>()) {}

std::shared_ptr<PageScans::Page> PageScans::newPage() {
    std::unique_ptr<Page> page;
    {
        std::lock_guard lock(free_->mutex);
        if (!free_->pages.empty()) {
            page = std::move(free_->pages.back());
            free_->pages.pop_back();
        }
    }
    if (!page) page.reset(new Page(columns_));
    // The deleter holds its own reference to the free list, so a page can still be given back
    // after the PageScans is gone.
    return std::shared_ptr<Page>(page.release(), [free = free_](Page* given) {
        std::unique_ptr<Page> owned(given);
        try {
            std::lock_guard lock(free->mutex);
            free->pages.push_back(std::move(owned));
        } catch (...) {
            // Not kept: freed here.
        }
    });
}

std::vector<std::unique_ptr<PageScans::Span>> PageScans::pageDone(std::shared_ptr<const Page> page) {
    std::vector<std::unique_ptr<Span>> done;
    for (size_t k = 0; k < page->spans_; ++k) {
        const size_t span = page->firstSpan_ + k;
        // The page has reached a later span, so no more rows can come for the open one.
        if (open_ && open_->span_ != span) done.push_back(std::move(open_));
        if (!open_) {
            open_ = std::make_unique<Span>();
            open_->owner_ = this;
            open_->span_ = span;
        }
        open_->pages_.push_back(page);
    }
    // A page that ends where its last span ends completes that span too.
    if (open_ && page->end_ == (open_->span_ + 1) * ColumnScan::kSpanRows) done.push_back(std::move(open_));
    return done;
}

std::unique_ptr<PageScans::Span> PageScans::lastSpan() { return std::move(open_); }

// kept_ has no lock, so calls must not overlap. finish() adopts the spans in the order they were
// kept here.
void PageScans::keep(Span& span) {
    for (size_t column = 0; column < span.packed_.size() && column < columns_; ++column)
        kept_[column].push_back(std::move(span.packed_[column]));
    span.packed_.clear();
}

std::vector<ColumnScan> PageScans::finish(uint64_t rows) {
    std::vector<ColumnScan> scans;
    scans.reserve(columns_);
    for (size_t column = 0; column < columns_; ++column) {
        ColumnScan& scan = scans.emplace_back(rows);
        for (ColumnScan::PackedSpan& packed : kept_[column]) scan.adopt(std::move(packed));
        kept_[column].clear();
    }
    return scans;
}

}  // namespace spreadsheet::services::indexing
