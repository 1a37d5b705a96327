/*
 * Keeps the order of a paged table's pages in parallel arrays of ids and row counts, with running
 * sums of the counts giving each page's first row and a hash map leading from an id back to its
 * place. Lookups binary-search the sums, or compute a slot when the row or place lies past the
 * listed pages. Edits change ids and counts first, then rebuild the sums from the first changed
 * place, and rebuild the map if places moved.
 */
#include "spreadsheet/storage/paged/page_directory.h"

#include <algorithm>
#include <limits>
#include <unordered_set>

#include "spreadsheet/storage/paged/page.h"

namespace spreadsheet::storage::paged {

namespace {

// Ids past the last one a table of the largest row count could need are
// never handed out: the id of a page past the listed ones stays an int32.
int32_t idAfter(int32_t base, int64_t steps) {
    return static_cast<int32_t>(std::min<int64_t>(int64_t{base} + steps, std::numeric_limits<int32_t>::max()));
}

}  // namespace

void PageDirectory::clear() {
    ids.clear();
    counts.clear();
    // The single 0 stays even with no pages, so starts.back() is valid and gives 0 rows.
    starts.assign(1, 0);
    places.clear();
    next = 0;
}

PageSlot PageDirectory::locate(int64_t row) const {
    row = std::max<int64_t>(row, 0);
    if (row < starts.back()) {
        // The last entry is the total, not a page, so the search leaves it out. With starts {0, 3,
        // 10}, row 3 finds no greater start in {0, 3}, and one step back gives page 1.
        const auto after = std::upper_bound(starts.begin(), starts.end() - 1, row);
        return slotAt(after - starts.begin() - 1);
    }
    // A row in the last page's unused room still belongs to that page, so the slot is widened to
    // the full page size.
    const int64_t listed = pageCount();
    if (listed > 0 && row < starts[static_cast<size_t>(listed - 1)] + kRowsPerPage) {
        PageSlot last = slotAt(listed - 1);
        last.rows = kRowsPerPage;
        return last;
    }
    const int64_t tailFirst = listed > 0 ? starts[static_cast<size_t>(listed - 1)] + kRowsPerPage : 0;
    return slotAt(listed + (row - tailFirst) / kRowsPerPage);
}

PageSlot PageDirectory::slotAt(int64_t index) const {
    const int64_t listed = pageCount();
    if (index < listed) {
        const auto i = static_cast<size_t>(index);
        return {ids[i], index, starts[i], counts[i]};
    }
    // Counted from the last page's first row plus a full page, not from the rows covered: the room
    // left in that page comes before any new page.
    const int64_t tailFirst = listed > 0 ? starts[static_cast<size_t>(listed - 1)] + kRowsPerPage : 0;
    const int64_t step = index - listed;
    return {idAfter(next, step), index, tailFirst + step * kRowsPerPage, kRowsPerPage};
}

int64_t PageDirectory::indexOf(int32_t id) const {
    // The inverse of slotAt past the listed pages: with 3 listed and next at 5, id 6 is place 4.
    // An id below next that is not in the order, such as a reserved one, gives -1.
    if (id >= next) return pageCount() + (id - next);
    const auto found = places.find(id);
    return found == places.end() ? -1 : found->second;
}

void PageDirectory::growTo(int32_t rows) {
    if (rows <= rowCount()) return;
    // The last listed page is filled up before any page is added, which keeps its id and place.
    if (!counts.empty()) {
        const int64_t last = starts[starts.size() - 2];
        counts.back() = static_cast<int32_t>(std::min<int64_t>(kRowsPerPage, rows - last));
        starts.back() = last + counts.back();
    }
    while (starts.back() < rows) {
        const auto count = static_cast<int32_t>(std::min<int64_t>(kRowsPerPage, rows - starts.back()));
        // Must come before the push to ids, while pageCount() is still the new page's place.
        places.emplace(next, pageCount());
        ids.push_back(next);
        next = idAfter(next, 1);
        counts.push_back(count);
        starts.push_back(starts.back() + count);
    }
}

void PageDirectory::resize(int64_t index, int32_t rows) {
    counts[static_cast<size_t>(index)] = rows;
    // The order is unchanged, so the id map needs no rebuild.
    restart(index);
}

void PageDirectory::erase(int64_t first, int64_t last) {
    if (first >= last) return;
    ids.erase(ids.begin() + first, ids.begin() + last);
    counts.erase(counts.begin() + first, counts.begin() + last);
    // starts[first] depends only on the pages before it, so it is still right and restart can sum
    // on from it. next is left alone, so the erased ids are not handed out again.
    starts.resize(ids.size() + 1);
    restart(first);
    relist();
}

std::vector<PageDirectory::Entry> PageDirectory::take(int64_t first, int64_t last) {
    std::vector<Entry> taken;
    if (first >= last) return taken;
    taken.reserve(static_cast<size_t>(last - first));
    for (auto i = static_cast<size_t>(first); i < static_cast<size_t>(last); ++i) taken.emplace_back(ids[i], counts[i]);
    erase(first, last);
    return taken;
}

void PageDirectory::put(int64_t index, std::span<const Entry> pages) {
    if (pages.empty()) return;
    const auto at = static_cast<std::ptrdiff_t>(index);
    std::vector<int32_t> newIds, newCounts;
    newIds.reserve(pages.size());
    newCounts.reserve(pages.size());
    for (const auto& [id, rows] : pages) {
        newIds.push_back(id);
        newCounts.push_back(rows);
    }
    ids.insert(ids.begin() + at, newIds.begin(), newIds.end());
    counts.insert(counts.begin() + at, newCounts.begin(), newCounts.end());
    starts.resize(ids.size() + 1);
    restart(index);
    relist();
}

std::vector<int32_t> PageDirectory::split(int64_t index, std::span<const int32_t> rows) {
    const auto at = static_cast<size_t>(index);
    // Needs at least one row count. Splitting id 4 into {6, 4} rows with next at 9 gives ids 4 and
    // 9, and next becomes 10.
    std::vector<int32_t> pieces{ids[at]};
    for (size_t k = 1; k < rows.size(); ++k) {
        pieces.push_back(next);
        next = idAfter(next, 1);
    }
    counts[at] = rows[0];
    ids.insert(ids.begin() + static_cast<std::ptrdiff_t>(at) + 1, pieces.begin() + 1, pieces.end());
    counts.insert(counts.begin() + static_cast<std::ptrdiff_t>(at) + 1, rows.begin() + 1, rows.end());
    starts.resize(ids.size() + 1);
    restart(index);
    relist();
    return pieces;
}

std::vector<int32_t> PageDirectory::reserveIds(int64_t count) {
    std::vector<int32_t> given;
    given.reserve(static_cast<size_t>(std::max<int64_t>(count, 0)));
    for (int64_t k = 0; k < count; ++k) {
        given.push_back(next);
        next = idAfter(next, 1);
    }
    return given;
}

void PageDirectory::restart(int64_t index) {
    // Relies on starts having one entry more than counts and on starts[index] being right already.
    for (auto i = static_cast<size_t>(std::max<int64_t>(index, 0)); i < counts.size(); ++i)
        starts[i + 1] = starts[i] + counts[i];
}

void PageDirectory::relist() {
    places.clear();
    places.reserve(ids.size());
    for (size_t i = 0; i < ids.size(); ++i) places.emplace(ids[i], static_cast<int64_t>(i));
}

bool PageDirectory::isUniform() const {
    // Fails once an id was reserved or a page erased, since next then exceeds the page count.
    if (next != pageCount()) return false;
    for (size_t i = 0; i < ids.size(); ++i)
        if (ids[i] != static_cast<int32_t>(i) || (i + 1 < ids.size() && counts[i] != kRowsPerPage)) return false;
    return true;
}

std::vector<PageDirectory::Entry> PageDirectory::entries() const {
    std::vector<Entry> listed;
    listed.reserve(ids.size());
    for (size_t i = 0; i < ids.size(); ++i) listed.emplace_back(ids[i], counts[i]);
    return listed;
}

bool PageDirectory::assign(std::span<const Entry> entries, int32_t nextId, int32_t rowCount) {
    if (nextId < 0) return false;
    // Summed in 64 bits, so many entries cannot overflow before the comparison with rowCount. All
    // checks come before the first change to the directory.
    int64_t total = 0;
    std::unordered_set<int32_t> seen;
    seen.reserve(entries.size());
    for (const auto& [id, rows] : entries) {
        if (id < 0 || id >= nextId || rows < 1 || rows > kRowsPerPage || !seen.insert(id).second) return false;
        total += rows;
    }
    if (total != rowCount) return false;
    ids.clear();
    counts.clear();
    for (const auto& [id, rows] : entries) {
        ids.push_back(id);
        counts.push_back(rows);
    }
    starts.assign(ids.size() + 1, 0);
    restart(0);
    relist();
    next = nextId;
    return true;
}

}  // namespace spreadsheet::storage::paged
