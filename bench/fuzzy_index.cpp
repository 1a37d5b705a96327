// Fuzzy index over two 1,000,000-row columns: dictionary words and names, and
// first names drawn from a frequency table (short, similar and repeated). For each:
// build time, and the latency of searches at distances 1, 2 and 3 against a
// brute-force scan with the same bounded edit distance (whose results the index must
// reproduce). The index is timed as configured by default (large leaves searched on
// the task pool) and with parallel search off; the scan runs on one thread.
//
// Usage: bench_fuzzy_index [rows] [queries]    (defaults 1000000 and 40)

#include <algorithm>
#include <chrono>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "spreadsheet/services/indexing/hmt_distance.h"
#include "spreadsheet/services/indexing/hmt_index.h"
#include "spreadsheet/services/indexing/hmt_leaftext.h"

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

// A file that cannot be opened simply gives empty lists, because getline fails at once; main tests
// for that before drawing any cell.
WordList loadWords(const char* path) {
    WordList list;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        // Entries with an apostrophe, such as possessives, are dropped along with blank lines. The
        // empty test comes first, so line[0] below is a real character.
        if (line.empty() || line.find('\'') != std::string::npos) continue;
        // Only a leading ASCII capital makes a name. A word that starts with an accented letter
        // goes to the words list, since its first byte lies outside A to Z.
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
    // Needs a non-empty list, since the upper bound is size() - 1. It returns a reference into the
    // list, so nothing is copied until the caller builds its cell.
    auto pick = [&](const std::vector<std::string>& from) -> const std::string& {
        return from[std::uniform_int_distribution<size_t>(0, from.size() - 1)(random)];
    };
    // The draw is a percentage from 0 to 99: 35% single words, 35% pairs of names, 15% phrases and
    // 15% coded words. For example, 84 still makes a phrase and 85 a coded word.
    const int kind = std::uniform_int_distribution<int>(0, 99)(random);
    if (kind < 35) return pick(list.words);
    if (kind < 70) return pick(list.names) + " " + pick(list.names);
    if (kind < 85) {
        std::string phrase = pick(list.words) + " " + pick(list.words);
        // The cast to unsigned char matters because toupper is undefined for negative values,
        // which a plain char can hold for non-ASCII bytes.
        phrase[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(phrase[0])));
        return phrase;
    }
    return pick(list.words) + "-" + std::to_string(std::uniform_int_distribution<int>(1, 999)(random));
}

// A typo or two: substitution, deletion, insertion or transposition of letters.
std::string addTypos(std::string text, int typos, std::mt19937_64& random) {
    // The length is tested again before each typo because a deletion shortens the text. With "amy"
    // and two typos, a first deletion leaves two letters and the loop stops there.
    for (int t = 0; t < typos && text.size() > 2; ++t) {
        // The position stops at the second-to-last character so that the swap can read at + 1. For
        // "james" it ranges from 0 to 3.
        const size_t at = std::uniform_int_distribution<size_t>(0, text.size() - 2)(random);
        const char letter = static_cast<char>('a' + std::uniform_int_distribution<int>(0, 25)(random));
        switch (std::uniform_int_distribution<int>(0, 3)(random)) {
            // The random letter may equal the one it replaces, just as a swap may exchange two
            // equal letters, so a typo can leave the text unchanged. Queries therefore carry at
            // most the requested number of edits.
            case 0: text[at] = letter; break;
            case 1: text.erase(at, 1); break;
            case 2: text.insert(at, 1, letter); break;
            default: std::swap(text[at], text[at + 1]); break;
        }
    }
    return text;
}

using Hits = std::vector<std::pair<uint64_t, int>>;

// Sorting by row, then distance, makes the comparison independent of the order in which a search
// returns its hits. Duplicates are kept, so a row reported twice would differ from the scan, which
// lists each row at most once.
Hits sortedHits(const std::vector<HMTSearchResult>& results) {
    Hits hits;
    for (const auto& r : results) hits.emplace_back(r.row, r.distance);
    std::sort(hits.begin(), hits.end());
    return hits;
}


