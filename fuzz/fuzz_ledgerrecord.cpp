// The ledger's progress record text. The first byte picks the check: any
// text that decodes writes back in a form that decodes to the same record;
// any record made of the input survives its encoding field by field; a
// sealed text unseals to its fields and sequence, and any text that unseals
// seals again to a text that unseals the same.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "report/LedgerRecord.h"

namespace {

bool Same(const LedgerRecord& a, const LedgerRecord& b) {
    return a.state == b.state && a.serial == b.serial && a.number == b.number && a.created == b.created &&
           a.updated == b.updated && a.eventClass == b.eventClass && a.eventCode == b.eventCode &&
           a.repaired == b.repaired && a.doneTime == b.doneTime && a.doneSlot == b.doneSlot &&
           a.doneSerial == b.doneSerial && a.region == b.region && a.regionTime == b.regionTime &&
           a.markNumber == b.markNumber && a.markCreated == b.markCreated && a.markClass == b.markClass &&
           a.markCode == b.markCode && a.regionSlot == b.regionSlot && a.regionSerial == b.regionSerial &&
           a.extra == b.extra;
}

void CheckDecode(FuzzedDataProvider& in) {
    const std::string text = in.ConsumeRemainingBytesAsString();
    LedgerRecord r;
    if (!DecodeLedgerRecord(text, r)) return;
    FUZZ_CHECK(r.state == 'P' || r.state == 'D' || r.state == 'A', "a decoded record has a known state");
    FUZZ_CHECK(r.repaired == 0 || r.repaired == 1, "the repaired flag reads as 0 or 1");
    const std::string encoded = EncodeLedgerRecord(r);
    LedgerRecord again;
    FUZZ_CHECK(DecodeLedgerRecord(encoded, again), "a decoded record's encoding decodes");
    FUZZ_CHECK(Same(r, again), "and gives the same record");
    FUZZ_CHECK(EncodeLedgerRecord(again) == encoded, "the encoding is stable");
}

void CheckEncode(FuzzedDataProvider& in) {
    LedgerRecord r;
    r.state = "PDA"[in.ConsumeIntegralInRange<int>(0, 2)];
    r.serial = in.ConsumeIntegral<uint32_t>();
    r.number = in.ConsumeIntegral<int32_t>();
    r.created = in.ConsumeRandomLengthString(40);
    r.updated = in.ConsumeRandomLengthString(40);
    r.eventClass = in.ConsumeIntegral<WORD>();
    r.eventCode = in.ConsumeIntegral<WORD>();
    r.repaired = in.ConsumeBool() ? 1 : 0;
    r.doneTime = in.ConsumeRandomLengthString(40);
    r.doneSlot = in.ConsumeIntegralInRange<unsigned>(0, 3);
    r.doneSerial = in.ConsumeIntegral<uint32_t>();
    r.region = in.ConsumeBool();
    if (r.region) {
        r.regionTime = in.ConsumeRandomLengthString(40);
        r.markNumber = in.ConsumeIntegral<int32_t>();
        r.markCreated = in.ConsumeRandomLengthString(40);
        r.markClass = in.ConsumeIntegral<WORD>();
        r.markCode = in.ConsumeIntegral<WORD>();
        r.regionSlot = in.ConsumeIntegralInRange<unsigned>(0, 3);
        r.regionSerial = in.ConsumeIntegral<uint32_t>();
        for (int n = in.ConsumeIntegralInRange<int>(0, 8); n > 0; --n)
            r.extra.push_back(in.ConsumeIntegral<uint64_t>());
        std::sort(r.extra.begin(), r.extra.end());
    }
    const std::string fields = EncodeLedgerRecord(r);
    FUZZ_CHECK(fields.find('\n') == std::string::npos && fields.find('\r') == std::string::npos &&
                   fields.find('\0') == std::string::npos,
               "a record stays on one line of text");
    LedgerRecord back;
    FUZZ_CHECK(DecodeLedgerRecord(fields, back), "an encoded record decodes");
    FUZZ_CHECK(Same(r, back), "field by field");
    const unsigned long long sequence = in.ConsumeIntegral<uint64_t>();
    std::string unsealed;
    unsigned long long read = 0;
    FUZZ_CHECK(UnsealRecordText(SealRecordText(fields, sequence), unsealed, read), "a sealed record unseals");
    FUZZ_CHECK(unsealed == fields && read == sequence, "to its fields and sequence");
}

void CheckUnseal(FuzzedDataProvider& in) {
    const std::string text = in.ConsumeRemainingBytesAsString();
    std::string fields;
    unsigned long long sequence = 0;
    if (!UnsealRecordText(text, fields, sequence)) return;
    FUZZ_CHECK(text.compare(0, fields.size(), fields) == 0, "the fields are the text's beginning");
    std::string again;
    unsigned long long sequenceAgain = 0;
    FUZZ_CHECK(UnsealRecordText(SealRecordText(fields, sequence), again, sequenceAgain) && again == fields &&
                   sequenceAgain == sequence,
               "sealed again, the same fields and sequence");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    switch (in.ConsumeIntegralInRange<int>(0, 2)) {
        case 0:
            CheckDecode(in);
            break;
        case 1:
            CheckEncode(in);
            break;
        default:
            CheckUnseal(in);
            break;
    }
    return 0;
}
