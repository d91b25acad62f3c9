// The text helpers of the support module: control characters escaped for a one-line message.
#include <gtest/gtest.h>

#include <string>

#include "support/format.h"

namespace {

struct EscapeCase {
    std::string text;
    std::string json;  // as a model file's message shows it
    std::string c;     // as the console's error lines show it
};

TEST(EscapeControlCharacters, EachStyleByHand) {
    const EscapeCase cases[] = {
        {"plain text, no change", "plain text, no change", "plain text, no change"},
        {"", "", ""},
        {"1\n5", "1\\n5", "1\\n5"},
        {"a\tb\rc\fd", "a\\tb\\rc\\fd", "a\\tb\\rc\\fd"},
        {std::string("\b\v", 2), "\\b\\u000b", "\\x08\\v"},
        {std::string("x\0y", 3), "x\\u0000y", "x\\x00y"},
        {"\x1f\x7f", "\\u001f\\u007f", "\\x1f\\x7f"},
        {"back\\slash and \xc3\xa9", "back\\slash and \xc3\xa9", "back\\slash and \xc3\xa9"},  // bytes >= 0x80 kept
    };
    for (const EscapeCase& c : cases) {
        EXPECT_EQ(escape_control_characters(c.text, EscapeStyle::json), c.json);
        EXPECT_EQ(escape_control_characters(c.text, EscapeStyle::c), c.c);
    }
}

}  // namespace
