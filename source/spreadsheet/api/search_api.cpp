/*
 * Searches a spreadsheet cell by cell through ICellAPI and writes replacements back through the
 * same interface. A query and its options become a Matcher, which tests texts by plain comparison
 * or with a PCRE2 pattern under work limits, while walk supplies the addresses in the chosen
 * order. The next, previous, first and last lookups take their answer from search, whose result
 * list is kept for a while and reused for the same query and options. The finders by criterion,
 * type or content read the cells afresh through visit. Replacing methods that do their own search
 * collect the matches before the first write and then drop the kept list, so the next search sees
 * the new texts.
 */
#include "spreadsheet/api/search_api.h"

#include <map>
#include <memory>

#ifndef PCRE2_CODE_UNIT_WIDTH
// Must be set before pcre2.h is included: it binds the unsuffixed pcre2 names to the 8-bit
// library, which works on the bytes of std::string.
#define PCRE2_CODE_UNIT_WIDTH 8
#endif
#include <pcre2.h>

#include "spreadsheet/core/clock.h"
#include "spreadsheet/core/errors/exceptions.h"
#include "spreadsheet/history/command.h"
#include "spreadsheet/services/indexing/index_text.h"

namespace spreadsheet::api {

namespace {

using spreadsheet::services::indexing::lowerText;

// Bounds on the work one match may do, so a pathological pattern fails
// instead of hanging the editor.
constexpr uint32_t kMatchLimit = 1'000'000;
constexpr uint32_t kDepthLimit = 10'000;

// A pattern typed by the user, compiled with limits on backtracking.
class UserPattern {
public:
    // Compiles first and allocates the match objects afterwards. When the constructor throws, the
    // destructor does not run, and at that point there is nothing to free.
    UserPattern(const std::string& pattern, bool caseSensitive) {
        int errorCode = 0;
        PCRE2_SIZE errorOffset = 0;
        // UTF mode makes one pattern character a whole code point instead of a byte. The second
        // flag lets a cell text with broken UTF-8 be searched around the bad bytes instead of
        // failing the whole match.
        uint32_t flags = PCRE2_UTF | PCRE2_MATCH_INVALID_UTF;
        if (!caseSensitive) flags |= PCRE2_CASELESS;
        code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), flags, &errorCode,
                              &errorOffset, nullptr);
        if (code_ == nullptr) {
            PCRE2_UCHAR buffer[256];
            pcre2_get_error_message(errorCode, buffer, sizeof buffer);
            throw core::errors::EngineException("Invalid regular expression: " +
                                                std::string(reinterpret_cast<const char*>(buffer)) + " at offset " +
                                                std::to_string(errorOffset));
        }
        match_ = pcre2_match_data_create_from_pattern(code_, nullptr);
        context_ = pcre2_match_context_create(nullptr);
        // When a limit is hit, pcre2_match returns an error code, which find turns into an
        // exception. The limits act only because find passes this context to each match.
        pcre2_set_match_limit(context_, kMatchLimit);
        pcre2_set_depth_limit(context_, kDepthLimit);
    }
    ~UserPattern() {
        pcre2_match_context_free(context_);
        pcre2_match_data_free(match_);
        pcre2_code_free(code_);
    }
    // The object owns three raw PCRE2 handles, so a copy would free them twice.
    UserPattern(const UserPattern&) = delete;
    UserPattern& operator=(const UserPattern&) = delete;

