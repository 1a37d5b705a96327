#pragma once
// The order of a paged table's pages: which page holds which rows. Each page
// holds its own number of consecutive rows (at most kRowsPerPage), so rows
// go in or out by growing or shrinking the pages they fall in, splitting a
// page that grows too large and dropping one left with no rows: no other
// page is read or written, and every later page's first row moves by a sum.
//
// A store filled in order has pages of kRowsPerPage rows, page i with id i
// (its file "page_<i>.bin"); the directory then holds just that and the
// meta file need not list it. Rows past the listed pages fall in pages laid
// out the same way after them: the last page's room up to kRowsPerPage rows,
// then pages of kRowsPerPage rows whose ids count on from the next free id.
// What a reader finds there is what a store filled in order has there.

#include <cstdint>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

namespace spreadsheet::storage::paged {

// Where a row lies: the page (its id and place in the order) and the rows it
// covers, [first, first + rows). For a row past the listed pages, rows is the
// page's room.
struct PageSlot {
    int32_t id = 0;
    int64_t index = 0;
    int64_t first = 0;
    int32_t rows = 0;

    int64_t end() const { return first + rows; }
    int32_t local(int64_t row) const { return static_cast<int32_t>(row - first); }
};

class PageDirectory {
public:
    // A page id and its row count, as the meta file lists them.
    using Entry = std::pair<int32_t, int32_t>;

    // No pages listed; ids start from 0.
    void clear();
    // Rows the listed pages cover.
    int32_t rowCount() const { return static_cast<int32_t>(starts.back()); }
    int64_t pageCount() const { return static_cast<int64_t>(ids.size()); }
    int32_t nextId() const { return next; }

    // The page of a row (0 or more), listed or past the listed ones.
    PageSlot locate(int64_t row) const;
    // The page at a place in the order, listed or past the listed ones.
    PageSlot slotAt(int64_t index) const;
    // The place of a page in the order; -1 for an id no page has.
    int64_t indexOf(int32_t id) const;

    // Lists pages up to `rows` rows, laid out as past the listed ones.
    void growTo(int32_t rows);
    // A page's row count changes (1 or more); the later pages move.
    void resize(int64_t index, int32_t rows);
    // Pages [first, last) leave the order.
    void erase(int64_t first, int64_t last);
    // The same, answering the pages that left (their ids stay given out).
    std::vector<Entry> take(int64_t first, int64_t last);
    // Pages that take() answered come back into the order at `index`.
    void put(int64_t index, std::span<const Entry> pages);
    // The page at `index` gives way to pages of the given row counts (each 1
    // or more), the first keeping its id and the others taking new ones;
    // gives the ids in order.
    std::vector<int32_t> split(int64_t index, std::span<const int32_t> rows);
    // `count` new ids, given out now though no page has them yet.
    std::vector<int32_t> reserveIds(int64_t count);

    // True when the pages are those of a store filled in order: page i with
    // id i and kRowsPerPage rows (the last one fewer), and no id given out
    // beyond them. The meta file then need not list them.
    bool isUniform() const;
    std::vector<Entry> entries() const;
    // The pages read back from a meta file: false, leaving the directory as
    // it was, when they are not a sound order of `rowCount` rows (an id
    // twice, negative or not below `nextId`, a page of no rows or too many).
    bool assign(std::span<const Entry> entries, int32_t nextId, int32_t rowCount);

private:
    // The first rows of the pages from `index` on follow the row counts.
    void restart(int64_t index);
    void relist();

    std::vector<int32_t> ids;
    std::vector<int32_t> counts;
    // starts[i]: the first row of page i; one more entry, the rows covered.
    std::vector<int64_t> starts{0};
    std::unordered_map<int32_t, int64_t> places;
    int32_t next = 0;
};

}  // namespace spreadsheet::storage::paged
