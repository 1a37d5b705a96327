#pragma once
// Folders the engine keeps its own files in on this platform.

#include <filesystem>

namespace spreadsheet::core {

// The shared folder for large temporary files: $TMPDIR, or /var/tmp (on
// disk, kept across restarts) when $TMPDIR is unset, empty, relative or
// longer than 4096 bytes.
std::filesystem::path sharedTempFolder();

// The user's private temporary folder, "tamborix-<uid>" below
// sharedTempFolder(), where the engine keeps every file of its own (paged
// stores, the index cache, formula histories, staging of saves).
// Created with mode 0700 when missing; an existing one must be a real folder
// (not a link) owned by the current user, and is narrowed to mode 0700.
// Raises an EngineException naming the folder when it cannot be used.
std::filesystem::path privateTempFolder();

}  // namespace spreadsheet::core
