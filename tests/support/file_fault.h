#pragma once
// Makes one file call of the CSV loads and saves fail with an errno for the
// scope of a test: permission bits do not stop a test run as root, and a
// full disk cannot be had on demand.

#include "spreadsheet/services/persistence/file_errors.h"

namespace tamborix::test {

class FileFault {
public:
    using FileCall = spreadsheet::services::persistence::FileCall;

    FileFault(FileCall call, int error) : call_(call) {
        spreadsheet::services::persistence::failFileCallForTesting(call, error);
    }
    ~FileFault() { spreadsheet::services::persistence::failFileCallForTesting(call_, 0); }
    FileFault(const FileFault&) = delete;
    FileFault& operator=(const FileFault&) = delete;

private:
    FileCall call_;
};

}  // namespace tamborix::test
