// Every registry value the daemon reads or writes, with its type, the default
// the daemon applies when it cannot read the value, and what the daemon makes
// of a stored value. `set` accepts only values that the daemon takes as they
// are; `list` and `get` show what it makes of the others.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "platform/platform.h"

// The three keys, by the short names the tool accepts as qualifiers.
enum class RegGroup { Parameters, Log, Trace };

enum class RegKind {
    Number,        // REG_DWORD, decimal in the store
    String,        // REG_SZ
    ExpandString,  // REG_EXPAND_SZ
};

// How the daemon adjusts a number it read (the value stays as stored).
enum class RegAdjust {
    None,
    RaiseToMin,    // below min -> min
    ZeroIsDefault,  // 0 -> the default
    OnlyOneIsOn,   // 1 -> on, anything else -> off
    NonzeroIsOn,   // anything but 0 -> on
    CapAtMax,      // above max -> max
    Low16Bits,     // kept in a 16-bit field
};

// The form a string value must have.
enum class RegForm {
    Any,
    TimeText,  // empty or "YYYY-MM-DD hh:mm:ss"
    Path,      // not empty; absolute once %NAME% references are expanded
    PathOrOff,  // absolute, or empty to turn the feature off
};

struct RegValueInfo {
    RegGroup group;
    const char* name;
    RegKind kind;
    const char* defaultText;  // what applies when the value cannot be read; null: none
    DWORD min;                // numbers: accepted range
    DWORD max;
    size_t maxLength;  // strings: longest accepted text in bytes
    RegAdjust adjust;
    RegForm form;
    bool state;  // the daemon's own state: written only with --force
    const char* meaning;
};

const std::vector<RegValueInfo>& RegistryTable();
const char* GroupName(RegGroup group);
// Key path below HKEY_LOCAL_MACHINE.
const char* GroupKey(RegGroup group);

// Finds a value by NAME or GROUP.NAME, case-insensitive like the store. On
// failure `error` says why (unknown, or ambiguous with the qualified names).
const RegValueInfo* FindRegValue(const std::string& name, std::string& error);
// GROUP.NAME when the plain name is used by more than one key, else NAME.
std::string DisplayName(const RegValueInfo& info);

// Checks `text` for `set`. Numbers are decimal or 0x-hexadecimal and must fit
// 32 bits; on success `number` holds the value. On failure `error` explains
// the refusal, including what the daemon would make of the value.
bool ValidateRegValue(const RegValueInfo& info, const std::string& text, DWORD& number, std::string& error);

// What the daemon makes of a stored number when that differs from the number
// itself ("used as 10"), else empty.
std::string EffectiveNote(const RegValueInfo& info, DWORD stored);

// Result of reading one value straight from the store, without the
// accessors' retries and pauses.
struct RegRead {
    enum Status { Present, Absent, Unreadable, KeyMissing, KeyError } status = Absent;
    DWORD number = 0;
    std::string text;
    std::string detail;  // why it is unreadable, or the key's problem
};

RegRead ReadRegValue(const RegValueInfo& info);
// Writes a validated value; on failure `error` names the key and the reason.
bool WriteRegValue(const RegValueInfo& info, const std::string& text, DWORD number, std::string& error);

// Directory of the key in the store, for messages.
std::string GroupKeyDirectory(RegGroup group);
