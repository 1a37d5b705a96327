/*
 * Runs the text of a query against a spreadsheet: it is parsed into an operation node, which a Run
 * object built for that one query executes. Each source becomes the list of sheet rows whose key
 * cell is set and passes the filter, with further columns loaded when first needed. Joins and
 * sorts then move only kept-row indexes, and cells are read again from the sheet when the output
 * is written. Filters, joins and sorts all see values as Ref, so they agree on what is equal. Long
 * loops call checkpoint, which ends the query by exception.
 */
#include "spreadsheet/dsl/dsl_interpreter.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "spreadsheet/api/spreadsheet.h"
#include "spreadsheet/core/types/address.h"
#include "spreadsheet/dsl/lexer.h"
#include "spreadsheet/dsl/parser.h"
#include "spreadsheet/storage/sheet.h"

namespace spreadsheet::dsl {

namespace {

using core::types::CellAddress;
using core::types::CellValue;

// Sets both how many rows pass between checkpoints and how many result rows are written at a time.
constexpr uint64_t kBatch = 4096;
// Width assumed for an output sheet that does not exist yet: 26 one-letter plus 676 two-letter
// columns, A to ZZ.
constexpr uint64_t kDefaultMaxColumns = 702;

// Order classes of a value: null, number, text.
enum class Order : uint8_t { Null = 0, Number = 1, Text = 2 };

// A value as the comparisons see it.
struct Ref {
    Order order = Order::Null;
    double number = 0;
    // Borrowed from the value, a scratch string or a loaded column; it must not outlive its owner.
    std::string_view text;
};

// A text that reads wholly as a finite decimal number.
std::optional<double> numericText(std::string_view text) {
    const char* begin = text.data();
    const char* end = text.data() + text.size();
    // from_chars takes a minus sign but no plus, so one leading plus is stepped over by hand.
    if (begin != end && *begin == '+') ++begin;
    // After that plus another sign is refused, so "+-5" and "++5" stay text. "-5" passes because
    // begin has not moved.
    if (begin == end || *begin == '+' || (*begin == '-' && begin != text.data())) return std::nullopt;
    double value = 0;
    // Reading stops at the first character that does not fit. "1e3" is used up and gives 1000,
    // while "12kg" stops early and " 5" fails at the blank, so both count as text.
    auto [stop, ec] = std::from_chars(begin, end, value);
    // Spellings of infinity and not-a-number are read by from_chars but are not numbers here.
    if (ec != std::errc() || stop != end || !std::isfinite(value)) return std::nullopt;
    return value;
}

// Gives -1, 0 or 1. Values of different classes are ranked by class alone, null before number
// before text, so an ascending sort puts empty cells first. Texts compare byte by byte, which puts
// "B" before "a".
int compareRefs(const Ref& a, const Ref& b) {
    if (a.order != b.order) return a.order < b.order ? -1 : 1;
    if (a.order == Order::Number) return a.number < b.number ? -1 : (b.number < a.number ? 1 : 0);
    if (a.order == Order::Text) {
        int c = a.text.compare(b.text);
        return c < 0 ? -1 : (c > 0 ? 1 : 0);
    }
    return 0;
}

// Appends an equality key of the value: equal values give equal bytes.
void appendKey(std::string& key, const Ref& ref) {
    // The class byte comes first, and for null it is the whole entry, so two nulls give equal keys
    // and match in a join.
    key += static_cast<char>(ref.order);
    if (ref.order == Order::Number) {
        double number = ref.number == 0 ? 0.0 : ref.number;  // -0 and 0 are one key
        char bytes[sizeof number];
        std::memcpy(bytes, &number, sizeof number);
        key.append(bytes, sizeof bytes);
    } else if (ref.order == Order::Text) {
        // The length prefix keeps keys of several columns apart: "ab" then "c" and "a" then "bc"
        // join to the same letters but carry different lengths.
        auto length = static_cast<uint32_t>(ref.text.size());
        key.append(reinterpret_cast<const char*>(&length), sizeof length);
        key.append(ref.text);
    }
}

// The scratch is written only for booleans, and the Ref then points into it, so two values
// compared with each other need a scratch each. Null and a list both come back as Null. A text
// such as "12" becomes the number 12 and equals a numeric cell holding 12.
Ref refOf(const DSLValue& value, std::string& scratch) {
    Ref ref;
    if (const auto* text = std::get_if<std::string>(&value.data)) {
        if (auto number = numericText(*text)) {
            ref.order = Order::Number;
            ref.number = *number;
        } else {
            ref.order = Order::Text;
            ref.text = *text;
        }
    } else if (const auto* number = std::get_if<double>(&value.data)) {
        ref.order = Order::Number;
        ref.number = *number;
    } else if (const auto* integer = std::get_if<int32_t>(&value.data)) {
        ref.order = Order::Number;
        ref.number = *integer;
    } else if (const auto* flag = std::get_if<bool>(&value.data)) {
        scratch = *flag ? "true" : "false";
        ref.order = Order::Text;
        ref.text = scratch;
    }
    return ref;
}

// A cell's value as the comparisons see it (the scratch holds converted texts).
Ref refOfCell(const CellValue& value, std::string& scratch) {
    Ref ref;
    if (value.isEmpty()) return ref;
    if (value.isNumber()) {
        ref.order = Order::Number;
        ref.number = value.asNumber();
        return ref;
    }
    std::string_view text;
    if (value.isText()) {
        // This view points into the cell value, which must therefore stay alive as long as the
        // returned Ref.
        text = value.textView();
    } else {
        // Kinds other than number, text and boolean take part through their display text, which
        // may itself read as a number below.
        scratch = value.isBoolean() ? (value.asBoolean() ? "true" : "false") : value.toString();
        text = scratch;
    }
    if (auto number = numericText(text)) {
        ref.order = Order::Number;
        ref.number = *number;
    } else {
        ref.order = Order::Text;
        ref.text = text;
    }
    return ref;
}

// One loaded column of a source, one entry per kept row.
class Column {
public:
    // NumericText is a text that reads as a number: it compares by that number, although its text
    // is interned like other texts. Booleans need no payload beyond the kind.
    enum Kind : uint8_t { Empty = 0, Number, Text, NumericText, True, False };

