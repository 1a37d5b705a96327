#include "spreadsheet/storage/paged/page.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>

#include "spreadsheet/core/errors/exceptions.h"
#include "spreadsheet/core/types/hashing.h"
#include "spreadsheet/storage/paged/page_row_directory.h"
#include "spreadsheet/storage/paged/paged_files.h"

namespace spreadsheet::storage::paged {

using core::errors::EngineException;
using core::types::CellType;
using core::types::CellValue;
using core::types::CoordinateSystem;
using core::types::Date;
using core::types::DateTime;
using core::types::ErrorType;
using core::types::GeoCoordinateType;
using core::types::GeoPoint;
using core::types::NumberPrecision;
using core::types::TimeOfDay;

namespace {

// Flag bits of version-2 records.
constexpr uint8_t kTextIsJson = 0x01;
constexpr uint8_t kNumberIsCurrency = 0x01;
constexpr uint8_t kNumberHasPlaces = 0x02;
constexpr uint8_t kNumberHasText = 0x04;
// Set in the kind byte of a date, time or date-time record that is followed
// by the text the value was read from.
constexpr uint8_t kKindHasText = 0x80;

bool isDateKind(CellType kind) {
    return kind == CellType::Date || kind == CellType::Time || kind == CellType::DateTime;
}

// Highest codes of the enums a version-2 record carries.
constexpr uint8_t kLastPrecision = static_cast<uint8_t>(NumberPrecision::Scientific);
constexpr uint8_t kLastCoordinateSystem = static_cast<uint8_t>(CoordinateSystem::UTM);
constexpr uint8_t kLastCoordinateType = static_cast<uint8_t>(GeoCoordinateType::Longitude);
constexpr uint32_t kLastErrorType = static_cast<uint32_t>(ErrorType::CYCLE);

[[noreturn]] void corrupt(const std::string& what) { throw EngineException("Invalid page format: " + what); }

// A decimal int32 with an optional sign; false on anything else.
bool parseInt32(std::string_view text, int32_t& out) {
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
        if (!text.empty() && text.front() == '-') return false;
    }
    if (text.empty()) return false;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out);
    return error == std::errc() && end == text.data() + text.size();
}

