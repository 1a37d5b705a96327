#pragma once
// Search structure of a large plain leaf: the leaf's distinct texts, grouped by
// length and sorted within it, sharing their common prefixes, with the positions of
// the entries that hold each text. A search reads only the lengths within the
// distance of the query's, walks their texts with one row of the edit-distance table
// per character, reuses the rows of the prefix a text shares with the one before it,
// and drops every text that starts with a prefix already too far from the query for
// its length. A column of 1,000,000 names then costs a few thousand short rows
// instead of a million distance checks, and the distances found are exactly those
// of boundedEditDistance.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "spreadsheet/services/indexing/hmt_core.h"

namespace spreadsheet::services::indexing {

class LeafTextIndex {
public:
    // Leaves with fewer entries are scanned directly.
    static constexpr size_t kMinEntries = 512;
    // Every this many texts one is stored whole, so a search can start there.
    static constexpr size_t kRestartInterval = 64;

    // One entry within the distance: its position in the leaf and its distance.
    struct Match {
        uint32_t position = 0;
        uint8_t distance = 0;
    };

    // Indexes the leaf's entries [0, entries.size()) by their pool texts.
    static std::shared_ptr<LeafTextIndex> build(const StringPool& pool, const std::vector<HMTEntry>& entries);

    // Entries [0, coveredEntries()) are indexed; later ones were appended since.
    size_t coveredEntries() const { return covered_; }
    size_t textCount() const { return texts_.empty() ? 0 : texts_.size() - 1; }
    // The texts [first, second) whose length in code points lies in [shortest, longest]:
    // texts are ordered by length first.
    std::pair<size_t, size_t> textsOfLengths(size_t shortest, size_t longest) const;
    // Bytes held by the index's arrays.
    size_t memoryBytes() const;

    // False when a query this long at this distance would need too large a table;
    // the caller scans instead.
    static bool canSearch(size_t queryCodePoints, uint32_t k);

    // Appends the matches among the texts [firstText, endText), grouped by text.
    // Ranges starting at a multiple of kRestartInterval start cheapest.
    void search(std::u32string_view query, uint32_t k, size_t firstText, size_t endText,
                std::vector<Match>& out) const;

    // Orders matches of distinct positions below entryCount by position.
    static void sortByPosition(std::vector<Match>& matches, size_t entryCount);

    // After entries were taken out of the leaf: newPosition[old] is where an indexed
    // entry now sits, or kRemoved. Texts left without entries stay and match nothing.
    static constexpr uint32_t kRemoved = 0xFFFFFFFFu;
    void remap(const std::vector<uint32_t>& newPosition, size_t newCovered);

private:
    // What a search reads of text t, in one record: its first `prefix` code points
    // are those of text t - 1, the rest are stored as UTF-8 from chars_[charStart] to
    // the next record's charStart; a restart text stores all of its code points while
    // `prefix` still gives what it shares with the text before. `nextShorter` is the
    // first later text with a smaller prefix: every text in between shares at least
    // as much, so a search skips them in one step.
    struct TextRecord {
        uint32_t charStart = 0;
        uint32_t prefix = 0;
        uint32_t length = 0;  // in code points
        uint32_t nextShorter = 0;
    };
    std::vector<TextRecord> texts_;  // textCount + 1: the last only ends the characters
    // Texts are ordered by length, then by their code points: the first text of each length.
    struct LengthGroup {
        uint32_t length = 0;
        uint32_t firstText = 0;
    };
    std::vector<LengthGroup> lengthGroups_;
    // The end of the run of texts as long as text t.
    size_t groupEnd(size_t t) const;
    std::string chars_;
    std::vector<uint32_t> postingStart_;  // textCount + 1 offsets into postings_
    std::vector<uint32_t> postings_;      // entry positions, ascending per text
    size_t covered_ = 0;
    size_t longestText_ = 0;  // in code points
};

}  // namespace spreadsheet::services::indexing
