// The ledger's progress record as text (layout in LedgerRecord.h).
#include "report/LedgerRecord.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace {

std::string Escape(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        if (c == '%' || c == '|' || c == '\n' || c == '\r' || c == 0) {
            char hex[4];
            std::snprintf(hex, sizeof hex, "%%%02X", c);
            out += hex;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// The previous release read "%" followed by up to two hex digits this way;
// kept, so a text it wrote reads the same.
std::string Unescape(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            unsigned value = 0;
            if (std::sscanf(text.c_str() + i + 1, "%2X", &value) == 1) {
                out += static_cast<char>(value);
                i += 2;
                continue;
            }
        }
        out += text[i];
    }
    return out;
}

std::vector<std::string> Split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        size_t end = text.find(separator, start);
        parts.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return parts;
}

std::string Hex64(uint64_t value) {
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(value));
    return text;
}

uint64_t Checksum(const std::string& text) {
    uint64_t hash = 14695981039346656037ULL;
    for (unsigned char c : text) {
        hash ^= c;
        hash *= 1099511628211ULL;
    }
    return hash;
}

// Field positions of the layout.
enum Field {
    kTag,
    kState,
    kSerial,
    kNumber,
    kCreated,
    kUpdated,
    kClass,
    kCode,
    kRepaired,
    kDoneTime,
    kDoneSlot,
    kDoneSerial,
    kRegion,
    kRegionTime,
    kMarkNumber,
    kMarkCreated,
    kMarkClass,
    kMarkCode,
    kRegionSlot,
    kRegionSerial,
    kExtra,
    kFieldCount
};

}  // namespace

bool ParseLedgerNumber(const std::string& text, unsigned long long& value, int base) {
    if (text.empty()) return false;
    char* end = nullptr;
    errno = 0;
    value = std::strtoull(text.c_str(), &end, base);
    return errno == 0 && end && *end == '\0';
}

std::string FingerprintListText(const std::vector<uint64_t>& fps) {
    std::string text;
    text.reserve(fps.size() * 17);
    for (size_t i = 0; i < fps.size(); ++i) {
        if (i) text += ',';
        text += Hex64(fps[i]);
    }
    return text;
}

std::vector<uint64_t> ParseFingerprintList(const std::string& text) {
    std::vector<uint64_t> fps;
    if (text.empty()) return fps;
    for (const std::string& part : Split(text, ',')) {
        unsigned long long value = 0;
        if (ParseLedgerNumber(part, value, 16)) fps.push_back(value);
    }
    std::sort(fps.begin(), fps.end());
    return fps;
}

std::string EncodeLedgerRecord(const LedgerRecord& r) {
    std::string text = "R1|";
    text += r.state;
    text += '|' + std::to_string(r.serial);
    text += '|' + std::to_string(r.number) + '|' + Escape(r.created) + '|' + Escape(r.updated) + '|' +
            std::to_string(r.eventClass) + '|' + std::to_string(r.eventCode) + '|' +
            std::to_string(r.repaired != 0 ? 1 : 0);
    text += '|' + Escape(r.doneTime) + '|' + std::to_string(r.doneSlot) + '|' + std::to_string(r.doneSerial);
    if (r.region) {
        text += "|1|" + Escape(r.regionTime) + '|' + std::to_string(r.markNumber) + '|' + Escape(r.markCreated) + '|' +
                std::to_string(r.markClass) + '|' + std::to_string(r.markCode) + '|' + std::to_string(r.regionSlot) +
                '|' + std::to_string(r.regionSerial) + '|' + FingerprintListText(r.extra);
    } else {
        text += "|0||||||||";
    }
    return text;
}