std::vector<std::string_view> splitOn(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    size_t start = 0;
    for (;;) {
        size_t at = text.find(separator, start);
        parts.push_back(text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
        if (at == std::string_view::npos) return parts;
        start = at + 1;
    }
}

// Year, month and day from "y-m-d" (further parts ignored).
bool parseDateParts(std::string_view text, int32_t out[3]) {
    auto parts = splitOn(text, '-');
    if (parts.size() < 3) return false;
    for (int i = 0; i < 3; ++i)
        if (!parseInt32(parts[i], out[i])) return false;
    return true;
}

// Hour, minute and second from "h:m[:s]" (second 0 when absent).
bool parseTimeParts(std::string_view text, int32_t out[3]) {
    auto parts = splitOn(text, ':');
    if (parts.size() < 2) return false;
    out[2] = 0;
    for (size_t i = 0; i < 3 && i < parts.size(); ++i)
        if (!parseInt32(parts[i], out[i])) return false;
    return true;
}

// The date kinds of version 1 are stored as text; what does not parse comes
// back as the stored text.
CellValue dateFromText(CellType kind, std::string_view text) {
    int32_t d[3];
    int32_t t[3];
    switch (kind) {
        case CellType::Date:
            if (parseDateParts(text, d)) return CellValue::fromDate(Date{d[0], d[1], d[2]});
            break;
        case CellType::Time:
            if (parseTimeParts(text, t)) return CellValue::fromTime(TimeOfDay{t[0], t[1], t[2]});
            break;
        default: {
            size_t at = text.find('T');
            if (at == std::string_view::npos) at = text.find(' ');
            if (at != std::string_view::npos && at != 0 && parseDateParts(text.substr(0, at), d) &&
                parseTimeParts(text.substr(at + 1), t))
                return CellValue::fromDateTime(DateTime{d[0], d[1], d[2], t[0], t[1], t[2]});
            break;
        }
    }
    return CellValue::fromText(text);
}

template <typename Out>
void writeCellPlain(Out& out, const CellValue& value) {
    out.u8(static_cast<uint8_t>(value.type()));
    switch (value.type()) {
        case CellType::Text:
            out.text(value.textView());
            break;
        case CellType::Number:
            out.f64(value.asNumber());
            break;
        case CellType::Boolean:
            out.u8(value.asBoolean() ? 1 : 0);
            break;
        case CellType::Date:
            out.text(value.asDate().toString());
            break;
        case CellType::Time:
            out.text(value.asTime().toString());
            break;
        case CellType::DateTime:
            out.text(value.asDateTime().toString());
            break;
        case CellType::GeoPoint: {
            GeoPoint point = value.asGeoPoint();
            out.f64(point.lat);
            out.f64(point.lon);
            out.text(point.label);
            break;
        }
        case CellType::Error:
            out.u32(0);
            break;
        default:
            break;
    }
}

template <typename Out>
void writeCellExact(Out& out, const CellValue& value) {
    const std::string_view dateText = value.dateText();
    out.u8(static_cast<uint8_t>(static_cast<uint8_t>(value.type()) | (dateText.empty() ? 0 : kKindHasText)));
    switch (value.type()) {
        case CellType::Text:
            out.u8(value.isJson() ? kTextIsJson : 0);
            out.text(value.textView());
            break;
        case CellType::Number: {
            out.f64(value.asNumber());
            out.u8(static_cast<uint8_t>(value.precision()));
            uint8_t flags = value.isCurrency() ? kNumberIsCurrency : 0;
            if (value.decimalPlaces() != -1) flags |= kNumberHasPlaces;
            if (!value.numberText().empty()) flags |= kNumberHasText;
            out.u8(flags);
            if (flags & kNumberHasPlaces) out.i32(value.decimalPlaces());
            if (flags & kNumberHasText) out.text(value.numberText());
            break;
        }
        case CellType::Boolean:
            out.u8(value.asBoolean() ? 1 : 0);
            out.text(value.boolText());
            break;
        case CellType::Date: {
            Date d = value.asDate();
            for (int32_t part : {d.year, d.month, d.day}) out.i32(part);
            if (!dateText.empty()) out.text(dateText);
            break;
        }
        case CellType::Time: {
            TimeOfDay t = value.asTime();
            for (int32_t part : {t.hour, t.minute, t.second}) out.i32(part);
            if (!dateText.empty()) out.text(dateText);
            break;
        }
        case CellType::DateTime: {
            DateTime d = value.asDateTime();
            for (int32_t part : {d.year, d.month, d.day, d.hour, d.minute, d.second}) out.i32(part);
            if (!dateText.empty()) out.text(dateText);
            break;
        }
        case CellType::GeoPoint: {
            GeoPoint point = value.asGeoPoint();
            out.f64(point.lat);
            out.f64(point.lon);
            out.u8(static_cast<uint8_t>(value.coordSystem()));
            out.u8(static_cast<uint8_t>(value.coordType()));
            out.text(point.label);
            break;
        }
        case CellType::Error:
            out.u32(static_cast<uint32_t>(value.asError()));
            break;
        default:
            break;
    }
}

CellValue readCellPlain(ByteReader& in, CellType kind) {
    switch (kind) {
        case CellType::Text:
            return CellValue::fromText(in.text());
        case CellType::Number:
            return CellValue::fromNumberFormatted(in.f64());
        case CellType::Boolean:
            return CellValue::fromBoolean(in.u8() != 0);
        case CellType::Date:
        case CellType::Time:
        case CellType::DateTime: {
            std::string_view text = in.text();
            if (text.empty()) return CellValue::empty();
            return dateFromText(kind, text);
        }
        case CellType::GeoPoint: {
            double lat = in.f64();
            double lon = in.f64();
            return CellValue::fromGeoPoint(GeoPoint::fromCoordinates(lat, lon, std::string(in.text())));
        }
        case CellType::Error:
            in.u32();
            return CellValue::error(ErrorType::VALUE);
        default:  // Empty, None and Formula
            return CellValue::empty();
    }
}

// A one-byte enum code that must not exceed its last member.
template <typename In>
uint8_t enumCode(In& in, uint8_t last, const char* what) {
    uint8_t code = in.u8();
    if (code > last) corrupt(std::string("unknown ") + what + " " + std::to_string(code));
    return code;
}

template <typename In>
CellValue readCellExact(In& in, uint8_t code) {
    const auto kind = static_cast<CellType>(code & static_cast<uint8_t>(~kKindHasText));
    const bool hasText = (code & kKindHasText) != 0;
    switch (kind) {
        case CellType::None:
            return CellValue::none();
        case CellType::Text: {
            uint8_t flags = in.u8();
            return CellValue::fromText(in.text(), (flags & kTextIsJson) != 0);
        }
        case CellType::Number: {
            double number = in.f64();
            auto precision = static_cast<NumberPrecision>(enumCode(in, kLastPrecision, "number precision"));
            uint8_t flags = in.u8();
            int32_t places = (flags & kNumberHasPlaces) ? in.i32() : -1;
            if (flags & kNumberHasText) return CellValue::fromNumberText(number, in.text());
            return CellValue::fromNumberFormatted(number, precision, (flags & kNumberIsCurrency) != 0, places);
        }
        case CellType::Boolean: {
            bool value = in.u8() != 0;
            return CellValue::fromBooleanText(value, in.text());
        }
        case CellType::Date: {
            int32_t y = in.i32(), m = in.i32(), d = in.i32();
            if (hasText) return CellValue::fromDateText(Date{y, m, d}, in.text());
            return CellValue::fromDate(Date{y, m, d});
        }
        case CellType::Time: {
            int32_t h = in.i32(), m = in.i32(), s = in.i32();
            if (hasText) return CellValue::fromTimeText(TimeOfDay{h, m, s}, in.text());
            return CellValue::fromTime(TimeOfDay{h, m, s});
        }
        case CellType::DateTime: {
            int32_t p[6];
            for (int32_t& part : p) part = in.i32();
            const DateTime moment{p[0], p[1], p[2], p[3], p[4], p[5]};
            if (hasText) return CellValue::fromDateTimeText(moment, in.text());
            return CellValue::fromDateTime(moment);
        }
        case CellType::GeoPoint: {
            double lat = in.f64();
            double lon = in.f64();
            auto system = static_cast<CoordinateSystem>(enumCode(in, kLastCoordinateSystem, "coordinate system"));
            auto type = static_cast<GeoCoordinateType>(enumCode(in, kLastCoordinateType, "coordinate type"));
            return CellValue::fromGeoPoint(GeoPoint::fromCoordinates(lat, lon, std::string(in.text())), system, type);
        }
        case CellType::Error: {
            uint32_t code = in.u32();
            if (code > kLastErrorType) corrupt("unknown error kind " + std::to_string(code));
            return CellValue::error(static_cast<ErrorType>(code));
        }
        default:  // Empty and Formula
            return CellValue::empty();
    }
}

// A kind byte of the version's records: a value kind, and in versions 2 and 3
// also a date kind marked as followed by its text.
bool isKnownKind(uint8_t code, uint32_t version) {
    if (code & kKindHasText) {
        return version != kPageVersionPlain && isDateKind(static_cast<CellType>(code & static_cast<uint8_t>(~kKindHasText)));
    }
    return code <= static_cast<uint8_t>(CellType::GeoPoint) || code == 10 || code == 11;
}

// Turns into the value its function makes, built straight in the place it is
// constructed into (a row's storage) rather than moved there from a temporary.
template <typename Make>
struct BuiltInPlace {
    Make make;
    operator CellValue() { return make(); }
};
template <typename Make>
BuiltInPlace(Make) -> BuiltInPlace<Make>;

// The next row of a page file into `row`, whose memory is reused.
template <uint32_t Version, typename In>
void readRow(In& in, int32_t columnCount, std::vector<CellValue>& row) {
    row.clear();
    uint32_t cellCount = in.u32();
    // Every cell carries at least its kind byte; no row is wider than its page.
    if (cellCount > in.remaining() || cellCount > static_cast<uint32_t>(columnCount))
        corrupt("bad cell count " + std::to_string(cellCount));
    row.reserve(cellCount);
    for (uint32_t i = 0; i < cellCount; ++i) {
        uint8_t code = in.u8();
        if (!isKnownKind(code, Version)) corrupt("unknown cell kind " + std::to_string(code));
        if constexpr (Version == kPageVersionPlain)
            row.emplace_back(BuiltInPlace{[&] { return readCellPlain(in, static_cast<CellType>(code)); }});
        else
            row.emplace_back(BuiltInPlace{[&] { return readCellExact(in, code); }});
    }
}

// Steps over one version-1 record's payload.
void skipCellPlain(ByteReader& in, CellType kind) {
    switch (kind) {
        case CellType::Text:
        case CellType::Date:
        case CellType::Time:
        case CellType::DateTime:
            in.text();
            break;
        case CellType::Number:
            in.f64();
            break;
        case CellType::Boolean:
            in.u8();
            break;
        case CellType::GeoPoint:
            in.f64();
            in.f64();
            in.text();
            break;
        case CellType::Error:
            in.u32();
            break;
        default:
            break;
    }
}

template <typename In, bool Checked = true>
void skipCellExact(In& in, uint8_t code);

// One record of a column asked for, after its kind byte, as a value or (a
// text not marked JSON) as a view of its text.
template <uint32_t Version, typename In>
void readColumnRecord(In& in, uint8_t code, CellValue& out) {
    if constexpr (Version == kPageVersionPlain)
        out = readCellPlain(in, static_cast<CellType>(code));
    else
        out = readCellExact(in, code);
}

template <uint32_t Version, typename In>
void readColumnRecord(In& in, uint8_t code, ColumnCell& out) {
    if (code == static_cast<uint8_t>(CellType::Text)) {
        bool json = false;
        if constexpr (Version != kPageVersionPlain) json = (in.u8() & kTextIsJson) != 0;
        if (!json) {
            if (!out.value.isEmpty()) out.value = CellValue();
            out.text = in.text();
            out.isText = true;
            return;
        }
        out.value = CellValue::fromText(in.text(), true);
        out.isText = false;
        return;
    }
    out.isText = false;
    readColumnRecord<Version>(in, code, out.value);
}

template <uint32_t Version, typename In>
void readColumnRecord(In& in, uint8_t code, NumericCell& out) {
    if (code == static_cast<uint8_t>(CellType::Number)) {
        // The number alone: how it shows and the text it was read from are
        // stepped over (checked as readCellExact checks them).
        out.number = in.f64();
        out.kind = NumericCell::Kind::Number;
        if constexpr (Version != kPageVersionPlain) {
            enumCode(in, kLastPrecision, "number precision");
            const uint8_t flags = in.u8();
            if (flags & kNumberHasPlaces) in.i32();
            if (flags & kNumberHasText) in.text();
        }
        return;
    }
    if (code == static_cast<uint8_t>(CellType::Text)) {
        bool json = false;
        if constexpr (Version != kPageVersionPlain) json = (in.u8() & kTextIsJson) != 0;
        if (!json) {
            out.text = in.text();
            out.kind = NumericCell::Kind::Text;
            return;
        }
        out.value = CellValue::fromText(in.text(), true);
        out.kind = NumericCell::Kind::Other;
        return;
    }
    readColumnRecord<Version>(in, code, out.value);
    out.kind = out.value.isEmpty() ? NumericCell::Kind::Empty : NumericCell::Kind::Other;
}

void clearColumnCell(CellValue& cell) { cell = CellValue(); }
void clearColumnCell(NumericCell& cell) {
    if (cell.kind == NumericCell::Kind::Other) cell.value = CellValue();
    cell.kind = NumericCell::Kind::Empty;
}
void clearColumnCell(ColumnCell& cell) {
    if (!cell.value.isEmpty()) cell.value = CellValue();
    cell.isText = false;
}

// The next row of a page file, only the cells of the columns listed in
// `order` (positions into `columns`, by column) read, each into
// values[position]; the other records are stepped over.
template <uint32_t Version, typename In, typename Cell>
void readRowColumns(In& in, int32_t columnCount, std::span<const int32_t> columns, const std::vector<size_t>& order,
                    std::span<Cell> values) {
    const uint32_t cellCount = in.u32();
    if (cellCount > in.remaining() || cellCount > static_cast<uint32_t>(columnCount))
        corrupt("bad cell count " + std::to_string(cellCount));
    size_t next = 0;
    while (next < order.size() && columns[order[next]] < 0) clearColumnCell(values[order[next++]]);
    for (uint32_t col = 0; col < cellCount; ++col) {
        const uint8_t code = in.u8();
        if (!isKnownKind(code, Version)) corrupt("unknown cell kind " + std::to_string(code));
        if (next == order.size() || static_cast<uint32_t>(columns[order[next]]) != col) {
            if constexpr (Version == kPageVersionPlain)
                skipCellPlain(in, static_cast<CellType>(code));
            else
                skipCellExact<In, false>(in, code);
            continue;
        }
        const size_t first = order[next++];
        readColumnRecord<Version>(in, code, values[first]);
        // A column asked for twice.
        for (; next < order.size() && static_cast<uint32_t>(columns[order[next]]) == col; ++next)
            values[order[next]] = values[first];
    }
    for (; next < order.size(); ++next) clearColumnCell(values[order[next]]);
}

// Every row of a page file, read into the page's rows, whose memory is reused.
template <uint32_t Version, typename In>
void readRows(In& in, Page& page) {
    for (auto& row : page.rows) readRow<Version>(in, page.columnCount, row);
}

// The header of a page file, checked: its version, id and counts.
struct PageHeader {
    uint32_t version = 0;
    int32_t pageId = 0;
    int32_t columnCount = 0;
    int32_t rowCount = 0;
};

// The bytes before a version-4 page's row directory: the header.
constexpr size_t kHeaderBytes = 20;
// The directory's stride and entry count, before its entries.
constexpr size_t kDirectoryFieldsBytes = 8;

// Entries of a row directory of the given stride (not 0) over `rowCount` rows.
size_t directoryEntries(int32_t rowCount, uint32_t stride) {
    return rowCount <= 0 ? 0 : (static_cast<size_t>(rowCount) + stride - 1) / stride;
}

PageHeader readHeader(ByteReader& in) {
    PageHeader header;
    if (!in.fits(4) || in.u32() != kPageMagic) throw EngineException("Invalid page format: bad magic number");
    header.version = in.fits(4) ? in.u32() : 0;
    if (header.version != kPageVersionPlain && header.version != kPageVersionExact &&
        header.version != kPageVersionCompact && header.version != kPageVersionIndexed)
        throw EngineException("Unsupported page format version: " + std::to_string(header.version));
    header.pageId = in.i32();
    header.columnCount = in.i32();
    header.rowCount = in.i32();
    if (header.columnCount < 0 || header.columnCount > kMaxPageColumns)
        corrupt("bad column count " + std::to_string(header.columnCount));
    if (header.rowCount < 0 || header.rowCount > kRowsPerPage) corrupt("bad row count " + std::to_string(header.rowCount));
    if (header.version == kPageVersionIndexed) {
        // Whole rows are read here: the directory is stepped over.
        const uint32_t stride = in.u32();
        const uint32_t entries = in.u32();
        if (entries > in.remaining() / 4 || (stride != 0 && entries != directoryEntries(header.rowCount, stride)))
            corrupt("bad row directory");
        in.skip(size_t{4} * entries);
    }
    // Every row carries at least its cell count: 4 bytes, or a 1-byte varint from version 3 on.
    const size_t rowBytes = header.version >= kPageVersionCompact ? 1 : 4;
    if (static_cast<size_t>(header.rowCount) > in.remaining() / rowBytes)
        corrupt("bad row count " + std::to_string(header.rowCount));
    return header;
}

// A version-4 page's row directory, checked against its header and the
// file's size: where every stride-th row starts, and where the rows start.
struct RowDirectory {
    PageHeader header;
    uint32_t stride = 0;
    std::vector<uint32_t> starts;
    size_t rowsAt = 0;

    // The rows of block b (those from starts[b] on) and the byte after them.
    int32_t firstRow(size_t b) const { return static_cast<int32_t>(b * stride); }
    int32_t endRow(size_t b) const {
        return static_cast<int32_t>(std::min<size_t>((b + 1) * stride, static_cast<size_t>(header.rowCount)));
    }
    size_t blockEnd(size_t b, size_t fileSize) const { return b + 1 < starts.size() ? starts[b + 1] : fileSize; }
};

enum class DirectoryRead { Usable, Unusable, NeedsMore };

// The header and row directory of a version-4 page file from the first bytes
// of a file of `fileSize` bytes. NeedsMore, with `needed` set, when `prefix`
// ends before the directory does; Unusable for another version, damage, a
// directory switched off or one that cannot describe the rows (each takes at
// least a byte).
DirectoryRead readDirectory(std::string_view prefix, uint64_t fileSize, RowDirectory& dir, size_t& needed) {
    constexpr size_t kFixed = kHeaderBytes + kDirectoryFieldsBytes;
    if (prefix.size() < kFixed) {
        needed = kFixed;
        return fileSize >= kFixed ? DirectoryRead::NeedsMore : DirectoryRead::Unusable;
    }
    ByteReader in(prefix, "Invalid page format: file is cut short");
    if (in.u32() != kPageMagic) return DirectoryRead::Unusable;
    PageHeader& header = dir.header;
    header.version = in.u32();
    header.pageId = in.i32();
    header.columnCount = in.i32();
    header.rowCount = in.i32();
    if (header.version != kPageVersionIndexed || header.columnCount < 0 || header.columnCount > kMaxPageColumns ||
        header.rowCount < 0 || header.rowCount > kRowsPerPage)
        return DirectoryRead::Unusable;
    dir.stride = in.u32();
    const uint32_t entries = in.u32();
    if (dir.stride == 0 || entries != directoryEntries(header.rowCount, dir.stride)) return DirectoryRead::Unusable;
    dir.rowsAt = kFixed + size_t{4} * entries;
    if (dir.rowsAt > fileSize) return DirectoryRead::Unusable;
    if (prefix.size() < dir.rowsAt) {
        needed = dir.rowsAt;
        return DirectoryRead::NeedsMore;
    }
    dir.starts.resize(entries);
    uint64_t least = dir.rowsAt;
    for (uint32_t& start : dir.starts) {
        start = in.u32();
        if (start < least || start >= fileSize) return DirectoryRead::Unusable;
        least = uint64_t{start} + dir.stride;
    }
    if (!dir.starts.empty() && dir.starts.front() != dir.rowsAt) return DirectoryRead::Unusable;
    return DirectoryRead::Usable;
}

// Marks a version-4 page's row directory as not to be used.
void switchOffDirectory(std::string& bytes) {
    std::string field;
    ByteWriter(field).u32(0);
    bytes.replace(kHeaderBytes, field.size(), field);
}

// Writes the offsets of a version-4 page's rows into its directory of
// `entries` entries, or switches the directory off when they are not as many
// or one does not fit its field.
void fillDirectory(std::string& bytes, const std::vector<size_t>& starts, size_t entries) {
    if (starts.size() != entries ||
        std::any_of(starts.begin(), starts.end(), [](size_t start) { return start > UINT32_MAX; })) {
        switchOffDirectory(bytes);
        return;
    }
    std::string field;
    ByteWriter writer(field);
    for (size_t start : starts) writer.u32(static_cast<uint32_t>(start));
    bytes.replace(kHeaderBytes + kDirectoryFieldsBytes, field.size(), field);
}

// Steps over one version-2, 3 or 4 record's payload, checking it as
// readCellExact does not need to: the enum codes are checked when a value is
// read. Unchecked, the numbers are stepped over by their lengths alone.
template <typename In, bool Checked>
void skipCellExact(In& in, uint8_t code) {
    if (code & kKindHasText) {
        skipCellExact<In, Checked>(in, static_cast<uint8_t>(code & ~kKindHasText));
        in.text();
        return;
    }
    auto i32 = [&] {
        if constexpr (Checked)
            in.i32();
        else
            in.skipI32();
    };
    auto f64 = [&] {
        if constexpr (Checked)
            in.f64();
        else
            in.skipF64();
    };
    switch (static_cast<CellType>(code)) {
        case CellType::Text:
            in.u8();
            in.text();
            break;
        case CellType::Number: {
            f64();
            in.u8();
            const uint8_t flags = in.u8();
            if (flags & kNumberHasPlaces) i32();
            if (flags & kNumberHasText) in.text();
            break;
        }
        case CellType::Boolean:
            in.u8();
            in.text();
            break;
        case CellType::Date:
        case CellType::Time:
            for (int part = 0; part < 3; ++part) i32();
            break;
        case CellType::DateTime:
            for (int part = 0; part < 6; ++part) i32();
            break;
        case CellType::GeoPoint:
            f64();
            f64();
            in.u8();
            in.u8();
            in.text();
            break;
        case CellType::Error:
            in.u32();
            break;
        default:
            break;
    }
}

// Where each asked-for cell's record lies in a version 2, 3 or 4 page file:
// its first byte and the byte after it. `order` lists the cells by row, then
// column. False when the file is of neither version (`damaged` is then true
// as well), is damaged, or a cell is beyond the page's rows or its row's
// stored cells (whose `stored` stays false). `version` is the file's.
struct RecordSpan {
    size_t first = 0;
    size_t last = 0;
    bool stored = false;
};

// Walks the rows [firstRow, endRow) from the reader's position, noting the
// spans of the cells order[next] on that lie in them; cells asked for on a
// row but beyond its stored cells clear `allStored`. False when the rows are
// damaged.
template <typename In>
bool walkRows(In& in, int32_t columnCount, int32_t firstRow, int32_t endRow, std::span<const CellPatch> cells,
              const std::vector<size_t>& order, size_t& next, std::vector<RecordSpan>& spans, bool& allStored) {
    for (int32_t row = firstRow; row < endRow; ++row) {
        const uint32_t cellCount = in.u32();
        if (cellCount > in.remaining() || cellCount > static_cast<uint32_t>(columnCount)) return false;
        // Cells asked for on rows before this one are not stored.
        while (next < order.size() && cells[order[next]].localRow < row) {
            allStored = false;
            ++next;
        }
        for (uint32_t col = 0; col < cellCount; ++col) {
            const size_t first = in.position();
            const uint8_t code = in.u8();
            if (!isKnownKind(code, kPageVersionExact)) return false;
            skipCellExact(in, code);
            for (; next < order.size() && cells[order[next]].localRow == row &&
                   cells[order[next]].col == static_cast<int32_t>(col);
                 ++next)
                spans[order[next]] = RecordSpan{first, in.position(), true};
        }
        while (next < order.size() && cells[order[next]].localRow == row) {
            allStored = false;
            ++next;
        }
    }
    return true;
}

// Through a version-4 page's directory: only the blocks of rows holding the
// cells are walked, and the last block, whose end must be the file's, so that
// a cut-short file is seen as damaged. Every block walked must end where the
// next one starts.
bool locateThroughDirectory(std::string_view bytes, const RowDirectory& dir, std::span<const CellPatch> cells,
                            const std::vector<size_t>& order, std::vector<RecordSpan>& spans, bool& damaged) {
    const int32_t rowCount = dir.header.rowCount;
    size_t next = 0;
    bool allStored = true;
    auto walkBlock = [&](size_t b, size_t& from) {
        const size_t end = dir.blockEnd(b, bytes.size());
        ByteReader in(bytes.substr(0, end), "Invalid page format: file is cut short");
        in.skip(dir.starts[b]);
        CompactReader compact(in);
        if (!walkRows(compact, dir.header.columnCount, dir.firstRow(b), dir.endRow(b), cells, order, from, spans,
                      allStored) ||
            in.position() != end) {
            damaged = true;
            return false;
        }
        return true;
    };
    size_t lastWalked = SIZE_MAX;
    while (next < order.size() && cells[order[next]].localRow < rowCount) {
        if (cells[order[next]].localRow < 0) {
            allStored = false;
            ++next;
            continue;
        }
        lastWalked = static_cast<size_t>(cells[order[next]].localRow) / dir.stride;
        if (!walkBlock(lastWalked, next)) return false;
    }
    if (!dir.starts.empty() && lastWalked != dir.starts.size() - 1) {
        size_t none = order.size();
        if (!walkBlock(dir.starts.size() - 1, none)) return false;
    }
    return allStored && next == order.size();
}

bool locateRecords(std::string_view bytes, std::span<const CellPatch> cells, const std::vector<size_t>& order,
                   std::vector<RecordSpan>& spans, bool& damaged, uint32_t& version) {
    damaged = true;
    spans.assign(cells.size(), RecordSpan{});
    try {
        ByteReader in(bytes, "Invalid page format: file is cut short");
        if (!in.fits(20) || in.u32() != kPageMagic) return false;
        version = in.u32();
        if (version != kPageVersionExact && version != kPageVersionCompact && version != kPageVersionIndexed) return false;
        if (version == kPageVersionIndexed) {
            RowDirectory dir;
            size_t needed = 0;
            if (readDirectory(bytes, bytes.size(), dir, needed) == DirectoryRead::Usable) {
                damaged = false;
                return locateThroughDirectory(bytes, dir, cells, order, spans, damaged);
            }
            // A directory that cannot be used: every row is walked.
            in = ByteReader(bytes, "Invalid page format: file is cut short");
            readHeader(in);
        } else {
            in.i32();
            in.i32();
            in.i32();
        }
        ByteReader header(bytes.substr(0, 20), "Invalid page format: file is cut short");
        header.skip(12);
        const int32_t columnCount = header.i32();
        const int32_t rowCount = header.i32();
        if (columnCount < 0 || columnCount > kMaxPageColumns || rowCount < 0 || rowCount > kRowsPerPage) return false;
        damaged = false;
        // Every row is walked, so that a cut-short file is seen as damaged.
        size_t next = 0;
        bool allStored = true;
        bool walked = false;
        if (version == kPageVersionExact) {
            walked = walkRows(in, columnCount, 0, rowCount, cells, order, next, spans, allStored);
        } else {
            CompactReader compact(in);
            walked = walkRows(compact, columnCount, 0, rowCount, cells, order, next, spans, allStored);
        }
        if (!walked) {
            damaged = true;
            return false;
        }
        return allStored && next == order.size();
    } catch (const std::exception&) {
        damaged = true;
        return false;
    }
}

// The cells' positions ordered by row, then column, equal cells in the order given.
std::vector<size_t> rowMajorOrder(std::span<const CellPatch> cells) {
    std::vector<size_t> order(cells.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    const auto rowMajor = [&](size_t a, size_t b) {
        return cells[a].localRow != cells[b].localRow ? cells[a].localRow < cells[b].localRow
                                                      : cells[a].col < cells[b].col;
    };
    // Most often the cells come in that order already.
    if (!std::is_sorted(order.begin(), order.end(), rowMajor)) std::stable_sort(order.begin(), order.end(), rowMajor);
    return order;
}

CellValue readRecord(std::string_view bytes, const RecordSpan& span, uint32_t version) {
    ByteReader in(bytes.substr(span.first, span.last - span.first), "Invalid page format: file is cut short");
    const uint8_t code = in.u8();
    if (version == kPageVersionExact) return readCellExact(in, code);
    CompactReader compact(in);
    return readCellExact(compact, code);
}

// The row directory of `out`, a version-4 page rewritten from `bytes` with
// records changed in length (`shifts`: where each ended in `bytes`, and by
// how much it grew, in file order): each row now starts by the growth of the
// records before it. A directory that could not be used in `bytes` is
// switched off.
void shiftDirectory(std::string_view bytes, const std::vector<std::pair<size_t, int64_t>>& shifts, std::string& out) {
    RowDirectory dir;
    size_t needed = 0;
    if (readDirectory(bytes, bytes.size(), dir, needed) != DirectoryRead::Usable) {
        switchOffDirectory(out);
        return;
    }
    std::vector<size_t> starts;
    starts.reserve(dir.starts.size());
    int64_t growth = 0;
    size_t next = 0;
    for (uint32_t start : dir.starts) {
        for (; next < shifts.size() && shifts[next].first <= start; ++next) growth += shifts[next].second;
        starts.push_back(static_cast<size_t>(static_cast<int64_t>(start) + growth));
    }
    fillDirectory(out, starts, dir.starts.size());
}

// Copies `bytes`, a version 2, 3 or 4 page file, to `out` with `count`
// located records changed, in file order: spanOf(k) is where the k-th lies,
// and put(k, out) appends what takes its place, or answers false (having
// appended nothing) to keep it. A version-4 page's row directory follows the
// rows to their new places. False when a record cannot be made.
template <typename SpanOf, typename Put>
bool spliceRecords(std::string_view bytes, uint32_t version, size_t count, SpanOf&& spanOf, Put&& put,
                   std::string& out) {
    try {
        out.clear();
        out.reserve(bytes.size() + 64 * count);
        size_t copied = 0;
        // Where each rewritten record ended and how much longer it became,
        // in file order, for the row directory.
        std::vector<std::pair<size_t, int64_t>> shifts;
        for (size_t k = 0; k < count; ++k) {
            const RecordSpan& span = spanOf(k);
            const size_t before = out.size();
            out.append(bytes.substr(copied, span.first - copied));
            const size_t written = out.size();
            if (!put(k, out)) {
                out.resize(before);
                continue;
            }
            shifts.emplace_back(span.last, static_cast<int64_t>(out.size() - written) -
                                               static_cast<int64_t>(span.last - span.first));
            copied = span.last;
        }
        out.append(bytes.substr(copied));
        if (version == kPageVersionIndexed && !shifts.empty()) shiftDirectory(bytes, shifts, out);
    } catch (const std::exception&) {
        return false;
    }
    return true;
}

// Copies a version 3 or 4 page file to `out` with the record of column
// `col` on each row of [fromRow, toRow) that stores it handed to
// `change`(row, record, replacement), which may point `replacement` at the
// record to take its place (it starts as the record itself); the records
// put are expected to grow the file by about `growth` bytes (room is made
// for more when they need it). The row directory follows
// the rows to their new places. False when the file is of another version
// or damaged.
// With `everyRow`, also false when a row of them does not store the
// column (beyond its stored cells or the page's rows).
template <typename Change>
bool rewriteColumn(std::string_view bytes, int32_t col, int32_t fromRow, int32_t toRow, size_t growth,
                   std::string& out, Change&& change, bool everyRow = false) {
    try {
        ByteReader in(bytes, "Invalid page format: file is cut short");
        const PageHeader header = readHeader(in);
        if (header.version != kPageVersionCompact && header.version != kPageVersionIndexed) return false;
        uint32_t stride = 0;
        if (header.version == kPageVersionIndexed) {
            ByteReader fields(bytes.substr(kHeaderBytes), "Invalid page format: file is cut short");
            stride = fields.u32();
        }
        std::vector<size_t> starts;
        starts.reserve(stride == 0 ? 0 : directoryEntries(header.rowCount, stride));
        // Written through a pointer: the pieces between two records changed
        // are short, and many.
        out.resize(bytes.size() + growth);
        char* base = out.data();
        char* at = base;
        size_t copied = 0;
        CompactReader compact(in);
        const auto target = static_cast<uint32_t>(col);
        for (int32_t row = 0; row < header.rowCount; ++row) {
            if (stride != 0 && static_cast<uint32_t>(row) % stride == 0)
                starts.push_back(static_cast<size_t>(at - base) + (in.position() - copied));
            const uint32_t cellCount = compact.u32();
            if (cellCount > in.remaining() || cellCount > static_cast<uint32_t>(header.columnCount)) return false;
            const bool wanted = row >= fromRow && row < toRow && target < cellCount;
            if (everyRow && row >= fromRow && row < toRow && !wanted) return false;
            for (uint32_t c = 0; c < cellCount; ++c) {
                const size_t first = in.position();
                const uint8_t code = in.u8();
                if (!isKnownKind(code, header.version)) return false;
                skipCellExact<CompactReader, false>(compact, code);
                if (!wanted || c != target) continue;
                const std::string_view current = bytes.substr(first, in.position() - first);
                std::string_view replacement = current;
                change(row, current, replacement);
                if (replacement.data() == current.data()) continue;
                const size_t needed = static_cast<size_t>(at - base) + (first - copied) + replacement.size() +
                                      (bytes.size() - in.position());
                if (needed > out.size()) {
                    // Records longer than those they replace: more room, by half again.
                    const size_t offset = static_cast<size_t>(at - base);
                    out.resize(std::max(needed, out.size() + out.size() / 2));
                    base = out.data();
                    at = base + offset;
                }
                std::memcpy(at, bytes.data() + copied, first - copied);
                at += first - copied;
                std::memcpy(at, replacement.data(), replacement.size());
                at += replacement.size();
                copied = in.position();
            }
        }
        if (in.remaining() != 0 || (everyRow && toRow > header.rowCount)) return false;
        std::memcpy(at, bytes.data() + copied, bytes.size() - copied);
        at += bytes.size() - copied;
        out.resize(static_cast<size_t>(at - base));
        if (stride != 0) fillDirectory(out, starts, directoryEntries(header.rowCount, stride));
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

// A record of a cell that shows nothing: Empty, or a formula's kind, which a
// page file's reader takes as Empty.
bool isEmptyRecord(std::string_view record) {
    const auto code = static_cast<uint8_t>(record.front());
    return code == static_cast<uint8_t>(CellType::Empty) || code == static_cast<uint8_t>(CellType::Formula);
}

}  // namespace

Page Page::create(int32_t pageId, int32_t columnCount) {
    Page page;
    page.pageId = pageId;
    page.columnCount = std::min(columnCount, kMaxPageColumns);
    page.lastAccessMs = currentTimeMs();
    return page;
}

void Page::setCell(int32_t localRow, int32_t col, const CellValue& value) {
    if (localRow < 0 || col < 0 || localRow >= kRowsPerPage || col >= kMaxPageColumns) return;
    const auto wanted = static_cast<size_t>(localRow) + 1;
    if (rows.size() < wanted) {
        rows.resize(wanted, std::vector<CellValue>(static_cast<size_t>(columnCount)));
        rowCount = localRow + 1;
    }
    if (col >= columnCount) {
        columnCount = col + 1;
        for (auto& row : rows)
            if (!row.empty() && row.size() < static_cast<size_t>(columnCount)) row.resize(static_cast<size_t>(columnCount));
    }
    auto& row = rows[static_cast<size_t>(localRow)];
    // A row stored whole may be narrower than the page.
    if (row.size() <= static_cast<size_t>(col)) row.resize(static_cast<size_t>(columnCount));
    row[static_cast<size_t>(col)] = value;
    dirty = true;
}

void Page::setRow(int32_t localRow, std::vector<CellValue> values) {
    if (localRow < 0 || localRow >= kRowsPerPage) return;
    if (values.size() > static_cast<size_t>(kMaxPageColumns)) values.resize(static_cast<size_t>(kMaxPageColumns));
    if (rows.size() <= static_cast<size_t>(localRow)) {
        rows.resize(static_cast<size_t>(localRow) + 1);
        rowCount = localRow + 1;
    }
    if (values.size() > static_cast<size_t>(columnCount)) columnCount = static_cast<int32_t>(values.size());
    rows[static_cast<size_t>(localRow)] = std::move(values);
    dirty = true;
}

std::vector<CellValue> Page::takeRow(int32_t localRow) {
    if (localRow < 0 || static_cast<size_t>(localRow) >= rows.size()) return {};
    std::vector<CellValue> row = std::move(rows[static_cast<size_t>(localRow)]);
    rows[static_cast<size_t>(localRow)].clear();
    if (!row.empty()) dirty = true;
    return row;
}

std::string Page::serialize(uint32_t version) const {
    std::string bytes;
    serializeInto(bytes, version);
    return bytes;
}

namespace {

// The fields of a page file, in order, to a field writer.
// The header's fields have fixed sizes in every version.
template <typename Out>
void writeHeader(Out& out, uint32_t version, int32_t pageId, int32_t columnCount, int32_t rowCount) {
    out.u32(kPageMagic);
    out.u32(version);
    out.i32(pageId);
    out.i32(columnCount);
    out.i32(rowCount);
}

// Room for a version-4 page's row directory, its offsets to be filled in
// once the rows are written (fillDirectory).
template <typename Out>
void writeDirectorySpace(Out& out, int32_t rowCount) {
    const size_t entries = directoryEntries(rowCount, kRowDirectoryStride);
    out.u32(kRowDirectoryStride);
    out.u32(static_cast<uint32_t>(entries));
    for (size_t i = 0; i < entries; ++i) out.u32(0);
}

// With version 4, the offset of every stride-th row goes to `rowStarts`.
template <typename Out>
void writePage(Out& out, const Page& page, uint32_t version, std::vector<size_t>* rowStarts = nullptr) {
    const auto rowCount = static_cast<int32_t>(page.rows.size());
    writeHeader(out, version, page.pageId, page.columnCount, rowCount);
    if (version == kPageVersionCompact || version == kPageVersionIndexed) {
        if (version == kPageVersionIndexed) writeDirectorySpace(out, rowCount);
        CompactWriter<Out> compact(out);
        for (size_t r = 0; r < page.rows.size(); ++r) {
            if (rowStarts && version == kPageVersionIndexed && r % kRowDirectoryStride == 0)
                rowStarts->push_back(out.position());
            const auto& row = page.rows[r];
            compact.u32(static_cast<uint32_t>(row.size()));
            for (const CellValue& value : row) writeCellExact(compact, value);
        }
        return;
    }
    for (const auto& row : page.rows) {
        out.u32(static_cast<uint32_t>(row.size()));
        for (const CellValue& value : row) {
            if (version == kPageVersionPlain)
                writeCellPlain(out, value);
            else
                writeCellExact(out, value);
        }
    }
}

}  // namespace

void appendRowDirectorySpace(std::string& out, int32_t rowCount) {
    ByteWriter writer(out);
    writeDirectorySpace(writer, rowCount);
}

void fillRowDirectory(std::string& bytes, const std::vector<size_t>& rowStarts, int32_t rowCount) {
    fillDirectory(bytes, rowStarts, directoryEntries(rowCount, kRowDirectoryStride));
}

void Page::serializeInto(std::string& bytes, uint32_t version) const {
    if (version != kPageVersionPlain && version != kPageVersionExact && version != kPageVersionCompact &&
        version != kPageVersionIndexed)
        throw EngineException("Unsupported page format version: " + std::to_string(version));
    // A new or small buffer is measured for first: growing it while writing
    // would copy and clear it again and again. A reused one seldom grows.
    constexpr size_t kMeasuredBelow = size_t{64} << 10;
    if (bytes.capacity() < kMeasuredBelow) {
        ByteCounter size;
        writePage(size, *this, version);
        bytes.reserve(size.size());
    }
    BufferWriter out(bytes);
    std::vector<size_t> rowStarts;
    writePage(out, *this, version, &rowStarts);
    out.finish();
    if (version == kPageVersionIndexed)
        fillDirectory(bytes, rowStarts, directoryEntries(static_cast<int32_t>(rows.size()), kRowDirectoryStride));
}

PageFileWriter::PageFileWriter(std::string& out, int32_t pageId, int32_t columnCount, int32_t rowCount)
    : bytes_(out), out_(out), compact_(out_), directoryEntries_(directoryEntries(rowCount, kRowDirectoryStride)) {
    writeHeader(out_, kPageVersionIndexed, pageId, columnCount, rowCount);
    writeDirectorySpace(out_, rowCount);
    rowStarts_.reserve(directoryEntries_);
}

void PageFileWriter::finish() {
    out_.finish();
    fillDirectory(bytes_, rowStarts_, directoryEntries_);
}

void PageFileWriter::cell(const CellValue& value) { writeCellExact(compact_, value); }

void appendCellRecord(std::string& out, const CellValue& value) {
    ByteWriter bytes(out);
    CompactWriter<ByteWriter> compact(bytes);
    writeCellExact(compact, value);
}

void appendTextRecord(std::string& out, std::string_view text) {
    ByteWriter bytes(out);
    CompactWriter<ByteWriter> compact(bytes);
    compact.u8(static_cast<uint8_t>(CellType::Text));
    compact.u8(0);
    compact.text(text);
}

bool isEmptyCellRecord(std::string_view record) { return !record.empty() && isEmptyRecord(record); }

std::string_view emptyCellRecord() {
    static constexpr char kEmpty[1] = {static_cast<char>(CellType::Empty)};
    return std::string_view(kEmpty, 1);
}

bool plainTextOfRecord(std::string_view record, std::string_view& text) {
    if (record.size() < 3 || static_cast<uint8_t>(record[0]) != static_cast<uint8_t>(CellType::Text) || record[1] != 0)
        return false;
    try {
        ByteReader in(record.substr(2), "Invalid page format: file is cut short");
        CompactReader compact(in);
        text = compact.text();
        return in.remaining() == 0;
    } catch (const std::exception&) {
        return false;
    }
}

CellValue readCellRecord(ByteReader& in) {
    const uint8_t code = in.u8();
    CompactReader compact(in);
    return readCellExact(compact, code);
}

void skipCellRecord(ByteReader& in) {
    const uint8_t code = in.u8();
    CompactReader compact(in);
    skipCellExact(compact, code);
}

void PageFileWriter::text(std::string_view text) {
    compact_.u8(static_cast<uint8_t>(CellType::Text));
    compact_.u8(0);
    compact_.text(text);
}

void Page::setColumnCountOf(std::string& bytes, int32_t columnCount) {
    // After the magic number, the version and the page id.
    constexpr size_t kColumnCountAt = 12;
    if (bytes.size() < kColumnCountAt + 4) throw EngineException("Invalid page format: no column count");
    std::string field;
    ByteWriter(field).i32(columnCount);
    bytes.replace(kColumnCountAt, field.size(), field);
}

Page Page::deserialize(std::string_view bytes) {
    Page page;
    deserialize(bytes, page);
    return page;
}

void Page::deserialize(std::string_view bytes, Page& page) {
    ByteReader in(bytes, "Invalid page format: file is cut short");
    const PageHeader header = readHeader(in);
    const uint32_t version = header.version;
    page.pageId = header.pageId;
    page.columnCount = header.columnCount;
    page.rowCount = header.rowCount;

    page.rows.resize(static_cast<size_t>(page.rowCount));
    if (version == kPageVersionPlain) {
        readRows<kPageVersionPlain>(in, page);
    } else if (version == kPageVersionExact) {
        readRows<kPageVersionExact>(in, page);
    } else {
        CompactReader compact(in);
        readRows<kPageVersionCompact>(compact, page);
    }
    page.dirty = false;
    page.lastAccessMs = currentTimeMs();
}

PageFileRows::PageFileRows(std::string_view bytes) : in_(bytes, "Invalid page format: file is cut short") {
    const PageHeader header = readHeader(in_);
    version_ = header.version;
    columnCount_ = header.columnCount;
    rowCount_ = header.rowCount;
}

bool PageFileRows::next(std::vector<CellValue>& row) {
    if (read_ == rowCount_) return false;
    if (version_ == kPageVersionPlain) {
        readRow<kPageVersionPlain>(in_, columnCount_, row);
    } else if (version_ == kPageVersionExact) {
        readRow<kPageVersionExact>(in_, columnCount_, row);
    } else {
        CompactReader compact(in_);
        readRow<kPageVersionCompact>(compact, columnCount_, row);
    }
    ++read_;
    return true;
}

template <typename Cell>
int32_t PageFileRows::readColumns(std::span<const int32_t> columns, std::span<Cell> values) {
    if (columns.empty()) throw EngineException("PageFileRows: no column to read");
    const auto wanted = static_cast<int32_t>(std::min<size_t>(values.size() / columns.size(), kRowsPerPage));
    const int32_t count = std::min(wanted, rowCount_ - read_);
    if (count <= 0) return 0;
    if (!std::equal(columns.begin(), columns.end(), orderedFor_.begin(), orderedFor_.end())) {
        orderedFor_.assign(columns.begin(), columns.end());
        order_.resize(columns.size());
        for (size_t i = 0; i < order_.size(); ++i) order_[i] = i;
        std::stable_sort(order_.begin(), order_.end(), [&](size_t a, size_t b) { return columns[a] < columns[b]; });
    }
    auto readAll = [&]<uint32_t Version>(auto& in) {
        for (int32_t k = 0; k < count; ++k)
            readRowColumns<Version>(in, columnCount_, columns, order_, values.subspan(k * columns.size(), columns.size()));
    };
    if (version_ == kPageVersionPlain) {
        readAll.template operator()<kPageVersionPlain>(in_);
    } else if (version_ == kPageVersionExact) {
        readAll.template operator()<kPageVersionExact>(in_);
    } else {
        CompactReader compact(in_);
        readAll.template operator()<kPageVersionCompact>(compact);
    }
    read_ += count;
    return count;
}

int32_t PageFileRows::nextColumns(std::span<const int32_t> columns, std::span<CellValue> values) {
    return readColumns(columns, values);
}

int32_t PageFileRows::nextColumnCells(std::span<const int32_t> columns, std::span<ColumnCell> cells) {
    return readColumns(columns, cells);
}

int32_t PageFileRows::nextNumericCells(std::span<const int32_t> columns, std::span<NumericCell> cells) {
    return readColumns(columns, cells);
}

bool Page::patchCells(std::string_view bytes, std::span<const CellPatch> cells, std::string& out) {
    const std::vector<size_t> order = rowMajorOrder(cells);
    std::vector<RecordSpan> spans;
    bool damaged = false;
    uint32_t version = 0;
    if (!locateRecords(bytes, cells, order, spans, damaged, version)) return false;
    // A cell written more than once: each write sees the one before, the
    // last one stays. groups[g]: the first of a cell's writes in `order`.
    std::vector<size_t> groups;
    for (size_t k = 0; k < order.size(); ++k)
        if (k == 0 || cells[order[k]].localRow != cells[order[k - 1]].localRow ||
            cells[order[k]].col != cells[order[k - 1]].col)
            groups.push_back(k);
    const auto endOf = [&](size_t g) { return g + 1 < groups.size() ? groups[g + 1] : order.size(); };
    return spliceRecords(
        bytes, version, groups.size(), [&](size_t g) -> const RecordSpan& { return spans[order[groups[g]]]; },
        [&](size_t g, std::string& into) {
            const size_t k = groups[g];
            const size_t end = endOf(g);
            if (cells[order[k]].before) *cells[order[k]].before = readRecord(bytes, spans[order[k]], version);
            for (size_t j = k + 1; j < end; ++j)
                if (cells[order[j]].before) *cells[order[j]].before = *cells[order[j - 1]].value;
            ByteWriter writer(into);
            if (version == kPageVersionExact) {
                writeCellExact(writer, *cells[order[end - 1]].value);
            } else {
                CompactWriter<ByteWriter> compact(writer);
                writeCellExact(compact, *cells[order[end - 1]].value);
            }
            return true;
        },
        out);
}

bool Page::readCells(std::string_view bytes, std::span<const CellPatch> cells) {
    const std::vector<size_t> order = rowMajorOrder(cells);
    std::vector<RecordSpan> spans;
    bool damaged = false;
    uint32_t version = 0;
    locateRecords(bytes, cells, order, spans, damaged, version);
    if (damaged) return false;
    try {
        for (size_t i = 0; i < cells.size(); ++i)
            *cells[i].before = spans[i].stored ? readRecord(bytes, spans[i], version) : CellValue();
    } catch (const std::exception&) {
        return false;
    }
    return true;
}

Page::FileRead Page::readCellsFromFile(const std::filesystem::path& path, std::span<const CellPatch> cells) {
    FileRangeReader file(path);
    return readCellsFromFile(file, cells);
}

Page::FileRead Page::readCellsFromFile(FileRangeReader& file, std::span<const CellPatch> cells) {
    if (!file.isOpen()) return file.error() == ENOENT ? FileRead::Missing : FileRead::Unusable;
    try {
        // The header and the directory: one read for every page of up to
        // about 30,000 rows.
        constexpr size_t kFirstRead = 4096;
        std::string bytes;
        RowDirectory dir;
        size_t needed = 0;
        if (!file.read(0, static_cast<size_t>(std::min<uint64_t>(file.size(), kFirstRead)), bytes))
            return FileRead::Unusable;
        DirectoryRead state = readDirectory(bytes, file.size(), dir, needed);
        if (state == DirectoryRead::NeedsMore) {
            if (!file.read(0, needed, bytes)) return FileRead::Unusable;
            state = readDirectory(bytes, file.size(), dir, needed);
        }
        if (state != DirectoryRead::Usable) return FileRead::Unusable;

        const std::vector<size_t> order = rowMajorOrder(cells);
        std::vector<RecordSpan> spans(cells.size());
        const int32_t rowCount = dir.header.rowCount;
        auto blockOf = [&](size_t k) { return static_cast<size_t>(cells[order[k]].localRow) / dir.stride; };
        size_t next = 0;
        bool allStored = true;
        for (; next < order.size() && cells[order[next]].localRow < 0; ++next) *cells[order[next]].before = CellValue();
        while (next < order.size() && cells[order[next]].localRow < rowCount) {
            // Blocks that follow one another are read at once.
            const size_t firstBlock = blockOf(next);
            size_t lastBlock = firstBlock;
            for (size_t k = next; k < order.size() && cells[order[k]].localRow < rowCount && blockOf(k) <= lastBlock + 1; ++k)
                lastBlock = blockOf(k);
            const size_t from = dir.starts[firstBlock];
            const size_t to = dir.blockEnd(lastBlock, file.size());
            if (!file.read(from, to - from, bytes)) return FileRead::Unusable;
            ByteReader in(bytes, "Invalid page format: file is cut short");
            CompactReader compact(in);
            const size_t firstCell = next;
            for (size_t b = firstBlock; b <= lastBlock; ++b) {
                if (!walkRows(compact, dir.header.columnCount, dir.firstRow(b), dir.endRow(b), cells, order, next, spans,
                              allStored) ||
                    in.position() != dir.blockEnd(b, file.size()) - from)
                    return FileRead::Unusable;
            }
            for (size_t k = firstCell; k < next; ++k) {
                const RecordSpan& span = spans[order[k]];
                *cells[order[k]].before = span.stored ? readRecord(bytes, span, kPageVersionIndexed) : CellValue();
            }
        }
        for (; next < order.size(); ++next) *cells[order[next]].before = CellValue();
    } catch (const std::exception&) {
        return FileRead::Unusable;
    }
    return FileRead::Read;
}

bool Page::mapColumn(std::string_view bytes, int32_t col, int32_t fromRow, int32_t toRow, bool everyRow,
                     const ColumnChange& change, std::string& out, ColumnRecords& held) {
    if (col < 0) return false;
    return rewriteColumn(
        bytes, col, fromRow, toRow, 0, out,
        [&](int32_t row, std::string_view record, std::string_view& replacement) {
            change(row, record, replacement);
            if (replacement.data() != record.data()) held.add(row, record);
        },
        everyRow);
}

bool Page::mapColumnRows(std::string_view bytes, int32_t col, std::span<const int32_t> rows, bool everyRow,
                         const ColumnChange& change, std::string& out, ColumnRecords& held) {
    if (col < 0) return false;
    std::vector<CellPatch> cells(rows.size());
    for (size_t k = 0; k < rows.size(); ++k) cells[k] = CellPatch{rows[k], col, nullptr, nullptr};
    const std::vector<size_t> order = rowMajorOrder(cells);
    std::vector<RecordSpan> spans;
    bool damaged = false;
    uint32_t version = 0;
    // A row that does not store the column is passed over (with
    // `everyRow`, left to the page's own mapColumn).
    const bool allStored = locateRecords(bytes, cells, order, spans, damaged, version);
    if (damaged || (everyRow && !allStored)) return false;
    if (version != kPageVersionCompact && version != kPageVersionIndexed) return false;
    std::vector<size_t> stored;
    stored.reserve(order.size());
    for (size_t k : order)
        if (spans[k].stored) stored.push_back(k);
    return spliceRecords(
        bytes, version, stored.size(), [&](size_t k) -> const RecordSpan& { return spans[stored[k]]; },
        [&](size_t k, std::string& into) {
            const RecordSpan& span = spans[stored[k]];
            const std::string_view current = bytes.substr(span.first, span.last - span.first);
            std::string_view replacement = current;
            change(cells[stored[k]].localRow, current, replacement);
            if (replacement.data() == current.data()) return false;
            held.add(cells[stored[k]].localRow, current);
            into.append(replacement);
            return true;
        },
        out);
}

namespace {

// Page::mapColumn on a page in memory over the rows `next` hands in turn
// (ascending; it answers false at the end).
template <typename NextRow>
void mapPageColumn(Page& page, int32_t col, bool everyRow, NextRow&& next, const Page::ColumnChange& change,
                   ColumnRecords& held) {
    std::string record;
    for (int32_t row = 0; next(row);) {
        if (!everyRow && row >= page.rowCount) break;
        record.clear();
        appendCellRecord(record, page.getCell(row, col));
        std::string_view replacement = record;
        change(row, record, replacement);
        if (replacement.data() == record.data()) continue;
        ByteReader in(replacement, "Invalid page format: file is cut short");
        page.setCell(row, col, readCellRecord(in));
        held.add(row, record);
    }
}

}  // namespace

void Page::mapColumn(int32_t col, int32_t fromRow, int32_t toRow, bool everyRow, const ColumnChange& change,
                     ColumnRecords& held) {
    int32_t at = std::max(0, fromRow);
    mapPageColumn(*this, col, everyRow, [&](int32_t& row) { return (row = at++) < toRow; }, change, held);
}

void Page::mapColumnRows(int32_t col, std::span<const int32_t> rows, bool everyRow, const ColumnChange& change,
                         ColumnRecords& held) {
    size_t at = 0;
    mapPageColumn(
        *this, col, everyRow, [&](int32_t& row) { return at < rows.size() && (row = rows[at++], true); }, change,
        held);
}

int64_t Page::estimateSize() const {
    int64_t cells = 0;
    for (const auto& row : rows) cells += static_cast<int64_t>(row.size());
    return 48 + 16 * static_cast<int64_t>(rows.size()) + 104 * cells;
}

bool Page::operator==(const Page& other) const {
    return pageId == other.pageId && columnCount == other.columnCount && rowCount == other.rowCount &&
           rows == other.rows && dirty == other.dirty && lastAccessMs == other.lastAccessMs;
}

int64_t Page::toHash() const {
    using core::types::foldHash;
    using core::types::hashOf;
    uint64_t rowsHash = rows.size();
    for (const auto& row : rows) {
        uint64_t rowHash = row.size();
        for (const CellValue& value : row) rowHash = foldHash(rowHash, static_cast<uint64_t>(value.toHash()));
        rowsHash = foldHash(rowsHash, rowHash);
    }
    uint64_t h = hashOf(pageId);
    h = foldHash(h, hashOf(columnCount));
    h = foldHash(h, hashOf(rowCount));
    h = foldHash(h, rowsHash);
    h = foldHash(h, hashOf(dirty));
    h = foldHash(h, static_cast<uint64_t>(lastAccessMs));
    return static_cast<int64_t>(h);
}

}  // namespace spreadsheet::storage::paged
