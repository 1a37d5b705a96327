/*
 * Hashes the layout records by folding their fields, one after another, into a running 64-bit
 * value.
 */
#include "spreadsheet/storage/metadata.h"

#include "spreadsheet/core/types/hashing.h"

namespace spreadsheet::storage {

using core::types::foldHash;
using core::types::hashOf;

RowMetadata defaultRowMetadata() { return RowMetadata(); }

int64_t RowMetadata::toHash() const { return static_cast<int64_t>(foldHash(hashOf(height), hashOf(hidden))); }

// Folds in each field that equality compares; a new field needs its own step here, or columns
// differing only in it will share a hash.
int64_t ColumnMetadata::toHash() const {
    uint64_t h = hashOf(width);
    h = foldHash(h, hashOf(fontFamily));
    h = foldHash(h, hashOf(hidden));
    h = foldHash(h, hashOf(static_cast<int32_t>(dataType)));
    h = foldHash(h, static_cast<uint64_t>(validation.toHash()));
    return static_cast<int64_t>(h);
}

int64_t TableSettings::toHash() const {
    uint64_t h = hashOf(fontSize);
    h = foldHash(h, hashOf(fontFamily));
    h = foldHash(h, maxColumns);
    h = foldHash(h, maxRows);
    h = foldHash(h, hashOf(static_cast<int32_t>(defaultType)));
    return static_cast<int64_t>(h);
}

}  // namespace spreadsheet::storage