    // The first match at or after `from`: offset and length in bytes.
    std::optional<std::pair<size_t, size_t>> find(const std::string& text, size_t from = 0) const {
        // The match positions land in match_, overwriting those of the previous call. Although
        // find is const, one UserPattern must therefore not be used by two threads at once.
        const int rc = pcre2_match(code_, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), from, 0, match_,
                                   context_);
        if (rc == PCRE2_ERROR_NOMATCH) return std::nullopt;
        if (rc == PCRE2_ERROR_MATCHLIMIT || rc == PCRE2_ERROR_DEPTHLIMIT || rc == PCRE2_ERROR_HEAPLIMIT)
            throw core::errors::EngineException("Regular expression too complex");
        if (rc < 0) return std::nullopt;
        const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(match_);
        // The vector holds start and end offsets. The end is turned into a length here: a match
        // over bytes 3 to 7 comes back as (3, 4).
        return std::make_pair(static_cast<size_t>(ovector[0]), static_cast<size_t>(ovector[1] - ovector[0]));
    }

    // Every match replaced; in the replacement "$&" is the match, "$n" group n and "$$" a dollar sign.
    std::string replaceAll(const std::string& text, const std::string& replacement) const {
        std::string out;
        size_t cursor = 0;
        size_t from = 0;
        // The offset may equal the text size, so that an empty text, or a pattern that matches
        // only at the end, still gets its one attempt.
        while (from <= text.size()) {
            if (!find(text, from)) break;
            // Only success matters from the find call above. The positions are read from match_
            // directly because the group offsets are needed too, and they stay valid until the
            // next find.
            const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(match_);
            const uint32_t groups = pcre2_get_ovector_count(match_);
            const size_t start = ovector[0];
            const size_t end = ovector[1];
            // Copies the untouched text between two matches. With pattern "[0-9]", replacement
            // "($&)" and text "x1y2", the first round appends "x" and "(1)" and moves cursor to 2,
            // the second appends "y" and "(2)", giving "x(1)y(2)".
            out.append(text, cursor, start - cursor);
            for (size_t i = 0; i < replacement.size(); ++i) {
                const char c = replacement[i];
                // A dollar sign at the very end is literal; this test also keeps the read of the
                // following character inside the string.
                if (c != '$' || i + 1 == replacement.size()) {
                    out.push_back(c);
                    continue;
                }
                const char next = replacement[i + 1];
                if (next == '$') {
                    out.push_back('$');
                    ++i;
                } else if (next == '&') {
                    out.append(text, start, end - start);
                    ++i;
                } else if (next >= '0' && next <= '9') {
                    // Takes digits only while the number stays below groups, which counts the
                    // whole match as group 0. With one capture group, groups is 2: "$12" reads 1,
                    // rejects 12, and so yields group 1 followed by a literal "2".
                    size_t group = 0;
                    size_t j = i + 1;
                    while (j < replacement.size() && replacement[j] >= '0' && replacement[j] <= '9' &&
                           group * 10 + static_cast<size_t>(replacement[j] - '0') < groups)
                        group = group * 10 + static_cast<size_t>(replacement[j++] - '0');
                    if (j == i + 1) {  // group number out of range: keep the text as typed
                        out.push_back(c);
                        continue;
                    }
                    // A group that took no part in the match has no offsets and contributes
                    // nothing, as the second group of "(a)|(b)" when "a" matched.
                    if (ovector[2 * group] != PCRE2_UNSET)
                        out.append(text, ovector[2 * group], ovector[2 * group + 1] - ovector[2 * group]);
                    // The loop header adds one more, so the next character read is the first one
                    // after the digits.
                    i = j - 1;
                } else {
                    out.push_back(c);
                }
            }
            cursor = end;
            // Without a forced step, the next find would return the same empty match forever.
            if (end == start) {
                // An empty match: step over one whole code point.
                if (end >= text.size()) break;
                // Bytes of the form 10xxxxxx continue a UTF-8 character. For "é", stored as C3 A9,
                // step goes from 1 to 2, so the next search does not start in the middle of the
                // character.
                size_t step = end + 1;
                while (step < text.size() && (static_cast<unsigned char>(text[step]) & 0xC0) == 0x80) ++step;
                // The character stepped over belongs to no match, so it is copied here and cursor
                // moves past it.
                out.append(text, end, step - end);
                cursor = step;
                from = step;
            } else {
                from = end;
            }
        }
        // Adds what follows the last match; when nothing matched, this is the whole text.
        if (cursor < text.size()) out.append(text, cursor, std::string::npos);
        return out;
    }

private:
    pcre2_code* code_ = nullptr;
    // Scratch space sized for the groups of code_ and rewritten by each find.
    pcre2_match_data* match_ = nullptr;
    pcre2_match_context* context_ = nullptr;
};

// A default-constructed range stands for "no range given" and becomes a fixed block. Both ends are
// inclusive in walk, so that is 1001 rows by 101 columns, or 101,101 cells. Cells outside the
// block are reached only by passing a range explicitly.
CellRange resolve(const CellRange& range) {
    if (range == CellRange()) return CellRange(CellAddress(0, 0), CellAddress(1000, 100));
    return range;
}

