"""The simulated controller's event stream (Server-Sent Events), as real
controllers serve it: EventService names ServerSentEventUri and the $filter
keys it takes; a GET of that URI with a valid session or Basic credentials
holds the connection open (text/event-stream, no length, ends with the
connection) and sends one record per new or changed log entry:

  id: 7
  data: {"@odata.type": "#Event.v1_7_0.Event", "Id": "7", "Events": [{
         "EventType": "Other", "MessageId": ..., "OriginOfCondition":
         {"@odata.id": "<entry>"}, "EventTimestamp": ...}]}

Settings (/_sim/config, checked with the others):
  "stream": "absent"     on: EventService with ServerSentEventUri; no-uri:
                         EventService without it; not-found: it names the
                         URI, which answers 404; absent: no EventService
                         (the default: no stream, no extra resource)
  "stream_delay": 0      seconds from an entry's change to its event
  "stream_framing": "single"  single (one data: line), multiline (the
                         event pretty-printed, one data: line per JSON
                         line), batched (events due together in one record)
  "stream_keepalive": 0  seconds between ": stream keep-alive" comments
                         (0: none, silent while quiet)
  "stream_fault": "none" close (the server ends each stream
                         "stream_close_after" seconds after it opened),
                         half-open (headers sent, then nothing ever, the
                         socket held), id-restart (each stream numbers from
                         1, as after a reboot), buffer-exceeded (a
                         Last-Event-ID gets one EventBufferExceeded record),
                         filter-400 (a $filter ends the request with 400
                         "Bad $filter param"), early (the event goes out
                         "stream_early" seconds before its entry is
                         readable; /_sim/add answers {"pending": true})
  "stream_close_after": 1  seconds, for the close fault
  "stream_idle_close": 0 seconds without an event before a stream is closed
                         (0: never)
  "stream_cap": 0        streams open at once (0: no cap); one more gets 503
  "stream_lose": 0       that many next events are never sent (counts down)
  "stream_early": 1      seconds, for the early fault

GET /_sim/state gives "stream": opened, refused, open, max_open (the most
at once), events_sent, events_lost, comments_sent.
"""

import json
import select
import threading
import time

from .base import ROOT

EVENT_SERVICE = ROOT + '/EventService'
SSE_PATH = EVENT_SERVICE + '/SSE'
SUBSCRIPTIONS = EVENT_SERVICE + '/Subscriptions'

SETTINGS = {
    'stream': 'absent',
    'stream_delay': 0,
    'stream_framing': 'single',
    'stream_keepalive': 0,
    'stream_fault': 'none',
    'stream_close_after': 1,
    'stream_idle_close': 0,
    'stream_cap': 0,
    'stream_lose': 0,
    'stream_early': 1,
}
CHOICES = {
    'stream': ('on', 'no-uri', 'not-found', 'absent'),
    'stream_framing': ('single', 'multiline', 'batched'),
    'stream_fault': ('none', 'close', 'half-open', 'id-restart', 'buffer-exceeded',
                     'filter-400', 'early'),
}
ODATA_TYPES = [
    (r'/EventService$', '#EventService.v1_7_0.EventService'),
    (r'/EventService/Subscriptions$', '#EventDestinationCollection.EventDestinationCollection'),
]
FILTER_KEYS = ('EventFormatType', 'MessageId', 'RegistryPrefix', 'OriginResource')


class Stream(object):
    def __init__(self, number_from):
        self.queue = []  # (due monotonic time, event body without its Id)
        self.next_id = number_from


