// Fuzzy index over a 1,000,000-row column of words and names: build time, and the
// latency of searches at distances 1, 2 and 3 against a brute-force scan with the
// same bounded edit distance (whose results the index must reproduce). The index is
// timed as configured by default (large leaves scanned on the task pool) and with
// parallel search off; the scan runs on one thread.
//
// Usage: bench_fuzzy_index [rows] [queries]    (defaults 1000000 and 40)

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "spreadsheet/services/indexing/hmt_distance.h"
#include "spreadsheet/services/indexing/hmt_index.h"

using namespace spreadsheet::services::indexing;
using Clock = std::chrono::steady_clock;

namespace {

double millisecondsSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Dictionary entries split into common words and capitalised names.
struct WordList {
    std::vector<std::string> words;
    std::vector<std::string> names;
};

WordList loadWords(const char* path) {
    WordList list;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line.find('\'') != std::string::npos) continue;
        if (line[0] >= 'A' && line[0] <= 'Z') {
            list.names.push_back(line);
        } else {
            list.words.push_back(line);
        }
    }
    return list;
}

// One cell of the column: a word, a full name, a short phrase or a coded word.
std::string makeCell(const WordList& list, std::mt19937_64& random) {
    auto pick = [&](const std::vector<std::string>& from) -> const std::string& {
        return from[std::uniform_int_distribution<size_t>(0, from.size() - 1)(random)];
    };
    const int kind = std::uniform_int_distribution<int>(0, 99)(random);
    if (kind < 35) return pick(list.words);
    if (kind < 70) return pick(list.names) + " " + pick(list.names);
    if (kind < 85) {
        std::string phrase = pick(list.words) + " " + pick(list.words);
        phrase[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(phrase[0])));
        return phrase;
    }
    return pick(list.words) + "-" + std::to_string(std::uniform_int_distribution<int>(1, 999)(random));
}

// A typo or two: substitution, deletion, insertion or transposition of letters.
std::string addTypos(std::string text, int typos, std::mt19937_64& random) {
    for (int t = 0; t < typos && text.size() > 2; ++t) {
        const size_t at = std::uniform_int_distribution<size_t>(0, text.size() - 2)(random);
        const char letter = static_cast<char>('a' + std::uniform_int_distribution<int>(0, 25)(random));
        switch (std::uniform_int_distribution<int>(0, 3)(random)) {
            case 0: text[at] = letter; break;
            case 1: text.erase(at, 1); break;
            case 2: text.insert(at, 1, letter); break;
            default: std::swap(text[at], text[at + 1]); break;
        }
    }
    return text;
}

using Hits = std::vector<std::pair<uint64_t, int>>;

Hits sortedHits(const std::vector<HMTSearchResult>& results) {
    Hits hits;
    for (const auto& r : results) hits.emplace_back(r.row, r.distance);
    std::sort(hits.begin(), hits.end());
    return hits;
}

}  // namespace

int main(int argc, char** argv) {
    const size_t rows = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1000000;
    const size_t queryCount = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 40;
    const WordList list = loadWords("/usr/share/dict/words");
    if (list.words.empty() || list.names.empty()) {
        std::fprintf(stderr, "/usr/share/dict/words is missing (package wamerican)\n");
        return 1;
    }

    std::mt19937_64 random(20240601);
    std::vector<std::string> column;
    column.reserve(rows);
    for (size_t i = 0; i < rows; ++i) column.push_back(makeCell(list, random));

    // Build: intern the lower-cased texts, then build the tree.
    HMTIndex index;
    const auto internStart = Clock::now();
    std::vector<HMTEntry> entries;
    entries.reserve(rows);
    for (size_t row = 0; row < rows; ++row) {
        entries.push_back(HMTEntry{index.stringPool().add(normalizeIndexText(column[row])), row});
    }
    const double internMs = millisecondsSince(internStart);
    const auto buildStart = Clock::now();
    index.build(entries);
    const double buildMs = millisecondsSince(buildStart);
    std::printf("rows: %zu (%zu dictionary words, %zu names)\n", rows, list.words.size(), list.names.size());
    std::printf("build: intern %.0f ms + tree %.0f ms = %.0f ms (target <= 5000 ms)\n", internMs, buildMs,
                internMs + buildMs);
    std::printf("%s\n", index.getStats().c_str());

    // The same index searched on one thread only.
    HMTConfig sequentialConfig;
    sequentialConfig.parallelSearch = false;
    HMTIndex sequential(sequentialConfig);
    for (size_t row = 0; row < rows; ++row) sequential.stringPool().add(index.stringPool().get(entries[row].stringId));
    sequential.build(entries);

    // The brute-force scan compares against the same stored (lower-cased) texts.
    std::vector<std::string> stored;
    stored.reserve(rows);
    for (size_t row = 0; row < rows; ++row) stored.emplace_back(index.stringPool().get(entries[row].stringId));

    std::vector<std::string> queries;
    for (size_t i = 0; i < queryCount; ++i) {
        const std::string& source = column[std::uniform_int_distribution<size_t>(0, rows - 1)(random)];
        queries.push_back(addTypos(source, 1 + static_cast<int>(i % 2), random));
    }

    std::printf("%-9s %14s %14s %12s %10s %10s %11s %s\n", "distance", "index ms/q", "1-thread ms/q",
                "scan ms/q", "speed-up", "1-thread", "hits/query", "same results");
    bool allSame = true;
    for (uint32_t k = 1; k <= 3; ++k) {
        double indexMs = 0, sequentialMs = 0, scanMs = 0;
        size_t hitCount = 0;
        bool same = true;
        for (const std::string& query : queries) {
            auto start = Clock::now();
            const Hits fromIndex = sortedHits(index.searchFuzzy(query, k));
            indexMs += millisecondsSince(start);

            start = Clock::now();
            const Hits fromSequential = sortedHits(sequential.searchFuzzy(query, k));
            sequentialMs += millisecondsSince(start);

            start = Clock::now();
            const std::string normalized = normalizeIndexText(query);
            Hits fromScan;
            for (size_t row = 0; row < rows; ++row) {
                const uint8_t d = boundedEditDistance(normalized, stored[row], k);
                if (d <= k) fromScan.emplace_back(row, d);
            }
            scanMs += millisecondsSince(start);

            hitCount += fromIndex.size();
            if (fromIndex != fromScan || fromSequential != fromScan) same = false;
        }
        allSame = allSame && same;
        const double n = static_cast<double>(queries.size());
        std::printf("%-9u %14.3f %14.3f %12.3f %9.1fx %9.1fx %11.1f %s\n", k, indexMs / n, sequentialMs / n,
                    scanMs / n, scanMs / indexMs, scanMs / sequentialMs, static_cast<double>(hitCount) / n,
                    same ? "yes" : "NO");
    }
    return allSame ? 0 : 2;
}