// Visits the range row by row (or column by column).
template <typename Visit>
void walk(const CellRange& range, bool byRows, Visit&& visit) {
    // Both ends are visited. A range whose end lies before its start, in rows or columns, visits
    // nothing.
    const int32_t r0 = range.start.row.value, r1 = range.end.row.value;
    const int32_t c0 = range.start.column.value, c1 = range.end.column.value;
    if (byRows) {
        for (int32_t r = r0; r <= r1; ++r)
            for (int32_t c = c0; c <= c1; ++c) visit(CellAddress(r, c));
    } else {
        for (int32_t c = c0; c <= c1; ++c)
            for (int32_t r = r0; r <= r1; ++r) visit(CellAddress(r, c));
    }
}

// A search's query with its options, ready to test texts.
class Matcher {
public:
    Matcher(const std::string& query, const SearchOptions& options) : query_(query), options_(options) {
        // Prepares only what the chosen mode needs, once per query instead of once per cell. With
        // useRegex set, the pattern decides alone and wholeCell is not consulted.
        if (options.useRegex) pattern_ = std::make_unique<UserPattern>(query, options.caseSensitive);
        else if (!options.caseSensitive) loweredQuery_ = lowerText(query);
    }

    // Offset and length of the first match in the text.
    std::optional<std::pair<size_t, size_t>> locate(const std::string& text) const {
        if (pattern_) return pattern_->find(text);
        if (options_.wholeCell) {
            const bool equal = options_.caseSensitive ? text == query_ : lowerText(text) == loweredQuery_;
            if (!equal) return std::nullopt;
            // The length is that of the original text, not the lowered copy, since the result
            // refers to the text as the cell shows it.
            return std::make_pair(size_t{0}, text.size());
        }
        // An empty plain query matches each text it is tested on, with a zero-length hit at the
        // start.
        if (query_.empty()) return std::make_pair(size_t{0}, size_t{0});
        return history::locateText(text, query_, options_.caseSensitive);
    }

    // In whole-cell mode the replacement is returned without comparing the text again, so the
    // caller must pass a text that locate has accepted.
    std::string rewrite(const std::string& text, const std::string& replacement) const {
        if (pattern_) return pattern_->replaceAll(text, replacement);
        if (options_.wholeCell) return replacement;
        return history::replaceText(text, query_, replacement, options_.caseSensitive);
    }

private:
    // Held by reference: the query string must outlive the matcher. The options are copied.
    const std::string& query_;
    SearchOptions options_;
    std::string loweredQuery_;
    std::unique_ptr<UserPattern> pattern_;
};

// Copies address, value and formula. The match position and the formula flag keep their defaults
// until the caller sets them.
SearchResult resultOf(const CellState& state, std::string matchedText = {}) {
    SearchResult r;
    r.address = state.address;
    r.value = state.value;
    r.formula = state.formula;
    r.matchedText = std::move(matchedText);
    return r;
}

// Orders two addresses in the order walk visits them, returning -1, 0 or 1. Row 2, column 5 comes
// before row 3, column 1 when going by rows, but after it when going by columns. The differences
// are taken in 64 bits because subtracting two 32-bit values can overflow.
int32_t compareAddresses(const CellAddress& a, const CellAddress& b, bool byRows) {
    const int64_t dr = static_cast<int64_t>(a.row.value) - b.row.value;
    const int64_t dc = static_cast<int64_t>(a.column.value) - b.column.value;
    const int64_t d = byRows ? (dr == 0 ? dc : dr) : (dc == 0 ? dr : dc);
    return d < 0 ? -1 : (d > 0 ? 1 : 0);
}

}  // namespace

