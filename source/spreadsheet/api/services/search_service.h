#pragma once
// Finding cells of the active sheet whose text contains or equals a search
// text, the next or previous match from a cell with wrap-around, and
// replacing text in the cells found. Without a search range, columns that
// have an index are asked through it and only the others are scanned.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "spreadsheet/core/services/interfaces.h"
#include "spreadsheet/storage/sheet.h"

namespace spreadsheet::api::services {

using core::types::CellAddress;
using core::types::CellRange;

struct SearchOptions {
    bool matchCase = false;
    // The whole cell text must equal the search text.
    bool matchEntireCell = false;
    bool reserved2 = false;
    // Cell values are searched; when clear no cell matches in a scan.
    bool searchValues = true;
    // Index path only: ask the index for exact matches, or for pattern matches.
    bool exactLookup = false;
    bool patternLookup = false;
    bool reserved6 = false;
    bool reserved7 = false;
    // findFirst: 0 searches forward, any other value backward.
    int32_t direction = 0;
};

class ISearchService : public core::services::IService {
public:
    virtual core::errors::Result<std::vector<CellAddress>> findAll(const std::string& text,
                                                                   const SearchOptions& options) = 0;
    virtual core::errors::Result<CellAddress> findFirst(const std::string& text, const CellAddress& start,
                                                        const SearchOptions& options) = 0;
    virtual core::errors::Result<int32_t> replaceAll(const std::string& find, const std::string& replacement,
                                                     const SearchOptions& options) = 0;
    virtual core::errors::Result<bool> replaceInCell(const CellAddress& address, const std::string& find,
                                                     const std::string& replacement, const SearchOptions& options) = 0;
    virtual void setSearchRange(const CellRange& range) = 0;
    virtual void resetSearchRange() = 0;
};

class SearchService : public ISearchService {
public:
    SearchService() = default;

    virtual void setUseIndex(bool on) { useIndex = on; }
    virtual bool canUseIndex() { return useIndex && sheet && sheet->hasIndexManager(); }
    void initialize() override { ready = true; }
    void dispose() override;
    bool isReady() override { return ready && sheet != nullptr; }
    virtual void setActiveSheet(std::shared_ptr<storage::Sheet> sheet);

    // Matching cells sorted by row, then column.
    core::errors::Result<std::vector<CellAddress>> findAll(const std::string& text,
                                                           const SearchOptions& options) override;
    // The next (or previous) match after the start cell, wrapping around the
    // searched area; the start cell itself is never a match.
    core::errors::Result<CellAddress> findFirst(const std::string& text, const CellAddress& start,
                                                const SearchOptions& options) override;
    // Replaces every match in every matching cell; answers the number of cells changed.
    core::errors::Result<int32_t> replaceAll(const std::string& find, const std::string& replacement,
                                             const SearchOptions& options) override;
    // Replaces the first match in the cell (the whole text with matchEntireCell).
    core::errors::Result<bool> replaceInCell(const CellAddress& address, const std::string& find,
                                             const std::string& replacement, const SearchOptions& options) override;
    void setSearchRange(const CellRange& range) override;
    void resetSearchRange() override;

    virtual bool matches(const CellAddress& address, const std::string& text, const SearchOptions& options);

private:
    CellRange searchedArea();
    std::vector<CellAddress> findWithIndex(const std::string& text, const SearchOptions& options);
    core::errors::Result<bool> replaceCell(const CellAddress& address, const std::string& find,
                                           const std::string& replacement, const SearchOptions& options,
                                           bool firstOnly);

    std::shared_ptr<storage::Sheet> sheet;
    CellRange searchRange;
    bool searchRangeSet = false;
    bool ready = false;
    bool useIndex = false;
};

}  // namespace spreadsheet::api::services
