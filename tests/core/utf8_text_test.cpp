#include <gtest/gtest.h>

#include <string>

#include "spreadsheet/core/types/printf_text.h"

using spreadsheet::core::types::isValidUtf8;

namespace {

// Runs of ASCII are passed over eight bytes at a time: a sequence that is not
// UTF-8 is found wherever it stands against such a run, and a well-formed one
// is accepted there.
TEST(Utf8Check, FindsEveryMalformedSequenceAroundRunsOfAscii) {
    const std::string run(13, 'a');
    struct Case {
        std::string bytes;
        bool valid;
    };
    const Case sequences[] = {
        {"\xC3\xA9", true},          {"\xE2\x82\xAC", true},     {"\xF0\x9F\x98\x80", true},
        {"\xC3", false},             {"\xC0\xAF", false},        {"\xED\xA0\x80", false},
        {"\xF4\x90\x80\x80", false}, {"\xFF", false},           {"\x80", false},
    };
    for (const Case& c : sequences) {
        for (size_t before : {size_t{0}, size_t{7}, size_t{8}, size_t{9}, size_t{13}}) {
            for (size_t after : {size_t{0}, size_t{1}, size_t{13}}) {
                const std::string text = run.substr(0, before) + c.bytes + run.substr(0, after);
                EXPECT_EQ(isValidUtf8(text), c.valid) << before << " bytes, the sequence, " << after << " bytes";
            }
        }
    }
    EXPECT_TRUE(isValidUtf8(""));
    EXPECT_TRUE(isValidUtf8(std::string(64, 'z')));
    // A sequence cut off by the text's end, after a run.
    EXPECT_FALSE(isValidUtf8(run + run + "\xF0\x9F\x98"));
}

}  // namespace
