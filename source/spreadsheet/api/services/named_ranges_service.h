#pragma once
// Names chosen by the user for cells, ranges, whole columns or whole rows
// (optionally behind a sheet name), checked against fixed patterns and kept
// in one table; lookups are case-sensitive on the trimmed name.

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "spreadsheet/core/types/address.h"

namespace spreadsheet::api::services {

// Name (trimmed, case kept) to reference text (as given).
using NamedRangeTable = std::unordered_map<std::string, std::string>;

struct NamedRangeStatistics {
    uint64_t totalNames = 0;
    uint64_t rangeReferences = 0;     // references that read as a cell range
    uint64_t otherReferences = 0;     // whole rows, whole columns, sheet prefixes
    uint64_t singleCellReferences = 0;
    uint64_t multiCellReferences = 0;

    bool operator==(const NamedRangeStatistics&) const = default;
};

class NamedRangesService {
public:
    virtual ~NamedRangesService() = default;

    // Adds when the name and the reference are valid and the name is new.
    virtual bool addNamedRange(std::string_view name, const std::string& reference);
    // Replaces the reference of an existing name when the new one is valid.
    virtual bool updateNamedRange(std::string_view name, const std::string& reference);
    // The reference, or "" when the name is absent.
    virtual std::string getNamedRange(std::string_view name) const;
    virtual bool removeNamedRange(std::string_view name);
    virtual bool hasNamedRange(std::string_view name) const;
    // The live table: changes through it are changes of the service.
    virtual NamedRangeTable& getTable() { return table_; }
    virtual NamedRangeTable getAllNamedRanges() const { return table_; }
    virtual std::vector<std::string> getNames() const;
    // Moves the reference to a new, valid, unused name (not the same name).
    virtual bool renameNamedRange(std::string_view oldName, std::string_view newName);
    // Names whose reference reads as a cell range overlapping the range text
    // (edges included); nothing when the text is not a range.
    virtual std::vector<std::string> findIntersecting(std::string_view rangeText) const;
    // Names whose reference reads as a cell range holding the cell.
    virtual std::vector<std::string> findContaining(const core::types::CellAddress& address) const;
    virtual NamedRangeStatistics getStatistics() const;
    virtual void clearAll() { table_.clear(); }
    // One "name=reference" line per entry.
    virtual std::vector<std::string> exportLines() const;
    // Adds every line of exactly one "="; true only when every line was added.
    virtual bool importLines(const std::vector<std::string>& lines);

    static bool isValidName(std::string_view name);
    static bool isValidReference(std::string_view reference);

private:
    NamedRangeTable table_;
};

}  // namespace spreadsheet::api::services