// Equality compares the values themselves, the ordering operators compare their numeric forms, and
// the text operators compare their string forms byte by byte, so case matters there.
bool SearchCriterion::matches(const CellValue& v) const {
    const double n = v.toNumber();
    const double a = value.toNumber();
    switch (op) {
        case CriterionOperator::Equals: return v == value;
        case CriterionOperator::NotEquals: return !(v == value);
        case CriterionOperator::GreaterThan: return n > a;
        case CriterionOperator::GreaterOrEqual: return n >= a;
        case CriterionOperator::LessThan: return n < a;
        case CriterionOperator::LessOrEqual: return n <= a;
        case CriterionOperator::Contains: return v.toString().find(value.toString()) != std::string::npos;
        case CriterionOperator::NotContains: return v.toString().find(value.toString()) == std::string::npos;
        case CriterionOperator::StartsWith: return v.toString().starts_with(value.toString());
        case CriterionOperator::EndsWith: return v.toString().ends_with(value.toString());
        // Both bounds are included, and bounds given in reverse order match nothing: between 10
        // and 5 there is no number.
        case CriterionOperator::Between: return a <= n && n <= upperValue.toNumber();
    }
    return false;
}

SearchAPI::SearchAPI(ICellAPI& cellApi, Clock clock) : cellApi(cellApi), clock(std::move(clock)) {
    // The parameter has the same name as the member and has been moved from, so the member must be
    // tested through this. An empty clock falls back to the steady one.
    if (!this->clock) this->clock = [] { return core::steadyMilliseconds(); };
}

bool SearchAPI::isCacheValid(const std::string& query, const SearchOptions& options) {
    // cachedAt is tested first because it is dereferenced at the end. A list whose age has reached
    // kCacheMillis exactly is already stale.
    return cachedAt && query == cachedQuery && options == cachedOptions && clock() - *cachedAt < kCacheMillis;
}

void SearchAPI::clearCache() {
    cachedQuery.clear();
    cachedOptions = SearchOptions{};
    cachedResults.clear();
    cachedAt.reset();
}

std::vector<SearchResult> SearchAPI::search(const std::string& query, const SearchOptions& options) {
    // A hit returns before stats is touched, so the numbers still describe the last search that
    // really scanned.
    if (isCacheValid(query, options)) return cachedResults;
    const int64_t started = core::steadyMilliseconds();
    stats = SearchStats{};
    const Matcher matcher(query, options);  // an invalid pattern raises before anything changes
    std::vector<SearchResult> results;
    walk(resolve(options.range), options.searchByRows, [&](const CellAddress& address) {
        // Counts visited cells, including empty ones and those without a match.
        ++stats.cellsSearched;
        const CellState state = cellApi.getCellState(address);
        // One cell can give two results, one for its value and one for its formula, in that order.
        if (options.searchValues && !state.value.isEmpty()) {
            std::string text = state.value.toString();
            if (auto found = matcher.locate(text)) {
                // matchedText receives the whole cell text, with matchStart and matchLength
                // marking the hit inside it. Moving the string is fine because the positions are
                // byte offsets, not pointers.
                SearchResult r = resultOf(state, std::move(text));
                r.matchStart = found->first;
                r.matchLength = found->second;
                results.push_back(std::move(r));
            }
        }
        if (options.searchFormulas && !state.formula.empty()) {
            if (auto found = matcher.locate(state.formula)) {
                SearchResult r = resultOf(state, state.formula);
                r.matchStart = found->first;
                r.matchLength = found->second;
                r.inFormula = true;
                results.push_back(std::move(r));
            }
        }
    });
    stats.lastSearchMillis = static_cast<uint64_t>(core::steadyMilliseconds() - started);
    stats.matchesFound = results.size();
    // The kept list is replaced only after the scan has finished, so an exception from a cell read
    // or from the pattern leaves the former list with its own query and options.
    cachedQuery = query;
    cachedOptions = options;
    cachedResults = results;
    // Stamped after the scan, so a slow scan does not use up the lifetime of its own results.
    cachedAt = clock();
    // Kept apart from the cached copy: clearCache does not empty it.
    lastResults = results;
    return results;
}

std::optional<SearchResult> SearchAPI::findNext(const std::string& query, const CellAddress& from,
                                                const SearchOptions& options) {
    // The results come in the order set by searchByRows, and the comparison uses the same order,
    // so the first address beyond from is the nearest one. The cell at from is itself skipped, but
    // wrapping around can return it when it is the first match.
    const std::vector<SearchResult> results = search(query, options);
    for (const SearchResult& r : results)
        if (compareAddresses(r.address, from, options.searchByRows) > 0) return r;
    if (options.wrapAround && !results.empty()) return results.front();
    return std::nullopt;
}

