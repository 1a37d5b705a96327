/*
 * Supplies the scalar, handle and geometry names of the Windows API as plain C++ types, together
 * with the helpers that test result codes and pack two 16-bit values into one message parameter.
 * Sizes are pinned with fixed-width integers where the platform's own types would differ. Handles
 * are pointers to incomplete structs, so code that includes only these declarations can pass them
 * on but not look inside.
 */
#pragma once
// The basic scalar, handle and geometry types the front end is written with.
// Our own declarations, with the documented sizes and values the front end relies on.

#include <cstdint>

typedef int BOOL;
typedef uint8_t BYTE;
typedef uint16_t WORD;
typedef uint32_t DWORD;
typedef unsigned int UINT;
typedef int INT;
// Not the built-in long, which has 64 bits on 64-bit Linux; RECT stays at 16 bytes this way.
typedef int32_t LONG;
typedef int16_t SHORT;
typedef uint16_t USHORT;
typedef uint32_t ULONG;
typedef int32_t INT32;
typedef uint32_t UINT32;
typedef int64_t INT64;
typedef uint64_t UINT64;
typedef int64_t LONGLONG;
typedef uint64_t ULONGLONG;
typedef float FLOAT;
// UTF-16 units, so literals need the u prefix; wchar_t has 32 bits on Linux.
typedef char16_t WCHAR;
typedef WCHAR* LPWSTR;
typedef const WCHAR* LPCWSTR;
typedef char* LPSTR;
typedef const char* LPCSTR;
typedef void* LPVOID;
typedef const void* LPCVOID;
typedef intptr_t INT_PTR;
typedef uintptr_t UINT_PTR;
typedef intptr_t LONG_PTR;
typedef uintptr_t ULONG_PTR;
typedef ULONG_PTR DWORD_PTR;
typedef UINT_PTR WPARAM;
typedef LONG_PTR LPARAM;
typedef LONG_PTR LRESULT;
typedef int32_t HRESULT;
typedef WORD ATOM;

// Two views of the same eight bytes. On a little-endian machine a QuadPart of 0x100000002 shows as
// HighPart 1 and LowPart 2.
union LARGE_INTEGER {
    struct {
        DWORD LowPart;
        LONG HighPart;
    } u;
    LONGLONG QuadPart;
};

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

constexpr HRESULT S_OK = 0;
constexpr HRESULT S_FALSE = 1;
// The set top bit makes the value negative after the cast, which is what FAILED tests.
constexpr HRESULT E_FAIL = static_cast<HRESULT>(0x80004005u);
constexpr HRESULT E_POINTER = static_cast<HRESULT>(0x80004003u);
constexpr HRESULT E_INVALIDARG = static_cast<HRESULT>(0x80070057u);
constexpr HRESULT E_OUTOFMEMORY = static_cast<HRESULT>(0x8007000Eu);
constexpr HRESULT E_NOTIMPL = static_cast<HRESULT>(0x80004001u);
constexpr HRESULT E_NOINTERFACE = static_cast<HRESULT>(0x80004002u);

// S_FALSE is 1 and therefore counts as success; compare with S_OK where the difference matters.
constexpr bool SUCCEEDED(HRESULT hr) { return hr >= 0; }
constexpr bool FAILED(HRESULT hr) { return hr < 0; }

// Handles are opaque pointers to records of the platform layer.
struct PlatformWindow;
struct PlatformDC;
struct PlatformMenu;
struct PlatformIcon;
struct PlatformCursor;
struct PlatformInstance;
struct PlatformMonitor;
struct PlatformHook;
struct PlatformFont;
struct PlatformHandle;

typedef PlatformWindow* HWND;
typedef PlatformDC* HDC;
typedef PlatformMenu* HMENU;
typedef PlatformIcon* HICON;
typedef PlatformCursor* HCURSOR;
typedef PlatformInstance* HINSTANCE;
typedef HINSTANCE HMODULE;
typedef PlatformMonitor* HMONITOR;
typedef PlatformHook* HHOOK;
typedef PlatformFont* HFONT;
typedef PlatformHandle* HANDLE;
typedef void* HBRUSH;
typedef void* HGDIOBJ;

struct RECT {
    LONG left;
    LONG top;
    LONG right;
    LONG bottom;
};
typedef RECT* LPRECT;

struct POINT {
    LONG x;
    LONG y;
};

struct SIZE {
    LONG cx;
    LONG cy;
};

constexpr WORD LOWORD(DWORD_PTR v) { return static_cast<WORD>(v & 0xFFFF); }
constexpr WORD HIWORD(DWORD_PTR v) { return static_cast<WORD>((v >> 16) & 0xFFFF); }
// Going through short restores the sign: a low word of 0xFFF6 gives -10, not 65526.
constexpr int GET_X_LPARAM(LPARAM lp) { return static_cast<short>(LOWORD(static_cast<DWORD_PTR>(lp))); }
constexpr int GET_Y_LPARAM(LPARAM lp) { return static_cast<short>(HIWORD(static_cast<DWORD_PTR>(lp))); }
constexpr LPARAM MAKELPARAM(int lo, int hi) {
    // Cutting lo to 16 bits first keeps a negative value out of the high half: lo -10 and hi 5
    // give 0x0005FFF6.
    return static_cast<LPARAM>(static_cast<DWORD>((static_cast<WORD>(lo)) | (static_cast<DWORD>(static_cast<WORD>(hi)) << 16)));
}
constexpr WPARAM MAKEWPARAM(int lo, int hi) {
    return static_cast<WPARAM>(static_cast<DWORD>((static_cast<WORD>(lo)) | (static_cast<DWORD>(static_cast<WORD>(hi)) << 16)));
}

// Identities of the reference-counted objects and their common base.
struct GUID {
    uint32_t Data1;
    uint16_t Data2;
    uint16_t Data3;
    uint8_t Data4[8];
};
typedef GUID IID;
typedef GUID CLSID;
typedef const GUID& REFGUID;
typedef const IID& REFIID;
typedef const CLSID& REFCLSID;

constexpr bool operator==(const GUID& a, const GUID& b) {
    if (a.Data1 != b.Data1 || a.Data2 != b.Data2 || a.Data3 != b.Data3) return false;
    for (int i = 0; i < 8; ++i)
        if (a.Data4[i] != b.Data4[i]) return false;
    return true;
}

// The base of every reference-counted object of the layer (drawing, text,
// imaging, streams): the object is destroyed when its count drops to zero.
class IUnknown {
public:
    virtual ULONG AddRef() = 0;
    virtual ULONG Release() = 0;

protected:
    // Protected, so deleting through an IUnknown pointer does not compile; Release is the way to
    // let go.
    virtual ~IUnknown() = default;
};
typedef IUnknown* LPUNKNOWN;
