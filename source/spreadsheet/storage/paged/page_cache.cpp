#include "spreadsheet/storage/paged/page_cache.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <system_error>

#include "spreadsheet/storage/paged/paged_files.h"

namespace spreadsheet::storage::paged {

using core::types::CellValue;

namespace {

// The page id in a file name "page_<id>.bin", or false.
bool pageIdOfFileName(const std::string& name, int32_t& id) {
    size_t prefix = name.rfind("page_");
    size_t suffix = name.rfind(".bin");
    if (prefix == std::string::npos || suffix == std::string::npos || suffix <= prefix + 5) return false;
    const char* first = name.data() + prefix + 5;
    const char* last = name.data() + suffix;
    if (*first == '+') ++first;
    if (first == last || *first == '+') return false;
    auto [end, error] = std::from_chars(first, last, id);
    return error == std::errc() && end == last;
}

bool isPageFileName(const std::string& name) {
    return name.size() > 9 && name.starts_with("page_") && name.ends_with(".bin");
}

}  // namespace

PageCache::PageCache(std::filesystem::path folderPath, int32_t maxPageCount, int32_t columns)
    : maxPages(maxPageCount), folder(std::move(folderPath)), columnCount(columns) {
    std::filesystem::create_directories(folder);
}

std::filesystem::path PageCache::pageFilePath(int32_t id) const {
    char name[32];
    std::snprintf(name, sizeof(name), "page_%05d.bin", id);
    return folder / name;
}

Page* PageCache::getPage(int32_t id) {
    // Runs of lookups of one page, as in a scan, skip the map and the LRU list:
    // the page last returned is still the most recently used.
    if (lastPage != nullptr && lastPageId == id) {
        ++hits;
        return lastPage;
    }
    auto found = pages.find(id);
    if (found != pages.end()) {
        ++hits;
    } else {
        ++misses;
        if (!loadPage(id)) return nullptr;
        found = pages.find(id);
    }
    touch(id);
    lastPageId = id;
    lastPage = &found->second;
    return lastPage;
}

Page& PageCache::getOrCreatePage(int32_t id) {
    if (Page* page = getPage(id)) return *page;
    evictIfFull();
    auto [entry, inserted] = pages.emplace(id, Page::create(id, columnCount));
    touch(id);
    lastPageId = id;
    lastPage = &entry->second;
    return entry->second;
}

CellValue PageCache::getCell(int32_t row, int32_t col) {
    if (row < 0 || col < 0) return CellValue::empty();
    Page* page = getPage(row / kRowsPerPage);
    if (page == nullptr) return CellValue::empty();
    return page->getCell(row % kRowsPerPage, col);
}

void PageCache::setCell(int32_t row, int32_t col, const CellValue& value) {
    if (row < 0 || col < 0) return;
    getOrCreatePage(row / kRowsPerPage).setCell(row % kRowsPerPage, col, value);
    rowCount = std::max(rowCount, row + 1);
}

void PageCache::setRow(int32_t row, std::vector<CellValue> values) {
    if (row < 0) return;
    columnCount = std::max(columnCount, static_cast<int32_t>(values.size()));
    getOrCreatePage(row / kRowsPerPage).setRow(row % kRowsPerPage, std::move(values));
    rowCount = std::max(rowCount, row + 1);
}

void PageCache::touch(int32_t id) {
    if (id != lastPageId) lastPage = nullptr;
    // Sequential access touches the same page again and again.
    if (!lruOrder.empty() && lruOrder.back() == id) return;
    lruOrder.erase(std::remove(lruOrder.begin(), lruOrder.end(), id), lruOrder.end());
    lruOrder.push_back(id);
}

void PageCache::evictIfFull() {
    while (static_cast<int64_t>(pages.size()) >= maxPages && !lruOrder.empty()) evictOldest();
}

void PageCache::evictOldest() {
    if (lruOrder.empty()) return;
    int32_t id = lruOrder.front();
    auto found = pages.find(id);
    if (found != pages.end()) {
        // Written first: when the write fails the page stays, listed as before.
        if (found->second.dirty) writePageFile(id, found->second);
        if (lastPage == &found->second) lastPage = nullptr;
        sparePage = std::move(found->second);
        pages.erase(found);
        ++evictions;
    }
    lruOrder.erase(lruOrder.begin());
}

void PageCache::flushAll() {
    for (auto& [id, page] : pages)
        if (page.dirty) writePageFile(id, page);
}

void PageCache::savePage(int32_t id) {
    auto found = pages.find(id);
    if (found != pages.end() && found->second.dirty) writePageFile(id, found->second);
}

bool PageCache::pageExists(int32_t id) const {
    if (pages.contains(id)) return true;
    std::error_code error;
    return std::filesystem::exists(pageFilePath(id), error);
}

std::vector<int32_t> PageCache::scanPages() const {
    std::vector<int32_t> ids;
    ids.reserve(pages.size());
    for (const auto& entry : pages) ids.push_back(entry.first);
    std::error_code error;
    if (std::filesystem::is_directory(folder, error)) {
        for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
            std::string name = entry.path().filename().string();
            int32_t id = 0;
            if (isPageFileName(name) && pageIdOfFileName(name, id) && !pages.contains(id)) ids.push_back(id);
        }
    }
    std::sort(ids.begin(), ids.end());
    return ids;
}

void PageCache::clear() {
    pages.clear();
    lastPage = nullptr;
    lruOrder.clear();
    sparePage = Page();
    rowCount = 0;
    std::error_code error;
    if (!std::filesystem::is_directory(folder, error)) return;
    std::vector<std::filesystem::path> doomed;
    for (const auto& entry : std::filesystem::directory_iterator(folder, error))
        if (isPageFileName(entry.path().filename().string())) doomed.push_back(entry.path());
    for (const auto& path : doomed) std::filesystem::remove(path);
}

void PageCache::preloadRows(int32_t from, int32_t to) {
    if (to <= from || to <= 0) return;
    for (int32_t id = std::max(from, 0) / kRowsPerPage; id <= (to - 1) / kRowsPerPage; ++id) getPage(id);
}

int64_t PageCache::getMemoryUsage() const {
    int64_t total = 0;
    for (const auto& entry : pages) total += entry.second.estimateSize();
    return total;
}

PageCacheStats PageCache::getStats() const { return {hits, misses, evictions, pagesLoaded, pagesWritten}; }

void PageCache::setMaxPages(int32_t n) {
    maxPages = n;
    while (static_cast<int64_t>(pages.size()) > n && !lruOrder.empty()) evictOldest();
}

bool PageCache::isRowLoaded(int32_t row) const { return row >= 0 && pages.contains(row / kRowsPerPage); }

bool PageCache::loadPage(int32_t id) {
    std::filesystem::path path = pageFilePath(id);
    std::error_code error;
    if (!std::filesystem::exists(path, error)) return false;
    // Room is made first so the new page reuses the memory of the one leaving.
    evictIfFull();
    readWholeFile(path, readBuffer);
    // While pages are read in order, let the system fetch the next page file
    // as this one is parsed.
    if (id == lastLoadedId + 1) adviseWillRead(pageFilePath(id + 1));
    lastLoadedId = id;
    Page page = std::move(sparePage);
    sparePage = Page();
    Page::deserialize(readBuffer, page);
    pages.emplace(id, std::move(page));
    ++pagesLoaded;
    return true;
}

void PageCache::writePageFile(int32_t id, Page& page) {
    replaceFileContents(pageFilePath(id), page.serialize());
    page.dirty = false;
    ++pagesWritten;
}

}  // namespace spreadsheet::storage::paged
