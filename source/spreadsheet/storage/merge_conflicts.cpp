/*
 * Compares a planned operation with each merged region and reports the regions it touches, whether
 * that is a conflict and what can be done about it. Each analysis first collects ranges and a
 * conflict type, returns early when nothing conflicts, and otherwise lets applyStrategy fill in
 * the verdict, message and options; some then replace parts of that for one strategy. The analyzer
 * never changes its regions. The resolver works on a list of its own, so an analyzer built earlier
 * does not see what resolve removed.
 */
#include "spreadsheet/storage/merge_conflicts.h"

#include <algorithm>
#include <utility>

#include "spreadsheet/core/types/hashing.h"

namespace spreadsheet::storage {

using core::types::foldHash;
using core::types::hashOf;

namespace {

MergeConflictResolution option(const char* id, const char* label, bool recommended,
                               MergeConflictResolution::Action action) {
    return MergeConflictResolution{id, label, recommended, action};
}

const MergeConflictResolution kUnmergeRecommended =
    option("unmerge", "Unmerge affected regions", true, MergeConflictResolution::Unmerge);
const MergeConflictResolution kExtend = option("extend", "Extend merged regions", true, MergeConflictResolution::Extend);

// The first and last index of a range along rows or columns.
uint64_t firstOf(const CellRange& range, bool rows) {
    return rows ? range.start.row.value : range.start.column.value;
}
uint64_t lastOf(const CellRange& range, bool rows) { return rows ? range.end.row.value : range.end.column.value; }

}  // namespace

int64_t MergeConflictResolution::toHash() const {
    // 1089 is 33 squared, so id, label and flag are weighted by position and swapping the two
    // texts normally changes the hash. The same four fields take part as in the equality test.
    uint64_t h = hashOf(std::string_view(id)) * 1089u + hashOf(std::string_view(label)) * 33u + hashOf(recommended);
    return static_cast<int64_t>(foldHash(h, hashOf(static_cast<int32_t>(action))));
}

// Call it only once a conflict is found and conflictType is set, because the options for AskUser
// depend on the type. It overwrites the verdict, message and options and leaves the collected
// ranges alone.
void MergeConflictAnalyzer::applyStrategy(MergeConflictAnalysis& analysis) const {
    switch (strategy) {
        case Block:
            analysis.canProceed = false;
            analysis.message = "Operation conflicts with merged cells.";
            analysis.options = {option("cancel", "Cancel operation", true, MergeConflictResolution::Cancel),
                                option("unmerge", "Unmerge and proceed", false, MergeConflictResolution::Unmerge)};
            break;
        case AutoUnmerge:
            analysis.canProceed = true;
            analysis.message = "Conflicting merges will be automatically unmerged.";
            analysis.options = {kUnmergeRecommended};
            break;
        case AskUser:
            analysis.canProceed = false;
            analysis.message = "User confirmation required.";
            analysis.options = {option("cancel", "Cancel operation", false, MergeConflictResolution::Cancel),
                                option("unmerge", "Unmerge and proceed", false, MergeConflictResolution::Unmerge)};
            // Splitting is offered for inserts inside a region and for sorts where a region
            // reaches outside the range; column and delete checks never report Spans.
            if (analysis.conflictType == MergeConflictAnalysis::Spans)
                analysis.options.push_back(option("split", "Split merged region", false, MergeConflictResolution::Split));
            break;
        // Proceed, or a value outside the enum, keeps the initial state: canProceed true, no
        // message, no options.
        default:
            break;
    }
}

MergeConflictAnalysis MergeConflictAnalyzer::analyzeColumn(uint64_t column) const {
    MergeConflictAnalysis analysis;
    for (const MergedRegion& region : regions) {
        const CellRange& r = region.range;
        if (column < firstOf(r, false) || column > lastOf(r, false)) continue;
        analysis.affectedRanges.push_back(r);
        // A region exactly one column wide is listed as affected but is no conflict. For column 3,
        // a region over columns 3 to 3 passes, while one over 2 to 4 is cut.
        if (firstOf(r, false) < column || lastOf(r, false) > column) {
            analysis.hasConflict = true;
            analysis.conflictType = MergeConflictAnalysis::Cut;
        }
    }
    if (analysis.hasConflict) applyStrategy(analysis);
    return analysis;
}

MergeConflictAnalysis MergeConflictAnalyzer::analyzeSort(const CellRange& range) const {
    MergeConflictAnalysis analysis;
    for (const MergedRegion& region : regions) {
        const CellRange& r = region.range;
        if (!r.intersects(range)) continue;
        analysis.affectedRanges.push_back(r);
        bool oneColumn = r.start.column.value == r.end.column.value;
        bool severalRows = r.end.row.value > r.start.row.value;
        bool otherRow = r.start.row.value != range.start.row.value;
        // A touched region passes only if it is one row high, at least two columns wide and on the
        // first row of the sorted range. When sorting rows 1 to 10, a merge across three columns
        // in row 1 is merely listed, but the same merge in row 5 is a conflict.
        if (oneColumn || severalRows || otherRow) {
            analysis.hasConflict = true;
            analysis.conflictType = range.contains(r.start) && range.contains(r.end) ? MergeConflictAnalysis::Inside
                                                                                     : MergeConflictAnalysis::Spans;
        }
    }
    if (!analysis.hasConflict) return analysis;
    applyStrategy(analysis);
    // Only the message differs from what applyStrategy set; the cancel and unmerge options stay.
    if (strategy == Block) {
        analysis.canProceed = false;
        analysis.message = "Cannot sort range with merged cells. Please unmerge cells first.";
    }
    return analysis;
}

MergeConflictAnalysis MergeConflictAnalyzer::analyzeInsert(uint64_t at, bool rows) const {
    MergeConflictAnalysis analysis;
    for (const MergedRegion& region : regions) {
        // Inserting at a region's first index shifts it whole, so only later positions within it
        // conflict. For a region over rows 3 to 6, inserting at 4, 5 or 6 conflicts, while 3 and 7
        // do not. Regions that pass are not listed, unlike in the other checks.
        if (!(firstOf(region.range, rows) < at && at <= lastOf(region.range, rows))) continue;
        analysis.affectedRanges.push_back(region.range);
        analysis.hasConflict = true;
        analysis.conflictType = MergeConflictAnalysis::Spans;
    }
    if (!analysis.hasConflict) return analysis;
    applyStrategy(analysis);
    // applyStrategy adds nothing for Proceed, so the message and the extend option are supplied
    // here, for inserts only.
    if (strategy == Proceed) {
        analysis.canProceed = true;
        analysis.message = rows ? "Merged regions will be extended to include new rows."
                                : "Merged regions will be extended to include new columns.";
        analysis.options = {kExtend};
    }
    return analysis;
}

MergeConflictAnalysis MergeConflictAnalyzer::analyzeInsertRows(uint64_t at) const { return analyzeInsert(at, true); }
MergeConflictAnalysis MergeConflictAnalyzer::analyzeInsertColumns(uint64_t at) const {
    return analyzeInsert(at, false);
}

MergeConflictAnalysis MergeConflictAnalyzer::analyzeDelete(uint64_t at, uint64_t count, bool rows) const {
    MergeConflictAnalysis analysis;
    // Without this exit, at = 0 and count = 0 would wrap last to the largest uint64_t and every
    // region would seem touched.
    if (count == 0) return analysis;
    uint64_t last = at + count - 1;
    for (const MergedRegion& region : regions) {
        uint64_t first = firstOf(region.range, rows), end = lastOf(region.range, rows);
        if (!(first <= last && end >= at)) continue;
        analysis.affectedRanges.push_back(region.range);
        // Deleting 3 rows at 5 covers rows 5 to 7. A region over 6 to 7 vanishes whole and is only
        // listed, while one over 4 to 6 or 6 to 9 loses a part and conflicts.
        if (first < at || end > last) {
            analysis.hasConflict = true;
            analysis.conflictType = MergeConflictAnalysis::Cut;
        } else {
            analysis.conflictType = MergeConflictAnalysis::Inside;
        }
    }
    if (!analysis.hasConflict) return analysis;
    applyStrategy(analysis);
    if (strategy == AutoUnmerge) {
        analysis.canProceed = true;
        analysis.message = "Affected merged regions will be unmerged.";
        analysis.options = {kUnmergeRecommended};
    }
    return analysis;
}

MergeConflictAnalysis MergeConflictAnalyzer::analyzeDeleteRows(uint64_t at, uint64_t count) const {
    return analyzeDelete(at, count, true);
}
MergeConflictAnalysis MergeConflictAnalyzer::analyzeDeleteColumns(uint64_t at, uint64_t count) const {
    return analyzeDelete(at, count, false);
}

bool MergeConflictResolver::resolve(const MergeConflictResolution& resolution, const std::vector<CellRange>& ranges) {
    switch (resolution.action) {
        case MergeConflictResolution::Unmerge:
            for (const CellRange& range : ranges) {
                auto it = std::find_if(regions.begin(), regions.end(),
                                       [&](const MergedRegion& region) { return region.range == range; });
                if (it == regions.end()) continue;
                // Copy the region before the removal: the next call changes the list, and the
                // iterator must not be used after that.
                removed.push_back(*it);
                mergedRegionsRemove(regions, range);
            }
            return true;
        case MergeConflictResolution::Extend:
            return true;
        default:
            return false;
    }
}

// Removed regions add up over several resolve calls until taken; a second take with no unmerge in
// between returns an empty list.
MergedRegionList MergeConflictResolver::takeRemovedRegions() { return std::exchange(removed, {}); }

}  // namespace spreadsheet::storage
