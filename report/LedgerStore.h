// Reads and writes of the ledger's values in the Parameters key, straight
// through the store: the records and fingerprint sets outgrow the 128-byte
// accessors. One attempt each: a failed save is made again by the ledger.
#pragma once

#include <string>

// A string value of at most 128 bytes through the accessors (retried),
// terminated whatever the store holds.
bool ReadLedgerText(const char* name, std::string& text);
// A value of any length; false when absent or unreadable.
bool ReadLedgerValue(const char* name, std::string& text);

enum class LedgerWrite {
    Synced,    // file synced, its directory at the next flush
    Durable,   // file and directory synced before it returns
    Lazy,      // synced, directory left to a later flush with other work
    Unsynced,  // no sync: readers check the content themselves
    Append,    // appended to the value, unsynced, through a key kept open
};
bool WriteLedgerValue(const char* name, const std::string& text, LedgerWrite how = LedgerWrite::Synced);
// Closes the key that appends keep open (at a pass's end or stop).
void CloseLedgerAppendKey();
