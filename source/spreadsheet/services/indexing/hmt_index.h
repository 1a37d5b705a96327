#pragma once
// The typo-tolerant index of one text column: a metric tree over interned strings
// whose small, tight leaves become BK trees. Finds every text within a small edit
// distance of a query.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "spreadsheet/services/indexing/hmt_core.h"
#include "spreadsheet/services/indexing/hmt_mtree.h"

namespace spreadsheet::services::indexing {

class HMTIndex {
public:
    using ProgressCallback = std::function<void(const HMTBuildProgress&)>;

    explicit HMTIndex(HMTConfig config = HMTConfig{});
    virtual ~HMTIndex() = default;
    HMTIndex(const HMTIndex&) = delete;
    HMTIndex& operator=(const HMTIndex&) = delete;

    // Builds the tree from entries whose strings are already in the pool; raises
    // OperationCancelledException when the token is set.
    virtual void build(const std::vector<HMTEntry>& entries, const ProgressCallback& progress = {});
    // Exact matches of the lower-cased, normalised text, in tree order.
    virtual std::vector<HMTSearchResult> search(std::string_view text);
    // Matches within maxDistance (at most 254: larger bounds count as 254), ordered
    // by distance, then row.
    virtual std::vector<HMTSearchResult> searchFuzzy(std::string_view text, uint32_t maxDistance);
    virtual void insert(std::string_view text, uint64_t row);
    // Removes every entry whose text equals the lower-cased, normalised text;
    // returns how many were removed.
    virtual uint64_t remove(std::string_view text);
    virtual void cancel();
    virtual void resetCancellation();
    virtual uint64_t memoryUsage();
    virtual std::string getStats();
    virtual uint32_t depth();
    virtual uint64_t changesSinceRebalance() const;
    virtual uint64_t rebalanceThreshold() const;
    // Writes the index file (temporary file, then rename).
    virtual void saveToFile(const std::filesystem::path& path);
    // Raises ValidationException at the first structural fault.
    virtual void validate();
    virtual void rebuild();
    virtual uint64_t splitOverfullNodes(uint64_t limit);
    virtual uint64_t mergeUnderfullNodes(uint64_t limit);
    virtual bool isRebalancing() const;

    // Replaces the index with the content of a file written by saveToFile; the file
    // is checked (format, version, CRC) and the tree validated before anything changes.
    void loadFromFile(const std::filesystem::path& path);

    // The pool that builds take their strings from. Fill it only while no other
    // operation runs on the index.
    StringPool& stringPool() { return tree_.pool; }
    uint64_t entryCount() const;
    // Read-only view for inspection; not synchronised with concurrent changes.
    const HMTTree& tree() const { return tree_; }

private:
    HMTTree tree_;
    std::atomic<uint8_t> rebalancing_{0};
    mutable std::shared_mutex lock_;
    std::mutex mutationMutex_;
    CancellationToken token_;
};

}  // namespace spreadsheet::services::indexing
