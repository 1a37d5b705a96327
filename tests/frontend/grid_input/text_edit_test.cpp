/*
 * Checks that caret steps, bounded copies and replacements on UTF-16 text keep surrogate pairs
 * whole and stay within the text and the buffer.
 */
#include <gtest/gtest.h>

#include <string>

#include "grid/text_edit.h"

namespace {

TEST(TextEdit, StepsAndCutsNeverSplitASurrogatePair) {
    const std::u16string text = u"a\U0001F600b";  // a, pair (2 units), b
    EXPECT_EQ(TextEdit_NextStop(text.c_str(), 1), 3);
    EXPECT_EQ(TextEdit_PrevStop(text.c_str(), 3), 1);
    EXPECT_EQ(TextEdit_Snap(text.c_str(), 2), 1);
    EXPECT_EQ(TextEdit_Snap(text.c_str(), 9), 4);

    WCHAR buffer[4];
    TextEdit_CopyBounded(buffer, 3, text);  // room for two units: the pair would be split
    EXPECT_EQ(std::u16string(buffer), u"a");
    TextEdit_CopyBounded(buffer, 4, text);
    EXPECT_EQ(std::u16string(buffer), u"a\U0001F600");

    // The pair fills units 254 and 255, but 256 units with the terminator leave room for 255, so
    // the copy stops at 254.
    std::u16string longText(300, u'x');
    longText[254] = 0xD83D;
    longText[255] = 0xDE00;
    WCHAR message[256];
    TextEdit_CopyBounded(message, 256, longText);
    EXPECT_EQ(TextEdit_Length(message), 254);

    WCHAR* owned = nullptr;
    ASSERT_TRUE(TextEdit_Replace(&owned, 0, 0, u"hello", 5));
    // Replaces the half-open span 1 to 4, ell, with ipp; the caller frees the final buffer.
    ASSERT_TRUE(TextEdit_Replace(&owned, 1, 4, u"ipp", 3));
    EXPECT_EQ(std::u16string(owned), u"hippo");
    ASSERT_TRUE(TextEdit_Replace(&owned, 3, 99, nullptr, 0));  // ends past the text are held to it
    EXPECT_EQ(std::u16string(owned), u"hip");
    delete[] owned;
}

}  // namespace
