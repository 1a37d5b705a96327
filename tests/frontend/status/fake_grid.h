#pragma once
// A stand-in for the grid record in these tests: just the state the status
// bar and the fuzzy-index manager read, served through the grid-status reader.

#include <cstring>
#include <string>

#include "shell/status_bar_slots.h"

namespace status_test {

struct FakeGrid {
    int32_t colCount = 26;
    int32_t rowCount = 100;
    float zoom = 1.0f;
    int32_t fileLoading = 0;
    void* spreadsheet = nullptr;
    AsyncOperationSlot slots[kAsyncOperationSlotCount] = {};
    int32_t asyncOperationCount = 0;

    ExcelGrid* AsGrid() { return reinterpret_cast<ExcelGrid*>(this); }

    // Makes slot i active with the label and progress.
    void Activate(int i, const std::u16string& label, float progress) {
        AsyncOperationSlot& slot = slots[i];
        slot = AsyncOperationSlot{};
        std::memcpy(slot.label, label.data(), label.size() * sizeof(WCHAR));
        slot.progress = progress;
        slot.active = 1;
        ++asyncOperationCount;
    }
};

inline bool ReadFakeGrid(ExcelGrid* grid, GridStatusInfo* out) {
    auto* fake = reinterpret_cast<FakeGrid*>(grid);
    out->colCount = fake->colCount;
    out->rowCount = fake->rowCount;
    out->zoom = fake->zoom;
    out->hasSpreadsheet = fake->spreadsheet != nullptr;
    out->fileLoading = fake->fileLoading;
    out->spreadsheet = fake->spreadsheet;
    out->slots = fake->slots;
    out->asyncOperationCount = &fake->asyncOperationCount;
    return true;
}

}  // namespace status_test
