#include "spreadsheet/services/indexing/hmt_leaftext.h"

#include <algorithm>
#include <numeric>
#include <string>

#include <tbb/parallel_sort.h>

namespace spreadsheet::services::indexing {

namespace {

// Most cells a search table may hold (rows of the band, 2k + 3 cells each).
constexpr size_t kMaxTableCells = size_t{1} << 22;
// Tables up to this size stay allocated per thread between searches.
constexpr size_t kKeptTableCells = size_t{1} << 16;

}  // namespace

std::shared_ptr<LeafTextIndex> LeafTextIndex::build(const StringPool& pool, const std::vector<HMTEntry>& entries) {
    const size_t n = entries.size();
    if (n >= kRemoved) return nullptr;
    std::vector<std::string_view> texts(n);
    for (size_t i = 0; i < n; ++i) texts[i] = pool.get(entries[i].stringId);
    // Sorted by bytes, equal texts by position: UTF-8 byte order is code-point order,
    // so neighbours share long prefixes and each text's positions come out ascending.
    std::vector<uint32_t> order(n);
    std::iota(order.begin(), order.end(), 0u);
    tbb::parallel_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
        const int c = texts[a].compare(texts[b]);
        return c < 0 || (c == 0 && a < b);
    });

    auto index = std::make_shared<LeafTextIndex>();
    index->covered_ = n;
    index->postings_ = std::move(order);
    std::u32string previous, current;
    for (size_t i = 0; i < n;) {
        size_t end = i + 1;
        while (end < n && texts[index->postings_[end]] == texts[index->postings_[i]]) ++end;
        decodeUtf8(texts[index->postings_[i]], current);
        const size_t t = index->prefixLengths_.size();
        size_t shared = 0;
        const size_t limit = std::min(previous.size(), current.size());
        while (shared < limit && previous[shared] == current[shared]) ++shared;
        const size_t storedFrom = t % kRestartInterval == 0 ? 0 : shared;
        if (index->chars_.size() + (current.size() - storedFrom) >= kRemoved) return nullptr;
        index->charStart_.push_back(static_cast<uint32_t>(index->chars_.size()));
        index->chars_.insert(index->chars_.end(), current.begin() + static_cast<std::ptrdiff_t>(storedFrom),
                             current.end());
        index->prefixLengths_.push_back(static_cast<uint32_t>(shared));
        index->textLengths_.push_back(static_cast<uint32_t>(current.size()));
        index->longestText_ = std::max<size_t>(index->longestText_, current.size());
        index->postingStart_.push_back(static_cast<uint32_t>(i));
        std::swap(previous, current);
        i = end;
    }
    index->charStart_.push_back(static_cast<uint32_t>(index->chars_.size()));
    index->postingStart_.push_back(static_cast<uint32_t>(n));
    index->chars_.shrink_to_fit();
    return index;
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

    // Row r of the table holds cells (r, j) for |r - j| <= k at column j + k + 1 - r;
    // a row is filled whole before the rows below it read it.
    thread_local std::vector<uint32_t> table;
    thread_local std::u32string text;
    if (table.size() < (maxRows + 1) * width) table.resize((maxRows + 1) * width);
    std::fill(table.begin(), table.begin() + static_cast<std::ptrdiff_t>(width), over);
    for (size_t j = 0; j <= std::min<size_t>(m, k); ++j) table[j + k + 1] = static_cast<uint32_t>(j);
    text.clear();

    size_t valid = 0;  // rows 1..valid belong to the text in `text`
    size_t t = firstText;
    while (t < endText) {
        const size_t prefix = prefixLengths_[t];
        if (t == firstText) {
            // Rebuild the first text from the whole one stored at its restart.
            text.clear();
            for (size_t u = t - t % kRestartInterval; u <= t; ++u) appendStored(u, text);
        } else {
            appendStored(t, text);
        }
        const size_t length = textLengths_[t];
        size_t r = t == firstText ? 0 : std::min(prefix, valid);
        const size_t lastRow = std::min(length, maxRows);
        bool dead = false;
        while (r < lastRow) {
            ++r;
            uint32_t* cur = table.data() + r * width;
            const uint32_t* prev = cur - width;
            const uint32_t* prev2 = r >= 2 ? cur - 2 * width : nullptr;
            std::fill(cur, cur + width, over);
            uint32_t rowMin = over;
            if (r <= k) {
                cur[k + 1 - r] = static_cast<uint32_t>(r);
                rowMin = static_cast<uint32_t>(r);
            }
            const char32_t c = text[r - 1];
            const size_t lo = r > k ? r - k : 1;
            const size_t hi = std::min(m, r + k);
            for (size_t j = lo; j <= hi; ++j) {
                const size_t column = j + k + 1 - r;
                const uint32_t cost = query[j - 1] == c ? 0 : 1;
                uint32_t value = std::min({prev[column + 1] + 1, cur[column - 1] + 1, prev[column] + cost});
                if (prev2 && j >= 2 && c == query[j - 2] && text[r - 2] == query[j - 1]) {
                    value = std::min(value, prev2[column] + cost);
                }
                value = std::min(value, over);
                cur[column] = value;
                rowMin = std::min(rowMin, value);
            }
            if (rowMin > k) {
                dead = true;
                break;
            }
        }
        valid = r;
        if (dead) {
            // No text starting with these r code points can come back within k.
            ++t;
            while (t < endText && prefixLengths_[t] >= r) ++t;
            continue;
        }
        // Not dead means every row of the text was computed (length <= m + k).
        const size_t gap = length > m ? length - m : m - length;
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

void LeafTextIndex::appendStored(size_t t, std::u32string& text) const {
    text.resize(t % kRestartInterval == 0 ? 0 : prefixLengths_[t]);
    text.append(chars_.data() + charStart_[t], chars_.data() + charStart_[t + 1]);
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