    void reserve(size_t n) {
        kinds.reserve(n);
        numbers.reserve(n);
        textIds.reserve(n);
    }

    void add(const CellValue& value) {
        double number = 0;
        uint32_t textId = 0;
        Kind kind = Empty;
        if (value.isEmpty()) {
            kind = Empty;
        } else if (value.isNumber()) {
            kind = Number;
            number = value.asNumber();
        } else if (value.isBoolean()) {
            kind = value.asBoolean() ? True : False;
        } else {
            std::string text = value.isText() ? std::string(value.textView()) : value.toString();
            auto parsed = numericText(text);
            kind = parsed ? NumericText : Text;
            number = parsed.value_or(0);
            textId = intern(std::move(text));
        }
        // The three vectors grow together, so index i means the same kept row in each; fields a
        // kind does not use hold 0.
        kinds.push_back(kind);
        numbers.push_back(number);
        textIds.push_back(textId);
    }

    // Texts point at interned strings or literals, so the Ref stays valid as long as the column
    // does.
    Ref at(size_t i) const {
        Ref ref;
        switch (kinds[i]) {
            case Empty: break;
            case Number: case NumericText: ref.order = Order::Number; ref.number = numbers[i]; break;
            case Text: ref.order = Order::Text; ref.text = *texts[textIds[i]]; break;
            case True: ref.order = Order::Text; ref.text = "true"; break;
            case False: ref.order = Order::Text; ref.text = "false"; break;
        }
        return ref;
    }

    // The interned id of a text entry, -1 for other kinds.
    int64_t textIdAt(size_t i) const { return kinds[i] == Text ? static_cast<int64_t>(textIds[i]) : int64_t{-1}; }
    // Counts the numeric texts too, so a table of this size can be indexed by every id that
    // textIdAt returns other than -1.
    size_t textCount() const { return texts.size(); }

private:
    // Texts are kept once per distinct value: columns of repeated names stay small.
    uint32_t intern(std::string text) {
        auto found = textIndex.find(text);
        if (found != textIndex.end()) return found->second;
        auto id = static_cast<uint32_t>(texts.size());
        // Each string sits in its own allocation because the map keys are views into it. Stored
        // directly in the vector, short strings would move when it grows and leave those keys
        // dangling.
        texts.push_back(std::make_unique<std::string>(std::move(text)));
        textIndex.emplace(*texts.back(), id);
        return id;
    }

    std::vector<uint8_t> kinds;
    std::vector<double> numbers;
    std::vector<uint32_t> textIds;
    std::vector<std::unique_ptr<std::string>> texts;
    std::unordered_map<std::string_view, uint32_t> textIndex;
};

// Two row numberings meet here: rows[i] is a row of the sheet, while results and loaded columns
// use i itself. With rows {0, 3, 7}, kept row 2 is sheet row 7.
struct LoadedSource {
    std::string alias;
    std::string columnText;  // the key column as written
    uint64_t keyColumn = 0;
    api::SheetPtr sheet;
    uint64_t rowCount = 0;       // rows of the sheet's data range
    std::vector<uint64_t> rows;  // sheet rows kept, in order
    // Columns of the data range; loaded when a condition or sort key reads them.
    std::vector<std::unique_ptr<Column>> columns;
};

// A cell as the output stores it: numbers without their formatting, texts
// for every kind but numbers and booleans.
CellValue outputCell(const CellValue& value) {
    if (value.isEmpty()) return value;
    if (value.isNumber())
        return CellValue::fromNumberFormatted(value.asNumber(), core::types::NumberPrecision::Auto, false, -1);
    if (value.isBoolean()) return CellValue::fromBoolean(value.asBoolean());
    if (value.isText()) return CellValue::fromText(value.textView());
    return CellValue::fromText(value.toString());
}

// Where a value "alias.column" lives: a source slot and a loaded column.
struct ColumnRef {
    // Slot stays -1 for an unknown alias, and column stays -1 for a column that is outside the
    // data range or not valid letters. valueAt reads both cases as null.
    int32_t slot = -1;
    int32_t column = -1;
};

// Bijective base-26 letters to a 0-based column; nothing for other text or
// columns past any sheet's width.
std::optional<uint64_t> lettersToColumn(std::string_view letters) {
    // Four letters at most keep the sum small; "ZZZZ" gives 475253.
    if (letters.empty() || letters.size() > 4) return std::nullopt;
    uint64_t column = 0;
    for (char c : letters) {
        if (c < 'A' || c > 'Z') return std::nullopt;
        // Letters count from 1, so the result is shifted down at the end: "AB" runs 1, then 1 * 26
        // + 2 = 28, and returns 27, while "A" returns 0. Lower case is refused, so callers fold it
        // first where they want to accept it.
        column = column * 26 + static_cast<uint64_t>(c - 'A' + 1);
    }
    return column - 1;
}

std::string upper(std::string text) {
    for (char& c : text)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return text;
}

// Rows of a result: one kept-row index per source slot (-1 when the slot is
// not part of the row), stored flat.
struct ResultRows {
    // With a stride of 3, row 2 starts at cells[6]. Pointers from row() become invalid once cells
    // grows.
    size_t stride = 1;
    std::vector<int32_t> cells;
    size_t size() const { return cells.size() / stride; }
    const int32_t* row(size_t i) const { return cells.data() + i * stride; }
};

// The working state of a single query. Sources, result and counters build up during execute and
// are not reset, so each query needs a new object.
class Run {
public:
    Run(api::Spreadsheet& spreadsheet, const DSLInterpreter::CancelCheck& cancelled, std::chrono::milliseconds limit,
        DSLInterpreter::StageTimes& times)
        : spreadsheet(spreadsheet), times(times), cancelled(cancelled),
          deadline(std::chrono::steady_clock::now() + limit), timeLimit(limit) {}