// Common first names with their relative frequencies: the head of the name column.
struct NameFrequency {
    const char* name;
    int weight;
};
constexpr NameFrequency kCommonNames[] = {
    {"james", 480}, {"mary", 440}, {"john", 430}, {"robert", 420}, {"michael", 410}, {"william", 380},
    {"david", 370}, {"jennifer", 330}, {"linda", 300}, {"elizabeth", 290}, {"patricia", 280}, {"richard", 270},
    {"joseph", 260}, {"thomas", 250}, {"charles", 240}, {"susan", 230}, {"jessica", 220}, {"sarah", 210},
    {"karen", 200}, {"nancy", 190}, {"daniel", 185}, {"matthew", 180}, {"anthony", 175}, {"mark", 170},
    {"donald", 165}, {"steven", 160}, {"paul", 155}, {"andrew", 150}, {"joshua", 145}, {"kenneth", 140},
    {"lisa", 138}, {"betty", 135}, {"margaret", 132}, {"sandra", 130}, {"ashley", 128}, {"kimberly", 125},
    {"emily", 122}, {"donna", 120}, {"michelle", 118}, {"dorothy", 115}, {"carol", 112}, {"amanda", 110},
    {"melissa", 108}, {"deborah", 105}, {"stephanie", 102}, {"rebecca", 100}, {"sharon", 98}, {"laura", 96},
    {"cynthia", 94}, {"kathleen", 92}, {"amy", 90}, {"angela", 88}, {"shirley", 86}, {"anna", 84},
    {"brenda", 82}, {"pamela", 80}, {"emma", 78}, {"nicole", 76}, {"helen", 74}, {"samantha", 72},
    {"katherine", 70}, {"christine", 68}, {"debra", 66}, {"rachel", 64}, {"carolyn", 62}, {"janet", 60},
    {"catherine", 58}, {"maria", 56}, {"heather", 54}, {"diane", 52}, {"ruth", 50}, {"julie", 48},
    {"olivia", 46}, {"joyce", 44}, {"virginia", 42}, {"victoria", 40}, {"kelly", 38}, {"lauren", 36},
    {"christina", 34}, {"joan", 32}, {"evelyn", 30}, {"judith", 28}, {"megan", 26}, {"andrea", 24},
    {"cheryl", 22}, {"hannah", 20}, {"jacqueline", 18}, {"martha", 16}, {"gloria", 14}, {"teresa", 12},
    {"ann", 11}, {"sara", 10}, {"madison", 10}, {"frances", 9}, {"kathryn", 9}, {"janice", 8},
    {"jean", 8}, {"abigail", 7}, {"alice", 7}, {"julia", 6}, {"judy", 6}, {"sophia", 5}, {"grace", 5},
    {"denise", 5}, {"amber", 4}, {"doris", 4}, {"marilyn", 4}, {"danielle", 3}, {"beverly", 3},
    {"isabella", 3}, {"theresa", 3}, {"diana", 2}, {"natalie", 2}, {"brittany", 2}, {"charlotte", 2},
};

// A made-up first name from syllables: one or two syllables and a common ending.
std::string makeName(std::mt19937_64& random) {
    static const char* const onsets[] = {"", "b", "br", "c", "ch", "d", "j", "k", "l", "m", "n", "p", "r",
                                         "s", "sh", "t", "v", "z", "g", "h", "fr", "st", "tr", "cl", "w", "el"};
    static const char* const vowels[] = {"a", "e", "i", "o", "u", "y", "ai", "ea", "ie", "ee", "ia", "ou", "au"};
    // The empty string is listed three times to weight the uniform pick: 3 of the 15 entries, so
    // one syllable in five has no closing consonant.
    static const char* const codas[] = {"", "", "", "n", "l", "r", "s", "th", "nd", "rt", "ll", "nn", "tt", "m", "ck"};
    static const char* const endings[] = {"", "a", "ie", "y", "o", "elle", "ine", "son", "ton", "ette", "ina",
                                          "ia", "an", "en", "er", "us", "ey", "lyn", "ella", "ah"};
    // Taking the table by reference keeps its array type, which std::size needs. Returning
    // std::string lets the pieces be joined with +, which two raw pointers would not allow.
    auto pick = [&](const auto& from) {
        return std::string(from[std::uniform_int_distribution<size_t>(0, std::size(from) - 1)(random)]);
    };
    std::string name;
    const int syllables = std::uniform_int_distribution<int>(1, 2)(random);
    // The pieces can add up to anything from a single vowel to 16 characters (two syllables of 6
    // plus an ending of 4). The caller filters by length.
    for (int s = 0; s < syllables; ++s) name += pick(onsets) + pick(vowels) + pick(codas);
    name += pick(endings);
    return name;
}

