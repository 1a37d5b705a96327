#pragma once
// What the screen tests under Xvfb share: running the message loop until a
// condition holds, running a program, and a screenshot of the whole screen.

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../../support/wait_scale.h"
#include "platform/windows.h"

extern char** environ;

namespace screen_capture {

// Runs the message loop until the condition holds or the time is up.
inline bool pumpUntil(const std::function<bool()>& done, int ms) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(tamborix::test::scaledWaitMs(ms));
    MSG msg;
    while (std::chrono::steady_clock::now() < end) {
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
        if (done()) return true;
        Sleep(5);
    }
    return done();
}

inline int run(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid;
    if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A screenshot of the whole screen through xwd, decoded (ZPixmap, 24 or 32 bits per pixel).
struct Screenshot {
    int width = 0, height = 0, bytesPerLine = 0, bytesPerPixel = 4;
    bool lsbFirst = true;
    uint32_t masks[3]{};
    std::vector<unsigned char> pixels;

    uint32_t pixel(int x, int y) const {
        const unsigned char* p = &pixels[static_cast<size_t>(y) * bytesPerLine + static_cast<size_t>(x) * bytesPerPixel];
        uint32_t v = 0;
        for (int i = 0; i < bytesPerPixel; ++i) v |= static_cast<uint32_t>(p[lsbFirst ? i : bytesPerPixel - 1 - i]) << (8 * i);
        return v;
    }
    // Each channel of the pixel as 0-255.
    std::array<int, 3> rgb(int x, int y) const {
        std::array<int, 3> out{};
        for (int c = 0; c < 3; ++c) {
            uint32_t m = masks[c];
            int shift = 0;
            while (m && !(m & 1)) {
                m >>= 1;
                ++shift;
            }
            out[c] = m ? static_cast<int>(((pixel(x, y) >> shift) & m) * 255 / m) : 0;
        }
        return out;
    }
};

inline bool takeScreenshot(Screenshot& shot) {
    // One file per process: screen tests of other runs may be taking theirs at the same time.
    const std::string path = ::testing::TempDir() + "tamborix_screen_" + std::to_string(::getpid()) + ".xwd";
    if (run({"xwd", "-root", "-silent", "-out", path}) != 0) return false;
    std::vector<unsigned char> data;
    {
        std::ifstream in(path, std::ios::binary);
        data.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    std::remove(path.c_str());
    auto field = [&](int i) {
        const unsigned char* p = &data[static_cast<size_t>(i) * 4];
        return static_cast<uint32_t>(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3];
    };
    if (data.size() < 100) return false;
    uint32_t headerSize = field(0), bitsPerPixel = field(11), ncolors = field(19);
    if (field(2) != 2 || (bitsPerPixel != 32 && bitsPerPixel != 24)) return false;
    shot.bytesPerPixel = static_cast<int>(bitsPerPixel / 8);
    shot.width = static_cast<int>(field(4));
    shot.height = static_cast<int>(field(5));
    shot.lsbFirst = field(7) == 0;
    shot.bytesPerLine = static_cast<int>(field(12));
    shot.masks[0] = field(14);
    shot.masks[1] = field(15);
    shot.masks[2] = field(16);
    size_t offset = headerSize + static_cast<size_t>(ncolors) * 12;
    size_t size = static_cast<size_t>(shot.bytesPerLine) * shot.height;
    if (data.size() < offset + size) return false;
    shot.pixels.assign(data.begin() + static_cast<std::ptrdiff_t>(offset),
                       data.begin() + static_cast<std::ptrdiff_t>(offset + size));
    return true;
}

// Whether the window has no paint pending: every invalidation has been painted.
inline bool painted(HWND window) {
    RECT rect{};
    return !GetUpdateRect(window, &rect, FALSE);
}

// A screenshot once the screen shows the same picture twice in a row (the
// backend presents a paint to the X server after it is drawn, while the
// loop runs).
inline bool captureStable(Screenshot& shot, int limitMs) {
    Screenshot previous;
    // Where pictures differed from the one before, to tell what kept changing.
    int pictures = 0, left = 1 << 30, top = 1 << 30, right = -1, bottom = -1;
    const bool stable = pumpUntil(
        [&] {
            pumpUntil([] { return false; }, 100);
            if (!takeScreenshot(shot)) return false;
            ++pictures;
            const bool same = shot.pixels == previous.pixels;
            if (!same && previous.width == shot.width && previous.height == shot.height) {
                for (int y = 0; y < shot.height; ++y)
                    for (int x = 0; x < shot.width; ++x)
                        if (previous.pixel(x, y) != shot.pixel(x, y)) {
                            left = std::min(left, x), right = std::max(right, x);
                            top = std::min(top, y), bottom = std::max(bottom, y);
                        }
            }
            previous = shot;
            return same;
        },
        limitMs);
    if (!stable)
        std::fprintf(stderr, "the screen kept changing: %d pictures, changes within x %d-%d, y %d-%d\n", pictures, left,
                     right, top, bottom);
    return stable;
}

// A screenshot of what the window shows once it has been painted afresh:
// invalidated, its paint handled, then a stable picture.
inline bool captureRepainted(HWND window, Screenshot& shot, int limitMs) {
    InvalidateRect(window, nullptr, FALSE);
    if (!pumpUntil([&] { return painted(window); }, limitMs)) return false;
    return captureStable(shot, limitMs);
}

}  // namespace screen_capture
