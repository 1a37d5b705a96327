#pragma once
// Files for the CSV tests: fixtures under tests/data/csv and small files
// written to the temporary folder.

#include <filesystem>
#include <fstream>
#include <string>

namespace tamborix::test {

inline std::string csvFixture(const char* name) { return std::string(TAMBORIX_TEST_DATA_DIR) + "/csv/" + name; }

inline std::string csvTempPath(const std::string& name) {
    return (std::filesystem::temp_directory_path() / ("tamborix_csv_test_" + name)).string();
}

// Writes the bytes to a temporary file of that name and answers its path.
inline std::string writeCsvTemp(const std::string& name, const std::string& bytes) {
    std::string path = csvTempPath(name);
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
}

}  // namespace tamborix::test
