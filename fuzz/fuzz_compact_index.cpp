// Compact index blobs, the first byte choosing the reader: a refused blob
// leaves the index as it was; an accepted one writes back to bytes that read
// and write again unchanged. A store's payload read for a table of known
// rows (or checked against them once known) holds at most one structure per
// column, each row of the table once.

#include <algorithm>
#include <cstdint>
#include <exception>
#include <vector>

#include "fuzz_support.h"
#include "spreadsheet/services/indexing/compact_implementations.h"
#include "spreadsheet/services/indexing/compact_indexes.h"

namespace indexing = spreadsheet::services::indexing;
using Bytes = std::vector<uint8_t>;

namespace {

// Reads the blob into an index that already holds `start`, then checks the
// refusal and round-trip properties.
template <typename Index>
void check(const Bytes& start, const Bytes& blob) {
    Index index;
    index.deserialize(start);
    const Bytes before = index.serialize();
    try {
        index.deserialize(blob);
    } catch (const std::exception&) {
        FUZZ_CHECK(index.serialize() == before);
        return;
    }
    const Bytes first = index.serialize();
    Index again;
    again.deserialize(first);
    FUZZ_CHECK(again.serialize() == first);
}

// A payload read for a table of `rows` rows, or read first and checked
// against them once they are known: each column holds at most one
// structure, whose rows lie within the table, each once.
void checkTableRows(const Bytes& blob, uint64_t rows, bool rowsKnownLater) {
    indexing::IndexManager store;
    try {
        store.deserialize(blob, rowsKnownLater ? indexing::IndexManager::kAnyRowCount : rows);
    } catch (const std::exception&) {
        return;
    }
    if (rowsKnownLater) store.refuseRowsPast(rows);
    for (uint64_t column : store.recordedColumns()) {
        const auto* range = store.rangeIndex(column);
        const auto* keys = store.textKeyIndex(column);
        const auto* boolean = store.boolIndex(column);
        FUZZ_CHECK(int{range != nullptr} + int{keys != nullptr} + int{boolean != nullptr} <= 1);
        std::vector<uint64_t> held;
        if (range) held = range->rows();
        if (keys) held = keys->rows();
        if (boolean) {
            held = boolean->trueRows;
            held.insert(held.end(), boolean->falseRows.begin(), boolean->falseRows.end());
        }
        std::sort(held.begin(), held.end());
        FUZZ_CHECK(std::adjacent_find(held.begin(), held.end()) == held.end());
        FUZZ_CHECK(held.empty() || held.back() < rows);
    }
}

template <typename Index>
Bytes builtBlob(const indexing::ColumnValues& values) {
    Index index;
    index.build(values);
    return index.serialize();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using spreadsheet::core::types::CellValue;
    if (size == 0) return 0;
    const Bytes blob(data + 1, data + size);
    static const indexing::ColumnValues values = {CellValue::fromText("north"), CellValue::fromBoolean(true),
                                                  CellValue::fromInteger(7), CellValue::fromText("south"),
                                                  CellValue::fromBoolean(false)};
    switch (data[0] % 4) {
        case 0: {
            static const Bytes start = builtBlob<indexing::CompactRangeIndex>(values);
            check<indexing::CompactRangeIndex>(start, blob);
            break;
        }
        case 1: {
            static const Bytes start = builtBlob<indexing::CompactBoolIndex>(values);
            check<indexing::CompactBoolIndex>(start, blob);
            break;
        }
        case 2: {
            static const Bytes start = builtBlob<indexing::CompactTextIndex>(values);
            check<indexing::CompactTextIndex>(start, blob);
            break;
        }
        default: {
            static const Bytes start = [] {
                indexing::IndexManager manager;
                manager.buildColumnIndex(0, values, 2, true);
                manager.buildColumnIndex(1, values, 4, false);
                manager.buildColumnIndex(2, values, 3, false);
                return manager.serialize();
            }();
            check<indexing::IndexManager>(start, blob);
            checkTableRows(blob, values.size(), false);
            checkTableRows(blob, values.size(), true);
            break;
        }
    }
    return 0;
}
