#pragma once
// How many times longer a test waits for what it drives: a sanitizer build
// runs the code several times slower and sets TAMBORIX_TEST_WAIT_SCALE (the
// factor of its tests' time limits); any other build waits as written.

#include <cstdlib>

namespace tamborix::test {

inline int waitScale() {
    const char* text = std::getenv("TAMBORIX_TEST_WAIT_SCALE");
    const int scale = text ? std::atoi(text) : 1;
    return scale > 1 && scale <= 100 ? scale : 1;
}

inline int scaledWaitMs(int ms) { return ms * waitScale(); }

}  // namespace tamborix::test
