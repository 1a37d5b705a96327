#pragma once
// What a failed call of the CSV files' reading and writing tells the user:
// the words for its errno, and a seam through which tests make one of those
// calls fail with a chosen errno (permission bits do not stop a process run
// as root, and a full disk cannot be had on demand).

#include <filesystem>
#include <string>

namespace spreadsheet::services::persistence {

// The file calls of a CSV load and save, in the order a save makes them.
enum class FileCall {
    OpenForRead,      // the file a load reads
    CheckTarget,      // whether an existing file may be written over
    CreateTemporary,  // the temporary file beside the target
    Write,            // the bytes of the temporary file
    Sync,             // making them durable
    Rename,           // the temporary file put in the target's place
};

// The reason a file call failed with `error` (an errno), in words: "File not
// found" for a file to read that is not there, "No such folder" for a file
// to write whose folder is not there, "Is a folder, not a file",
// "Permission denied", "Read-only file system", "No space left on device",
// else the system's text for the errno.
std::string fileErrorReason(FileCall call, int error);
// The same for a call of a save that replaces `target`: a permission the
// target's folder lacks (the temporary file is made there, and put in the
// target's place there) names that folder, since the file itself may well
// be writable.
std::string saveErrorReason(FileCall call, int error, const std::filesystem::path& target);

// Test seam: every later `call` fails with `error` as if the system had
// answered so, until the same is done with 0. Process-wide.
void failFileCallForTesting(FileCall call, int error);
// The errno injected for `call`, else 0.
int injectedFileError(FileCall call);

}  // namespace spreadsheet::services::persistence