class Hub(object):
    """The open streams and what is due on them; its own lock, taken inside
    the simulator's lock at most, never the other way round."""

    def __init__(self):
        self.cond = threading.Condition(threading.Lock())
        self.streams = []
        self.next_id = 1
        self.counters = {}
        self.reset_counters()

    def reset_counters(self):
        with self.cond:
            self.counters = {'opened': 0, 'refused': 0, 'max_open': len(self.streams),
                             'events_sent': 0, 'events_lost': 0, 'comments_sent': 0}

    def state(self):
        with self.cond:
            return dict(self.counters, open=len(self.streams))

    def open(self, settings):
        with self.cond:
            cap = settings['stream_cap']
            if cap and len(self.streams) >= cap:
                self.counters['refused'] += 1
                return None
            stream = Stream(1 if settings['stream_fault'] == 'id-restart' else None)
            self.streams.append(stream)
            self.counters['opened'] += 1
            self.counters['max_open'] = max(self.counters['max_open'], len(self.streams))
            return stream

    def close(self, stream):
        with self.cond:
            if stream in self.streams:
                self.streams.remove(stream)

    def publish(self, settings, entry_path, message_id, timestamp):
        """One event for the entry at entry_path, due after stream_delay."""
        with self.cond:
            if settings['stream_lose'] > 0:
                settings['stream_lose'] -= 1
                self.counters['events_lost'] += 1
                return
            event = {'EventType': 'Other', 'EventTimestamp': timestamp,
                     'MessageId': message_id or 'ResourceEvent.1.0.ResourceCreated',
                     'Severity': 'OK', 'Message': 'A log entry was created or changed.',
                     'OriginOfCondition': {'@odata.id': entry_path}}
            due = time.monotonic() + settings['stream_delay']
            for stream in self.streams:
                stream.queue.append((due, event))
            self.cond.notify_all()

    def take_due(self, stream, now, everything=False):
        """(due events, seconds to the next one or None); with everything,
        all that wait once one is due (several events in one record)."""
        with self.cond:
            if everything and any(t <= now for t, _ in stream.queue):
                now = max(t for t, _ in stream.queue)
            due = [e for t, e in stream.queue if t <= now]
            stream.queue = [(t, e) for t, e in stream.queue if t > now]
            following = min([t for t, _ in stream.queue]) - now if stream.queue else None
            return due, following

    def number(self, stream):
        with self.cond:
            if stream.next_id is not None:
                stream.next_id += 1
                return stream.next_id - 1
            self.next_id += 1
            return self.next_id - 1


def document(request, match):
    """The EventService's resources (any path that begins with its own);
    None where one is not served now."""
    path = match.group(0)
    mode = request.sim.settings['stream']
    if mode == 'absent':
        return None
    if path == EVENT_SERVICE:
        service = {'@odata.id': path, 'Id': 'EventService', 'Name': 'Event Service',
                    'ServiceEnabled': True, 'DeliveryRetryAttempts': 3,
                    'EventFormatTypes': ['Event'],
                    'Subscriptions': {'@odata.id': SUBSCRIPTIONS}}
        if mode != 'no-uri':
            service['ServerSentEventUri'] = SSE_PATH
            service['SSEFilterPropertiesSupported'] = dict(
                (key, True) for key in FILTER_KEYS)
        return service
    if path == SUBSCRIPTIONS:
        return {'@odata.id': path, 'Name': 'Event Subscriptions', 'Members': [],
                'Members@odata.count': 0}
    return None


def is_stream(method, path):
    return method == 'GET' and path == SSE_PATH


def event_record(number, events, framing):
    body = {'@odata.type': '#Event.v1_7_0.Event', 'Id': str(number), 'Name': 'Event',
            'Context': '', 'Events': events}
    text = json.dumps(body, indent=2) if framing == 'multiline' else json.dumps(body)
    lines = ['id: %d' % number] + ['data: ' + line for line in text.split('\n')]
    return ('\n'.join(lines) + '\n\n').encode('utf-8')


def peer_closed(connection):
    """The client sends nothing after its request: a readable socket means
    it closed (or reset) its end."""
    try:
        readable = select.select([connection], [], [], 0)[0]
        if not readable:
            return False
        return not connection.recv(1)
    except (OSError, ValueError):
        return True


