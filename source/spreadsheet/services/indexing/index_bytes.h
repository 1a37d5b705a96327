#pragma once
// Big-endian writing and bounds-checked reading of the index byte forms.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace spreadsheet::services::indexing {

using Bytes = std::vector<uint8_t>;

template <typename T>
void putBigEndian(Bytes& out, T value) {
    for (size_t i = sizeof(T); i-- > 0;) out.push_back(static_cast<uint8_t>(static_cast<uint64_t>(value) >> (8 * i)));
}

// Receives a byte form in pieces, each at its offset from the form's start,
// so that a large form can go to a file without being held whole.
using ByteSink = std::function<void(uint64_t offset, const uint8_t* data, size_t size)>;

// Fields handed on to a sink from a starting offset, gathered in runs of a
// quarter megabyte; what is left goes with flush(). The run's buffer grows
// with what is put, so a small form costs no quarter megabyte.
class SinkWriter {
public:
    SinkWriter(const ByteSink& sink, uint64_t offset) : sink_(sink), offset_(offset) {}

    template <typename T>
    void putBig(T value) {
        putBigEndian(buffer_, value);
        if (buffer_.size() >= kRun) flush();
    }
    void putLittle32(uint32_t value) {
        for (size_t i = 0; i < 4; ++i) buffer_.push_back(static_cast<uint8_t>(value >> (8 * i)));
        if (buffer_.size() >= kRun) flush();
    }
    void flush() {
        if (buffer_.empty()) return;
        sink_(offset_, buffer_.data(), buffer_.size());
        offset_ += buffer_.size();
        buffer_.clear();
    }

private:
    static constexpr size_t kRun = size_t{1} << 18;
    const ByteSink& sink_;
    uint64_t offset_;
    Bytes buffer_;
};

// The whole byte form a structure streams through serializeTo.
template <typename Structure>
Bytes wholeForm(const Structure& structure) {
    Bytes out(structure.serializedSize());
    structure.serializeTo([&](uint64_t offset, const uint8_t* data, size_t size) {
        std::copy(data, data + size, out.begin() + static_cast<std::ptrdiff_t>(offset));
    });
    return out;
}

// Reads big-endian fields from a byte array; `fits` tests before a read, and
// a read that does not fit is the caller's error (it is never attempted).
class BigEndianReader {
public:
    BigEndianReader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    explicit BigEndianReader(const Bytes& bytes) : BigEndianReader(bytes.data(), bytes.size()) {}

    size_t position() const { return pos_; }
    size_t remaining() const { return size_ - pos_; }
    bool fits(size_t n) const { return n <= remaining(); }
    const uint8_t* here() const { return data_ + pos_; }
    void skip(size_t n) { pos_ += n; }

    template <typename T>
    T read() {
        uint64_t v = 0;
        for (size_t i = 0; i < sizeof(T); ++i) v = (v << 8) | data_[pos_++];
        return static_cast<T>(v);
    }

private:
    const uint8_t* data_;
    size_t size_;
    size_t pos_ = 0;
};

}  // namespace spreadsheet::services::indexing
