// The report pass's settings as one include: IML record, checked-entry
// ledger, target events and report event IDs, each in its own unit.
#pragma once

#include "report/EventId.h"
#include "report/ImlInfo.h"
#include "report/Ledger.h"
#include "report/TargetEvents.h"