def serve(handler, query):
    """Answers a GET of the stream URI on handler's connection, outside the
    simulator's lock; returns when the stream ends."""
    sim = handler.sim
    hub = sim.hub
    handler.close_connection = True  # the body ends with the connection
    with sim.lock:
        settings = sim.settings
        if handler.authenticated() is None:
            sim.counters['login_failures'] += 1
            handler.send_error_json(401, 'authentication required',
                                    message_id='Base.1.8.NoValidSession')
            return
        if settings['stream'] != 'on':
            handler.send_error_json(404, 'no such resource',
                                    message_id='Base.1.8.ResourceNotFound')
            return
        if '$filter' in query and settings['stream_fault'] == 'filter-400':
            handler.send_error_json(400, 'Bad $filter param')
            return
        stream = hub.open(settings)
        if stream is None:
            handler.send_error_json(503, 'too many event streams')
            return
    try:
        handler.send_response(200)
        handler.send_header('Content-Type', 'text/event-stream')
        handler.send_header('Cache-Control', 'no-cache')
        handler.send_header('OData-Version', '4.0')
        handler.end_headers()
        handler.wfile.flush()
        run(handler, stream, settings)
    except (OSError, ValueError):
        pass
    finally:
        hub.close(stream)


def run(handler, stream, settings):
    sim, hub = handler.sim, handler.sim.hub
    opened = last_event = last_write = time.monotonic()
    if settings['stream_fault'] == 'buffer-exceeded' and handler.headers.get('Last-Event-ID'):
        message = {'EventType': 'Other', 'MessageId': 'Base.1.8.EventBufferExceeded',
                   'Severity': 'Warning', 'Message': 'Events were lost.'}
        handler.wfile.write(event_record(hub.number(stream), [message], 'single'))
        handler.wfile.flush()
    while not sim.stopping.is_set():
        if peer_closed(handler.connection):
            return
        with sim.lock:
            fault, framing = settings['stream_fault'], settings['stream_framing']
            keepalive, idle = settings['stream_keepalive'], settings['stream_idle_close']
            close_after = settings['stream_close_after']
        now = time.monotonic()
        due, following = hub.take_due(stream, now, framing == 'batched')
        if due and fault != 'half-open':
            groups = [due] if framing == 'batched' else [[e] for e in due]
            data = b''.join(event_record(hub.number(stream), g, framing) for g in groups)
            handler.wfile.write(data)
            handler.wfile.flush()
            with hub.cond:
                hub.counters['events_sent'] += len(due)
            last_event = last_write = now
        if fault == 'close' and now - opened >= close_after:
            return
        if idle and now - last_event >= idle:
            return
        if keepalive and fault != 'half-open' and now - last_write >= keepalive:
            handler.wfile.write(b': stream keep-alive\n\n')
            handler.wfile.flush()
            with hub.cond:
                hub.counters['comments_sent'] += 1
            last_write = now
        pause = 0.2 if following is None else max(0.0, min(0.2, following))
        with hub.cond:
            if not stream.queue:
                hub.cond.wait(pause)
            elif pause > 0:
                hub.cond.wait(pause)


def publish_entry(sim, log_path, entry):
    """The event of one new or changed entry (rendered, with @odata.id)."""
    sim.hub.publish(sim.settings, entry.get('@odata.id') or log_path,
                    entry.get('MessageId'), sim.clock.text())


def add_early(sim, body, add):
    """The early fault: the event now, the entry stream_early seconds later
    (add is the simulator's own, called under its lock)."""
    delay = sim.settings['stream_early']
    log = body.get('Log', 'IML')
    sim.hub.publish(sim.settings, '%s/%s/Entries' % (ROOT, log), body.get('MessageId'),
                    sim.clock.text())

    def later():
        if sim.stopping.wait(delay):
            return
        with sim.lock:
            add(dict(body))
    timer = threading.Thread(target=later)
    timer.daemon = True
    timer.start()
    return {'pending': True}


