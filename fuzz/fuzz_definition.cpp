// Definition-file loader: the fuzzed bytes are the file <QmxDir>/data/qmxsmsrv.conf
// (the first byte chooses Japanese texts on or off). The loaded table is
// compared with a reference reading of the file format: sections [0xCCCCDDDD]
// (hexadecimal digits only) with class 1..7F and code 1..FFFF, at most
// QMX_MAX_TARGET_EVENTS of them, f/w/i texts after the first '=' when
// Japanese texts are on, nothing but comments and blank lines before the
// first section. A refused file is reported once as invalid; an accepted one
// not at all.
#include <cstdint>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "common/LogFile.h"
#include "common/SettingExt.h"
#include "report/Report.h"
#include "report/Setting.h"
#include "service/qmxsmsrv.h"

namespace {

struct RefEntry {
    WORD cls = 0;
    WORD code = 0;
    std::string critical, warning, information;
};

std::string Enclosed(const std::string& line) {
    size_t open = line.find('[');
    if (open == std::string::npos || open + 1 == line.size()) return std::string();
    std::string right = line.substr(open + 1);
    size_t close = right.find(']');
    return close == std::string::npos ? std::string() : right.substr(0, close);
}

std::string AfterEquals(const std::string& line) {
    size_t eq = line.find('=');
    return eq == std::string::npos ? std::string() : line.substr(eq + 1);
}

// A section value is blanks, an optional 0x, hexadecimal digits and blanks;
// any other character refuses the file.
bool HexValueOnly(const std::string& text) {
    const size_t first = text.find_first_not_of(" \t");
    if (first == std::string::npos) return false;
    const size_t last = text.find_last_not_of(" \t");
    std::string core = text.substr(first, last - first + 1);
    if (core.size() >= 2 && core[0] == '0' && (core[1] == 'x' || core[1] == 'X')) core = core.substr(2);
    return !core.empty() && core.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos;
}

// 1 with the table when the file is accepted, 0 when it is refused.
int ReferenceLoad(const std::string& file, bool japanese, std::vector<RefEntry>& table) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < file.size()) {
        size_t end = file.find('\n', start);
        if (end == std::string::npos) end = file.size();
        lines.push_back(file.substr(start, end - start));
        start = end + 1;
    }
    for (const std::string& line : lines) {
        if (line.empty() || line[0] == '#') continue;
        if (line[0] == '[') {
            if (table.size() == QMX_MAX_TARGET_EVENTS) return 0;
            const std::string enclosed = Enclosed(line);
            if (!HexValueOnly(enclosed)) return 0;
            const uint32_t value = static_cast<uint32_t>(fuzz::RefScanInt(enclosed, 16));
            RefEntry entry;
            entry.cls = static_cast<WORD>(value >> 16);
            entry.code = static_cast<WORD>(value & 0xFFFF);
            if (value == 0 || (value >> 16) < 1 || (value >> 16) > 0x7F || entry.code == 0) return 0;
            table.push_back(entry);
            continue;
        }
        if (table.empty()) return 0;
        if (!japanese) continue;
        if (line[0] == 'f') table.back().critical = AfterEquals(line);
        if (line[0] == 'w') table.back().warning = AfterEquals(line);
        if (line[0] == 'i') table.back().information = AfterEquals(line);
    }
    return table.empty() ? 0 : 1;
}

struct Indication {
    DWORD id;
    std::string source;
    std::vector<std::string> strings;
};
std::vector<Indication> g_indications;

void Capture(INDICATIONINFO info) {
    Indication seen{info.dwEventID, info.pszSource ? info.pszSource : "(null)", {}};
    FUZZ_CHECK(info.ppszStrings != nullptr, "an indication carries its five strings");
    for (int i = 0; i < 5; ++i) {
        FUZZ_CHECK(info.ppszStrings[i] != nullptr, "no string of an indication is null");
        seen.strings.emplace_back(info.ppszStrings[i]);
    }
    g_indications.push_back(seen);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    g_strQmxDir = fuzz::QmxDir();
    g_strLogFilePath.clear();  // the flow log is not under test here
    g_SendIndication = &Capture;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const bool japanese = (data[0] & 1) != 0;
    const std::string file(reinterpret_cast<const char*>(data) + 1, size - 1);
    fuzz::WriteFile(g_strQmxDir + "/data/qmxsmsrv.conf", file);
    g_bJapaneseMessage = japanese ? 1 : 0;
    g_indications.clear();

    const int result = GetTargetEventInfo();

    std::vector<RefEntry> expected;
    const int expectedResult = ReferenceLoad(file, japanese, expected);
    FUZZ_CHECK(result == expectedResult, "the loader accepts exactly the files the format allows");
    if (result == 0) {
        FUZZ_CHECK(g_indications.size() == 1, "a refused file is reported once");
        FUZZ_CHECK(g_indications[0].id == 0xC000238D, "the refusal has the definition-file event ID");
        FUZZ_CHECK(g_indications[0].strings[0] == "Definition File(qmxsmsrv.conf) Invalid",
                   "the refusal says the file is invalid");
        return 0;
    }
    FUZZ_CHECK(g_indications.empty(), "an accepted file is not reported");
    for (size_t i = 0; i < QMX_MAX_TARGET_EVENTS; ++i) {
        const TARGETEVENTINFO& got = g_tagTargetEvent[i];
        if (i >= expected.size()) {
            FUZZ_CHECK(got.wEventClass == 0 && got.wEventCode == 0 && got.strCriticalText.empty() &&
                           got.strWarningText.empty() && got.strInformationText.empty(),
                       "entries past the loaded sections are empty (end marker)");
            continue;
        }
        FUZZ_CHECK(got.wEventClass >= 1 && got.wEventClass <= 0x7F, "loaded class within 1..7F");
        FUZZ_CHECK(got.wEventCode >= 1, "loaded code within 1..FFFF");
        FUZZ_CHECK(got.wEventClass == expected[i].cls && got.wEventCode == expected[i].code,
                   "class and code as the section header gives them");
        FUZZ_CHECK(got.strCriticalText == expected[i].critical && got.strWarningText == expected[i].warning &&
                       got.strInformationText == expected[i].information,
                   "texts are the last f/w/i line of the section (Japanese only)");
    }
    return 0;
}
