#pragma once
// The shared tables behind the in-memory cell store: a stored cell keeps its
// value and three small ids naming its style, metadata and formula here.

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "spreadsheet/core/cell_metadata.h"
#include "spreadsheet/core/cell_style.h"
#include "spreadsheet/core/types/value.h"

namespace spreadsheet::storage {

using core::CellMetadata;
using core::CellStyle;
using core::types::CellValue;

// A cell as the store hands it out. Id 0 means the default style, the default
// metadata and no formula.
struct OptimizedCell {
    CellValue value;
    uint32_t styleId = 0;
    uint32_t metadataId = 0;
    uint32_t formulaId = 0;

    bool hasStyle() const { return styleId != 0; }
    bool hasFormula() const { return formulaId != 0; }
    // No value and no formula; a styled cell without either is empty.
    bool isEmpty() const { return value.isEmpty() && formulaId == 0; }

    bool operator==(const OptimizedCell&) const = default;
    int64_t toHash() const;
};

struct StyleStats {
    uint64_t count = 0;
    uint64_t bytes = 0;
};

// Interns styles: equal styles share one id; the default style is id 0.
class StyleRegistry {
public:
    StyleRegistry();

    uint32_t intern(const CellStyle& style);
    // The style with that id, or the default style for an unknown id.
    const CellStyle& get(uint32_t id) const;
    StyleStats getStats() const;
    size_t size() const { return styles_.size(); }

private:
    struct StyleHash {
        size_t operator()(const CellStyle& style) const { return static_cast<size_t>(style.toHash()); }
    };

    std::vector<CellStyle> styles_;
    std::unordered_map<CellStyle, uint32_t, StyleHash> index_;
    CellStyle defaultStyle_;
};

// Keeps metadata records; id k is the k-th record added. Equal records are not shared.
class MetadataPool {
public:
    uint32_t add(const CellMetadata& metadata);
    // Nothing for id 0 or an id never handed out.
    std::optional<CellMetadata> get(uint32_t id) const;
    // Resets the record to the default; the id stays taken.
    void remove(uint32_t id);

private:
    std::vector<CellMetadata> entries_;
    uint32_t nextId_ = 1;
};

// Interns formula texts: equal texts share one id; the first id is 1. Each
// text is hashed once per call and stored once; the index is an open-address
// table of ids, so a lookup makes no copy of the text.
class FormulaRegistry {
public:
    uint32_t intern(std::string_view formula);
    std::optional<std::string> get(uint32_t id) const;
    // The text with that id, or nullptr for id 0 or an id never handed out.
    const std::string* find(uint32_t id) const;
    size_t size() const { return formulas_.size(); }

private:
    void grow();

    std::deque<std::string> formulas_;  // id k is formulas_[k - 1]; texts never move
    std::vector<uint64_t> hashes_;      // hash of each text, by the same index
    // Per slot the id in the low 32 bits and the high half of the text's hash
    // above it, so a probe compares texts only on a likely match; 0 is free.
    std::vector<uint64_t> slots_;
};

// Fixed-ratio estimate of what a number of cells costs in the pool's form.
struct PoolMemoryEstimate {
    uint64_t totalCells = 0;
    uint64_t estimatedStyles = 0;
    uint64_t estimatedMetadata = 0;
    uint64_t estimatedFormulas = 0;
    uint64_t memoryBytes = 0;
    uint64_t savedBytes = 0;
};

class CellPoolManager {
public:
    StyleRegistry& getStyleRegistry() { return styles_; }
    MetadataPool& getMetadataPool() { return metadata_; }
    FormulaRegistry& getFormulaRegistry() { return formulas_; }
    const StyleRegistry& getStyleRegistry() const { return styles_; }
    const MetadataPool& getMetadataPool() const { return metadata_; }
    const FormulaRegistry& getFormulaRegistry() const { return formulas_; }

    const CellStyle& getStyle(uint32_t id) const { return styles_.get(id); }
    std::optional<std::string> getFormula(uint32_t id) const { return formulas_.get(id); }
    const std::string* findFormula(uint32_t id) const { return formulas_.find(id); }
    // The record for the id, or the default record when there is none.
    CellMetadata getMetadata(uint32_t id) const;
    size_t getStyleCount() const { return styles_.size(); }
    size_t getFormulaCount() const { return formulas_.size(); }
    // Ids must stay valid for the life of the store, so nothing is ever dropped.
    void clear() {}

    // A stored cell for the parts: non-default style and metadata and a
    // non-empty formula get ids, everything else id 0.
    OptimizedCell createCell(const CellValue& value, const CellStyle& style, const CellMetadata& metadata,
                             std::string_view formula);

    static PoolMemoryEstimate estimateMemory(uint64_t cellCount);

private:
    StyleRegistry styles_;
    MetadataPool metadata_;
    FormulaRegistry formulas_;
};

}  // namespace spreadsheet::storage
