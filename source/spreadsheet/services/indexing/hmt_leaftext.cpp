#include "spreadsheet/services/indexing/hmt_leaftext.h"

#include <algorithm>
#include <numeric>
#include <string>

#include "spreadsheet/utils/pool_handoff.h"

namespace spreadsheet::services::indexing {

namespace {

// Most cells a search table may hold (rows of the band, 2k + 3 cells each).
constexpr size_t kMaxTableCells = size_t{1} << 22;
// Matches are put in order by a sweep over one mark per entry once they are at
// least this share of the entries; fewer are sorted.
constexpr size_t kMarkSweepShare = 128;
// Marks of up to this many words (eight entries each) stay allocated per thread.
constexpr size_t kKeptMarkWords = size_t{1} << 17;
// Tables up to this size stay allocated per thread between searches.
constexpr size_t kKeptTableCells = size_t{1} << 16;

// The first eight bytes of a text as a big-endian number: comparing two of them
// orders texts like their bytes do, up to ties.
uint64_t leadingBytes(std::string_view text) {
    uint64_t key = 0;
    for (size_t i = 0; i < 8; ++i) {
        key = (key << 8) | (i < text.size() ? static_cast<unsigned char>(text[i]) : 0u);
    }
    return key;
}

// Appends a code point as UTF-8 (decoded texts hold scalar values only).
void appendUtf8(char32_t c, std::string& out) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

// Reads the code point at `at` of UTF-8 written by appendUtf8 and moves past it.
inline char32_t nextCodePoint(const char* bytes, size_t& at) {
    const auto lead = static_cast<unsigned char>(bytes[at]);
    if (lead < 0x80) {
        ++at;
        return lead;
    }
    const size_t count = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
    char32_t c = lead & (0x7Fu >> count);
    for (size_t i = 1; i < count; ++i) c = (c << 6) | (static_cast<unsigned char>(bytes[at + i]) & 0x3Fu);
    at += count;
    return c;
}

}  // namespace

std::shared_ptr<LeafTextIndex> LeafTextIndex::build(const StringPool& pool, const std::vector<HMTEntry>& entries) {
    const size_t n = entries.size();
    if (n >= kRemoved) return nullptr;
    std::vector<std::string_view> texts(n);
    for (size_t i = 0; i < n; ++i) texts[i] = pool.get(entries[i].stringId);

    // Group equal texts: positions by (hash, position), then runs of one hash split
    // by content (a collision leaves two groups in one run).
    std::vector<std::pair<uint64_t, uint32_t>> hashed(n);
    for (size_t i = 0; i < n; ++i) hashed[i] = {std::hash<std::string_view>{}(texts[i]), static_cast<uint32_t>(i)};
    spreadsheet::utils::parallelSort(hashed.begin(), hashed.end());
    std::vector<uint32_t> groupOf(n);
    std::vector<uint32_t> firstOfGroup;  // a position holding the group's text
    for (size_t i = 0; i < n;) {
        size_t end = i + 1;
        while (end < n && hashed[end].first == hashed[i].first) ++end;
        const size_t runGroups = firstOfGroup.size();
        for (size_t j = i; j < end; ++j) {
            const uint32_t position = hashed[j].second;
            size_t group = runGroups;
            while (group < firstOfGroup.size() && texts[firstOfGroup[group]] != texts[position]) ++group;
            if (group == firstOfGroup.size()) firstOfGroup.push_back(position);
            groupOf[position] = static_cast<uint32_t>(group);
        }
        i = end;
    }

    // Distinct texts by length in code points, then in byte order (which is
    // code-point order), so that a search reads only the lengths that can match and
    // neighbours share long prefixes.
    struct DistinctText {
        uint32_t length;
        uint64_t leading;
        std::string_view text;
        uint32_t group;
    };
    std::vector<DistinctText> distinct(firstOfGroup.size());
    std::u32string decoded;
    for (size_t g = 0; g < distinct.size(); ++g) {
        const std::string_view text = texts[firstOfGroup[g]];
        decodeUtf8(text, decoded);
        distinct[g] = DistinctText{static_cast<uint32_t>(decoded.size()), leadingBytes(text), text,
                                   static_cast<uint32_t>(g)};
    }
    spreadsheet::utils::parallelSort(distinct.begin(), distinct.end(), [](const DistinctText& a, const DistinctText& b) {
        if (a.length != b.length) return a.length < b.length;
        return a.leading != b.leading ? a.leading < b.leading : a.text < b.text;
    });

    auto index = std::make_shared<LeafTextIndex>();
    index->covered_ = n;
    // Postings: each text's positions, ascending.
    std::vector<uint32_t> rank(distinct.size());
    for (size_t t = 0; t < distinct.size(); ++t) rank[distinct[t].group] = static_cast<uint32_t>(t);
    index->postingStart_.assign(distinct.size() + 1, 0);
    for (size_t i = 0; i < n; ++i) ++index->postingStart_[rank[groupOf[i]] + 1];
    for (size_t t = 0; t < distinct.size(); ++t) index->postingStart_[t + 1] += index->postingStart_[t];
    index->postings_.resize(n);
    std::vector<uint32_t> fill(index->postingStart_.begin(), index->postingStart_.end() - 1);
    for (size_t i = 0; i < n; ++i) index->postings_[fill[rank[groupOf[i]]]++] = static_cast<uint32_t>(i);

    std::u32string previous, current;
    index->texts_.reserve(distinct.size() + 1);
    for (size_t t = 0; t < distinct.size(); ++t) {
        decodeUtf8(distinct[t].text, current);
        size_t shared = 0;
        const size_t limit = std::min(previous.size(), current.size());
        while (shared < limit && previous[shared] == current[shared]) ++shared;
        const size_t storedFrom = t % kRestartInterval == 0 ? 0 : shared;
        TextRecord record;
        record.charStart = static_cast<uint32_t>(index->chars_.size());
        record.prefix = static_cast<uint32_t>(shared);
        record.length = static_cast<uint32_t>(current.size());
        index->texts_.push_back(record);
        for (size_t i = storedFrom; i < current.size(); ++i) appendUtf8(current[i], index->chars_);
        if (index->chars_.size() >= kRemoved) return nullptr;
        index->longestText_ = std::max<size_t>(index->longestText_, current.size());
        if (index->lengthGroups_.empty() || index->lengthGroups_.back().length != record.length) {
            index->lengthGroups_.push_back(LengthGroup{record.length, static_cast<uint32_t>(t)});
        }
        std::swap(previous, current);
    }
    TextRecord end;
    end.charStart = static_cast<uint32_t>(index->chars_.size());
    index->texts_.push_back(end);
    index->chars_.shrink_to_fit();
    // Next shorter prefix of every text, by a stack of texts still waiting for one.
    auto& records = index->texts_;
    const auto count = static_cast<uint32_t>(records.size() - 1);
    std::vector<uint32_t> open;
    for (uint32_t t = 0; t < count; ++t) {
        records[t].nextShorter = count;
        while (!open.empty() && records[open.back()].prefix > records[t].prefix) {
            records[open.back()].nextShorter = t;
            open.pop_back();
        }
        open.push_back(t);
    }
    return index;
}

std::pair<size_t, size_t> LeafTextIndex::textsOfLengths(size_t shortest, size_t longest) const {
    const auto from = [&](size_t length) {
        const auto group = std::lower_bound(lengthGroups_.begin(), lengthGroups_.end(), length,
                                            [](const LengthGroup& g, size_t value) { return g.length < value; });
        return group == lengthGroups_.end() ? textCount() : size_t{group->firstText};
    };
    return {from(shortest), longest >= kRemoved ? textCount() : from(longest + 1)};
}

size_t LeafTextIndex::groupEnd(size_t t) const {
    const auto next = std::upper_bound(lengthGroups_.begin(), lengthGroups_.end(), t,
                                       [](size_t value, const LengthGroup& g) { return value < g.firstText; });
    return next == lengthGroups_.end() ? textCount() : size_t{next->firstText};
}

size_t LeafTextIndex::memoryBytes() const {
    return chars_.capacity() + sizeof(TextRecord) * texts_.capacity() + sizeof(LengthGroup) * lengthGroups_.capacity() +
           4 * (postingStart_.capacity() + postings_.capacity());
}

bool LeafTextIndex::canSearch(size_t queryCodePoints, uint32_t k) {
    return (queryCodePoints + k + 2) * (2 * size_t{k} + 3) <= kMaxTableCells;
}

void LeafTextIndex::search(std::u32string_view query, uint32_t k, size_t firstText, size_t endText,
                           std::vector<Match>& out) const {
    endText = std::min(endText, textCount());
    if (firstText >= endText) return;
    const size_t m = query.size();
    const uint32_t over = k + 1;  // "more than k": every cell saturates here
    const size_t width = 2 * size_t{k} + 3;
    // A row deeper than m + k lies wholly outside the band.
    const size_t maxRows = std::min<size_t>(m + k + 1, longestText_);

    // Row r of the table holds cells (r, j) for |r - j| <= k, 0 <= j <= m at column
    // j + k + 1 - r, with the cells on either side. text[r - 1] is the character of
    // row r.
    thread_local std::vector<uint32_t> table;
    thread_local std::u32string text;
    if (table.size() < (maxRows + 1) * width) table.resize((maxRows + 1) * width);
    if (text.size() < maxRows) text.resize(maxRows);
    for (size_t j = 0; j <= std::min<size_t>(m, k); ++j) table[j + k + 1] = static_cast<uint32_t>(j);
    table[std::min<size_t>(m, k) + k + 2] = over;

    size_t valid = 0;  // rows 1..valid (and text[0..valid)) belong to the last text walked
    size_t lengthEnd = 0;  // end of the run of texts as long as text t
    size_t t = firstText;
    while (t < endText) {
        if (t >= lengthEnd) lengthEnd = groupEnd(t);
        const TextRecord& record = texts_[t];
        const size_t prefix = record.prefix;
        const size_t storedFrom = t % kRestartInterval == 0 ? 0 : prefix;
        const size_t length = record.length;
        const size_t gap = length > m ? length - m : m - length;
        size_t lastRow = std::min(length, maxRows);
        if (gap > k) {
            // The text itself is too long or too short to match: only the rows the
            // next text shares are worth computing.
            lastRow = std::min(lastRow, t + 1 < endText ? size_t{texts_[t + 1].prefix} : size_t{0});
        }
        size_t r = t == firstText ? 0 : std::min(prefix, valid);
        // Characters are read from the stored bytes as rows need them. A shared part
        // not walked yet (the first text of a range) is rebuilt from the text stored
        // whole before it.
        size_t at = record.charStart;
        const size_t stop = texts_[t + 1].charStart;
        if (storedFrom > r) {
            for (size_t u = t - t % kRestartInterval; u < t; ++u) {
                size_t from = texts_[u].charStart;
                const size_t uFrom = u % kRestartInterval == 0 ? 0 : texts_[u].prefix;
                for (size_t i = uFrom; i < maxRows && from < texts_[u + 1].charStart; ++i) {
                    text[i] = nextCodePoint(chars_.data(), from);
                }
            }
        }
        for (size_t i = storedFrom; i < r; ++i) nextCodePoint(chars_.data(), at);
        bool dead = false;
        while (r < lastRow) {
            ++r;
            if (r > storedFrom && at < stop) text[r - 1] = nextCodePoint(chars_.data(), at);
            uint32_t* cur = table.data() + r * width;
            const uint32_t* prev = cur - width;
            const uint32_t* prev2 = r >= 2 ? cur - 2 * width : nullptr;
            const size_t lo = r > k ? r - k : 1;
            const size_t hi = std::min(m, r + k);
            // The cells just outside the computed ones are read by this row and the
            // next: (r, 0) is r while r <= k, the others lie beyond k.
            // The least distance any cell of the row can still lead to: its value
            // plus the difference of what remains of the text and of the query.
            const auto remaining = [&](size_t j) {
                const size_t textLeft = length - r;
                const size_t queryLeft = m - j;
                return static_cast<uint32_t>(textLeft > queryLeft ? textLeft - queryLeft : queryLeft - textLeft);
            };
            uint32_t rowBound = over;
            if (r <= k) {
                cur[k + 1 - r] = static_cast<uint32_t>(r);
                rowBound = static_cast<uint32_t>(r) + remaining(0);
            } else {
                cur[0] = over;
            }
            cur[hi + k + 2 - r] = over;
            const char32_t c = text[r - 1];
            for (size_t j = lo; j <= hi; ++j) {
                const size_t column = j + k + 1 - r;
                const uint32_t cost = query[j - 1] == c ? 0 : 1;
                uint32_t value = std::min({prev[column + 1] + 1, cur[column - 1] + 1, prev[column] + cost});
                if (prev2 && j >= 2 && c == query[j - 2] && text[r - 2] == query[j - 1]) {
                    value = std::min(value, prev2[column] + cost);
                }
                value = std::min(value, over);
                cur[column] = value;
                rowBound = std::min(rowBound, value + remaining(j));
            }
            if (rowBound > k) {
                dead = true;
                break;
            }
        }
        valid = r;
        if (dead) {
            // No text of this length starting with these r code points can come back
            // within k: skip them, jumping over every run that shares more.
            ++t;
            const size_t skipEnd = std::min(endText, lengthEnd);
            while (t < skipEnd && texts_[t].prefix >= r) t = std::min<size_t>(texts_[t].nextShorter, skipEnd);
            continue;
        }
        // Within the length gap and not dead: every row of the text was computed.
        if (gap <= k) {
            const uint32_t distance = table[length * width + m + k + 1 - length];
            if (distance <= k) {
                for (uint32_t p = postingStart_[t]; p < postingStart_[t + 1]; ++p) {
                    out.push_back(Match{postings_[p], static_cast<uint8_t>(distance)});
                }
            }
        }
        ++t;
    }
    if (table.capacity() > kKeptTableCells) {
        // A long query's table is not kept around by the worker thread.
        table = std::vector<uint32_t>();
        text = std::u32string();
    }
}

void LeafTextIndex::sortByPosition(std::vector<Match>& matches, size_t entryCount) {
    if (matches.size() * kMarkSweepShare < entryCount) {
        std::sort(matches.begin(), matches.end(),
                  [](const Match& a, const Match& b) { return a.position < b.position; });
        return;
    }
    // Many matches: mark distance + 1 per position, then sweep the marks in order,
    // eight at a time, clearing them for the next search.
    thread_local std::vector<uint64_t> marks;
    const size_t words = (entryCount + 7) / 8;
    if (marks.size() < words) marks.resize(words, 0);
    auto* bytes = reinterpret_cast<uint8_t*>(marks.data());
    for (const Match& match : matches) bytes[match.position] = static_cast<uint8_t>(match.distance + 1);
    size_t written = 0;
    for (size_t w = 0; w < words; ++w) {
        if (marks[w] == 0) continue;
        for (size_t b = 0; b < 8; ++b) {
            const size_t position = w * 8 + b;
            if (bytes[position] == 0) continue;
            matches[written++] = Match{static_cast<uint32_t>(position), static_cast<uint8_t>(bytes[position] - 1)};
        }
        marks[w] = 0;
    }
    matches.resize(written);
    if (marks.size() > kKeptMarkWords) marks = std::vector<uint64_t>();  // not kept for huge leaves
}

void LeafTextIndex::remap(const std::vector<uint32_t>& newPosition, size_t newCovered) {
    size_t kept = 0;
    for (size_t t = 0; t < textCount(); ++t) {
        const uint32_t begin = postingStart_[t];
        const uint32_t end = postingStart_[t + 1];
        postingStart_[t] = static_cast<uint32_t>(kept);
        for (uint32_t p = begin; p < end; ++p) {
            const uint32_t moved = postings_[p] < newPosition.size() ? newPosition[postings_[p]] : kRemoved;
            if (moved != kRemoved) postings_[kept++] = moved;
        }
    }
    postingStart_[textCount()] = static_cast<uint32_t>(kept);
    postings_.resize(kept);
    covered_ = newCovered;
}

}  // namespace spreadsheet::services::indexing
