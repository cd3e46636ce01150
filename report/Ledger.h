// Checked-entry ledger: the last checked entry and the progress of the
// report pass (record format and crash rules at the top of Ledger.cpp).
#pragma once

#include <cstdint>
#include <string>

#include "platform/platform.h"
#include "report/ImlInfo.h"
#include "report/LedgerRecord.h"
#include "report/LedgerRules.h"

extern IMLINFO g_tagCheckedIml;

// Checked-event store.
int GetCheckedImlInfo();
int SetCheckedImlInfo(IMLINFO iml);
// Called for every listed entry of every cycle: taken by reference.
int IsUpdatedEvent(const IMLINFO& iml, int bNewEvent);

// Progress of the report pass, kept crash-safe in a record that is replaced
// after every handled entry (ReadProgress; ReadRecord at a pass's end); the six values
// above are copies applied from it at the end of a pass, at a stop and on
// load. Entry states handled at or after the checked time are remembered as
// fingerprints, so an unchanged entry is not reported twice; a state that a
// pass passed over (no valid checked time, or one after its update) is not
// remembered, so the next cycle can still handle it.
//
// 1 when the loaded record belongs to a pass that was interrupted: the next
// pass continues after its last handled entry instead of starting over.
extern int g_bResumePass;
// Starts a pass over the cycle's list fetched at controller time strPassTime.
void BeginCheckedPass(const std::string& strPassTime, const IMLINFO* pList, DWORD dwCount);
// Decision for an entry that the interrupted pass already examined: 1
// handle, 0 not; -1 when index lies outside that part of the list.
// bNewEvent as for IsUpdatedEvent.
int IsUpdatedSinceInterruption(const IMLINFO& iml, DWORD dwIndex, int bNewEvent);
// Notes that the entry at dwIndex was handled (memory only); the following
// SetCheckedImlInfo or SaveCheckedProgress writes it. dwNewEventIndex: the
// pass's first new entry (0 takes every entry as new).
void NoteHandledEntry(const IMLINFO& iml, DWORD dwIndex, DWORD dwNewEventIndex = 0);
// Writes the record for a handled entry that does not become the checked one.
int SaveCheckedProgress();
// Completes the pass: record, six values, CheckedTime (= strPassTime).
// 0 when a failed save stopped the pass: the checked time stays, and the
// next pass saves the progress again before it reports anything.
int EndCheckedPass(const std::string& strPassTime);
// Something the pass's end depends on could not be saved (the first
// start's flag): the pass ends as after a failed save of its own, and the
// next one takes it up again.
void HoldCheckedPass();
// The checked time that the last GetCheckedImlInfo leaves in force: the
// applied record's, or the stored CheckedTime.
std::string LoadedCheckedTime();
// A pass ends early (stop): the six values get the checked entry; the
// record stays, so the next start continues the pass.
void StopCheckedPass();
// Forgets the progress held in memory (a new start loads it again).
void ResetCheckedProgress();
