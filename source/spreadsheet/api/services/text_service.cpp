/*
 * Rewrites the text of many cells at once. Each operation reads its cells through the data
 * service, works out the new text with the local helpers and queues one SetValueCommand per cell
 * to write in a CommandGroup, which finish() runs through the history, or directly when there is
 * none. All reading is done before the first write, so results depend on the cells as they were at
 * the call, even where sources and targets overlap. Reads go through `data` but writes go to
 * `sheet`, so setActiveSheet() has to come first for both to address the same sheet.
 */
#include "spreadsheet/api/services/text_service.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <charconv>
#include <exception>
#include <string_view>

#include "spreadsheet/core/types/printf_text.h"

namespace spreadsheet::api::services {

namespace {

using core::errors::Result;
using core::types::formatText;

const char* const kNotReady = "TextService not ready";
// No row in use yet (rows are counted 1-based here).
constexpr uint64_t kNoRow = 0;

// Calls `visit(start, end, codePoint)` for each code point of the UTF-8 text;
// a byte that is not valid UTF-8 comes as a negative code point.
template <typename Visit>
void forEachCodePoint(std::string_view text, Visit visit) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    // U8_NEXT works with int32_t offsets, so the text has to be shorter than 2 GiB.
    const auto length = static_cast<int32_t>(text.size());
    int32_t i = 0;
    while (i < length) {
        const int32_t start = i;
        UChar32 c = 0;
        // Moves i past the code point, or past at least one byte of malformed input, so the loop
        // ends. For "é" (bytes C3 A9) at offset 0, start is 0 and i becomes 2.
        U8_NEXT(bytes, i, length, c);
        visit(static_cast<size_t>(start), static_cast<size_t>(i), c);
    }
}

// Malformed bytes arrive as negative values and count as non-white, so trimming and collapsing
// keep them.
bool isWhite(UChar32 c) { return c >= 0 && u_isUWhiteSpace(c); }

// The text without Unicode white space at either end.
std::string trimWhite(std::string_view text) {
    // These start values mean that nothing was found: empty or all-white text leaves first >=
    // last. For "  ab " first becomes 2 and last 4, which gives "ab"; white space inside the text
    // is kept because last moves on with each later non-white code point.
    size_t first = text.size();
    size_t last = 0;
    forEachCodePoint(text, [&](size_t start, size_t end, UChar32 c) {
        if (isWhite(c)) return;
        if (first == text.size()) first = start;
        last = end;
    });
    if (first >= last) return {};
    return std::string(text.substr(first, last - first));
}

// Every run of white space replaced by one blank.
std::string collapseWhite(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    bool inRun = false;
    forEachCodePoint(text, [&](size_t start, size_t end, UChar32 c) {
        if (isWhite(c)) {
            // Only the first white code point of a run writes a blank. A run at either end also
            // becomes one blank, so callers that want clean ends combine this with trimWhite().
            if (!inRun) out += ' ';
            inRun = true;
            return;
        }
        inRun = false;
        // Copies the original bytes rather than encoding c again, so malformed input passes
        // through unchanged.
        out.append(text, start, end - start);
    });
    return out;
}

// The text without the control characters 0x00-0x1F and 0x7F.
std::string withoutControls(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    // Going byte by byte is enough, since the bytes of a multi-byte UTF-8 sequence are all 0x80 or
    // above. Tabs and line breaks are dropped, not replaced: "a\tb" becomes "ab".
    for (char ch : text) {
        // Where char is signed, bytes from 0x80 up would be negative, fail the comparison with
        // 0x1F and be lost without this cast.
        const auto byte = static_cast<unsigned char>(ch);
        if (byte > 0x1F && byte != 0x7F) out += ch;
    }
    return out;
}

// Full Unicode case mapping by way of UTF-16, so the length may change: "ß" becomes "SS". The root
// locale keeps the result the same whatever the machine's language; under Turkish rules "i" would
// not become "I". Malformed UTF-8 comes back as U+FFFD.
std::string changeCase(const std::string& text, bool upper) {
    icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(text);
    if (upper) {
        unicode.toUpper(icu::Locale::getRoot());
    } else {
        unicode.toLower(icu::Locale::getRoot());
    }
    std::string out;
    unicode.toUTF8String(out);
    return out;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The first run of digits in the text, with a fraction when a point and
// more digits follow it; empty when the text has no digit.
std::string_view firstNumber(std::string_view text) {
    // A sign or grouping mark is not part of the match: "-12.5 kg" gives "12.5" and "1,234" gives
    // "1". The result is a view into the text, which the caller must keep alive.
    size_t start = 0;
    while (start < text.size() && !isDigit(text[start])) ++start;
    if (start == text.size()) return {};
    size_t end = start;
    while (end < text.size() && isDigit(text[end])) ++end;
    // A point counts only when a digit follows, so "3." gives "3" and "1.2.3" gives "1.2".
    if (end + 1 < text.size() && text[end] == '.' && isDigit(text[end + 1])) {
        // Steps over the point and the digit just checked.
        end += 2;
        while (end < text.size() && isDigit(text[end])) ++end;
    }
    return text.substr(start, end - start);
}

// The number a match stands for: an integer without a point, else a double;
// the matched text itself when it does not fit.
CellValue numberOf(std::string_view match) {
    // Expects a match from firstNumber(), which holds digits and at most one point.
    if (match.find('.') == std::string_view::npos) {
        int64_t whole = 0;
        auto [end, error] = std::from_chars(match.data(), match.data() + match.size(), whole);
        // Leading zeros are lost ("007" gives 7). 9223372036854775807 still fits, while one more
        // overflows int64_t, sets the error and keeps the digits as text instead of rounding them.
        if (error == std::errc() && end == match.data() + match.size()) return CellValue::fromInteger(whole);
        return CellValue::fromText(match);
    }
    double number = 0;
    // from_chars takes the point as decimal mark in every locale, which is the form firstNumber()
    // matches.
    auto [end, error] = std::from_chars(match.data(), match.data() + match.size(), number);
    if (error == std::errc() && end == match.data() + match.size())
        return CellValue::fromNumberFormatted(number, core::types::NumberPrecision::Auto, false, -1);
    return CellValue::fromText(match);
}

// The cut pieces of the text; empty pieces stay.
std::vector<std::string> cutAt(const std::string& text, const std::string& delimiter) {
    std::vector<std::string> pieces;
    // The delimiter must not be empty: find() would then return `from` each time and the loop
    // would never end. splitColumnByIndex() refuses an empty one beforehand.
    size_t from = 0;
    for (size_t at = text.find(delimiter); at != std::string::npos; at = text.find(delimiter, from)) {
        pieces.push_back(text.substr(from, at - from));
        from = at + delimiter.size();
    }
    // The rest after the last delimiter: the whole text when there is none, an empty piece when
    // the text ends with one. "a,,b" cut at "," gives "a", "" and "b".
    pieces.push_back(text.substr(from));
    return pieces;
}

std::string lettersOf(ColumnIndex column) { return column.toLetters(); }

}  // namespace

// ---- commands ----

namespace text_service {

// In the initialisers the names mean the parameters, which hide the members of the same name; the
// description is built once here.
SetValueCommand::SetValueCommand(std::shared_ptr<storage::Sheet> sheet, const CellAddress& address,
                                 const CellValue& value)
    : sheet(std::move(sheet)),
      address(address),
      value(value),
      text(formatText("Set %s to '%s'", address.toString().c_str(), value.toString().c_str())) {}

bool SetValueCommand::execute() {
    if (!sheet) return false;
    try {
        // Has to come before the write, or undo would put back the new value.
        old = history::captureCell(*sheet, address);
        if (!sheet->setCellValue(address, value).isOk()) return false;
        // Set only after a successful write, as undo() relies on it to know that `old` holds a
        // captured cell.
        executed = true;
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

bool SetValueCommand::undo() {
    if (!sheet || !executed) return false;
    try {
        return history::restoreCell(*sheet, address, old).isOk();
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace text_service

// ---- service ----

void TextService::dispose() {
    sheet.reset();
    data.reset();
    history.reset();
    // With `data` released as well, a later initialize() leaves the service not ready.
    ready = false;
}

void TextService::setActiveSheet(std::shared_ptr<storage::Sheet> newSheet) {
    sheet = std::move(newSheet);
    // Passed on so that reads through the data service come from the sheet the commands write to.
    if (data) data->setActiveSheet(sheet);
}

std::optional<CellValue> TextService::readFilled(const CellAddress& address) {
    // Needs a data service; the callers check for it. A cell that fails to read is treated like an
    // empty one, so an operation passes over it instead of failing.
    Result<CellValue> read = data->getCellValue(address);
    if (!read.isOk() || read.value().isEmpty()) return std::nullopt;
    return read.value();
}

uint64_t TextService::lastUsedRow(const std::vector<ColumnIndex>& columns) {
    if (!sheet) return 1;
    const CellRange area = sheet->getDataRange();
    uint64_t last = kNoRow;
    // Each column searches only below the best row so far. If the data range ends at row 10 and
    // the first column's last value is in row 4, the next column looks at rows 10 down to 5. The
    // row is signed so that the count can pass below 0 when a column has no value.
    for (ColumnIndex column : columns) {
        // From the bottom of the data range up to the first row in use.
        for (int64_t row = area.end.row.value; row >= 0 && uint64_t(row + 1) > last; --row) {
            if (readFilled(CellAddress(int32_t(row), column.value))) {
                last = uint64_t(row + 1);
                break;
            }
        }
    }
    return last == kNoRow ? 1 : last;
}

bool TextService::isMerged(const CellAddress& address) { return merges && merges->isMerged(address); }

// Called only after isMerged() said yes, so the merge service is present. Falls back to the cell's
// own address when the region can't be had.
std::string TextService::regionText(const CellAddress& address) {
    Result<CellRange> region = merges->getMergedRegion(address);
    return region.isOk() ? region.value().toString() : address.toString();
}

Result<void> TextService::finish(const std::shared_ptr<text_service::CommandGroup>& group,
                                 const std::string& historyPrefix, const std::string& noHistoryMessage) {
    // Nothing to change is a success and leaves no entry in the history.
    if (group->count() == 0) return Result<void>::ok();
    if (history) {
        Result<void> done = history->executeCommand(group);
        if (done.isOk() || historyPrefix.empty()) return done;
        return Result<void>::err(historyPrefix + done.error.toString());
    }
    if (group->execute()) return Result<void>::ok();
    return Result<void>::err(noHistoryMessage);
}

// Converts all the letters first, so a name that can't be converted fails before any cell is read.
Result<void> TextService::splitColumn(const std::string& source, const std::string& delimiter,
                                      const std::vector<std::string>& targets, int32_t strategy, uint64_t startRow,
                                      uint64_t endRow) {
    if (!isReady()) return Result<void>::err(kNotReady);
    std::vector<ColumnIndex> targetColumns;
    ColumnIndex sourceColumn;
    try {
        sourceColumn = ColumnIndex::fromLetters(source);
        for (const std::string& letters : targets) targetColumns.push_back(ColumnIndex::fromLetters(letters));
    } catch (const std::exception& e) {
        return Result<void>::err(std::string("Failed to split column: ") + e.what());
    }
    return splitColumnByIndex(sourceColumn, delimiter, targetColumns, strategy, startRow, endRow);
}

Result<void> TextService::splitColumnByIndex(ColumnIndex source, const std::string& delimiter,
                                             const std::vector<ColumnIndex>& targets, int32_t strategy,
                                             uint64_t startRow, uint64_t endRow) {
    // Readiness is the caller's to check, but without a data service no cell can be read at all.
    if (!data) return Result<void>::err(kNotReady);
    if (targets.empty()) return Result<void>::err("No target columns specified");
    if (delimiter.empty()) return Result<void>::err("Delimiter cannot be empty");
    try {
        if (endRow == 0) endRow = lastUsedRow({source});
        auto group = std::make_shared<text_service::CommandGroup>(
            formatText("Split column %s by '%s'", lettersOf(source).c_str(), delimiter.c_str()));
        // Rows are 1-based, so row 1 is index 0. A start row of 0 processes nothing and still
        // succeeds; the same test ends the loop if the counter wraps around after the largest
        // uint64_t.
        for (uint64_t row = startRow; row != 0 && row <= endRow; ++row) {
            const auto r = static_cast<int32_t>(row - 1);
            const CellAddress from(r, source.value);
            if (isMerged(from)) {
                if (strategy != Refuse) continue;
                // Leaving here discards the group; no command has run yet, so the rows already
                // handled stay unwritten.
                return Result<void>::err(formatText(
                    "Cannot split: source cell %s is part of merged region %s. Use MergeStrategy.Ignore to skip "
                    "merged cells.",
                    from.toString().c_str(), regionText(from).c_str()));
            }
            // Checks all targets before the source is read, so a merged target refuses the split
            // even if this row is empty or has too few pieces to reach it.
            if (strategy == Refuse) {
                for (ColumnIndex target : targets) {
                    const CellAddress to(r, target.value);
                    if (!isMerged(to)) continue;
                    return Result<void>::err(formatText(
                        "Cannot split: target cell %s is part of merged region %s. Use MergeStrategy.Ignore to skip "
                        "merged cells.",
                        to.toString().c_str(), regionText(to).c_str()));
                }
            }
            std::optional<CellValue> value = readFilled(from);
            if (!value) continue;
            // Split as text, so number cells can be cut too.
            const std::vector<std::string> pieces = cutAt(value->toString(), delimiter);
            // Extra pieces are dropped and extra targets keep their content: "a,b,c" into two
            // columns writes "a" and "b", while "a" writes only the first.
            for (size_t i = 0; i < pieces.size() && i < targets.size(); ++i) {
                const CellAddress to(r, targets[i].value);
                // The piece meant for a merged target is lost, not moved on to the next target.
                if (strategy == Ignore && isMerged(to)) continue;
                // Written as text even when a piece looks like a number; an empty piece writes an
                // empty text.
                group->add(std::make_shared<text_service::SetValueCommand>(sheet, to,
                                                                          CellValue::fromText(trimWhite(pieces[i]))));
            }
        }
        return finish(group, "Failed to execute split operation: ", "Failed to execute split commands");
    } catch (const std::exception& e) {
        return Result<void>::err(std::string("Split operation failed: ") + e.what());
    }
}

Result<void> TextService::joinColumns(const std::vector<std::string>& sources, const std::string& delimiter,
                                      const std::string& target, int32_t strategy, uint64_t startRow,
                                      uint64_t endRow) {
    if (!isReady()) return Result<void>::err(kNotReady);
    std::vector<ColumnIndex> sourceColumns;
    ColumnIndex targetColumn;
    try {
        for (const std::string& letters : sources) sourceColumns.push_back(ColumnIndex::fromLetters(letters));
        targetColumn = ColumnIndex::fromLetters(target);
    } catch (const std::exception& e) {
        return Result<void>::err(std::string("Failed to join columns: ") + e.what());
    }
    return joinColumnsByIndex(sourceColumns, delimiter, targetColumn, strategy, startRow, endRow);
}

Result<void> TextService::joinColumnsByIndex(const std::vector<ColumnIndex>& sources, const std::string& delimiter,
                                             ColumnIndex target, int32_t strategy, uint64_t startRow,
                                             uint64_t endRow) {
    if (!data) return Result<void>::err(kNotReady);
    if (sources.empty()) return Result<void>::err("No source columns specified");
    try {
        // The last row in use over all source columns, so a shorter column doesn't cut off the
        // others.
        if (endRow == 0) endRow = lastUsedRow(sources);
        std::string letters;
        for (ColumnIndex source : sources) letters += (letters.empty() ? "" : ",") + lettersOf(source);
        auto group = std::make_shared<text_service::CommandGroup>(
            formatText("Join columns [%s] with '%s'", letters.c_str(), delimiter.c_str()));
        for (uint64_t row = startRow; row != 0 && row <= endRow; ++row) {
            const auto r = static_cast<int32_t>(row - 1);
            const CellAddress to(r, target.value);
            if (isMerged(to)) {
                if (strategy != Refuse) continue;
                return Result<void>::err(formatText(
                    "Cannot join: target cell %s is part of merged region %s. Use MergeStrategy.Ignore to skip "
                    "merged cells.",
                    to.toString().c_str(), regionText(to).c_str()));
            }
            std::string joined;
            // Kept apart from `joined`: a row whose sources hold only white space writes an empty
            // text to the target, while a row without any value leaves the target alone.
            bool hasValue = false;
            for (ColumnIndex source : sources) {
                const CellAddress from(r, source.value);
                if (isMerged(from)) {
                    if (strategy != Refuse) continue;
                    return Result<void>::err(formatText(
                        "Cannot join: source cell %s is part of merged region %s. Use MergeStrategy.Ignore to skip "
                        "merged cells.",
                        from.toString().c_str(), regionText(from).c_str()));
                }
                std::optional<CellValue> value = readFilled(from);
                if (!value) continue;
                hasValue = true;
                const std::string piece = trimWhite(value->toString());
                // Blank pieces add no delimiter: "a", " " and "c" joined with "-" give "a-c". An
                // empty delimiter is allowed here, unlike in a split.
                if (piece.empty()) continue;
                if (!joined.empty()) joined += delimiter;
                joined += piece;
            }
            if (hasValue)
                group->add(std::make_shared<text_service::SetValueCommand>(sheet, to, CellValue::fromText(joined)));
        }
        return finish(group, "Failed to execute join operation: ", "Failed to execute join commands");
    } catch (const std::exception& e) {
        return Result<void>::err(std::string("Join operation failed: ") + e.what());
    }
}

// Common path of the operations that change cells in place; the callers supply only the
// description and the text function.
Result<void> TextService::transformRange(const CellRange& range, const std::string& description,
                                         const Transform& transform) {
    if (!isReady()) return Result<void>::err(kNotReady);
    try {
        auto group = std::make_shared<text_service::CommandGroup>(description + " in range " + range.toString());
        range.forEachAddress([&](const CellAddress& address) {
            std::optional<CellValue> value = readFilled(address);
            if (!value) return 0;
            const std::string text = value->toString();
            std::string changed = transform(text);
            // Unchanged cells get no command. Besides keeping the group small, this keeps their
            // type: a number 42 put through toUpper() stays a number, where fromText() would make
            // it text.
            if (changed != text)
                group->add(std::make_shared<text_service::SetValueCommand>(sheet, address,
                                                                          CellValue::fromText(changed)));
            return 0;
        });
        return finish(group, "", "Failed to execute extract numbers commands");
    } catch (const std::exception& e) {
        return Result<void>::err(description + " failed: " + e.what());
    }
}

Result<void> TextService::trim(const CellRange& range) {
    return transformRange(range, "Trim whitespace", [](const std::string& text) { return trimWhite(text); });
}

Result<void> TextService::toUpper(const CellRange& range) {
    return transformRange(range, "Convert to uppercase", [](const std::string& text) { return changeCase(text, true); });
}

Result<void> TextService::toLower(const CellRange& range) {
    return transformRange(range, "Convert to lowercase",
                          [](const std::string& text) { return changeCase(text, false); });
}

Result<void> TextService::normalizeWhitespace(const CellRange& range) {
    return transformRange(range, "Normalize whitespace",
                          [](const std::string& text) { return collapseWhite(trimWhite(text)); });
}

Result<void> TextService::cleanText(const CellRange& range) {
    return transformRange(range, "Clean text", [](const std::string& text) {
        // Control characters go first, because removing one can bring two blanks together: "a",
        // blank, 0x01, blank, "b" must end as "a b". Collapsing before the removal would leave
        // both blanks.
        return trimWhite(collapseWhite(withoutControls(text)));
    });
}

Result<void> TextService::extractNumbers(const CellRange& source, const CellRange& target) {
    if (!isReady()) return Result<void>::err(kNotReady);
    try {
        auto group = std::make_shared<text_service::CommandGroup>("Extract numbers from text");
        std::vector<CellAddress> from;
        std::vector<CellAddress> to;
        // Flattens a range into a list in the order forEachAddress() visits it, so ranges of
        // different shapes can be paired by position.
        auto list = [](const CellRange& range, std::vector<CellAddress>& out) {
            range.forEachAddress([&](const CellAddress& address) {
                out.push_back(address);
                return 0;
            });
        };
        list(source, from);
        list(target, to);
        for (size_t i = 0; i < from.size() && i < to.size(); ++i) {
            std::optional<CellValue> value = readFilled(from[i]);
            // A source without a value or a digit still uses up its position; the paired target is
            // left as it is.
            if (!value) continue;
            // Must outlive `match`, which points into it.
            const std::string text = value->toString();
            const std::string_view match = firstNumber(text);
            if (match.empty()) continue;
            group->add(std::make_shared<text_service::SetValueCommand>(sheet, to[i], numberOf(match)));
        }
        return finish(group, "", "Failed to execute extract numbers commands");
    } catch (const std::exception& e) {
        return Result<void>::err(std::string("Extract numbers failed: ") + e.what());
    }
}

}  // namespace spreadsheet::api::services
