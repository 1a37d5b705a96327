#pragma once
// Row and column edits run on the engine's worker and the grid follows them
// at their end (structure_edits.h): a test that made one waits for that end
// here, pumping the grid's follow-up as the table control's timer would.

#include <chrono>
#include <thread>

#include "grid/structure_edits.h"
#include "support/wait_scale.h"

namespace tamborix::test {

// What the edit's call answered once the edit it started (1) has ended and
// the grid has followed it; -1 when it did not end within a minute.
inline int FollowedEdit(ExcelGrid* grid, int started) {
    if (started != 1) return started;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(scaledWaitMs(60000));
    while (Grid_PollHistoryStep(grid) && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return grid->historyStepOperation ? -1 : started;
}

}  // namespace tamborix::test