    void execute(OperationNode& node);

private:
    // Cancellation is asked first and so wins when the time is up as well. An empty callback is
    // allowed and means the query can end early only by the time limit or an error.
    void checkpoint() {
        if (cancelled && cancelled()) throw QueryCancelledException();
        if (std::chrono::steady_clock::now() > deadline)
            throw InterpreterException("Query exceeded the time limit of " +
                                       std::to_string(timeLimit.count()) + " ms");
    }

    void loadSources(const OperationNode& node);
    LoadedSource loadSource(const DataSourceNode& source);
    bool holds(const ConditionNode& condition, const Ref& value);
    // Finds the value's column and loads it for the kept rows.
    ColumnRef resolve(const std::string& alias, const std::string& column);
    void ensureColumn(LoadedSource& source, uint64_t column);
    // The stored cell behind a kept row of a source (empty for index -1).
    CellValue cellAt(size_t slot, size_t column, int32_t index) const;
    Ref valueAt(const ColumnRef& ref, const int32_t* row) const;
    void emit(const std::vector<int32_t>& row);
    void joinTwo(const OperationNode& node, size_t first, size_t second, bool keepUnmatched);
    void joinChain(const OperationNode& node, const std::vector<size_t>& order, bool keepUnmatched);
    void sortResult(const OperationNode& node);
    void writeOutput(const OperationNode& node);
    // Join and sort loops test this before producing another row; with stopAt at 0 it does not
    // become true.
    bool full() const { return stopAt > 0 && result.size() >= stopAt; }

    // Milliseconds since the last call.
    double lap() {
        auto now = std::chrono::steady_clock::now();
        double ms = std::chrono::duration<double, std::milli>(now - lapStart).count();
        lapStart = now;
        return ms;
    }

