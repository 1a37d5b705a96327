#pragma once
// Files for the CSV tests: fixtures under tests/data/csv and small files
// written to the temporary folder.

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <unistd.h>

namespace tamborix::test {

inline std::string csvFixture(const char* name) { return std::string(TAMBORIX_TEST_DATA_DIR) + "/csv/" + name; }

inline std::string csvTempPath(const std::string& name) {
    const std::string file = "tamborix_csv_test_" + std::to_string(::getpid()) + "_" + name;
    return (std::filesystem::temp_directory_path() / file).string();
}

// Writes the bytes to a temporary file of that name and answers its path.
inline std::string writeCsvTemp(const std::string& name, const std::string& bytes) {
    std::string path = csvTempPath(name);
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
}

// The whole file as bytes; empty when it cannot be read.
inline std::string readFileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace tamborix::test
