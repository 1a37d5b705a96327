/*
 * Keeps a text in 16 bytes whose last byte tells two layouts apart: a length from 0 to 15 means
 * the characters sit in front of it, while the heap tag means the record holds a pointer and a
 * 32-bit size. The string accessors and the comparison read both layouts through view(). Each
 * object owns its heap block alone, so copies allocate anew while moves and swaps only carry the
 * bytes over.
 */
#pragma once
// A 16-byte owned text for the one text slot of a cell value: up to 15 bytes
// live inline, longer texts on the heap. Tens of millions of values hold one.

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>

namespace spreadsheet::core::types {

class SmallText {
public:
    SmallText() noexcept { clearInline(); }
    explicit SmallText(std::string_view text) { init(text); }
    SmallText(const SmallText& other) { init(other.view()); }
    SmallText(SmallText&& other) noexcept {
        std::memcpy(bytes_, other.bytes_, sizeof(bytes_));
        // Without this reset both objects would hold the same pointer and the block would be
        // deleted twice.
        other.clearInline();
    }
    SmallText& operator=(const SmallText& other) {
        if (this != &other) {
            // The copy comes first, so a failed allocation leaves this text as it was; the old
            // block is freed when the swapped temporary dies.
            SmallText copy(other);
            swap(copy);
        }
        return *this;
    }
    SmallText& operator=(SmallText&& other) noexcept {
        if (this != &other) {
            release();
            std::memcpy(bytes_, other.bytes_, sizeof(bytes_));
            other.clearInline();
        }
        return *this;
    }
    ~SmallText() { release(); }

    // The view of a short text points into this object, so it must not be used after the object is
    // changed, moved or destroyed.
    std::string_view view() const noexcept {
        if (onHeap()) return {heapPointer(), heapSize()};
        return {bytes_, static_cast<size_t>(bytes_[kTagByte])};
    }
    std::string str() const { return std::string(view()); }
    bool empty() const noexcept { return view().empty(); }
    size_t size() const noexcept { return view().size(); }
    // Heap bytes owned beyond the record itself.
    size_t heapBytes() const noexcept { return onHeap() ? heapSize() : 0; }

    void swap(SmallText& other) noexcept {
        char tmp[16];
        std::memcpy(tmp, bytes_, 16);
        std::memcpy(bytes_, other.bytes_, 16);
        std::memcpy(other.bytes_, tmp, 16);
    }

    bool operator==(const SmallText& other) const noexcept { return view() == other.view(); }

private:
    static constexpr size_t kInlineCapacity = 15;
    static constexpr int kTagByte = 15;
    // Cannot clash with an inline length, which is at most 15.
    static constexpr char kHeapTag = static_cast<char>(0x80);

    bool onHeap() const noexcept { return bytes_[kTagByte] == kHeapTag; }
    const char* heapPointer() const noexcept {
        const char* p;
        std::memcpy(&p, bytes_, sizeof(p));
        return p;
    }
    size_t heapSize() const noexcept {
        uint32_t n;
        std::memcpy(&n, bytes_ + 8, sizeof(n));
        return n;
    }
    void clearInline() noexcept {
        std::memset(bytes_, 0, sizeof(bytes_));
    }
    void init(std::string_view text) {
        clearInline();
        if (text.size() <= kInlineCapacity) {
            std::memcpy(bytes_, text.data(), text.size());
            bytes_[kTagByte] = static_cast<char>(text.size());
            return;
        }
        // The size has only the 4 bytes at offset 8.
        if (text.size() > UINT32_MAX) throw std::length_error("text too long");
        char* p = new char[text.size()];
        std::memcpy(p, text.data(), text.size());
        uint32_t n = static_cast<uint32_t>(text.size());
        std::memcpy(bytes_, &p, sizeof(p));
        std::memcpy(bytes_ + 8, &n, sizeof(n));
        bytes_[kTagByte] = kHeapTag;
    }
    void release() noexcept {
        if (onHeap()) delete[] heapPointer();
        clearInline();
    }

    alignas(8) char bytes_[16];
};

static_assert(sizeof(SmallText) == 16);

}  // namespace spreadsheet::core::types