std::optional<SearchResult> SearchAPI::findPrevious(const std::string& query, const CellAddress& from,
                                                    const SearchOptions& options) {
    const std::vector<SearchResult> results = search(query, options);
    // Mirrors findNext: walking backwards, the first address before from is the nearest, and
    // wrapping around gives the last match of the range.
    for (auto it = results.rbegin(); it != results.rend(); ++it)
        if (compareAddresses(it->address, from, options.searchByRows) < 0) return *it;
    if (options.wrapAround && !results.empty()) return results.back();
    return std::nullopt;
}

std::optional<SearchResult> SearchAPI::findFirst(const std::string& query, const SearchOptions& options) {
    const std::vector<SearchResult> results = search(query, options);
    if (results.empty()) return std::nullopt;
    return results.front();
}

std::optional<SearchResult> SearchAPI::findLast(const std::string& query, const SearchOptions& options) {
    const std::vector<SearchResult> results = search(query, options);
    if (results.empty()) return std::nullopt;
    return results.back();
}

// Shared scan of the finders that bypass the cache. It goes row by row and hands each state to the
// callback, which decides whether to append to the list.
std::vector<SearchResult> SearchAPI::visit(
    const CellRange& range, const std::function<void(const CellState&, std::vector<SearchResult>&)>& each) {
    std::vector<SearchResult> results;
    walk(resolve(range), true, [&](const CellAddress& address) { each(cellApi.getCellState(address), results); });
    return results;
}

std::vector<SearchResult> SearchAPI::findByCriteria(const SearchCriterion& criterion, const CellRange& range) {
    auto results = visit(range, [&](const CellState& s, std::vector<SearchResult>& out) {
        if (criterion.matches(s.value)) out.push_back(resultOf(s, s.value.toString()));
    });
    // Only this counter changes; the other numbers stay as the last search left them.
    stats.matchesFound = results.size();
    return results;
}

std::vector<SearchResult> SearchAPI::findInFormulas(const std::string& pattern, bool wholeFormula) {
    // Compiled once before the scan, so an invalid pattern raises before a cell is read. Formulas
    // are matched with case respected.
    const UserPattern expression(wholeFormula ? "^" + pattern + "$" : pattern, true);
    auto results = visit(CellRange(), [&](const CellState& s, std::vector<SearchResult>& out) {
        if (s.formula.empty() || !expression.find(s.formula)) return;
        SearchResult r = resultOf(s, s.formula);
        r.inFormula = true;
        out.push_back(std::move(r));
    });
    stats.formulaMatches = results.size();
    return results;
}

std::vector<SearchResult> SearchAPI::findByType(CellType type, const CellRange& range) {
    return visit(range, [&](const CellState& s, std::vector<SearchResult>& out) {
        if (s.type == type) out.push_back(resultOf(s));
    });
}

std::vector<SearchResult> SearchAPI::findErrors(const CellRange& range) {
    auto results = visit(range, [&](const CellState& s, std::vector<SearchResult>& out) {
        const std::string text = s.value.toString();
        // The text test catches errors written like "#REF!". A text such as "#N/A" does not end in
        // "!" and is listed only when hasError is set.
        if (s.hasError || (text.starts_with("#") && text.ends_with("!"))) out.push_back(resultOf(s, s.errorText));
    });
    stats.errorsFound = results.size();
    return results;
}

std::vector<SearchResult> SearchAPI::findEmpty(const CellRange& range) {
    return visit(range, [&](const CellState& s, std::vector<SearchResult>& out) {
        // A cell with a formula is not empty even when its value is; findNonEmpty tests the exact
        // opposite, so the two split a range between them.
        if (!s.value.isEmpty() || !s.formula.empty()) return;
        SearchResult r;
        r.address = s.address;
        out.push_back(std::move(r));
    });
}

std::vector<SearchResult> SearchAPI::findNonEmpty(const CellRange& range) {
    return visit(range, [&](const CellState& s, std::vector<SearchResult>& out) {
        if (!s.value.isEmpty() || !s.formula.empty()) out.push_back(resultOf(s));
    });
}

