/*
 * Supplies the text, timing and string hand-over behind the result and progress types. A caught
 * engine exception passes through guardedFailure into an ErrorInfo, and toString later joins its
 * parts into one line. Progress figures are computed on demand from counters and tick times,
 * without storing anything.
 */
#include "spreadsheet/core/errors/result.h"

#include <chrono>
#include <deque>

namespace spreadsheet::core::errors {

namespace {
// Indexed by the numeric ErrorCode value, so the order must match the enum, and the bound 13 in
// errorCodeName must grow with the table.
constexpr const char* kErrorCodeNames[] = {"None",          "InvalidAddress", "InvalidRange",  "InvalidValue",
                                           "InvalidFormula", "CircularReference", "DivisionByZero", "InvalidOperation",
                                           "OutOfRange",    "NotFound",       "AccessDenied",  "InvalidFormat",
                                           "IOError",       "InternalError"};
}

const char* errorCodeName(ErrorCode code) {
    auto i = static_cast<int32_t>(code);
    return (i >= 0 && i <= 13) ? kErrorCodeNames[i] : "";
}

std::string ErrorInfo::toString() const {
    std::string text = std::string("[") + errorCodeName(code) + "] " + message;
    if (!details.empty()) text += " (" + details + ")";
    if (!location.empty()) text += " at " + location;
    return text;
}

ErrorInfo guardedFailure(const std::string& context, const EngineException& e) {
    return ErrorInfo{ErrorCode::InternalError, context.empty() ? "Operation failed" : context, e.what(), {}};
}

float OperationProgress::fraction() const {
    if (total == 0) return 0.0f;
    float f = static_cast<float>(done) / static_cast<float>(total);
    return f > 1.0f ? 1.0f : f;
}

int64_t OperationProgress::elapsedMs() const {
    if (status == 3 && startTime != 0 && endTime != 0) return (endTime - startTime) / 10000;
    return 0;
}

int64_t OperationProgress::estimatedRemainingMs() const { return estimatedRemainingMs(currentTicks()); }

int64_t OperationProgress::estimatedRemainingMs(int64_t now) const {
    if (status != 2 || startTime == 0 || total == 0) return -1;
    float f = fraction();
    if (!(f > 0.0f)) return -1;
    // Under 10000 ticks (one millisecond) the elapsed time would cut to 0 and give an estimate of
    // 0 instead of unknown.
    if (now - startTime <= 9999) return -1;
    float elapsed = static_cast<float>((now - startTime) / 10000);
    // Projected total less time spent: 3000 ms at fraction 0.25 gives 12000 - 3000 = 9000 ms.
    auto remaining = static_cast<int64_t>(elapsed / f - elapsed);
    return remaining < 1 ? 0 : remaining;
}

int64_t currentTicks() {
    using namespace std::chrono;
    return duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count() / 100;
}

const char* toCString(const std::string& text) {
    static const char kEmpty[1] = {'\0'};
    if (text.empty()) return kEmpty;
    // Callers copy the text out at once. Each thread keeps its own most
    // recent copies, so no other thread's calls can release a copy early.
    thread_local std::deque<std::string> copies;
    // A deque keeps its other elements in place when its ends change, so earlier pointers stay
    // valid until the 1024th later non-empty call on this thread.
    copies.push_back(text);
    if (copies.size() > 1024) copies.pop_front();
    return copies.back().c_str();
}

}  // namespace spreadsheet::core::errors
