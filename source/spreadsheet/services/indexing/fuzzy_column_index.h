#pragma once
// The fuzzy index of one text column: a fuzzy tree (hmt_index.h) over the
// column's distinct texts, lower-cased and normalised, each with the rows
// that hold it. A column of a few hundred codes over millions of rows keeps
// a few hundred tree entries and four bytes a row.

#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "spreadsheet/core/types/value.h"
#include "spreadsheet/services/indexing/hmt_index.h"

namespace spreadsheet::services::indexing {

class FuzzyColumnIndex {
public:
    // Gathers a column's texts, rows in ascending order, then builds the index.
    class Builder {
    public:
        Builder();
        // Non-text and empty values are left out, as the index holds texts only.
        void add(uint64_t row, const core::types::CellValue& value);
        uint64_t rowCount() const { return rows_; }
        // Builds the tree over the distinct texts; raises
        // OperationCancelledException when the tree's build is cancelled
        // through `index->tree().cancel()`. Null when no text was gathered.
        std::shared_ptr<FuzzyColumnIndex> finish(const HMTIndex::ProgressCallback& progress = {});
        // The index being built, for cancelling its tree's build.
        FuzzyColumnIndex& index() { return *index_; }

    private:
        std::shared_ptr<FuzzyColumnIndex> index_;
        // Raw texts already seen, with their value, so most rows need no normalising.
        std::unordered_map<std::string, uint32_t> rawValues_;
        uint64_t rows_ = 0;
    };

    FuzzyColumnIndex();

    // Rows holding exactly the normalised text, ascending.
    std::vector<HMTSearchResult> search(std::string_view normalized);
    // Rows whose text lies within maxDistance of the normalised text, by
    // distance and then row (as HMTIndex::searchFuzzy orders its entries).
    std::vector<HMTSearchResult> searchFuzzy(std::string_view normalized, uint32_t maxDistance);
    // The text of a result's stringId.
    std::string_view textOf(uint32_t stringId) const;

    // One cell's change: its old value's row goes, its new value's comes.
    void replaceRow(uint64_t row, const core::types::CellValue& before, const core::types::CellValue& after);

    // Rows held (one entry per row holding a text).
    uint64_t entryCount() const;
    uint64_t distinctCount() const;
    uint64_t memoryUsage();
    HMTIndex& tree() { return tree_; }

private:
    // The rows of one distinct text, ascending, in chunks of at most kChunk.
    struct ValueRows {
        std::vector<std::vector<uint32_t>> chunks;
        uint64_t count = 0;
        uint32_t stringId = kHMTNone;  // its string while the tree is built
        void append(uint32_t row);
        void insert(uint32_t row);
        bool erase(uint32_t row);
    };
    static constexpr size_t kChunk = 4096;

    // The value of a normalised text, added (to the tree too when `intoTree`) when new.
    uint32_t valueOf(const std::string& normalized, bool intoTree);
    // Expands tree hits (row = value) into one result per row.
    std::vector<HMTSearchResult> expand(const std::vector<HMTSearchResult>& hits) const;

    mutable HMTIndex tree_;  // its pool is read by textOf
    mutable std::shared_mutex lock_;
    std::unordered_map<std::string, uint32_t> valueIds_;
    std::vector<ValueRows> values_;
    uint64_t rowCount_ = 0;
};

}  // namespace spreadsheet::services::indexing