// A column of first names: the common names above, then ~100,000 made-up ones with
// Zipf-like frequencies, drawn row by row.
std::vector<std::string> makeNameColumn(size_t rows, std::mt19937_64& random) {
    // This total includes the common names, so the made-up ones only fill the remainder.
    constexpr size_t kDistinct = 100000;
    std::vector<std::string> names;
    std::vector<double> weights;
    std::unordered_set<std::string> seen;
    for (const NameFrequency& common : kCommonNames) {
        names.emplace_back(common.name);
        weights.push_back(common.weight);
        seen.insert(common.name);
    }
    while (names.size() < kDistinct) {
        std::string name = makeName(random);
        // The length is tested before the insert, so rejected lengths never enter the set. A
        // failed insert means a repeat of a common or earlier made-up name. Either way neither
        // vector grows, which keeps names[i] and weights[i] paired.
        if (name.size() < 3 || name.size() > 12 || !seen.insert(name).second) continue;
        // The weight falls with the name's position, read before the name is appended. The first
        // made-up name is at position 115 and gets about 19.6, close to the tail of the common
        // names; the last, at 99999, gets about 0.04.
        weights.push_back(1400.0 / std::pow(static_cast<double>(names.size()), 0.9));
        names.push_back(std::move(name));
    }
    // The distribution normalises the weights itself, so they need not add up to anything in
    // particular. It yields an index into names.
    std::discrete_distribution<size_t> draw(weights.begin(), weights.end());
    std::vector<std::string> column;
    column.reserve(rows);
    for (size_t i = 0; i < rows; ++i) {
        // A copy is taken because the name is capitalised and moved into the column, while the
        // list must stay intact for later draws.
        std::string name = names[draw(random)];
        name[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(name[0])));
        column.push_back(std::move(name));
    }
    return column;
}


