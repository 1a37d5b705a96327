/*
 * Reduces single fields to 64-bit numbers and folds them into a running hash, where the order of
 * folding matters. Doubles go in by bit pattern, so a caller whose equality merges -0 with 0, or
 * NaNs, must unify them first.
 */
#pragma once
// Field-by-field hashing of value records: h = h * 33 + hash(field), wrapping in 64 bits.

#include <bit>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace spreadsheet::core::types {

inline uint64_t foldHash(uint64_t h, uint64_t field) { return h * 33u + field; }

inline uint64_t hashOf(std::string_view text) { return std::hash<std::string_view>{}(text); }
inline uint64_t hashOf(bool b) { return b ? 1u : 0u; }
inline uint64_t hashOf(double d) { return std::bit_cast<uint64_t>(d); }
inline uint64_t hashOf(float f) { return std::bit_cast<uint32_t>(f); }
inline uint64_t hashOf(int32_t v) { return static_cast<uint32_t>(v); }
inline uint64_t hashOf(uint64_t v) { return v; }

// Starting from the size lets the number of texts count as well as their content.
inline uint64_t hashOf(const std::vector<std::string>& texts) {
    uint64_t h = texts.size();
    for (const auto& t : texts) h = foldHash(h, hashOf(std::string_view(t)));
    return h;
}

// A std::map iterates in key order, so insertion order does not affect the hash.
inline uint64_t hashOf(const std::map<std::string, std::string>& entries) {
    uint64_t h = entries.size();
    for (const auto& [k, v] : entries) h = foldHash(foldHash(h, hashOf(std::string_view(k))), hashOf(std::string_view(v)));
    return h;
}

}  // namespace spreadsheet::core::types
