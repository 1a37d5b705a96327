#include "spreadsheet/core/events.h"

#include <algorithm>
#include <chrono>
#include <limits>

namespace spreadsheet::core {

int64_t currentEventTimestamp() {
    using namespace std::chrono;
    const int64_t seconds = duration_cast<std::chrono::seconds>(system_clock::now().time_since_epoch()).count();
    return std::clamp<int64_t>(seconds, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max());
}

BaseSpreadsheetEvent::BaseSpreadsheetEvent(bool cancelable_) : timestamp(currentEventTimestamp()), cancelable(cancelable_) {}

void BaseSpreadsheetEvent::cancel() {
    if (cancelable) cancelled = true;
}

}  // namespace spreadsheet::core
