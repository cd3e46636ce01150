// What a cycle's result code says went wrong, decided in one place: the
// failure notices, the service manager's status line and the metrics all
// name a failure by it, so an alert on one agrees with the others.
#pragma once

#include <cstdint>

enum class CycleFailure { None, Login, Settings, Collector };

// 200 and 202 (a read of the log in progress) none; 401 (the controller refused the credentials) and 10010 to 10012
// (the collector's login errors) login; 10004 the collector's settings;
// anything else, -1 (no answer) included, the collector.
CycleFailure CycleFailureOf(int32_t result);
