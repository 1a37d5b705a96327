#pragma once
// The column index objects over the compact structures, and the factory that
// picks one by column type.

#include <memory>
#include <string>
#include <vector>

#include "spreadsheet/services/indexing/art_index.h"
#include "spreadsheet/services/indexing/compact_indexes.h"
#include "spreadsheet/services/indexing/interfaces.h"

namespace spreadsheet::services::indexing {

// Number, date, time and date-time columns.
class CompactRangeIndex : public IColumnIndex {
public:
    explicit CompactRangeIndex(int32_t valueType = 3) : valueType_(valueType) {}

    // Adopts a copy of a store's structure; the value type stays as created.
    virtual void setFromStruct(const RangeIndex& index);
    void build(const ColumnValues& values) override;
    RowList searchExact(const CellValue& value) override;
    RowList searchRange(const CellValue& low, const CellValue& high) override;
    RowList searchPattern(const std::string&) override { return {}; }
    void markDirty() override { dirty_ = true; }
    bool isDirty() override { return dirty_; }
    void clear() override;
    virtual RowList indexedRows() const { return index_.rows(); }
    ColumnIndexStats getStats() override;
    int32_t getValueType() override { return valueType_; }
    bool supportsRange() override { return true; }
    bool supportsPattern() override { return false; }
    std::vector<uint8_t> serialize() override;
    void deserialize(const std::vector<uint8_t>& bytes) override;

private:
    RangeIndex index_;
    int32_t valueType_;
    bool dirty_ = false;
    bool reservedFlag_ = true;  // kept in the byte form; nothing reads it
    uint64_t valueCount_ = 0;
};

class CompactBoolIndex : public IColumnIndex {
public:
    virtual void setFromStruct(const BoolIndex& index) { index_ = index; }
    void build(const ColumnValues& values) override;
    RowList searchExact(const CellValue& value) override { return index_.search(value); }
    RowList searchRange(const CellValue&, const CellValue&) override { return {}; }
    RowList searchPattern(const std::string&) override { return {}; }
    void markDirty() override { dirty_ = true; }
    bool isDirty() override { return dirty_; }
    void clear() override;
    ColumnIndexStats getStats() override;
    int32_t getValueType() override { return 4; }
    bool supportsRange() override { return false; }
    bool supportsPattern() override { return false; }
    std::vector<uint8_t> serialize() override;
    void deserialize(const std::vector<uint8_t>& bytes) override;

private:
    BoolIndex index_;
    bool dirty_ = false;
    uint64_t valueCount_ = 0;
};

// Text columns: the key index plus the column's texts, which verify every
// answer. The texts are not part of the byte form, so an index read back is
// dirty until it is built again.
class CompactTextIndex : public IColumnIndex {
public:
    virtual void setFromStruct(const ARTIndex& index) { index_ = index; }
    // Takes the texts that verify answers from the values the key index was built from.
    void setTexts(const ColumnValues& values);
    void build(const ColumnValues& values) override;
    // Rows whose text equals the value byte for byte; when none does, the
    // rows that share its key.
    RowList searchExact(const CellValue& value) override;
    // Rows whose text lies in [low, high] byte-wise.
    RowList searchRange(const CellValue& low, const CellValue& high) override;
    // With any of * ? [ ]: the wildcard match; otherwise texts containing the
    // pattern; both ignoring case.
    RowList searchPattern(const std::string& pattern) override;
    void markDirty() override { dirty_ = true; }
    bool isDirty() override { return dirty_; }
    void clear() override;
    ColumnIndexStats getStats() override;
    int32_t getValueType() override { return 2; }
    bool supportsRange() override { return true; }
    bool supportsPattern() override { return true; }
    std::vector<uint8_t> serialize() override;
    void deserialize(const std::vector<uint8_t>& bytes) override;

private:
    ARTIndex index_;
    bool dirty_ = false;
    uint64_t valueCount_ = 0;
    std::vector<std::string> texts_;
};

class CompactIndexFactory : public IIndexFactory {
public:
    // 3, 5, 6, 7: range; 4: boolean; anything else: text.
    std::unique_ptr<IColumnIndex> create(int32_t valueType) override;
    bool isAvailable() override { return true; }
};

}  // namespace spreadsheet::services::indexing
