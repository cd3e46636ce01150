// Text helpers: formatting, parsing, cutting and the EUC-JP conversion.
#include <gtest/gtest.h>

#include <climits>
#include <string>

#include "common/StringOperation.h"

namespace {

// A pad of 1 brings a single digit up to two (5 gives "05", hexadecimal 10 gives "0A") and leaves
// longer results and "-5" alone; a pad of 2 adds nothing to "7". Radix 16 prints the 32-bit
// pattern without a sign, so -1 becomes "FFFFFFFF".
TEST(IntToStringTest, RadixAndPadding) {
    struct Case {
        int32_t value, radix, pad;
        const char* expected;
    } cases[] = {
        {5, 10, 1, "05"},   {10, 10, 1, "10"},   {-5, 10, 1, "-5"},  {5, 10, 0, "5"},
        {0, 10, 1, "00"},   {10, 16, 1, "0A"},   {255, 16, 1, "FF"}, {-1, 16, 1, "FFFFFFFF"},
        {0, 16, 1, "00"},   {0x1B3, 16, 1, "1B3"}, {12, 8, 0, "12"},  {7, 10, 2, "7"},
        {INT32_MIN, 10, 1, "-2147483648"}, {static_cast<int32_t>(0xC000238D), 16, 1, "C000238D"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(IntToString(c.value, c.radix, c.pad), c.expected) << c.value << " " << c.radix << " " << c.pad;
}

// Leading blanks and a sign are accepted, parsing stops at the first character that is no digit,
// and text without digits gives 0. Decimal input is held to the int32_t range: 2147483648 gives
// INT32_MAX. Hexadecimal input fills all 32 bits, so FFFFFFFF gives -1, and the longer 1FFFFFFFF
// gives the same.
TEST(StringToIntTest, ScanfLikeParsingWithSaturation) {
    struct Case {
        const char* text;
        int32_t radix;
        int32_t expected;
    } cases[] = {
        {"  42abc", 10, 42},
        {"abc", 10, 0},
        {"", 10, 0},
        {"   ", 10, 0},
        {"-17", 10, -17},
        {"+8", 10, 8},
        {"- 5", 10, 0},
        {"2147483647", 10, INT32_MAX},
        {"2147483648", 10, INT32_MAX},
        {"99999999999999999999", 10, INT32_MAX},
        {"-2147483648", 10, INT32_MIN},
        {"-99999999999", 10, INT32_MIN},
        {"1F", 16, 31},
        {"0x1F", 16, 31},
        {" 0X00130120]", 16, 0x00130120},
        {"FFFFFFFF", 16, -1},
        {"1FFFFFFFF", 16, -1},
        {"-1", 16, -1},
        {"0xZ", 16, 0},
        {"g", 16, 0},
        {"", 16, 0},
        {"12", 8, 12},
    };
    for (const Case& c : cases)
        EXPECT_EQ(StringToInt(c.text, c.radix), c.expected) << "'" << c.text << "' radix " << c.radix;
}

// The cut is made at the first delimiter, matched as a whole: "a=b=c" gives "a" and "b=c". If the
// delimiter is empty or not found, both sides are empty, so an empty left part alone does not tell
// "=x" from "novalue".
TEST(CutTest, LeftRightAndEnclosed) {
    struct Case {
        const char* text;
        const char* delimiter;
        const char* left;
        const char* right;
    } cases[] = {
        {"key=value", "=", "key", "value"},
        {"a=b=c", "=", "a", "b=c"},
        {"novalue", "=", "", ""},
        {"=x", "=", "", "x"},
        {"x=", "=", "x", ""},
        {"ProLiant iLO 5", "iLO", "ProLiant ", " 5"},
        {"abc", "", "", ""},
        {"", "=", "", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(GetLeftString(c.text, c.delimiter), c.left) << c.text;
        EXPECT_EQ(GetRightString(c.text, c.delimiter), c.right) << c.text;
    }
    // The first opening mark and the closing mark after it count. An empty result may mean "[]" or
    // a missing mark.
    struct Enclosed {
        const char* text;
        const char* expected;
    } enclosed[] = {
        {"[Section] x", "Section"}, {"[]", ""}, {"[Section", ""}, {"Section]", ""}, {"a[b]c[d]", "b"},
    };
    for (const Enclosed& e : enclosed) EXPECT_EQ(GetEnclosedString(e.text, "[", "]"), e.expected) << e.text;
    EXPECT_EQ(GetEnclosedString("[x]", "", "]"), "");
    EXPECT_EQ(GetEnclosedString("[x]", "[", ""), "");
}

TEST(CutTest, SubStringAndReplaceHaveNoPartialResults) {
    // A range that runs past the end gives an empty string, not a shortened one: position 4 with
    // count 3 needs 7 of 6 characters. Count 0 returns the whole text at position 0 only. In the
    // 0xFFFFFFFF cases position plus count wraps to 1 in 32 bits, so a bounds check on the plain
    // sum would wrongly pass.
    struct Sub {
        const char* text;
        uint32_t position, count;
        const char* expected;
    } subs[] = {
        {"abcdef", 2, 3, "cde"},   {"abcdef", 4, 3, ""},        {"abcdef", 0, 0, "abcdef"},
        {"abcdef", 1, 0, ""},      {"abcdef", 6, 0, ""},        {"abcdef", 5, 1, "f"},
        {"", 0, 0, ""},            {"abcdef", 0xFFFFFFFFu, 2, ""}, {"abcdef", 2, 0xFFFFFFFFu, ""},
        {"2021-07-15T08:09:10Z", 0, 10, "2021-07-15"},
    };
    for (const Sub& s : subs)
        EXPECT_EQ(GetSubString(s.text, s.position, s.count), s.expected) << s.text << " " << s.position << " " << s.count;
    // Exactly one character is replaced, by a text of any length; an empty one deletes it. A
    // position equal to the length appends ("abc" at 3 gives "abcd"), one further gives an empty
    // string, and so does empty text even at position 0.
    struct Replace {
        const char* text;
        uint32_t position;
        const char* replacement;
        const char* expected;
    } replaces[] = {
        {"abc", 1, "XY", "aXYc"}, {"abc", 3, "d", "abcd"}, {"abc", 4, "d", ""},
        {"abc", 1, "", "ac"},     {"", 0, "x", ""},        {"abc", 0xFFFFFFFFu, "x", ""},
        {"2021-07-15T08", 10, " ", "2021-07-15 08"},
    };
    for (const Replace& r : replaces)
        EXPECT_EQ(GetReplaceString(r.text, r.position, r.replacement), r.expected) << r.text << " " << r.position;
}

// Each character without an EUC-JP form must leave exactly one question mark, so that losses stay
// visible. The output may be longer than the input: kanji and kana take two bytes here, and the
// supplementary plane takes three, starting with 8F.
TEST(WideCharToCharTest, ConvertsToEucJpWithQuestionMarksForUnmappable) {
    struct Case {
        const wchar_t* wide;
        std::string expected;
    } cases[] = {
        {nullptr, ""},
        {L"", ""},
        {L"Fan failure", "Fan failure"},
        {L"\u65e5\u672c", "\xC6\xFC\xCB\xDC"},               // 日本
        {L"\u30d5\u30a1\u30f3", "\xA5\xD5\xA5\xA1\xA5\xF3"},  // ファン
        {L"\uff71", "\x8E\xB1"},                             // half-width katakana
        {L"A\U0001F600B", "A?B"},                           // no EUC-JP form
        {L"\uac00\u65e5", "?\xC6\xFC"},                    // Hangul has none
        {L"\u00e9", "\x8F\xAB\xB1"},                      // supplementary kanji plane
        {L"\U0001F600\U0001F600", "??"},
        // Language tags, which the C library's converter drops silently.
        {L"\U000E0000", "?"},
        {L"A\U000E0001\u65e5\U000E007FB", "A?\xC6\xFC?B"},
        {L"\U000DFFFF\U000E0080", "??"},  // just outside them: no form either
    };
    for (const Case& c : cases) EXPECT_EQ(WideCharToChar(c.wide), c.expected);

    // 5000 characters at two bytes each must give 10000 bytes, which shows that long text is
    // neither cut off nor limited to one byte per character.
    std::wstring longText(5000, L'\u3042');  // あ, two bytes each
    std::string converted = WideCharToChar(longText.c_str());
    ASSERT_EQ(converted.size(), 10000u);
    EXPECT_EQ(converted.substr(0, 2), "\xA4\xA2");
}

}  // namespace
