#pragma once
// A CSV text of a header "c0,c1,..." and one row "0,1,..." of `columns` columns.

#include <string>

namespace tamborix::test {

inline std::string wideCsv(int columns) {
    std::string header = "c0", row = "0";
    for (int column = 1; column < columns; ++column) {
        header += ",c" + std::to_string(column);
        row += "," + std::to_string(column);
    }
    return header + "\n" + row + "\n";
}

}  // namespace tamborix::test
