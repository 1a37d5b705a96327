/*
 * Turns text into the normalized, profiled form the index compares, and keeps it in an append-only
 * byte buffer addressed by reusable 32-bit ids. Every store composes the text to NFC, appends the
 * bytes and profiles them under one id, so references and profiles stay parallel. Lower-casing is
 * not part of storing; a caller that wants it must run normalizeIndexText first. Releasing
 * temporaries recycles their ids but not their bytes.
 */
#include "spreadsheet/services/indexing/hmt_core.h"

#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/normalizer2.h>
#include <unicode/utf8.h>

#include <cstdio>
#include <limits>

namespace spreadsheet::services::indexing {

namespace {

// True when every byte is 7-bit ASCII (already lower-case-mappable and in NFC).
bool isAscii(std::string_view text) {
    // Iterating as unsigned char matters: where char is signed, bytes from 0x80 up would be
    // negative and pass the test.
    for (unsigned char c : text) {
        if (c >= 0x80) return false;
    }
    return true;
}

// The signature bit of one code point: letters and digits get their own bits,
// everything else is spread over the remaining ones.
inline unsigned signatureBit(char32_t c) {
    if (c >= U'a' && c <= U'z') return static_cast<unsigned>(c - U'a');
    if (c >= U'0' && c <= U'9') return 26u + static_cast<unsigned>(c - U'0');
    // The product wraps modulo 2^32 and its upper half picks one of bits 36 to 63; a space gives
    // 0xC6EF = 50927, 50927 % 28 = 23, so bit 59. Characters sharing a bit can only make two texts
    // look more alike, so the lower bound drawn from signatures never exceeds the real distance.
    return 36u + (static_cast<uint32_t>(c) * 0x9E3779B1u >> 16) % 28u;
}

}  // namespace

void decodeUtf8(std::string_view text, std::u32string& out) {
    out.clear();
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    const int32_t length = static_cast<int32_t>(text.size());
    int32_t i = 0;
    while (i < length) {
        if (bytes[i] < 0x80) {
            out.push_back(bytes[i++]);
            continue;
        }
        UChar32 c;
        // The macro moves i past the sequence it read, by at least one byte even when malformed,
        // so the loop ends.
        U8_NEXT_OR_FFFD(bytes, i, length, c);
        out.push_back(static_cast<char32_t>(c));
    }
}

// Must step through the bytes exactly as decodeUtf8 does, because code point counts are compared
// as if they were the decoded lengths.
StringProfile makeStringProfile(std::string_view text) {
    StringProfile profile;
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    const int32_t length = static_cast<int32_t>(text.size());
    int32_t i = 0;
    while (i < length) {
        UChar32 c;
        if (bytes[i] < 0x80) {
            c = bytes[i++];
        } else {
            U8_NEXT_OR_FFFD(bytes, i, length, c);
        }
        profile.signature |= uint64_t{1} << signatureBit(static_cast<char32_t>(c));
        ++profile.codePoints;
    }
    return profile;
}

std::string normalizeNFC(std::string_view text) {
    if (isAscii(text)) return std::string(text);
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
    if (U_FAILURE(status)) return std::string(text);
    icu::StringPiece piece(text.data(), static_cast<int32_t>(text.size()));
    if (nfc->isNormalizedUTF8(piece, status) && U_SUCCESS(status)) return std::string(text);
    // ICU calls return at once when handed a failed status, so an error from the check above must
    // be cleared before normalizing.
    status = U_ZERO_ERROR;
    std::string result;
    icu::StringByteSink<std::string> sink(&result);
    nfc->normalizeUTF8(0, piece, sink, nullptr, status);
    if (U_FAILURE(status)) return std::string(text);
    return result;
}

std::string normalizeIndexText(std::string_view text) {
    if (isAscii(text)) {
        std::string result(text);
        for (char& c : result) {
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        }
        return result;
    }
    UErrorCode status = U_ZERO_ERROR;
    std::string lowered;
    icu::StringByteSink<std::string> sink(&lowered);
    icu::CaseMap::utf8ToLower("", 0, icu::StringPiece(text.data(), static_cast<int32_t>(text.size())),
                              sink, nullptr, status);
    // Assigning replaces any partial output the sink received before the failure.
    if (U_FAILURE(status)) lowered.assign(text);
    // Lower-casing can leave sequences that are not composed, so NFC has to come second.
    return normalizeNFC(lowered);
}

uint32_t StringPool::store(std::string_view text, uint16_t flags) {
    const std::string normalized = normalizeNFC(text);
    // Compares against the room left, so the sum cannot overflow: with 4294967290 bytes stored, 5
    // more fit and 6 throw. Offsets are 32-bit.
    if (normalized.size() > std::numeric_limits<uint32_t>::max() - data_.size()) {
        throw HMTException("The fuzzy index string pool is full (4 GiB of text)");
    }
    StringRef ref;
    ref.offset = static_cast<uint32_t>(data_.size());
    ref.length = static_cast<uint32_t>(normalized.size());
    ref.flags = flags;
    data_.append(normalized);
    const StringProfile profile = makeStringProfile(normalized);

    uint32_t id;
    if (!freeIds_.empty()) {
        id = freeIds_.back();
        freeIds_.pop_back();
        // Overwriting the whole reference also clears the kFreed flag of the previous holder.
        entries_[id] = ref;
        profiles_[id] = profile;
    } else {
        // Keeps new ids below kHMTNone, which means "no string".
        if (entries_.size() >= kHMTNone) throw HMTException("The fuzzy index string pool is full (ids)");
        id = static_cast<uint32_t>(entries_.size());
        entries_.push_back(ref);
        profiles_.push_back(profile);
    }
    return id;
}

uint32_t StringPool::add(std::string_view text) { return store(text, 0); }

uint32_t StringPool::addTemporary(std::string_view text) {
    const uint32_t id = store(text, StringRef::kTemporary);
    temporaryIds_.push_back(id);
    return id;
}

// The view points into data_, and a later add may reallocate that buffer, so don't hold it across
// one.
std::string_view StringPool::get(uint32_t id) const {
    if (id >= entries_.size()) return {};
    const StringRef& ref = entries_[id];
    if (ref.flags & StringRef::kFreed) return {};
    return std::string_view(data_).substr(ref.offset, ref.length);
}

void StringPool::releaseTemporaries() {
    for (uint32_t id : temporaryIds_) {
        // Skipping freed ids keeps an id from entering the free list twice, which would give two
        // texts the same id.
        if (id >= entries_.size() || (entries_[id].flags & StringRef::kFreed)) continue;
        entries_[id].flags |= StringRef::kFreed;
        // An empty profile matches the empty text get() now returns for this id.
        profiles_[id] = StringProfile{};
        freeIds_.push_back(id);
    }
    temporaryIds_.clear();
}

uint64_t StringPool::memoryUsage() const {
    return 8 * uint64_t{entries_.size()} + data_.size() + 4 * uint64_t{freeIds_.size() + temporaryIds_.size()};
}

StringPool StringPool::fromParts(std::vector<StringRef> refs, std::string data) {
    StringPool pool;
    pool.data_ = std::move(data);
    pool.entries_ = std::move(refs);
    pool.profiles_.resize(pool.entries_.size());
    for (uint32_t id = 0; id < pool.entries_.size(); ++id) {
        StringRef& ref = pool.entries_[id];
        if (ref.flags & StringRef::kFreed) {
            // Ids go on in ascending order and are taken from the back: with 2 and 5 freed, the
            // next add gets 5.
            pool.freeIds_.push_back(id);
            continue;
        }
        // Profiles are derived from the text, which get() can read only once data_ and entries_
        // are in place.
        pool.profiles_[id] = makeStringProfile(pool.get(id));
    }
    return pool;
}

// The base is initialized first and reads reason, so the move into reason_ comes after.
ValidationException::ValidationException(uint32_t nodeId, std::string reason)
    : HMTException("Validation failed at node " + std::to_string(nodeId) + ": " + reason),
      nodeId_(nodeId),
      reason_(std::move(reason)) {}

}  // namespace spreadsheet::services::indexing
