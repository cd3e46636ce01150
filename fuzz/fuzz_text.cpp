// Text helpers and the controller time conversion. The first byte picks the
// helper; each result is checked against what the helper promises: the
// number reading against a strtoull-based reference, number texts against
// printf and a round trip, cuts and splits against std::string positions
// (computed in 64 bits, so no wrap-around), the EUC-JP conversion by
// decoding its output again, the time conversion against its fixed layout.
#include <iconv.h>

#include <cstdint>
#include <cwchar>
#include <string>
#include <vector>

#include <fuzzer/FuzzedDataProvider.h>

#include "FuzzSupport.h"
#include "bridge/QmxDateTime.h"
#include "common/StringOperation.h"

namespace {

void CheckScan(FuzzedDataProvider& in) {
    // A bool selects 16 outright, because a free 32-bit value would hardly ever hit it. The other
    // branch lets zero, negative and huge radices through, so the reference has to settle those
    // the same way as StringToInt.
    const int32_t radix = in.ConsumeBool() ? 16 : in.ConsumeIntegral<int32_t>();
    // This takes all bytes that are left, so it has to come after the radix. The text may hold NUL
    // bytes and signs, or be empty.
    const std::string text = in.ConsumeRemainingBytesAsString();
    FUZZ_CHECK(StringToInt(text, radix) == fuzz::RefScanInt(text, radix), "StringToInt reads like scanf, saturated");
}

void CheckFormat(FuzzedDataProvider& in) {
    const int32_t value = in.ConsumeIntegral<int32_t>();
    // Only 1 asks for padding; -1, 0 and 2 are drawn to show that other values leave the text
    // alone.
    const int32_t pad = in.ConsumeIntegralInRange<int32_t>(-1, 2);
    const int32_t radix = in.ConsumeBool() ? 16 : in.ConsumeIntegral<int32_t>();
    // The longest text is "-2147483648", 11 characters and the terminator, so nothing is cut off.
    char expected[16];
    // Each radix other than 16 is expected to give decimal. Hexadecimal shows the 32 bits
    // unsigned, so -1 becomes "FFFFFFFF".
    if (radix == 16)
        std::snprintf(expected, sizeof expected, "%X", static_cast<unsigned>(value));
    else
        std::snprintf(expected, sizeof expected, "%d", value);
    std::string reference = expected;
    // The length of the text counts, not the size of the value: 10 in hexadecimal is "A" and
    // becomes "0A", while -5 in decimal already has two characters and stays "-5".
    if (pad == 1 && reference.size() == 1) reference.insert(0, "0");
    const std::string text = IntToString(value, radix, pad);
    FUZZ_CHECK(text == reference, "IntToString writes like printf, one-digit texts padded on request");
    // For -1 with radix 16 this demands that "FFFFFFFF" reads back as -1 and is not held at the
    // largest int32_t. A padded "0A" must still read as 10.
    FUZZ_CHECK(StringToInt(text, radix) == value, "a number text reads back as the number");
}

void CheckSplit(FuzzedDataProvider& in) {
    const std::string delimiter = in.ConsumeRandomLengthString(8);
    const std::string text = in.ConsumeRemainingBytesAsString();
    const std::string left = GetLeftString(text, delimiter);
    const std::string right = GetRightString(text, delimiter);
    // std::string::find reports an empty delimiter at index 0, so that case is set to "not found"
    // by hand.
    const size_t pos = delimiter.empty() ? std::string::npos : text.find(delimiter);
    if (pos == std::string::npos) {
        FUZZ_CHECK(left.empty() && right.empty(), "no delimiter: both sides empty");
        return;
    }
    // "a=b=c" cut at "=" must give "a" and "b=c".
    FUZZ_CHECK(left + delimiter + right == text, "left, delimiter and right make the text again");
    // Joining alone would also accept a cut at the last delimiter, "a=b" and "c"; here the left
    // part may not contain one.
    FUZZ_CHECK(left.find(delimiter) == std::string::npos, "the split is at the first delimiter");
}

void CheckCut(FuzzedDataProvider& in) {
    // Full-range numbers reach sums beyond 32 bits; the range 0 to 64 makes it likely that
    // position and count fall inside a short text.
    const uint32_t position = in.ConsumeBool() ? in.ConsumeIntegral<uint32_t>() : in.ConsumeIntegralInRange<uint32_t>(0, 64);
    const uint32_t count = in.ConsumeBool() ? in.ConsumeIntegral<uint32_t>() : in.ConsumeIntegralInRange<uint32_t>(0, 64);
    const std::string replacement = in.ConsumeRandomLengthString(8);
    const std::string text = in.ConsumeRemainingBytesAsString();

    const uint64_t length = text.size();
    // A count of 0 stands for the whole length, not for the rest after the position. With
    // "abcdef", position 0 and count 0 give all six bytes, but position 2 and count 0 ask for
    // bytes 2 to 8 and so expect empty text.
    const uint64_t wanted = count == 0 ? length : count;
    const std::string sub = GetSubString(text, position, count);
    if (text.empty() || position + wanted > length)
        FUZZ_CHECK(sub.empty(), "GetSubString: out of range gives empty text");
    else
        FUZZ_CHECK(sub == text.substr(position, static_cast<size_t>(wanted)), "GetSubString: the range asked for");

    const std::string replaced = GetReplaceString(text, position, replacement);
    // A position equal to the length is still valid here and appends; only one beyond it is out of
    // range.
    if (text.empty() || position > length) {
        FUZZ_CHECK(replaced.empty(), "GetReplaceString: out of range gives empty text");
    } else {
        const size_t p = position;
        // At the end there is no byte to replace. "abc" with "XY" at position 1 gives "aXYc", 3 -
        // 1 + 2 = 4 bytes; at position 3 it gives "abcXY", 3 - 0 + 2 = 5 bytes.
        const size_t cut = p < text.size() ? 1 : 0;
        FUZZ_CHECK(replaced.size() == text.size() - cut + replacement.size(), "GetReplaceString: one byte replaced");
        FUZZ_CHECK(replaced.compare(0, p, text, 0, p) == 0 && replaced.compare(p, replacement.size(), replacement) == 0 &&
                       replaced.compare(p + replacement.size(), std::string::npos, text, p + cut, std::string::npos) == 0,
                   "GetReplaceString: bytes before and after the position kept");
    }
}

void CheckEnclosed(FuzzedDataProvider& in) {
    const std::string open = in.ConsumeRandomLengthString(4);
    const std::string close = in.ConsumeRandomLengthString(4);
    const std::string text = in.ConsumeRemainingBytesAsString();
    const std::string inner = GetEnclosedString(text, open, close);
    // An empty result is accepted without further checks: it can mean a missing mark, an empty
    // mark or two marks side by side.
    if (inner.empty()) return;
    const size_t at = text.find(open);
    FUZZ_CHECK(!open.empty() && !close.empty() && at != std::string::npos, "enclosed text needs both marks");
    // With marks "[" and "]", the text "a[bc]d]" gives "bc", and the three bytes from index 2 must
    // be "bc]".
    FUZZ_CHECK(text.compare(at + open.size(), inner.size() + close.size(), inner + close) == 0,
               "enclosed text follows the first opening mark up to the first closing mark");
    // The comparison above would also accept "bc]d", which runs on to the second closing mark.
    FUZZ_CHECK(inner.find(close) == std::string::npos, "enclosed text stops at the first closing mark");
}

void CheckWide(FuzzedDataProvider& in) {
    std::vector<wchar_t> wide;
    while (in.remaining_bytes() > 0 && wide.size() < 256) {
        // The ranges steer the mix: ASCII including 0, the rest of the 16-bit range, the block
        // with kana and common kanji, and free 32-bit values that need not be characters at all.
        switch (in.ConsumeIntegralInRange(0, 3)) {
            case 0: wide.push_back(static_cast<wchar_t>(in.ConsumeIntegralInRange<int32_t>(0, 0x7F))); break;
            case 1: wide.push_back(static_cast<wchar_t>(in.ConsumeIntegralInRange<int32_t>(0x80, 0xFFFF))); break;
            case 2: wide.push_back(static_cast<wchar_t>(in.ConsumeIntegralInRange<int32_t>(0x3000, 0x9FFF))); break;
            default: wide.push_back(static_cast<wchar_t>(in.ConsumeIntegral<int32_t>())); break;
        }
    }
    wide.push_back(L'\0');
    // A drawn 0 ends the text early, so the length is measured again and not taken from the
    // vector's size.
    const size_t length = std::wcslen(wide.data());
    const std::string text = WideCharToChar(wide.data());

    bool ascii = true;
    // The test for above 0 keeps out negative values where wchar_t is signed. An empty text counts
    // as ASCII and must convert to empty text.
    for (size_t i = 0; i < length; ++i) ascii = ascii && wide[i] > 0 && wide[i] < 0x80;
    if (ascii) {
        FUZZ_CHECK(text == std::string(wide.begin(), wide.begin() + static_cast<long>(length)),
                   "ASCII passes unchanged");
        return;
    }
    // The output decodes as EUC-JP into one character per input character:
    // the character itself, or '?' where it has no EUC-JP form.
    static iconv_t back = ::iconv_open("WCHAR_T", "EUC-JP");
    // The descriptor is static and stays open for later inputs, so the call after this one resets
    // its conversion state before each use.
    FUZZ_CHECK(back != reinterpret_cast<iconv_t>(-1), "EUC-JP decoder available");
    ::iconv(back, nullptr, nullptr, nullptr, nullptr);
    // An EUC-JP character takes at least one byte, so one element per byte is always enough room;
    // the extra one keeps the buffer from being empty.
    std::vector<wchar_t> decoded(text.size() + 1);
    char* src = const_cast<char*>(text.data());
    size_t srcLeft = text.size();
    char* dst = reinterpret_cast<char*>(decoded.data());
    size_t dstLeft = decoded.size() * sizeof(wchar_t);
    FUZZ_CHECK(::iconv(back, &src, &srcLeft, &dst, &dstLeft) != static_cast<size_t>(-1) && srcLeft == 0,
               "WideCharToChar writes valid EUC-JP");
    // iconv moved dst past the last character written, so the distance from the start is the
    // number of characters.
    const size_t count = static_cast<size_t>(reinterpret_cast<wchar_t*>(dst) - decoded.data());
    // The loop below pairs decoded[i] with wide[i], which is only right when both counts agree.
    FUZZ_CHECK(count == length, "one EUC-JP character per wide character");
    // The converter folds YEN SIGN and OVERLINE into the JIS-Roman bytes 5C
    // and 7E, which read back as backslash and tilde.
    for (size_t i = 0; i < count; ++i)
        FUZZ_CHECK(decoded[i] == wide[i] || decoded[i] == L'?' || (wide[i] == 0xA5 && decoded[i] == L'\\') ||
                       (wide[i] == 0x203E && decoded[i] == L'~'),
                   "each character kept or replaced by '?'");
}

void CheckTime(FuzzedDataProvider& in) {
    const std::string text = in.ConsumeRemainingBytesAsString();
    const std::string time = ConvertTimeString(text);
    // Nineteen bytes are ten for the date, one separator and eight for the clock, as in
    // "2026-12-16 13:50:14". Longer texts are allowed and lose their tail.
    if (text.size() < 19) {
        FUZZ_CHECK(time.empty(), "a text shorter than a time converts to empty text");
        return;
    }
    FUZZ_CHECK(time.size() == 19 && time[10] == ' ', "a converted time has 19 bytes, a blank at index 10");
    // Index 10 is left out because the separator is replaced: "2026-12-16T13:50:14.123" must give
    // "2026-12-16 13:50:14". The bytes need not be digits, since only copying is checked.
    FUZZ_CHECK(time.compare(0, 10, text, 0, 10) == 0 && time.compare(11, 8, text, 11, 8) == 0,
               "date and clock bytes are the text's");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    // The range and the case labels belong together, with 6 going to the default. Widening the
    // range also sends saved inputs to other checks.
    switch (in.ConsumeIntegralInRange(0, 6)) {
        case 0: CheckScan(in); break;
        case 1: CheckFormat(in); break;
        case 2: CheckSplit(in); break;
        case 3: CheckCut(in); break;
        case 4: CheckEnclosed(in); break;
        case 5: CheckWide(in); break;
        default: CheckTime(in); break;
    }
    // Zero tells libFuzzer that the input may be kept in its corpus.
    return 0;
}
