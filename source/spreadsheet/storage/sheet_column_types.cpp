// A sheet's column types: the stored type codes, the type specifications that
// validate, convert and format values, type inference from the values, and the
// per-column format properties. Columns come in logical and are kept physical.

#include <charconv>
#include <map>

#include "spreadsheet/core/errors/exceptions.h"
#include "spreadsheet/storage/sheet.h"

namespace spreadsheet::storage {

namespace {

using core::types::CellType;

// Type inference looks at no more than this many non-empty values.
constexpr uint64_t kInferenceSample = 100;

// A decimal int32 read from the whole text; anything else raises.
int32_t parseDecimalInt32(const std::string& text) {
    // from_chars takes an optional minus sign and digits only, so a leading space or a plus sign
    // leaves it with nothing to read.
    int32_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Three ways to fail: empty text, a value that does not fit in 32 bits (an error code), and
    // leftover characters. For "12.5" the reading stops at the dot with 12 and no error, and only
    // the end pointer shows that the text was not used up.
    if (text.empty() || error != std::errc() || end != text.data() + text.size())
        throw core::errors::EngineException("Invalid precision value: " + text);
    return value;
}

}  // namespace

// A code that was set wins over the values. An inferred code is not stored, so it is worked out
// again on each call and can change as the cells do.
int32_t Sheet::getColumnType(uint64_t column) {
    auto stored = columnTypes.find(physicalColumn(column));
    if (stored != columnTypes.end()) return stored->second;
    return inferColumnType(column);
}

// Counts the type codes of the first non-empty values from the first data row down and returns the
// most frequent one. A column with no such values gives Empty.
int32_t Sheet::inferColumnType(uint64_t column) {
    // Only stored cells can be non-empty, so walk them instead of every row.
    uint64_t firstRow = getFirstDataRow();
    // Ordered by code, which settles ties in the pick below: with two codes counted 40 times each,
    // the lower is met first and the higher, not being greater, does not replace it.
    std::map<int32_t, uint64_t> counts;
    uint64_t seen = 0;
    // Read in blocks, so that a long column is not listed whole for a sample.
    const uint64_t physical = physicalColumn(column);
    uint64_t from = firstRow;
    bool done = false;
    const uint64_t rowLimit = getRowLimit();
    while (!done) {
        // One block may not be enough even for a short sample, since stored cells that read as
        // empty are passed over without being counted.
        std::vector<CellAddress> block = storage.getColumnCells(physical, from, kInferenceSample);
        if (block.empty()) break;
        for (const CellAddress& stored : block) {
            auto row = static_cast<uint64_t>(stored.row.value);
            // Ends the whole search, not just this block, as the rows that follow are expected to
            // be higher still.
            if (row >= rowLimit) {
                done = true;
                break;
            }
            // The listed address carries the physical column, while getCellValue expects the
            // logical one, so only the row is taken from it.
            CellValue value = getCellValue(CellAddress(stored.row.value, static_cast<int32_t>(column)));
            if (value.isEmpty()) continue;
            ++counts[static_cast<int32_t>(value.type())];
            if (++seen >= kInferenceSample) {
                done = true;
                break;
            }
        }
        // Resumes just below the last row listed. This relies on the block being in ascending row
        // order; otherwise cells would be read twice or missed.
        from = static_cast<uint64_t>(block.back().row.value) + 1;
    }
    // Ties go to the lowest code.
    int32_t best = static_cast<int32_t>(CellType::Empty);
    uint64_t bestCount = 0;
    for (const auto& [code, count] : counts) {
        if (count > bestCount) {
            best = code;
            bestCount = count;
        }
    }
    return best;
}

// A negative index must be caught before the cast, which would turn it into a huge unsigned
// column.
int32_t Sheet::getColumnTypeOfIndex(int32_t column) {
    if (column < 0) return static_cast<int32_t>(CellType::Empty);
    return getColumnType(static_cast<uint64_t>(column));
}

// The code and the specification are written under the same physical key and must stay in step, as
// getColumnType reads one and validation the other. The specification is built from the code
// alone, so details of an earlier one are not carried over.
void Sheet::setColumnType(uint64_t column, int32_t code) {
    uint64_t physical = physicalColumn(column);
    columnTypes[physical] = code;
    // Adds an entry only if there is none, so format properties set earlier survive a change of
    // type.
    columnMetadata.try_emplace(physical);
    columnTypeManager.setSpec(physical, data_types::ColumnTypeSpec(static_cast<CellType>(code)));
    if (conditionalFormatting) conditionalFormatting->onColumnTypeChanged(column);
}

void Sheet::setColumnTypeSpec(uint64_t column, const data_types::ColumnTypeSpec& spec) {
    uint64_t physical = physicalColumn(column);
    columnTypes[physical] = static_cast<int32_t>(spec.getType());
    columnTypeManager.setSpec(physical, spec);
    // Conditional formats name the columns the user sees.
    if (conditionalFormatting) conditionalFormatting->onColumnTypeChanged(column);
}

// Hands out a copy, so changing it does not alter the column; setColumnTypeSpec has to be called
// for that.
std::optional<data_types::ColumnTypeSpec> Sheet::getColumnTypeSpec(uint64_t column) {
    std::shared_ptr<data_types::ColumnTypeSpec> spec = columnTypeManager.getSpec(physicalColumn(column));
    if (!spec) return std::nullopt;
    return *spec;
}

bool Sheet::hasColumnTypeSpec(uint64_t column) { return columnTypeManager.hasSpec(physicalColumn(column)); }

// With the code erased as well, getColumnType goes back to inferring from the values. The format
// properties in columnMetadata stay.
void Sheet::removeColumnTypeSpec(uint64_t column) {
    uint64_t physical = physicalColumn(column);
    columnTypeManager.removeSpec(physical);
    columnTypes.erase(physical);
}

// A negative column is looked up as column 0, here and in the conversion and formatting below.
data_types::ColumnValidationResult Sheet::validateValueForColumn(const CellAddress& address, const CellValue& value) {
    uint64_t column = address.column.value < 0 ? 0 : static_cast<uint64_t>(address.column.value);
    return columnTypeManager.validateCell(physicalColumn(column), value);
}

// With convert set, a failed validation does not refuse the value: it is converted and then
// written. Without it, an invalid value is not written and the validation message is returned.
Result<void> Sheet::setCellValueForColumn(const CellAddress& address, const CellValue& value, bool convert) {
    if (convert) return setCellValue(address, convertForColumn(address, value));
    data_types::ColumnValidationResult check = validateValueForColumn(address, value);
    if (!check.isValid) return Result<void>::err(check.message);
    return setCellValue(address, value);
}

// For an invalid value the validator's own suggestion comes before the general conversion. An
// empty suggested value counts as no suggestion.
CellValue Sheet::convertForColumn(const CellAddress& address, const CellValue& value) {
    data_types::ColumnValidationResult check = validateValueForColumn(address, value);
    if (!check.isValid && !(check.suggestedValue == CellValue())) return check.suggestedValue;
    uint64_t column = address.column.value < 0 ? 0 : static_cast<uint64_t>(address.column.value);
    return columnTypeManager.convertCell(physicalColumn(column), value);
}

// Gives the conversion of convertForColumn as a function for many values. It has three answers: an
// empty function when the column has no specification, nullopt when a validation callback is
// installed, since the function would consult only the specification, and otherwise a usable
// function. Test the inner function too before calling it, as calling an empty one throws.
std::optional<std::function<CellValue(const CellValue&)>> Sheet::columnConversion(uint64_t column) {
    std::shared_ptr<data_types::ColumnTypeSpec> spec = columnTypeManager.getSpec(physicalColumn(column));
    if (!spec) return std::function<CellValue(const CellValue&)>();
    if (columnTypeManager.hasValidationCallback()) return std::nullopt;
    // Holds the specification by shared pointer, so the function stays usable after the column's
    // specification is removed or replaced.
    return [spec](const CellValue& value) {
        data_types::ColumnValidationResult check = spec->validate(value);
        if (!check.isValid && !(check.suggestedValue == CellValue())) return check.suggestedValue;
        return spec->convert(value);
    };
}

std::string Sheet::formatCellForColumn(const CellAddress& address) {
    uint64_t column = address.column.value < 0 ? 0 : static_cast<uint64_t>(address.column.value);
    return columnTypeManager.formatCell(physicalColumn(column), getCellValue(address));
}

void Sheet::setColumnValidationCallback(data_types::ColumnValidationCallback callback) {
    columnTypeManager.setValidationCallback(std::move(callback));
}

void Sheet::setColumnFormatProperty(uint64_t column, const std::string& key, const std::string& value) {
    // Creates the entry if it is missing, even when the precision below turns out to be
    // unreadable.
    ColumnMetadata& metadata = columnMetadata[physicalColumn(column)];
    if (key == "timezone") {
        metadata.timezone = value;
    } else if (key == "precision") {
        // The parse raises before the assignment, so bad text leaves the earlier precision in
        // place.
        metadata.precision = parseDecimalInt32(value);
    } else if (key == "dateFormat") {
        metadata.dateFormat = value;
    } else if (key == "projection") {
        metadata.projection = value;
    } else if (key == "numberFormat") {
        metadata.numberFormat = value;
    } else if (key == "currencySymbol") {
        metadata.currencySymbol = value;
    } else if (key == "thousandsSeparator") {
        // Only the exact text "true" turns this on; "True" or "1" turns it off.
        metadata.thousandsSeparator = value == "true";
    } else {
        metadata.properties[key] = value;
    }
}

Sheet::ColumnMetadata Sheet::getColumnMetadata(uint64_t column) {
    // Searches without inserting, so asking about a column does not create an entry for it.
    auto found = columnMetadata.find(physicalColumn(column));
    return found == columnMetadata.end() ? ColumnMetadata() : found->second;
}

}  // namespace spreadsheet::storage
