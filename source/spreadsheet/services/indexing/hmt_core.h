#pragma once
// Records shared by the fuzzy string index and its helpers: configuration, the
// interned string pool, entries, nodes, results, cancellation, build progress and
// the exception family of the index and its file.

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "spreadsheet/core/errors/exceptions.h"

namespace spreadsheet::services::indexing {

// "No node" and "no string" marker of node and string ids.
inline constexpr uint32_t kHMTNone = 0xFFFFFFFFu;

// Distances inside the tree are bounded at 3 edits; 4 stands for "four or more".
inline constexpr uint32_t kHMTTreeBound = 3;
inline constexpr uint8_t kHMTFarDistance = 4;

// The deepest metric tree (routing levels plus the leaf) an index builds or accepts
// from a file; searches descend it recursively.
inline constexpr uint64_t kHMTMaxTreeDepth = 1000;

// Tuning of one fuzzy index. Fields without a consumer are carried for callers
// that pass a whole configuration around.
struct HMTConfig {
    uint64_t reserved1 = 10;
    uint64_t nodeCapacity = 50;          // split and merge limits derive from it
    uint64_t bkMaxDepth = 3;
    uint64_t bkMaxSize = 500;
    uint64_t bkMaxRadius = 3;
    double rebalanceFactor = 0.1;        // threshold = max(minimum, factor x entries)
    uint64_t rebalanceMinimum = 1000;
    uint64_t distanceCacheCapacity = 1000000;
    uint64_t queryCacheCapacity = 100000;
    uint64_t reserved10 = 1;
    uint64_t maxDepth = 12;
    uint64_t leafThreshold = 1000;       // a node of at most this many entries is a leaf
    uint64_t reserved13 = 5000;
    bool parallelSearch = true;
    uint64_t parallelMinChildren = 4;    // fewest surviving children worth a task each
    uint64_t reserved16 = 0;
    uint64_t parallelMaxDepth = 2;       // from this depth on, search sequentially
    uint64_t reserved18 = 1000;
};

// Cheap summary of a text used to rule out distant pairs before any table is filled:
// its number of code points and a 64-bit set of the characters it contains.
struct StringProfile {
    uint64_t signature = 0;
    uint32_t codePoints = 0;
};

// Decodes UTF-8 to code points (invalid bytes become U+FFFD) into `out`.
void decodeUtf8(std::string_view text, std::u32string& out);
StringProfile makeStringProfile(std::string_view text);

// Unicode canonical composition (NFC); ASCII passes through untouched.
std::string normalizeNFC(std::string_view text);
// Full Unicode lower-casing followed by NFC: the form in which texts are indexed.
std::string normalizeIndexText(std::string_view text);

struct StringRef {
    static constexpr uint16_t kFreed = 1;
    static constexpr uint16_t kTemporary = 2;
    uint32_t offset = 0;
    uint32_t length = 0;
    uint16_t flags = 0;
};

// The index's interned texts. Every add stores a new copy; ids of freed texts are
// reused by later adds, their bytes stay in the buffer. Not synchronised: the
// owning index decides who may change it when.
class StringPool {
public:
    uint32_t add(std::string_view text);
    uint32_t addTemporary(std::string_view text);
    // The bytes of a live id; an empty text for an unknown or freed id.
    std::string_view get(uint32_t id) const;
    void releaseTemporaries();
    uint64_t memoryUsage() const;

    size_t size() const { return entries_.size(); }
    bool isKnown(uint32_t id) const { return id < entries_.size(); }
    const StringProfile& profile(uint32_t id) const { return profiles_[id]; }
    const std::vector<StringRef>& refs() const { return entries_; }
    const std::string& data() const { return data_; }
    size_t freeIdCount() const { return freeIds_.size(); }
    size_t temporaryIdCount() const { return temporaryIds_.size(); }

    // Rebuilds a pool from stored references and bytes (every reference must lie
    // inside the data); freed ids go back on the free list.
    static StringPool fromParts(std::vector<StringRef> refs, std::string data);

private:
    uint32_t store(std::string_view text, uint16_t flags);

