#pragma once
// Test helper: the message of the engine exception an action raises.

#include <string>

#include "spreadsheet/core/errors/exceptions.h"

namespace tamborix::test {

// The what() of the EngineException the action raises, or "<no exception>".
template <typename F>
std::string messageOf(F&& action) {
    try {
        action();
    } catch (const spreadsheet::core::errors::EngineException& e) {
        return e.what();
    }
    return "<no exception>";
}

// The message of a failed Result, or "<ok>".
std::string errorOf(const auto& result) { return result.isOk() ? "<ok>" : result.error.message; }

}  // namespace tamborix::test
