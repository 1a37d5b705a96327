/*
 * Converts cell positions between numbers and A1 text and does the arithmetic on them. The
 * validating Index methods raise an EngineException rather than yield a negative number, while the
 * parsers check their input themselves and then store it unchecked. Parsing is layered: a range
 * splits at its colon into addresses, and an address splits into column letters and row digits.
 * Rows and columns count from 0 inside, but rows count from 1 in text. The range tests rely on
 * start not lying past end on either axis, which the two-corner constructor ensures.
 */
#include "spreadsheet/core/types/address.h"

#include <algorithm>
#include <charconv>
#include <limits>

#include "spreadsheet/core/errors/exceptions.h"

namespace spreadsheet::core::types {

using errors::EngineException;

namespace {

// One past the largest int32_t, so a number below it can be narrowed without turning negative.
constexpr uint64_t kIndexLimit = uint64_t{1} << 31;

// The messages of one index kind.
template <IndexKind Kind>
struct IndexTexts;

template <>
struct IndexTexts<IndexKind::Row> {
    static constexpr const char* negative = "Row index cannot be negative";
    static constexpr const char* tooLarge = "Row index too large";
    static constexpr const char* negativeAfterSubtraction = "Row index cannot be negative after subtraction";
};

template <>
struct IndexTexts<IndexKind::Column> {
    static constexpr const char* negative = "Column index cannot be negative";
    static constexpr const char* tooLarge = "Column index too large";
    static constexpr const char* negativeAfterSubtraction = "Column index cannot be negative after subtraction";
};

// 32-bit sum with wrap-around, as the index arithmetic is specified.
int32_t wrappingAdd(int32_t a, int64_t b) {
    // Unsigned addition wraps where a signed overflow would be undefined: 2147483647 plus 1 comes
    // out as -2147483648.
    return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}

bool isAsciiLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

char toUpperAscii(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// Builds the text from its last letter backwards. No letter stands for zero, hence the extra minus
// 1 at each step: 27 gives B, then 27 / 26 - 1 = 0 gives A, so "AB". Without it, 26 would read
// "BA" and not "AA".
std::string lettersOf(uint64_t n) {
    std::string text;
    while (true) {
        text.insert(text.begin(), static_cast<char>('A' + n % 26));
        if (n <= 25) break;
        n = n / 26 - 1;
    }
    return text;
}

}  // namespace

template <IndexKind Kind>
Index<Kind>::Index(int32_t v) {
    if (v < 0) throw EngineException(IndexTexts<Kind>::negative);
    value = v;
}

template <IndexKind Kind>
Index<Kind> Index<Kind>::fromSize(uint64_t count) {
    if (count >= kIndexLimit) throw EngineException(IndexTexts<Kind>::tooLarge);
    return unchecked(static_cast<int32_t>(count));
}

template <IndexKind Kind>
Index<Kind> Index<Kind>::add(int32_t delta) const {
    // A step past the largest index wraps to a negative sum, so overflow is refused by the same
    // test as a true negative.
    int32_t sum = wrappingAdd(value, delta);
    if (sum < 0) throw EngineException(IndexTexts<Kind>::negative);
    return unchecked(sum);
}

template <IndexKind Kind>
Index<Kind> Index<Kind>::subtract(int32_t delta) const {
    // Widened first so that the subtraction itself cannot overflow: 3 minus 5 arrives as -2 and is
    // refused.
    int64_t result = int64_t{value} - delta;
    if (result < 0) throw EngineException(IndexTexts<Kind>::negativeAfterSubtraction);
    return unchecked(static_cast<int32_t>(result));
}

template <IndexKind Kind>
Index<Kind> Index<Kind>::subtractSize(uint64_t count) const {
    // An unchecked index may be negative. Clamping it to 0 keeps it from converting to a huge
    // unsigned number that would let large counts pass.
    if (count > static_cast<uint64_t>(std::max(value, 0)))
        throw EngineException(IndexTexts<Kind>::negativeAfterSubtraction);
    return unchecked(static_cast<int32_t>(value - static_cast<int32_t>(count)));
}

template <IndexKind Kind>
Index<Kind> Index<Kind>::subtractIndex(Index other) const {
    return subtract(other.value);
}

template <IndexKind Kind>
std::string Index<Kind>::toLetters() const requires(Kind == IndexKind::Column) {
    // Only an index made by unchecked can be negative here. The conversion below would turn it
    // into a huge column number.
    if (value < 0) return {};
    return lettersOf(static_cast<uint64_t>(value));
}

template <IndexKind Kind>
Index<Kind> Index<Kind>::fromLetters(std::string_view letters) requires(Kind == IndexKind::Column) {
    // Unchecked is enough, because the parser either throws or returns 0 or more.
    return unchecked(parseColumnLetters(letters));
}

// The header declares these instantiations extern, so other sources link against the member
// definitions emitted here.
template class Index<IndexKind::Row>;
template class Index<IndexKind::Column>;

std::string columnIndexToLetters(uint64_t column) {
    if (column >= kIndexLimit) throw EngineException("Column index too large");
    return lettersOf(column);
}

int32_t parseColumnLetters(std::string_view letters) {
    if (letters.empty()) throw EngineException("Empty column letter");
    // The range test in the loop keeps this at 2^31 or less before each multiplication, so 64 bits
    // cannot overflow however long the text is.
    int64_t value = 0;
    for (char c : letters) {
        if (!isAsciiLetter(c)) throw EngineException("Invalid column letter: " + std::string(letters));
        // 'A' is 65, so the letters count from 1 to 26. "AB" becomes 1 * 26 + 2 = 28, and the
        // final minus 1 makes it column 27.
        value = value * 26 + (toUpperAscii(c) - 64);
        // Seven or more letters leave the 32-bit range: refuse them rather than wrap.
        if (value - 1 > std::numeric_limits<int32_t>::max())
            throw EngineException("Invalid column letter: " + std::string(letters));
    }
    return static_cast<int32_t>(value - 1);
}

CellAddress CellAddress::fromSize(uint64_t row, uint64_t col) {
    RowIndex r = RowIndex::fromSize(row);  // the row is checked first
    return fromIndices(r, ColumnIndex::fromSize(col));
}

int32_t CellAddress::opCmp(const CellAddress& other) const {
    // Rows decide first, which sorts addresses row by row. Between two non-negative indexes the
    // difference cannot overflow, so its sign is reliable.
    if (row.value != other.row.value) return row.rawDifference(other.row.value);
    return column.rawDifference(other.column.value);
}

int64_t CellAddress::toHash() const {
    // Wraps in 32 bits and is then sign-extended, so it can be negative: row 3000, column 0 gives
    // -1294967296. Different cells may collide, as row 1, column 0 does with row 0, column
    // 1000000.
    uint32_t h = static_cast<uint32_t>(row.value) * 1000000u + static_cast<uint32_t>(column.value);
    return static_cast<int32_t>(h);
}

std::string CellAddress::toString() const {
    // Widened before adding 1, since the largest row index would overflow as an int32_t.
    return column.toLetters() + std::to_string(int64_t{row.value} + 1);
}

// Takes letters followed by digits and nothing else: "AB12" gives row 11, column 27. The row is
// checked before the column's size, so a text wrong in both reports the row.
CellAddress parseCellAddress(std::string_view text) {
    if (text.empty()) throw EngineException("Empty cell address");
    std::string original(text);
    size_t letters = 0;
    while (letters < text.size() && isAsciiLetter(text[letters])) ++letters;
    if (letters == 0 || letters == text.size())
        throw EngineException("Invalid cell address format: " + original);
    std::string_view digits = text.substr(letters);
    // from_chars would accept a leading minus sign and stop quietly at a stray character, so every
    // character is checked first.
    for (char c : digits) {
        if (c < '0' || c > '9') throw EngineException("Invalid row number in address: " + original);
    }
    int32_t number = 0;
    auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
    if (ec != std::errc() || ptr != digits.data() + digits.size())
        throw EngineException("Row number out of range in address: " + original);
    // Refuses "A0", and keeps number - 1 from going negative in the constructor below, which does
    // not check.
    if (number < 1) throw EngineException("Row number must be positive: " + original);
    int32_t column = parseColumnLetters(text.substr(0, letters));
    return CellAddress(number - 1, column);
}

CellRange::CellRange(const CellAddress& a, const CellAddress& b) {
    // Each axis is ordered on its own, so the corners D2 and B5 become B2:D5, with corners that
    // neither argument held.
    start = CellAddress(std::min(a.row.value, b.row.value), std::min(a.column.value, b.column.value));
    end = CellAddress(std::max(a.row.value, b.row.value), std::max(a.column.value, b.column.value));
}

bool CellRange::contains(const CellAddress& a) const {
    return start.row.value <= a.row.value && a.row.value <= end.row.value &&
           start.column.value <= a.column.value && a.column.value <= end.column.value;
}

bool CellRange::intersects(const CellRange& o) const {
    // Two ranges miss each other only if one lies wholly above, below, left or right of the other.
    // Sharing a single cell counts: A1:B2 meets B2:C3.
    return !(o.end.row.value < start.row.value || o.start.row.value > end.row.value ||
             o.end.column.value < start.column.value || o.start.column.value > end.column.value);
}

int32_t CellRange::cellCount() const {
    // Both ends belong to the range, so A1:B3 has 3 rows and 2 columns, 6 cells.
    uint32_t rows = static_cast<uint32_t>(end.row.value - start.row.value) + 1;
    uint32_t cols = static_cast<uint32_t>(end.column.value - start.column.value) + 1;
    return static_cast<int32_t>(rows * cols);
}

int CellRange::forEachAddress(const std::function<int(const CellAddress&)>& visitor) const {
    for (RowIndex r = start.row; r.value <= end.row.value; r = r.add(1)) {
        for (ColumnIndex c = start.column; c.value <= end.column.value; c = c.add(1)) {
            int result = visitor(CellAddress::fromIndices(r, c));
            if (result != 0) return result;
            // The last column leaves by this break, so the loop's own step only runs while there
            // is a further column to visit.
            if (c.value == end.column.value) {
                // The validating add refuses to step past the largest index.
                if (c.value == std::numeric_limits<int32_t>::max()) c.add(1);
                break;
            }
        }
        if (r.value == end.row.value) {
            if (r.value == std::numeric_limits<int32_t>::max()) r.add(1);
            break;
        }
    }
    return 0;
}

int64_t CellRange::toHash() const {
    // Computed unsigned because an address hash may be negative. The factor makes the two corners
    // count differently: B2:C3 gives 1000001 * 33 + 2000002 = 35000035.
    return static_cast<int64_t>(static_cast<uint64_t>(start.toHash()) * 33u + static_cast<uint64_t>(end.toHash()));
}

std::string CellRange::toString() const {
    // A one-cell range is written as a plain address, which parseCellRange reads back as the same
    // range.
    if (start == end) return start.toString();
    return start.toString() + ":" + end.toString();
}

CellRange parseCellRange(std::string_view text) {
    if (text.empty()) throw EngineException("Empty cell range");
    size_t colon = text.find(':');
    if (colon == std::string_view::npos) {
        CellAddress a = parseCellAddress(text);
        return CellRange(a, a);
    }
    // Splits at the first colon. A second one ends up in the right half, where the address parser
    // refuses it, as it does an empty half.
    return CellRange(parseCellAddress(text.substr(0, colon)), parseCellAddress(text.substr(colon + 1)));
}

}  // namespace spreadsheet::core::types