    std::string data_;
    std::vector<StringRef> entries_;
    std::vector<StringProfile> profiles_;
    std::vector<uint32_t> freeIds_;
    std::vector<uint32_t> temporaryIds_;
};

class LeafTextIndex;

struct HMTEntry {
    uint32_t stringId = 0;
    uint64_t row = 0;
};

enum class HMTNodeKind : uint8_t { Routing = 0, Leaf = 1, BK = 2 };

struct HMTNode {
    HMTNodeKind kind = HMTNodeKind::Leaf;
    uint32_t pivot = kHMTNone;       // routing and leaf: pivot string id; BK node: its text
    uint8_t radius = 0;              // covering radius (routing, leaf)
    uint8_t distanceToParent = 0;    // pivot to the parent's pivot (routing, leaf)
    uint8_t isBK = 0;                // leaf turned into a BK tree
    std::vector<uint32_t> children;        // routing
    std::vector<uint8_t> childDistances;   // routing, parallel to children
    std::vector<HMTEntry> entries;         // plain leaf
    // Plain leaf: the packed length and character signature of each entry, parallel
    // to entries, so that scans rule most entries out without touching the pool.
    // Derived data: empty (or out of step) means "scan without it".
    std::vector<uint64_t> entryKeys;
    // Large plain leaf: its texts sorted for searching (hmt_leaftext.h), covering the
    // entries that were there when it was made. Derived data like entryKeys; every
    // change that moves or drops entries must refresh or remap it.
    std::shared_ptr<LeafTextIndex> textIndex;
    uint32_t bkRoot = kHMTNone;            // BK leaf
    uint64_t row = 0;                      // BK node
    // BK node children by edge distance 0..3; slot 0 chains nodes of equal text.
    std::array<uint32_t, 4> nearChildren{kHMTNone, kHMTNone, kHMTNone, kHMTNone};
    std::vector<std::pair<uint8_t, uint32_t>> farChildren;  // edge distance >= 4
};

struct HMTSearchResult {
    uint32_t stringId = 0;
    uint64_t row = 0;
    uint8_t distance = 0;

    // Distance ascending, then row ascending.
    int opCmp(const HMTSearchResult& other) const {
        if (distance != other.distance) return distance < other.distance ? -1 : 1;
        if (row != other.row) return row < other.row ? -1 : 1;
        return 0;
    }
    bool operator<(const HMTSearchResult& other) const { return opCmp(other) < 0; }
};

class CancellationToken {
public:
    void cancel() { flag_.exchange(1); }
    bool isCancelled() const { return flag_.load(std::memory_order_relaxed) != 0; }
    void reset() { flag_.exchange(0); }

private:
    std::atomic<uint8_t> flag_{0};
};

class CancellationTokenSource {
public:
    CancellationTokenSource() : token_(std::make_shared<CancellationToken>()) {}
    std::shared_ptr<CancellationToken> token() const { return token_; }
    void cancel() { token_->cancel(); }

private:
    std::shared_ptr<CancellationToken> token_;
};

struct HMTBuildProgress {
    std::string text;
    uint64_t done = 0;
    uint64_t total = 0;
    int32_t phase = 0;
};

class HMTException : public core::errors::EngineException {
public:
    using core::errors::EngineException::EngineException;
};

class InvalidFormatException : public HMTException {
public:
    using HMTException::HMTException;
};

class IncompatibleVersionException : public HMTException {
public:
    using HMTException::HMTException;
};

class CorruptedIndexException : public HMTException {
public:
    using HMTException::HMTException;
};

class OperationCancelledException : public HMTException {
public:
    using HMTException::HMTException;
};

// A structural fault found by the index's self-check, at the node it concerns.
class ValidationException : public HMTException {
public:
    ValidationException(uint32_t nodeId, std::string reason);
    uint32_t nodeId() const { return nodeId_; }
    const std::string& reason() const { return reason_; }

private:
    uint32_t nodeId_;
    std::string reason_;
};

}  // namespace spreadsheet::services::indexing
