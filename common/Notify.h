// The service manager's notification protocol through libsystemd's
// sd_notify: readiness once the monitoring thread runs, a status line after
// every cycle, watchdog pings while the monitoring loop makes progress, and
// the stop. Without NOTIFY_SOCKET (init script, a start by hand) every call
// does nothing.
#pragma once

#include <cstdint>
#include <string>

#include "platform/platform.h"

void NotifyReady();
void NotifyStopping();
void NotifyReloading();
// The reload is done; `text` becomes the status line.
void NotifyReloaded(const std::string& text);
void NotifyStatus(const std::string& text);
// A standing note of a failure outside the cycles (the store cannot save):
// sent at once after the last status line, and after every later one until
// an empty note clears it.
void NotifyStatusNote(const std::string& note);
// One watchdog ping; only when the manager asked for them.
void NotifyWatchdog();
// WaitForSingleObject(event, ms) for a wait of a loop that is alive but
// waits longer than the watchdog allows (the start's generation retries):
// pings the watchdog at half its period meanwhile.
DWORD WaitPingingWatchdog(HANDLE event, DWORD ms);
// The manager's watchdog period for this process in milliseconds, 0 when it
// asked for none (WATCHDOG_USEC, WATCHDOG_PID).
uint64_t WatchdogPeriodMs();