// Groups cells by the text of their value, so values of different types fall together when they
// print alike. Each member of a group is returned, the first one too. Groups come in the sorted
// order of their keys, and the cells inside a group in row order.
std::vector<SearchResult> SearchAPI::findDuplicates(const CellRange& range, bool ignoreCase) {
    std::map<std::string, std::vector<SearchResult>> groups;
    // The callback fills groups instead of the list it is given, so the return value of visit is
    // empty and dropped.
    visit(range, [&](const CellState& s, std::vector<SearchResult>&) {
        if (s.value.isEmpty()) return;
        std::string key = s.value.toString();
        if (ignoreCase) key = lowerText(key);
        groups[key].push_back(resultOf(s));
    });
    std::vector<SearchResult> results;
    for (auto& [key, group] : groups)
        if (group.size() > 1) results.insert(results.end(), group.begin(), group.end());
    return results;
}

bool SearchAPI::replaceInResult(const SearchResult& result, const std::string& query,
                                const std::string& replacement, const SearchOptions& options) {
    const Matcher matcher(query, options);
    // The cell is read again instead of trusting the state stored in the result, so a second
    // result for the same cell works on what the first replacement left.
    const CellState state = cellApi.getCellState(result.address);
    if (!state.formula.empty() && result.inFormula) {
        const std::string rewritten = matcher.rewrite(state.formula, replacement);
        // An unchanged text is not written back, and false keeps it out of the callers' counts.
        if (rewritten == state.formula) return false;
        cellApi.setCellFormula(result.address, rewritten);
        return true;
    }
    const std::string text = state.value.toString();
    const std::string rewritten = matcher.rewrite(text, replacement);
    if (rewritten == text) return false;
    cellApi.setCellValue(result.address, CellValue::fromText(rewritten));
    return true;
}

uint64_t SearchAPI::replaceAll(const std::string& query, const std::string& replacement,
                               const SearchOptions& options) {
    // The list is complete before the first write, so replaced text is not searched again:
    // replacing "a" with "aa" ends after one pass.
    const std::vector<SearchResult> results = search(query, options);
    uint64_t changed = 0;
    for (const SearchResult& r : results)
        if (replaceInResult(r, query, replacement, options)) ++changed;
    stats.replacementsMade = changed;
    clearCache();
    return changed;
}

bool SearchAPI::replaceNext(const std::string& query, const std::string& replacement, const CellAddress& from,
                            const SearchOptions& options) {
    const std::optional<SearchResult> found = findNext(query, from, options);
    if (!found) return false;
    if (cellApi.getCell(found->address).value.isEmpty()) return false;
    replaceInResult(*found, query, replacement, options);
    // Lets the next call search the changed cell instead of the kept list, which matters when a
    // caller steps through the matches one at a time.
    clearCache();
    return true;
}

void SearchAPI::replaceWhere(const std::string& query, const std::string& replacement,
                             const std::function<bool(const SearchResult&)>& predicate,
                             const SearchOptions& options) {
    const std::vector<SearchResult> results = search(query, options);
    // The predicate sees each result as the search found it, even when an earlier replacement has
    // changed the cell since.
    for (const SearchResult& r : results)
        if (predicate(r) && replaceInResult(r, query, replacement, options)) ++stats.replacementsMade;
    clearCache();
}

uint64_t SearchAPI::replaceByCriteria(const SearchCriterion& criterion, const CellValue& newValue,
                                      const CellRange& range) {
    const std::vector<SearchResult> matches = findByCriteria(criterion, range);
    // Puts newValue in place of the whole cell value, not of a part of its text. The count
    // includes cells that already held newValue.
    for (const SearchResult& r : matches) cellApi.setCellValue(r.address, newValue);
    stats.replacementsMade = matches.size();
    clearCache();
    return matches.size();
}

void SearchAPI::highlightResults(const std::vector<SearchResult>& results) {
    // Each call replaces the former highlights, so an empty list simply removes them. A cell found
    // by both value and formula is listed twice.
    clearHighlights();
    for (const SearchResult& r : results) highlightedCells.push_back(r.address);
}

void SearchAPI::clearHighlights() { highlightedCells.clear(); }

}  // namespace spreadsheet::api