bool DecodeLedgerRecord(const std::string& fields, LedgerRecord& record) {
    const std::vector<std::string> f = Split(fields, '|');
    if (f.size() != kFieldCount || f[kTag] != "R1" || (f[kState] != "P" && f[kState] != "D" && f[kState] != "A") ||
        (f[kRegion] != "0" && f[kRegion] != "1"))
        return false;
    unsigned long long serial, number, cls, code, repaired, doneSlot, doneSerial;
    if (!ParseLedgerNumber(f[kSerial], serial) || !ParseLedgerNumber(f[kNumber], number) ||
        !ParseLedgerNumber(f[kClass], cls) || !ParseLedgerNumber(f[kCode], code) ||
        !ParseLedgerNumber(f[kRepaired], repaired) || !ParseLedgerNumber(f[kDoneSlot], doneSlot) ||
        !ParseLedgerNumber(f[kDoneSerial], doneSerial))
        return false;
    LedgerRecord r;
    r.state = f[kState][0];
    r.serial = static_cast<unsigned long>(serial);
    // Negative numbers were written signed and read through strtoull.
    r.number = static_cast<int32_t>(static_cast<uint32_t>(number));
    r.created = Unescape(f[kCreated]);
    r.updated = Unescape(f[kUpdated]);
    r.eventClass = static_cast<WORD>(cls & 0xFFFF);
    r.eventCode = static_cast<WORD>(code & 0xFFFF);
    r.repaired = repaired != 0 ? 1 : 0;
    r.doneTime = Unescape(f[kDoneTime]);
    r.doneSlot = static_cast<unsigned>(doneSlot);
    r.doneSerial = static_cast<unsigned long>(doneSerial);
    // A region whose numbers do not read is no region: the pass starts over.
    unsigned long long markNumber, markClass, markCode, regionSlot, regionSerial;
    if (f[kRegion] == "1" && ParseLedgerNumber(f[kMarkNumber], markNumber) &&
        ParseLedgerNumber(f[kMarkClass], markClass) && ParseLedgerNumber(f[kMarkCode], markCode) &&
        ParseLedgerNumber(f[kRegionSlot], regionSlot) && ParseLedgerNumber(f[kRegionSerial], regionSerial)) {
        r.region = true;
        r.regionTime = Unescape(f[kRegionTime]);
        r.markNumber = static_cast<int32_t>(static_cast<uint32_t>(markNumber));
        r.markCreated = Unescape(f[kMarkCreated]);
        r.markClass = static_cast<WORD>(markClass & 0xFFFF);
        r.markCode = static_cast<WORD>(markCode & 0xFFFF);
        r.regionSlot = static_cast<unsigned>(regionSlot);
        r.regionSerial = static_cast<unsigned long>(regionSerial);
        r.extra = ParseFingerprintList(f[kExtra]);
    }
    record = r;
    return true;
}

std::string SealRecordText(const std::string& fields, unsigned long long sequence) {
    std::string text = fields + '|' + std::to_string(sequence);
    return text + '|' + Hex64(Checksum(text));
}

bool LastIntactRecord(const std::string& log, std::string& fields, unsigned long long& sequence, bool& damaged) {
    damaged = false;
    for (size_t end = log.size(); end > 0;) {
        const size_t start = log.rfind('\n', end - 1);
        const size_t from = start == std::string::npos ? 0 : start + 1;
        const std::string line = log.substr(from, end - from);
        if (!line.empty() && UnsealRecordText(line, fields, sequence)) return true;
        damaged = damaged || !line.empty();
        if (start == std::string::npos) break;
        end = start;
    }
    return false;
}

bool UnsealRecordText(const std::string& text, std::string& fields, unsigned long long& sequence) {
    const size_t sum = text.rfind('|');
    const size_t seq = sum == std::string::npos || sum == 0 ? std::string::npos : text.rfind('|', sum - 1);
    unsigned long long stored = 0;
    if (seq == std::string::npos || !ParseLedgerNumber(text.substr(sum + 1), stored, 16) || sum + 17 != text.size() ||
        stored != Checksum(text.substr(0, sum)) || !ParseLedgerNumber(text.substr(seq + 1, sum - seq - 1), sequence))
        return false;
    fields = text.substr(0, seq);
    return true;
}