    api::Spreadsheet& spreadsheet;
    DSLInterpreter::StageTimes& times;
    // Starts at construction, so the first lap covers the loading of the sources.
    std::chrono::steady_clock::time_point lapStart = std::chrono::steady_clock::now();
    // Held by reference: the caller's callback must outlive this object.
    const DSLInterpreter::CancelCheck& cancelled;
    std::chrono::steady_clock::time_point deadline;
    std::chrono::milliseconds timeLimit;
    std::vector<LoadedSource> sources;  // one per distinct alias, in declaration order
    ResultRows result;
    uint64_t stopAt = 0;  // rows after which the result is complete (0: all)
    uint64_t emitted = 0;
};

bool Run::holds(const ConditionNode& condition, const Ref& value) {
    const std::string& op = condition.operator_;
    // A scratch of its own, since the value passed in may be a view into the caller's.
    std::string scratch;
    if (op == "in" || op == "not in") {
        bool found = false;
        // A value that is not a list contains nothing, so "in" fails and "not in" holds.
        if (const auto* list = std::get_if<DSLValue::List>(&condition.value.data)) {
            for (const DSLValue& element : *list) {
                if (compareRefs(value, refOf(element, scratch)) == 0) {
                    found = true;
                    break;
                }
            }
        }
        return op == "in" ? found : !found;
    }
    int c = compareRefs(value, refOf(condition.value, scratch));
    if (op == "=") return c == 0;
    if (op == "!=") return c != 0;
    if (op == "<") return c < 0;
    if (op == ">") return c > 0;
    if (op == "<=") return c <= 0;
    if (op == ">=") return c >= 0;
    // An empty operator, as in a default-built condition, ends up here too.
    throw InterpreterException("Unknown operator: " + op);
}

LoadedSource Run::loadSource(const DataSourceNode& node) {
    auto found = spreadsheet.getSheetByName(node.sheetName);
    if (!found.isOk() || !found.value()) throw InterpreterException("Sheet not found: " + node.sheetName);
    storage::Sheet& sheet = *found.value();

    LoadedSource source;
    source.sheet = found.value();
    source.alias = node.alias;
    source.columnText = node.column;
    auto keyColumn = lettersToColumn(upper(node.column));
    if (!keyColumn) throw InterpreterException("Invalid column: " + node.column);
    source.keyColumn = *keyColumn;

    // The range's end is inclusive and 0-based: an end at row 9, column 3 gives 10 rows and 4
    // columns. A negative end is raised to 0 first, because casting it to unsigned would give a
    // huge count.
    core::types::CellRange range = sheet.getDataRange();
    auto lastRow = static_cast<uint64_t>(std::max<int64_t>(0, range.end.row.value));
    auto columnCount = static_cast<uint64_t>(std::max<int64_t>(0, range.end.column.value)) + 1;
    source.rowCount = lastRow + 1;
    // The slots start out null, which marks a column as not yet loaded.
    source.columns.resize(columnCount);
    // A key column to the right of the data is no error: the source simply has no rows.
    if (source.keyColumn >= columnCount) return source;

    // Keep the rows whose key cell is set and passes the source's filter.
    std::vector<CellValue> keys = sheet.getColumnValuesFromTop(source.keyColumn);
    std::string scratch;
    // Counting starts at the sheet's first row, so a title above the data is kept like other rows
    // when the filter allows it.
    for (uint64_t row = 0; row < keys.size(); ++row) {
        if (row % kBatch == 0) checkpoint();
        // Empty key cells drop out before the filter is asked, so even a condition like != 5 does
        // not bring them in.
        if (keys[row].isEmpty()) continue;
        if (node.filter && !holds(*node.filter, refOfCell(keys[row], scratch))) continue;
        source.rows.push_back(row);
    }
    // The key column is at hand already; joins and sorts mostly read it.
    auto keyValues = std::make_unique<Column>();
    keyValues->reserve(source.rows.size());
    for (uint64_t row : source.rows) keyValues->add(keys[row]);
    source.columns[source.keyColumn] = std::move(keyValues);

    return source;
}

void Run::ensureColumn(LoadedSource& source, uint64_t c) {
    if (source.columns[c]) return;
    // Cell by cell when few rows are kept, else as a whole column.
    auto column = std::make_unique<Column>();
    column->reserve(source.rows.size());
    // In a sheet of 10,000 rows, 1,249 kept rows are read cell by cell (9,992 is below 10,000),
    // while 1,250 switch to reading the whole column.
    if (source.rows.size() * 8 < source.rowCount) {
        for (size_t i = 0; i < source.rows.size(); ++i) {
            if (i % kBatch == 0 && i > 0) checkpoint();
            column->add(source.sheet->getCellValue(CellAddress::fromSize(source.rows[i], c)));
        }
    } else {
        std::vector<CellValue> values = source.sheet->getColumnValuesFromTop(c);
        checkpoint();
        // The column's values may end above the last kept row; rows beyond that end count as
        // empty.
        for (uint64_t row : source.rows) column->add(row < values.size() ? values[row] : CellValue());
    }
    // Stored only when complete, so an exception thrown above leaves the slot null and not half
    // filled.
    source.columns[c] = std::move(column);
}

// Reads the sheet and not the loaded Column, which may be absent and has turned kinds such as
// dates into text.
CellValue Run::cellAt(size_t slot, size_t column, int32_t index) const {
    if (index < 0) return CellValue();
    const LoadedSource& source = sources[slot];
    return source.sheet->getCellValue(CellAddress::fromSize(source.rows[static_cast<size_t>(index)], column));
}

void Run::loadSources(const OperationNode& node) {
    for (const auto& declared : node.sources) {
        LoadedSource loaded = loadSource(*declared);
        auto same = std::find_if(sources.begin(), sources.end(),
                                 [&](const LoadedSource& s) { return s.alias == loaded.alias; });
        // A repeated alias replaces the earlier source but keeps its slot, so aliases stay unique
        // and the later declaration wins.
        if (same != sources.end()) *same = std::move(loaded);
        else sources.push_back(std::move(loaded));
    }
    // At least 1, since ResultRows::size divides by it.
    result.stride = std::max<size_t>(1, sources.size());
}

ColumnRef Run::resolve(const std::string& alias, const std::string& column) {
    ColumnRef ref;
    for (size_t s = 0; s < sources.size(); ++s) {
        if (sources[s].alias != alias) continue;
        ref.slot = static_cast<int32_t>(s);
        std::optional<uint64_t> index;
        // The key column may be named exactly as the source wrote it, lower case included. Other
        // columns must be given in upper-case letters.
        if (column == sources[s].columnText) index = sources[s].keyColumn;
        else index = lettersToColumn(column);
        if (index && *index < sources[s].columns.size()) {
            ref.column = static_cast<int32_t>(*index);
            // Loading here is what lets valueAt use the column pointer without a check.
            ensureColumn(sources[s], *index);
        }
        break;
    }
    return ref;
}

// Null stands for three cases: an unknown alias, a column without data, and a source that has no
// row in this result row. The column must have come from resolve, which loads it.
Ref Run::valueAt(const ColumnRef& ref, const int32_t* row) const {
    if (ref.slot < 0 || ref.column < 0) return {};
    int32_t index = row[ref.slot];
    if (index < 0) return {};
    return sources[static_cast<size_t>(ref.slot)].columns[static_cast<size_t>(ref.column)]->at(static_cast<size_t>(index));
}

void Run::emit(const std::vector<int32_t>& row) {
    // The count goes up before the test, so exactly kMaxResultRows rows are allowed and the next
    // one throws. The cap also applies to rows that a limit would cut only after sorting.
    if (++emitted > DSLInterpreter::kMaxResultRows)
        throw InterpreterException("Query result exceeds " + std::to_string(DSLInterpreter::kMaxResultRows) + " rows");
    if (emitted % kBatch == 0) checkpoint();
    result.cells.insert(result.cells.end(), row.begin(), row.end());
}

// Indexes the second source by key and scans the first, so results follow the first source's order
// and, within one of its rows, the second's. Every match gives a row. With keepUnmatched, a first
// row without a match is emitted once with -1 for the second source.
void Run::joinTwo(const OperationNode& node, size_t first, size_t second, bool keepUnmatched) {
    // resolve fills columns inside the sources but does not add or move sources, so these
    // references stay valid.
    const LoadedSource& f = sources[first];
    const LoadedSource& s = sources[second];
    std::vector<std::pair<ColumnRef, ColumnRef>> keys;  // (first side, second side)
    // A condition may be written either way round; each pair is turned so that the first source's
    // column comes first.
    for (const auto& condition : node.onConditions) {
        if (condition->operator_ != "=")
            throw InterpreterException("Unsupported comparison operator: " + condition->operator_);
        if (condition->leftAlias == f.alias && condition->rightAlias == s.alias)
            keys.emplace_back(resolve(f.alias, condition->leftColumn), resolve(s.alias, condition->rightColumn));
        else if (condition->leftAlias == s.alias && condition->rightAlias == f.alias)
            keys.emplace_back(resolve(f.alias, condition->rightColumn), resolve(s.alias, condition->leftColumn));
    }
    std::vector<int32_t> row(result.stride, -1);
    // Reads the shared row, so the slot of the wanted side must be set before the call.
    auto keyOf = [&](bool firstSide) {
        std::string key;
        for (const auto& [fRef, sRef] : keys) appendKey(key, valueAt(firstSide ? fRef : sRef, row.data()));
        return key;
    };

    // Rows of the second source by their key, in source order.
    std::unordered_map<std::string, std::vector<int32_t>> bySecondKey;
    if (!keys.empty()) {
        for (size_t j = 0; j < s.rows.size(); ++j) {
            if (j % kBatch == 0) checkpoint();
            row[second] = static_cast<int32_t>(j);
            bySecondKey[keyOf(false)].push_back(static_cast<int32_t>(j));
        }
        // Cleared so that unmatched rows of the first source do not carry the last index of this
        // loop.
        row[second] = -1;
    }
    // With one key read from a text column, each distinct text is looked up
    // once (columns of repeated names probe the table a few times only).
    const Column* textKeys = nullptr;
    if (keys.size() == 1 && keys[0].first.slot >= 0 && keys[0].first.column >= 0)
        textKeys = sources[static_cast<size_t>(keys[0].first.slot)].columns[static_cast<size_t>(keys[0].first.column)].get();
    // The stored pointers stay good because the hash table receives no more entries from here on.
    std::vector<const std::vector<int32_t>*> hitsByText(textKeys ? textKeys->textCount() : 0, nullptr);
    // Kept apart from the hits because a null hit is also an answer: looked up, nothing found.
    std::vector<uint8_t> looked(hitsByText.size(), 0);
    auto probe = [&]() -> const std::vector<int32_t>* {
        auto hit = bySecondKey.find(keyOf(true));
        return hit == bySecondKey.end() ? nullptr : &hit->second;
    };
    auto lookup = [&]() -> const std::vector<int32_t>* {
        // Numbers, booleans, numeric texts and empty cells have no text id and go to the table
        // each time, as do joins on several keys.
        int64_t id = textKeys ? textKeys->textIdAt(static_cast<size_t>(row[first])) : -1;
        if (id < 0) return probe();
        auto slot = static_cast<size_t>(id);
        if (!looked[slot]) {
            hitsByText[slot] = probe();
            looked[slot] = 1;
        }
        return hitsByText[slot];
    };
    for (size_t i = 0; i < f.rows.size() && !full(); ++i) {
        if (i % kBatch == 0) checkpoint();
        row[first] = static_cast<int32_t>(i);
        bool matched = false;
        // Without a key pair every row of one source meets every row of the other.
        if (keys.empty()) {
            for (size_t j = 0; j < s.rows.size() && !full(); ++j) {
                row[second] = static_cast<int32_t>(j);
                emit(row);
                matched = true;
            }
        } else if (const std::vector<int32_t>* hit = lookup()) {
            for (int32_t j : *hit) {
                if (full()) break;
                row[second] = j;
                emit(row);
                matched = true;
            }
        }
        // Must come before the unmatched row is emitted, and it also readies the row for the next
        // turn.
        row[second] = -1;
        if (!matched && keepUnmatched && !full()) emit(row);
    }
}

// Extends each row of the first source by at most one row from every further source, in the given
// order. A first row therefore gives at most one result row, unlike joinTwo, which emits all
// matches.
void Run::joinChain(const OperationNode& node, const std::vector<size_t>& order, bool keepUnmatched) {
    const std::string& firstAlias = sources[order[0]].alias;
    struct Link {
        ColumnRef left;
        ColumnRef right;
        bool leftIsFirst = false;
    };
    std::vector<std::vector<Link>> links(order.size());
    for (size_t k = 1; k < order.size(); ++k) {
        for (const auto& condition : node.onConditions) {
            if (condition->operator_ != "=")
                throw InterpreterException("Unsupported comparison operator: " + condition->operator_);
            // A condition is applied at the step that adds the source named on its right side.
            if (condition->rightAlias != sources[order[k]].alias) continue;
            links[k].push_back(Link{resolve(condition->leftAlias, condition->leftColumn),
                                    resolve(condition->rightAlias, condition->rightColumn),
                                    condition->leftAlias == firstAlias});
        }
    }
    // For each further source and each set of conditions that apply, the
    // first row of that source under each key.
    std::vector<std::unordered_map<std::string, std::unordered_map<std::string, int32_t>>> indexes(order.size());
    std::vector<int32_t> row(result.stride, -1);
    // Used only while building an index: it holds the candidate row of the new source, so the
    // chain gathered in row stays untouched.
    std::vector<int32_t> probe(result.stride, -1);
    for (size_t i = 0; i < sources[order[0]].rows.size() && !full(); ++i) {
        if (i % kBatch == 0) checkpoint();
        std::fill(row.begin(), row.end(), -1);
        row[order[0]] = static_cast<int32_t>(i);
        bool complete = true;
        for (size_t k = 1; k < order.size() && complete; ++k) {
            size_t slot = order[k];
            const LoadedSource& next = sources[slot];
            // An empty source can extend no chain, so the row counts as unmatched.
            if (next.rows.empty()) {
                complete = false;
                break;
            }
            // Which conditions apply: the left value must be in the chain,
            // except for conditions on the first source (absent is null there).
            std::string mask(links[k].size(), '0');
            // Only conditions marked in the mask add to the key. With two conditions and no left
            // value for the second, the mask is "10" and the key holds the first value alone.
            std::string key;
            for (size_t c = 0; c < links[k].size(); ++c) {
                const Link& link = links[k][c];
                bool inChain = link.left.slot >= 0 && row[static_cast<size_t>(link.left.slot)] >= 0;
                Ref left = inChain ? valueAt(link.left, row.data()) : Ref{};
                // A null from a source other than the first drops the condition, whereas a null
                // from the first source stays in the key and can match only null.
                if (!link.leftIsFirst && left.order == Order::Null) continue;
                mask[c] = '1';
                appendKey(key, left);
            }
            // Each mask gets an index of its own, built the first time a row needs it, because
            // keys made from different conditions cannot be compared.
            auto [index, created] = indexes[k].try_emplace(mask);
            if (created) {
                for (size_t j = 0; j < next.rows.size(); ++j) {
                    if (j % kBatch == 0) checkpoint();
                    std::fill(probe.begin(), probe.end(), -1);
                    probe[slot] = static_cast<int32_t>(j);
                    std::string rightKey;
                    for (size_t c = 0; c < links[k].size(); ++c)
                        if (mask[c] == '1') appendKey(rightKey, valueAt(links[k][c].right, probe.data()));
                    // try_emplace leaves an existing entry alone, so the lowest row with a given
                    // key is the one that matches.
                    index->second.try_emplace(std::move(rightKey), static_cast<int32_t>(j));
                }
            }
            // When no condition applies, the key is empty on both sides and the source's first
            // kept row is taken.
            auto hit = index->second.find(key);
            if (hit == index->second.end()) complete = false;
            else row[slot] = hit->second;
        }
        if (complete) {
            emit(row);
        } else if (keepUnmatched) {
            // A chain that breaks is dropped whole: sources matched before the break are cleared,
            // and only the first source's row remains.
            std::fill(row.begin(), row.end(), -1);
            row[order[0]] = static_cast<int32_t>(i);
            emit(row);
        }
    }
}

void Run::sortResult(const OperationNode& node) {
    if (node.sortSpecs.empty() || result.size() < 2) return;
    std::vector<std::pair<ColumnRef, bool>> keys;
    for (const auto& spec : node.sortSpecs) {
        // Without a column the key names no value: every row compares equal.
        ColumnRef ref = spec->column ? resolve(spec->alias, *spec->column) : ColumnRef{};
        keys.emplace_back(ref, spec->ascending);
    }
    // Sorts row numbers and not the rows themselves, which are stride entries wide; the rows are
    // put in place afterwards.
    std::vector<uint32_t> order(result.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = static_cast<uint32_t>(i);
    uint64_t comparisons = 0;
    // Stable, so rows equal under all keys keep the order the join or the scan gave them.
    std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
        // Tests for cancellation every 65,536 comparisons. An exception here is harmless to the
        // result, which has not been touched yet.
        if (++comparisons % (kBatch * 16) == 0) checkpoint();
        for (const auto& [ref, ascending] : keys) {
            // The first key that differs decides; descending keys only flip its sign, so they put
            // nulls last.
            int c = compareRefs(valueAt(ref, result.row(a)), valueAt(ref, result.row(b)));
            if (c != 0) return ascending ? c < 0 : c > 0;
        }
        return false;
    });
    checkpoint();
    std::vector<int32_t> sorted;
    sorted.reserve(result.cells.size());
    // Copied into a fresh vector because the row pointers refer to the old one, which must stay
    // intact until the last copy.
    for (uint32_t i : order) sorted.insert(sorted.end(), result.row(i), result.row(i) + result.stride);
    result.cells = std::move(sorted);
}

// The start cell: upper-case column letters then a 1-based row number.
std::pair<uint64_t, uint64_t> parseStartCell(const std::string& text) {
    // "B3" splits into column letters "B" and row text "3" and returns row 2, column 1, both
    // counted from 0.
    size_t letters = 0;
    while (letters < text.size() && text[letters] >= 'A' && text[letters] <= 'Z') ++letters;
    auto column = lettersToColumn(std::string_view(text).substr(0, letters));
    uint64_t row = 0;
    const char* begin = text.data() + letters;
    const char* end = text.data() + text.size();
    // The digits must run to the end of the text, so "B3x" is refused, and so are a bare "B", a
    // row of 0 and a row number too large for 64 bits.
    auto [stop, ec] = std::from_chars(begin, end, row);
    if (!column || begin == end || ec != std::errc() || stop != end || row == 0 || *begin == '+')
        throw InterpreterException("Invalid cell address: " + text);
    return {row - 1, *column};
}

void Run::writeOutput(const OperationNode& node) {
    const OutputSpec& output = *node.output;
    auto [startRow, startColumn] = parseStartCell(output.cellAddress);
    size_t count = result.size();
    // Needed after a sort, when all rows had to be produced first; without sort keys the result
    // already stopped at the limit.
    if (node.limit >= 1) count = std::min<size_t>(count, static_cast<size_t>(node.limit));

    // The output columns: each source's loaded columns set in the first row.
    std::vector<ColumnRef> columns;
    std::vector<std::string> headers;
    // The first result row decides for all of them: a column whose cell is empty there is left
    // out, header included, even if later rows have values. If that row has no match in a source,
    // none of that source's columns appear.
    if (count > 0) {
        for (size_t s = 0; s < sources.size(); ++s) {
            for (size_t c = 0; c < sources[s].columns.size(); ++c) {
                if (cellAt(s, c, result.row(0)[s]).isEmpty()) continue;
                columns.push_back(ColumnRef{static_cast<int32_t>(s), static_cast<int32_t>(c)});
                headers.push_back(sources[s].alias + "." + core::types::columnIndexToLetters(c));
            }
        }
    }

    // Everything is checked before the first write, so a failure leaves the
    // target as it was.
    auto existing = spreadsheet.getSheetByName(output.sheetName);
    bool exists = existing.isOk() && existing.value();
    // An existing sheet takes output on every row it holds, also past
    // 1,048,575; a new one starts empty.
    uint64_t maxRows = exists ? existing.value()->getRowLimit() : storage::Sheet::kMaxRows;
    uint64_t maxColumns = exists ? existing.value()->getMaxColumns() : kDefaultMaxColumns;
    if (startColumn >= maxColumns || startRow >= maxRows)
        throw InterpreterException("Invalid cell address: " + output.cellAddress);
    // The header takes startRow, so the last data row is startRow + count and must stay below
    // maxRows. In a sheet of 100 rows starting at row 0, 99 results fit and 100 do not.
    if (count > 0 && (startRow + count >= maxRows || startColumn + columns.size() > maxColumns))
        throw InterpreterException("Result of " + std::to_string(count) + " rows and " +
                                   std::to_string(columns.size()) + " columns does not fit in sheet " +
                                   output.sheetName + " at " + output.cellAddress);
    // The last point at which cancellation or the time limit can stop the query; the writing below
    // does not ask again, so neither can leave half an output.
    checkpoint();

    api::SheetPtr target;
    if (exists) {
        target = existing.value();
    } else {
        auto created = spreadsheet.createSheet(output.sheetName);
        if (!created.isOk()) throw InterpreterException("Failed to create sheet: " + output.sheetName);
        auto again = spreadsheet.getSheetByName(output.sheetName);
        if (!again.isOk() || !again.value()) throw InterpreterException("Failed to create sheet: " + output.sheetName);
        target = again.value();
    }
    // An empty result still creates a missing sheet, but writes no header and leaves an existing
    // sheet unchanged.
    if (count == 0) return;

    auto write = [&](uint64_t row, uint64_t column, const CellValue& value) {
        auto done = target->setCellValue(CellAddress::fromSize(row, column), value);
        if (!done.isOk()) throw InterpreterException("Failed to write output: " + done.error.message);
    };

    // A sheet this query created has no indexes to keep current: fill it as
    // an import does and switch indexing back on afterwards.
    struct IndexingPause {
        storage::Sheet* sheet = nullptr;
        // As a destructor this also runs when a write throws, so indexing comes back on in that
        // case too. A null sheet means nothing was paused.
        ~IndexingPause() {
            if (sheet) sheet->setAutoIndexing(true);
        }
    } pause;
    // Only indexing that was on is paused, so a sheet that had it off is not switched on at the
    // end.
    if (!exists && target->isAutoIndexing()) {
        target->setAutoIndexing(false);
        pause.sheet = target.get();
    }

    // Rows go in batches; within a row each run of set values is one bulk
    // write, so cells without a value keep what they hold. When the target is
    // also a source, every value is read before the first row is written.
    const size_t width = columns.size();
    bool targetIsSource = std::any_of(sources.begin(), sources.end(),
                                      [&](const LoadedSource& s) { return s.sheet.get() == target.get(); });
    // Taking the whole result as one batch makes the reads finish before the writes, at the cost
    // of holding count * width values in memory.
    const size_t batch = targetIsSource ? count : kBatch;
    std::vector<CellValue> values;
    std::vector<std::pair<uint64_t, storage::SparseStorage::RowValues>> runs;  // (first column, run)
    std::vector<storage::SparseStorage::RowValues> group;
    for (size_t first = 0; first < count; first += batch) {
        size_t last = std::min(count, first + batch);
        // The runs point into this vector, so it may be refilled only after the previous batch has
        // been written.
        values.assign((last - first) * width, CellValue());
        runs.clear();
        for (size_t k = first; k < last; ++k) {
            const int32_t* row = result.row(k);
            CellValue* slots = &values[(k - first) * width];
            for (size_t c = 0; c < width; ++c)
                slots[c] = outputCell(cellAt(static_cast<size_t>(columns[c].slot), static_cast<size_t>(columns[c].column),
                                             row[columns[c].slot]));
            // The value width means that no run is open.
            size_t runStart = width;
            // One step past the last column closes a run that reaches the edge. With cells 0, 1
            // and 3 of 4 set, the runs are columns 0 to 1 and column 3.
            for (size_t c = 0; c <= width; ++c) {
                bool set = c < width && !slots[c].isEmpty();
                if (set && runStart == width) runStart = c;
                if (!set && runStart != width) {
                    // The extra 1 skips the header row, so result row 0 lands directly below it.
                    runs.push_back({startColumn + runStart,
                                    {static_cast<int32_t>(startRow + 1 + k), slots + runStart, c - runStart}});
                    runStart = width;
                }
            }
        }
        if (first == 0)  // the header, once the rows it may cover are read
            for (size_t c = 0; c < width; ++c) write(startRow, startColumn + c, CellValue::fromText(headers[c]));
        // Brings together runs that start in the same column, each group going out in one call; a
        // stable sort keeps their rows ascending.
        std::stable_sort(runs.begin(), runs.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        for (size_t i = 0; i < runs.size();) {
            size_t j = i;
            group.clear();
            for (; j < runs.size() && runs[j].first == runs[i].first; ++j) group.push_back(runs[j].second);
            target->setRowValues(static_cast<int32_t>(runs[i].first), group);
            i = j;
        }
    }
}

void Run::execute(OperationNode& node) {
    std::string operation = node.operation;
    for (char& c : operation)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    // Without sort keys the first `limit` rows are final as soon as they exist.
    if (node.sortSpecs.empty() && node.limit >= 1) stopAt = static_cast<uint64_t>(node.limit);

    if (operation == "join") {
        // Matched exactly as written, unlike the operation name, which is lower-cased first.
        std::string kind = node.modifier.value_or("inner");
        if (kind != "left" && kind != "right" && kind != "inner") throw InterpreterException("Unknown join type: " + kind);
        loadSources(node);
        times.load = lap();
        // Counts distinct aliases, so two sources declared under one alias are not enough.
        if (sources.size() < 2) throw InterpreterException("Join requires at least 2 sources");
        bool outer = kind != "inner";
        if (sources.size() == 2) {
            // A right join is a left join with the roles swapped. Slots keep their declaration
            // order, so the output columns do not change places.
            if (kind == "right") joinTwo(node, 1, 0, true);
            else joinTwo(node, 0, 1, outer);
        } else {
            std::vector<size_t> order(sources.size());
            for (size_t i = 0; i < order.size(); ++i) order[i] = i;
            // Moves the last source to the front and keeps the others in order: 0, 1, 2 becomes 2,
            // 0, 1.
            if (kind == "right") std::rotate(order.rbegin(), order.rbegin() + 1, order.rend());
            joinChain(node, order, outer);
        }
    } else if (operation == "sort") {
        if (node.sources.size() != 1) throw InterpreterException("Sort operation requires exactly one source");
        loadSources(node);
        times.load = lap();
        // A single source means a stride of 1, so each kept row is a result row by itself.
        for (size_t i = 0; i < sources[0].rows.size() && !full(); ++i) emit({static_cast<int32_t>(i)});
    } else {
        throw InterpreterException("Unsupported operation: " + node.operation);
    }
    sortResult(node);
    checkpoint();
    times.combine = lap();
    // Without an output the query still runs in full, and its errors and stage times are all the
    // caller sees.
    if (node.output) writeOutput(node);
    times.write = lap();
}

}  // namespace

DSLInterpreter::DSLInterpreter(api::Spreadsheet& spreadsheet) : spreadsheet(spreadsheet) {}

void DSLInterpreter::run(const std::string& text, const CancelCheck& cancelled) {
    // Cleared first, so a query that throws does not leave the times of an earlier one behind.
    stageTimes = {};
    auto start = std::chrono::steady_clock::now();
    DSLLexer lexer(text);
    DSLParser parser(lexer.tokenize());
    std::shared_ptr<OperationNode> node = parser.parse();
    if (!node) throw InterpreterException("Invalid operation");
    stageTimes.parse = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    // The deadline is set when Run is constructed, so parsing does not count toward the time
    // limit. The temporary ends with this statement, well within the lifetime of the callback it
    // refers to.
    Run(spreadsheet, cancelled, timeLimit, stageTimes).execute(*node);
}

int DSLInterpreter::compare(const DSLValue& a, const DSLValue& b) {
    // One scratch per side: if both values are booleans, a shared string would be overwritten and
    // they would compare equal.
    std::string scratchA;
    std::string scratchB;
    return compareRefs(refOf(a, scratchA), refOf(b, scratchB));
}

}  // namespace spreadsheet::dsl
