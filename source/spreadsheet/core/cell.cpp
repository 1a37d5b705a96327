/*
 * Hashes a cell by folding style and metadata into the value's hash, in unsigned arithmetic that
 * is cast back at the end.
 */
#include "spreadsheet/core/cell.h"

#include "spreadsheet/core/types/hashing.h"

namespace spreadsheet::core {

using types::foldHash;
using types::hashOf;

int64_t CellMetadata::toHash() const {
    uint64_t h = hashOf(comment);
    for (bool flag : {locked, hidden, hasValidation}) h = foldHash(h, hashOf(flag));
    h = foldHash(h, static_cast<uint64_t>(validation.toHash()));
    h = foldHash(h, hashOf(properties));
    return static_cast<int64_t>(h);
}

// Unlike isEmpty, this also takes in style and metadata.
int64_t Cell::toHash() const {
    uint64_t h = static_cast<uint64_t>(value.toHash());
    h = foldHash(h, static_cast<uint64_t>(style.toHash()));
    h = foldHash(h, static_cast<uint64_t>(metadata.toHash()));
    return static_cast<int64_t>(h);
}

}  // namespace spreadsheet::core
