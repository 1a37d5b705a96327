#pragma once
// Results that services return instead of throwing, the guarded call that
// turns engine exceptions into results, and the progress arithmetic of long
// operations.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "spreadsheet/core/errors/exceptions.h"

namespace spreadsheet::core::errors {

enum class ErrorCode : int32_t {
    None = 0,
    InvalidAddress = 1,
    InvalidRange = 2,
    InvalidValue = 3,
    InvalidFormula = 4,
    CircularReference = 5,
    DivisionByZero = 6,
    InvalidOperation = 7,
    OutOfRange = 8,
    NotFound = 9,
    AccessDenied = 10,
    InvalidFormat = 11,
    IOError = 12,
    InternalError = 13,
};

const char* errorCodeName(ErrorCode code);

struct ErrorInfo {
    ErrorCode code = ErrorCode::None;
    std::string message;
    std::string details;
    std::string location;

    // "[Code] message", then " (details)" and " at location" when present.
    std::string toString() const;
    bool operator==(const ErrorInfo&) const = default;
};

// What every result shares: the success flag, the error record and the ways
// of building a failure.
template <typename Derived>
class ResultBase {
public:
    bool success = false;
    ErrorInfo error;

    // A failure with code InvalidOperation and the message.
    static Derived err(std::string message) {
        return fail(ErrorInfo{ErrorCode::InvalidOperation, std::move(message), {}, {}});
    }
    static Derived fail(ErrorInfo info) {
        Derived r;
        r.error = std::move(info);
        return r;
    }

    bool isOk() const { return success; }
    // Nothing on success; the error's text on failure.
    std::optional<std::string> errorMessage() const {
        if (success) return std::nullopt;
        return error.toString();
    }
};

template <typename T>
class Result : public ResultBase<Result<T>> {
public:
    T value_{};

    static Result ok(T value) {
        Result r;
        r.success = true;
        r.value_ = std::move(value);
        return r;
    }

    const T& value() const {
        if (!this->success) throw EngineException("Attempt to get value from failed Result: " + this->error.toString());
        return value_;
    }
    T& value() {
        if (!this->success) throw EngineException("Attempt to get value from failed Result: " + this->error.toString());
        return value_;
    }
};

template <>
class Result<void> : public ResultBase<Result<void>> {
public:
    static Result ok() {
        Result r;
        r.success = true;
        return r;
    }
};

// The failure record of a guarded call: InternalError, the context (or
// "Operation failed"), the exception's message as details.
ErrorInfo guardedFailure(const std::string& context, const EngineException& e);

// Runs the action; an engine exception becomes an InternalError result.
// Exceptions of other kinds pass through.
template <typename Action>
Result<void> tryResult(Action&& action, const std::string& context = {}) {
    try {
        std::forward<Action>(action)();
        return Result<void>::ok();
    } catch (const EngineException& e) {
        return Result<void>::fail(guardedFailure(context, e));
    }
}

template <typename Action>
auto tryResultValue(Action&& action, const std::string& context = {})
    -> Result<std::invoke_result_t<Action>> {
    using T = std::invoke_result_t<Action>;
    try {
        return Result<T>::ok(std::forward<Action>(action)());
    } catch (const EngineException& e) {
        return Result<T>::fail(guardedFailure(context, e));
    }
}

// Progress of a long operation, times in 100-nanosecond ticks (0: not set).
struct OperationProgress {
    int32_t status = 0;  // 1 queued, 2 running, 3 completed; others inactive
    uint64_t total = 0;
    uint64_t done = 0;
    uint64_t failed = 0;
    uint64_t skipped = 0;
    std::string statusText;
    int64_t startTime = 0;
    int64_t endTime = 0;
    // What the index manager adds while it builds: the column being built,
    // its progress (0 to 1), its name ("Column 3") and the kind of build.
    uint64_t currentItem = 0;
    float progress = 0.0f;
    std::string currentItemName;
    std::string kindLabel;

    bool isActive() const { return status == 1 || status == 2; }
    float fraction() const;
    int64_t elapsedMs() const;
    // -1 when no estimate can be made yet.
    int64_t estimatedRemainingMs() const;
    int64_t estimatedRemainingMs(int64_t nowTicks) const;
};

// The current time in 100-nanosecond ticks.
int64_t currentTicks();

// A NUL-terminated copy of the text owned by the engine; the empty text is one
// shared static text. The caller never frees it.
const char* toCString(const std::string& text);

}  // namespace spreadsheet::core::errors
