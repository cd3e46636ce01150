// The checked-entry ledger's progress record as text: one line of
// '|'-separated fields, sealed with its write sequence and a checksum. Pure:
// no store, no globals, so the format can be read, written and fuzzed alone.
//
//   R1|state|serial|number|created|updated|class|code|repaired|checked time|
//   done slot|done serial|region|region time|mark number|mark created|
//   mark class|mark code|region slot|region serial|extra fingerprints|
//   sequence|checksum
//
// Texts are written with '%', '|', CR, LF and NUL as %XX. Without a region
// the region's eight fields are empty and the region flag is 0. The
// checksum (FNV-1a 64, 16 lower-case hex digits) covers everything before
// it; the sequence counts record writes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "report/ImlInfo.h"

struct LedgerRecord {
    char state = 0;            // 'P' pass running, 'D' pass done, 'A' copies applied
    unsigned long serial = 0;  // last fingerprint-set serial handed out
    // The checked entry: the six values' identity.
    int32_t number = 0;
    std::string created;
    std::string updated;
    WORD eventClass = 0;
    WORD eventCode = 0;
    int32_t repaired = 0;
    std::string doneTime;   // controller time of the last complete pass
    unsigned doneSlot = 0;  // 1..3, 0: no done set
    unsigned long doneSerial = 0;
    // The part of the list an interrupted pass examined, up to the mark.
    bool region = false;
    std::string regionTime;
    int32_t markNumber = 0;
    std::string markCreated;
    WORD markClass = 0;
    WORD markCode = 0;
    unsigned regionSlot = 0;
    unsigned long regionSerial = 0;
    std::vector<uint64_t> extra;  // sorted: states handled inside the region since
};

// The record's fields, without sequence and checksum.
std::string EncodeLedgerRecord(const LedgerRecord& record);
// Fields as EncodeLedgerRecord writes them (and the previous release wrote
// them); false, `record` untouched, when they are no record of this layout.
bool DecodeLedgerRecord(const std::string& fields, LedgerRecord& record);

// The record's text as stored: its fields, then the sequence and the
// checksum over both.
std::string SealRecordText(const std::string& fields, unsigned long long sequence);
// The fields of a sealed text and its sequence; false when the text is
// damaged (checksum, shape).
bool UnsealRecordText(const std::string& text, std::string& fields, unsigned long long& sequence);
// The last intact record of a log of sealed records, one a line, and its
// sequence. `damaged`: a line that is no intact record follows it (or, when
// there is none, the log holds such a line); empty lines do not count.
bool LastIntactRecord(const std::string& log, std::string& fields, unsigned long long& sequence, bool& damaged);

// Fingerprint lists as stored: 16-digit hex numbers separated by ','.
std::string FingerprintListText(const std::vector<uint64_t>& fps);
// Sorted; parts that are no hex number are skipped.
std::vector<uint64_t> ParseFingerprintList(const std::string& text);
// A decimal (or, with base 16, hex) number that fills the whole text.
bool ParseLedgerNumber(const std::string& text, unsigned long long& value, int base = 10);
