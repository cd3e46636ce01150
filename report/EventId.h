// Report event IDs of IML entries.
#pragma once

#include "platform/platform.h"
#include "report/ImlInfo.h"

DWORD CreateShortEventID(WORD wEventClass, WORD wEventCode);
DWORD CreateReportEventID(int bPastReport, IMLINFO iml);
