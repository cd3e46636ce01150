// Releasing interpreter references held by the daemon.
#pragma once

#include <string>

#include "bridge/PyForward.h"

// Releases one interpreter reference; logs only when deallocation throws.
void QmxPyCLEAR(PyObject* pObject, const std::string& strName);
// QmxPyCLEAR of a collector call's result, as an interruptible marked call
// (its finalisers are collector code). Monitoring thread, in no other call.
void ReleaseCollectorResult(PyObject* pObject, const std::string& strName);
