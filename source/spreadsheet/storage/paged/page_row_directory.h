#pragma once
// The row directory of a version-4 page file, for code that writes such a file
// from parts of another one's bytes rather than from a Page.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace spreadsheet::storage::paged {

// Appends the directory's fields for `rowCount` rows, its offsets still zero;
// it must follow the file's header directly.
void appendRowDirectorySpace(std::string& out, int32_t rowCount);

// Writes the offsets of every kRowDirectoryStride-th row (`rowStarts`) into the
// directory appendRowDirectorySpace made, or switches the directory off when
// they are not as many as it has room for or one does not fit its field.
void fillRowDirectory(std::string& bytes, const std::vector<size_t>& rowStarts, int32_t rowCount);

}  // namespace spreadsheet::storage::paged
