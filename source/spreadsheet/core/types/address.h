#pragma once
// Cell positions: row and column indexes that never go negative, cell addresses
// in A1 notation and normalised rectangular ranges.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace spreadsheet::core::types {

enum class IndexKind { Row, Column };

// A 0-based row or column number. Every validating way of making or changing
// one refuses a negative result; `unchecked` is the one way around that.
template <IndexKind Kind>
class Index {
public:
    Index() = default;
    explicit Index(int32_t value);             // negative: "... index cannot be negative"
    static Index fromSize(uint64_t count);     // 2^31 or more: "... index too large"
    static Index unchecked(int32_t value) { Index i; i.value = value; return i; }

    Index add(int32_t delta) const;
    Index subtract(int32_t delta) const;
    Index subtractSize(uint64_t count) const;
    Index subtractIndex(Index other) const;
    Index subtractRow(Index other) const requires(Kind == IndexKind::Row) { return subtractIndex(other); }
    Index subtractColumn(Index other) const requires(Kind == IndexKind::Column) { return subtractIndex(other); }

    int64_t toSize() const { return value; }
    bool equalsInt(int32_t other) const { return value == other; }
    int32_t rawDifference(int32_t other) const {
        return static_cast<int32_t>(static_cast<uint32_t>(value) - static_cast<uint32_t>(other));
    }
    std::string toString() const { return std::to_string(value); }

    // Column letters in bijective base 26 (0 is A, 26 is AA); negative gives "".
    std::string toLetters() const requires(Kind == IndexKind::Column);
    static Index fromLetters(std::string_view letters) requires(Kind == IndexKind::Column);

    operator int32_t() const { return value; }  // NOLINT: indexes read as plain numbers

    int32_t value = 0;
};

using RowIndex = Index<IndexKind::Row>;
using ColumnIndex = Index<IndexKind::Column>;

extern template class Index<IndexKind::Row>;
extern template class Index<IndexKind::Column>;

// Letters of a column number; 2^31 or more raises "Column index too large".
std::string columnIndexToLetters(uint64_t column);
// Letters to a 0-based column number: "A" is 0, "AA" is 26, case-insensitive.
int32_t parseColumnLetters(std::string_view letters);

struct CellAddress {
    RowIndex row;
    ColumnIndex column;

    CellAddress() = default;
    // Stores both numbers as given, like fromIndices.
    CellAddress(int32_t r, int32_t c) : row(RowIndex::unchecked(r)), column(ColumnIndex::unchecked(c)) {}

    static CellAddress fromSize(uint64_t row, uint64_t col);
    static CellAddress fromIndices(RowIndex row, ColumnIndex col) {
        CellAddress a;
        a.row = row;
        a.column = col;
        return a;
    }

    ColumnIndex col() const { return column; }

    bool equals(const CellAddress& other) const { return *this == other; }
    bool operator==(const CellAddress& other) const {
        return row.value == other.row.value && column.value == other.column.value;
    }
    // Row difference when the rows differ, else the column difference (32-bit, wrapping).
    int32_t opCmp(const CellAddress& other) const;
    bool operator<(const CellAddress& other) const { return opCmp(other) < 0; }

    int64_t toHash() const;
    std::string toString() const;
};

CellAddress parseCellAddress(std::string_view text);

struct CellRange {
    CellAddress start;
    CellAddress end;

    CellRange() = default;
    // Normalises per axis: start holds the smaller row and column.
    CellRange(const CellAddress& a, const CellAddress& b);
    static CellRange fromAddresses(const CellAddress& a, const CellAddress& b) { return CellRange(a, b); }

    bool contains(const CellAddress& address) const;
    bool intersects(const CellRange& other) const;
    int32_t cellCount() const;

    // Visits every address row-major; stops at the first non-zero visit result
    // and returns it, 0 after a full walk.
    int forEachAddress(const std::function<int(const CellAddress&)>& visitor) const;

    bool operator==(const CellRange& other) const { return start == other.start && end == other.end; }
    int64_t toHash() const;
    std::string toString() const;
};

CellRange parseCellRange(std::string_view text);

}  // namespace spreadsheet::core::types

template <>
struct std::hash<spreadsheet::core::types::CellAddress> {
    size_t operator()(const spreadsheet::core::types::CellAddress& a) const noexcept {
        return static_cast<size_t>(a.toHash());
    }
};

template <>
struct std::hash<spreadsheet::core::types::CellRange> {
    size_t operator()(const spreadsheet::core::types::CellRange& r) const noexcept {
        return static_cast<size_t>(r.toHash());
    }
};
