// Start of the embedded interpreter, shared by the daemon and the operator's
// tool so both run the collector on the same standard library.
#pragma once

#include <string>

// Installation prefix of the libpython this process has loaded: the
// directory that holds lib/pythonX.Y of the same version, found from the
// library's own path; else the prefix of the interpreter the build used.
std::string QmxInterpreterPrefix();

// Starts the interpreter unless it runs, with its home at
// QmxInterpreterPrefix() and PYTHONHOME, PYTHONPATH, the other PYTHON*
// variables, PATH and the user's site directory all ignored. Returns true
// when the interpreter runs; `started` tells whether this call started it
// (and so its caller finalises it). On false `error` says why.
bool QmxStartInterpreter(bool& started, std::string& error);

// Appends <root>/opt/veq/halvorn/bin, the collector's directory, to the
// interpreter's path (once), as a string object so that no character of the
// root can change a statement. False (traced) when it could not be added.
bool QmxAppendCollectorDir();
