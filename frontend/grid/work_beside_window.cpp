/*
 * Starts a piece of work on its own thread, shows it in a status slot with a timer to watch it,
 * and joins it at the end; slot and thread handle are touched only by the calling side.
 */
#include "grid/work_beside_window.h"

#include <new>
#include <system_error>
#include <utility>

#include "grid/grid.h"
#include "shell/background_operations.h"
#include "shell/table_control.h"

WorkBesideWindow::~WorkBesideWindow() {
    if (thread_.joinable()) thread_.join();
}

bool WorkBesideWindow::start(ExcelGrid* grid, const char* label, BesideHook hook, std::function<void()> work) {
    if (thread_.joinable()) return false;
    try {
        thread_ = std::thread([this, hook, work = std::move(work)] {
            if (hook.call) hook.call(hook.context);
            work();
            // The release pairs with the acquire in done(): whoever reads true also sees all that
            // the work wrote.
            done_.store(true, std::memory_order_release);
        });
    } catch (const std::system_error&) {
        return false;
    } catch (const std::bad_alloc&) {
        return false;
    }
    slot_ = AllocateSlot(grid);
    if (slot_ >= 0) {
        grid->asyncSlots[slot_].besideWindow = 1;
        SetSlotLabelAscii(grid, slot_, label);
    }
    if (grid->hwnd) SetTimer(grid->hwnd, TIMER_ID_ASYNC_OPERATIONS, 50, nullptr);
    return true;
}

void WorkBesideWindow::end(ExcelGrid* grid) {
    if (slot_ >= 0) FreeSlot(grid, slot_);
    slot_ = -1;
    if (thread_.joinable()) thread_.join();
}
