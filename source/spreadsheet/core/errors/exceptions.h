#pragma once
// The engine's exception family. Every engine failure is an EngineException
// (the general type); the specialised classes exist for callers that catch by type.

#include <source_location>
#include <stdexcept>
#include <string>

namespace spreadsheet::core::errors {

// The general exception type of the engine: a message plus the place that raised it.
class EngineException : public std::runtime_error {
public:
    explicit EngineException(const std::string& message,
                             std::source_location where = std::source_location::current())
        : std::runtime_error(message), file_(where.file_name()), line_(where.line()) {}

    const char* file() const noexcept { return file_; }
    unsigned line() const noexcept { return line_; }

private:
    const char* file_;
    unsigned line_;
};

class SpreadsheetException : public EngineException {
public:
    using EngineException::EngineException;
};

class InvalidAddressException : public SpreadsheetException {
public:
    using SpreadsheetException::SpreadsheetException;
};

class InvalidRangeException : public SpreadsheetException {
public:
    using SpreadsheetException::SpreadsheetException;
};

class CircularReferenceException : public SpreadsheetException {
public:
    using SpreadsheetException::SpreadsheetException;

    // Message "Circular reference detected: " followed by the cell text.
    static CircularReferenceException create(
        const std::string& cellText, std::source_location where = std::source_location::current()) {
        return CircularReferenceException("Circular reference detected: " + cellText, where);
    }
};

}  // namespace spreadsheet::core::errors