// Builds both indexes over the column and compares searches at distances 1..3 with
// a single-threaded scan; false when any result differs from the scan.
bool runColumn(const char* title, const std::vector<std::string>& column, size_t queryCount,
               std::mt19937_64& random) {
    const size_t rows = column.size();
    std::printf("\n== %s: %zu rows ==\n", title, rows);

    // Build: intern the lower-cased texts, then build the tree.
    HMTIndex index;
    const auto internStart = Clock::now();
    std::vector<HMTEntry> entries;
    entries.reserve(rows);
    for (size_t row = 0; row < rows; ++row) {
        // Entries are appended in row order, so entries[row] belongs to that row. The code below
        // relies on this after the build too.
        entries.push_back(HMTEntry{index.stringPool().add(normalizeIndexText(column[row])), row});
    }
    const double internMs = millisecondsSince(internStart);
    const auto buildStart = Clock::now();
    index.build(entries);
    const double buildMs = millisecondsSince(buildStart);
    std::printf("build: intern %.0f ms + tree %.0f ms = %.0f ms (target <= 5000 ms)\n", internMs, buildMs,
                internMs + buildMs);
    std::printf("%s\n", index.getStats().c_str());
    size_t texts = 0, textBytes = 0;
    for (const HMTNode& node : index.tree().nodes) {
        if (!node.textIndex) continue;
        texts += node.textIndex->textCount();
        textBytes += node.textIndex->memoryBytes();
    }
    std::printf("leaf text indexes: %zu distinct texts, %.1f MiB\n", texts, static_cast<double>(textBytes) / 1048576.0);

    // The same index searched on one thread only.
    HMTConfig sequentialConfig;
    sequentialConfig.parallelSearch = false;
    HMTIndex sequential(sequentialConfig);
    // The entries hold string ids issued by the first index's pool. Adding the same texts in the
    // same row order is meant to give the second pool matching ids, so the same entries can be
    // reused; another order could point them at the wrong texts.
    for (size_t row = 0; row < rows; ++row) sequential.stringPool().add(index.stringPool().get(entries[row].stringId));
    sequential.build(entries);

    // The brute-force scan compares against the same stored (lower-cased) texts.
    std::vector<std::string> stored;
    stored.reserve(rows);
    // Copying the texts out beforehand keeps pool lookups out of the scan's timing.
    for (size_t row = 0; row < rows; ++row) stored.emplace_back(index.stringPool().get(entries[row].stringId));

    std::vector<std::string> queries;
    for (size_t i = 0; i < queryCount; ++i) {
        const std::string& source = column[std::uniform_int_distribution<size_t>(0, rows - 1)(random)];
        // Even-numbered queries get one typo and odd-numbered ones two, so the default 40 queries
        // split into 20 of each.
        queries.push_back(addTypos(source, 1 + static_cast<int>(i % 2), random));
    }

    std::printf("%-9s %12s %12s %14s %12s %10s %10s %11s %s\n", "distance", "index ms/q", "slowest ms",
                "1-thread ms/q", "scan ms/q", "speed-up", "1-thread", "hits/query", "same results");
    bool allSame = true;
    for (uint32_t k = 1; k <= 3; ++k) {
        double indexMs = 0, slowestMs = 0, sequentialMs = 0, scanMs = 0;
        size_t hitCount = 0;
        bool same = true;
        for (const std::string& query : queries) {
            // Only the searches are timed, not the conversion for the comparison.
            auto start = Clock::now();
            const auto indexResults = index.searchFuzzy(query, k);
            const double oneMs = millisecondsSince(start);
            indexMs += oneMs;
            slowestMs = std::max(slowestMs, oneMs);
            const Hits fromIndex = sortedHits(indexResults);

            start = Clock::now();
            const auto sequentialResults = sequential.searchFuzzy(query, k);
            sequentialMs += millisecondsSince(start);
            const Hits fromSequential = sortedHits(sequentialResults);

            start = Clock::now();
            // The searches receive the raw query, so the scan's own lower-casing is counted in its
            // time as well. It is done once per query, outside the row loop.
            const std::string normalized = normalizeIndexText(query);
            Hits fromScan;
            for (size_t row = 0; row < rows; ++row) {
                const uint8_t d = boundedEditDistance(normalized, stored[row], k);
                // A distance above k only means "too far", so such rows are dropped. Hits are
                // gathered in row order and need no sorting before the comparison.
                if (d <= k) fromScan.emplace_back(row, d);
            }
            scanMs += millisecondsSince(start);

            hitCount += fromIndex.size();
            // A mismatch is recorded without stopping, so the timings still cover every query and
            // distance.
            if (fromIndex != fromScan || fromSequential != fromScan) same = false;
        }
        allSame = allSame && same;
        const double n = static_cast<double>(queries.size());
        // Speed-ups are ratios of total times: 4000 ms of scanning against 40 ms of index searches
        // prints 100.0x. The slowest column is a single search, not an average.
        std::printf("%-9u %12.3f %12.3f %14.3f %12.3f %9.1fx %9.1fx %11.1f %s\n", k, indexMs / n, slowestMs,
                    sequentialMs / n, scanMs / n, scanMs / indexMs, scanMs / sequentialMs,
                    static_cast<double>(hitCount) / n, same ? "yes" : "NO");
    }
    return allSame;
}

}  // namespace

int main(int argc, char** argv) {
    const size_t rows = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1000000;
    const size_t queryCount = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 40;
    const WordList list = loadWords("/usr/share/dict/words");
    // Both lists are required because makeCell draws from each of them.
    if (list.words.empty() || list.names.empty()) {
        std::fprintf(stderr, "/usr/share/dict/words is missing (package wamerican)\n");
        return 1;
    }
    std::printf("dictionary: %zu words, %zu names\n", list.words.size(), list.names.size());

    // The fixed seed makes runs repeatable with the same standard library and arguments. One
    // generator feeds everything in sequence, so changing the query count also changes the names
    // column, which is drawn after the first column's queries.
    std::mt19937_64 random(20240601);
    std::vector<std::string> words;
    words.reserve(rows);
    for (size_t i = 0; i < rows; ++i) words.push_back(makeCell(list, random));
    bool same = runColumn("dictionary words, names, phrases and codes", words, queryCount, random);
    // Assigning a new vector releases the first column's memory before the second is built;
    // clear() would keep the capacity.
    words = std::vector<std::string>();

    const std::vector<std::string> names = makeNameColumn(rows, random);
    // The call stands to the left of && so that the second column runs even when the first had a
    // mismatch.
    same = runColumn("first names", names, queryCount, random) && same;
    // Exit status 2 means that results differed from the scan, while 1 is kept for the missing
    // word list.
    return same ? 0 : 2;
}
