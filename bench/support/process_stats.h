#pragma once
// Figures of this process that the benchmarks report (the reading is shared
// with the tests).

#include "support/process_memory.h"

namespace tamborix::bench {

using tamborix::support::processMemoryMiB;

}  // namespace tamborix::bench
