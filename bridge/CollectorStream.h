// The collector's event stream as the wait between cycles sees it: its
// stream_wait, stream_close and stream_stats, each a marked call (the wait
// an interruptible one: a stop ends it at once). A collector without them
// has no stream; the wait is then the plain one.
#pragma once

#include <vector>

struct StreamAnswer {
    enum Kind {
        Event,     // an event came: run a cycle now
        Quiet,     // the stream is up and said nothing (or a descriptor is readable)
        NoStream,  // none now: wait as without one, ask again after retrySeconds
        Missing,   // the collector has no stream_wait, or it failed: never again this run
    } kind = Missing;
    double retrySeconds = 0;
};

// Waits at most `seconds` for the stream or until one of `fds` is readable;
// `unannounced`: the last cycle found entries no event announced.
StreamAnswer CollectorStreamWait(const std::vector<int>& fds, double seconds, bool unannounced);
// Drops the stream and what the collector probed (a reload, a stop).
void CollectorStreamClose();

struct StreamFigures {
    bool known = false;  // false: the collector gave none
    bool up = false;
    int offered = -1;    // -1 not yet known, 0 no, 1 yes
    double events = 0, wakes = 0, reconnects = 0, fallbacks = 0;
    double lastEvent = 0;  // epoch seconds, 0: none
};
StreamFigures CollectorStreamStats();
