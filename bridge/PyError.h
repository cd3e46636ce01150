// The pending interpreter exception, described for the trace: its type and
// the first line of its text. The text is the raiser's own (the collector's
// message), never a call's arguments, which may hold credentials.
#pragma once

#include <cstddef>
#include <string>

// Longest exception text kept, in bytes.
constexpr size_t kMaxPyErrorText = 200;

// Takes the pending exception and clears the indicator. Returns "Type: text",
// the type's own name without its module, the text cut at its first line end
// and at kMaxPyErrorText bytes (never inside a UTF-8 sequence), control
// characters blanked; "Type" alone when the text is empty or cannot be read;
// empty when nothing is pending.
std::string QmxTakePyError();

// Traces "<where> raised <QmxTakePyError()>." at level 1 under the caller's
// trace source when an exception is pending, and clears it.
void QmxTracePyError(const char* source, const char* function, int line, const char* where);
#define QMX_TRACE_PY_ERROR(where) QmxTracePyError(QMX_TRACE_SOURCE, __func__, __LINE__, (where))
