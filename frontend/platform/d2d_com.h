#pragma once
// Reference counting shared by the drawing, text and imaging objects.

#include <atomic>

#include "platform/base_types.h"

// Implements AddRef/Release; an object starts with one reference, owned by
// whoever created it, and is deleted when the last reference is released.
class PlatformUnknown : public IUnknown {
public:
    ULONG AddRef() override { return refCount_.fetch_add(1) + 1; }
    ULONG Release() override {
        ULONG left = refCount_.fetch_sub(1) - 1;
        if (left == 0) delete this;
        return left;
    }

    // Objects of the layer alive now, for leak checks in tests.
    static long PlatformLiveObjects() { return liveObjects_.load(); }

protected:
    PlatformUnknown() { liveObjects_.fetch_add(1); }
    ~PlatformUnknown() override { liveObjects_.fetch_sub(1); }
    PlatformUnknown(const PlatformUnknown&) = delete;
    PlatformUnknown& operator=(const PlatformUnknown&) = delete;

private:
    std::atomic<ULONG> refCount_{1};
    inline static std::atomic<long> liveObjects_{0};
};

// Releases an interface pointer held by the layer itself and nulls it.
template <typename T>
inline void PlatformReleaseInterface(T*& p) {
    if (p) {
        p->Release();
        p = nullptr;
    }
}
