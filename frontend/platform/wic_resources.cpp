// Memory streams and the data resources embedded in the executable.

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <utility>

#include "platform/wic.h"

// One registered resource: the embedded bytes.
struct PlatformResource {
    const BYTE* data;
    size_t size;
};

namespace {

struct ResourceTable {
    std::mutex lock;
    std::map<std::pair<UINT_PTR, UINT_PTR>, PlatformResource> entries;
};

// Built on first use, so registrations from static initialisers of any order find it.
ResourceTable& Resources() {
    static ResourceTable* table = new ResourceTable();
    return *table;
}

// Only integer names exist; a string name has bits above the low 16.
bool IntegerName(LPCWSTR name) { return (reinterpret_cast<UINT_PTR>(name) >> 16) == 0; }

}  // namespace

// ---- streams ----

HRESULT IStream::Read(void* pv, ULONG cb, ULONG* pcbRead) {
    if (pcbRead) *pcbRead = 0;
    if (!pv && cb > 0) return E_INVALIDARG;
    size_t available = position_ < data_.size() ? data_.size() - position_ : 0;
    size_t n = std::min<size_t>(cb, available);
    if (n) std::memcpy(pv, data_.data() + position_, n);
    position_ += n;
    if (pcbRead) *pcbRead = static_cast<ULONG>(n);
    return n == cb ? S_OK : S_FALSE;
}

HRESULT IStream::Seek(LONGLONG move, DWORD origin, ULONGLONG* newPosition) {
    LONGLONG base = origin == STREAM_SEEK_SET   ? 0
                    : origin == STREAM_SEEK_CUR ? static_cast<LONGLONG>(position_)
                    : origin == STREAM_SEEK_END ? static_cast<LONGLONG>(data_.size())
                                                : -1;
    if (base < 0) return STG_E_INVALIDFUNCTION;
    LONGLONG target = base + move;
    if (target < 0) return STG_E_INVALIDFUNCTION;
    position_ = static_cast<size_t>(target);
    if (newPosition) *newPosition = static_cast<ULONGLONG>(target);
    return S_OK;
}

IStream* SHCreateMemStream(const BYTE* pInit, UINT cbInit) {
    if (!pInit && cbInit > 0) return nullptr;
    std::vector<BYTE> data = cbInit ? std::vector<BYTE>(pInit, pInit + cbInit) : std::vector<BYTE>();
    return new IStream(std::move(data));
}

// ---- resources ----

bool PlatformResource_Register(UINT_PTR id, LPCWSTR type, const BYTE* data, size_t size) {
    ResourceTable& table = Resources();
    std::lock_guard<std::mutex> guard(table.lock);
    table.entries[{id, reinterpret_cast<UINT_PTR>(type)}] = PlatformResource{data, size};
    return true;
}

HRSRC FindResourceW(HMODULE, LPCWSTR name, LPCWSTR type) {
    if (!IntegerName(name) || !IntegerName(type)) return nullptr;
    ResourceTable& table = Resources();
    std::lock_guard<std::mutex> guard(table.lock);
    auto it = table.entries.find({reinterpret_cast<UINT_PTR>(name), reinterpret_cast<UINT_PTR>(type)});
    // std::map nodes stay put, so the entry's address can serve as the handle.
    return it == table.entries.end() ? nullptr : &it->second;
}

HGLOBAL LoadResource(HMODULE, HRSRC resource) { return reinterpret_cast<HGLOBAL>(resource); }

LPVOID LockResource(HGLOBAL resourceData) {
    if (!resourceData) return nullptr;
    return const_cast<BYTE*>(reinterpret_cast<PlatformResource*>(resourceData)->data);
}

DWORD SizeofResource(HMODULE, HRSRC resource) { return resource ? static_cast<DWORD>(resource->size) : 0; }
