#pragma once
// Per-cell metadata: a note, flags, a validation rule and free key/value pairs.

#include <cstdint>
#include <map>
#include <string>

#include "spreadsheet/core/types/color.h"

namespace spreadsheet::core {

struct CellMetadata {
    std::string comment;
    bool locked = false;
    bool hidden = false;
    bool hasValidation = false;
    types::ValidationRule validation;
    std::map<std::string, std::string> properties;

    static CellMetadata createDefault() { return CellMetadata(); }
    // What the cell pool treats as "no metadata": no comment, no flags, and an
    // AnyValue rule without allowed values.
    bool isDefault() const {
        return comment.empty() && !locked && !hidden && !hasValidation &&
               validation.type == types::ValidationRule::AnyValue && validation.allowedValues.empty();
    }
    bool operator==(const CellMetadata&) const = default;
    int64_t toHash() const;
};

}  // namespace spreadsheet::core
