"""The test hooks below /_sim: no authentication, no latency, never counted
as Redfish requests.  GET /_sim/state reads the state; every other hook is a
POST with a JSON object, listed in HOOKS (what each does: bmcsim.py's
header).  A hook that cannot take its body answers 400."""

from . import events, faults
from .seeding import shape_entries
from .settings import check_settings
from .timefilter import parse_offset, parse_time


def state(sim):
    sessions = sim.session_list()
    return {'counters': sim.counters, 'active_sessions': len(sessions),
            'sessions': sessions, 'connections_served': len(sim.served),
            'requests': sim.requests, 'settings': sim.settings,
            'time': sim.clock.text(),
            'entries': {n: len(e) for n, e in sim.logs.items()},
            'stream': sim.hub.state()}


def changed(sim, entry):
    """A hook's changed entry, also announced on the event stream."""
    events.publish_entry(sim, '', entry)
    return entry


def add(sim, body):
    if sim.settings['stream_fault'] == 'early':
        return events.add_early(sim, body, sim.add)
    return changed(sim, sim.add(body))


def expire(sim, body):  # sessions time out, as after a long pause
    sim.counters['sessions_expired'] += len(sim.sessions)
    sim.sessions.clear()
    return {}


def seed(sim, body):
    return sim.fill(body.get('Log', 'IML'), body.get('count', 0), body.get('maker', 'plain'))


def counters(sim, body):
    sim.reset_counters()
    return sim.counters


def shape(sim, body):
    result = []
    for entry in shape_entries(body.get('name', '')):
        if 'Log' in body:
            entry['Log'] = body['Log']
        result.append(changed(sim, sim.add(entry)))
    return result


def clear(sim, body):
    sim.clear(body.get('Log', 'IML'))
    return {}


def clock(sim, body):
    sim.clock.set(parse_time(body['time']) if body.get('time') else None,
                  body.get('hold'),
                  parse_offset(body['offset']) if body.get('offset') else None)
    return {'time': sim.clock.text()}


def config(sim, body):
    check_settings(body)
    sim.settings.update(body)
    for log in sim.logs:  # a smaller maximum drops the oldest at once
        sim.wrap(log)
    return sim.settings


def reset(sim, body):
    sim.reset()
    return {}


HOOKS = {
    'add': add,
    'update': lambda sim, body: changed(sim, sim.update(body)),
    'expire': expire,
    'seed': seed,
    'account': lambda sim, body: sim.set_account(body),
    'counters': counters,
    'shape': shape,
    'repair': lambda sim, body: changed(sim, sim.repair(body)),
    'repeat': lambda sim, body: changed(sim, sim.repeat(body)),
    'clear': clear,
    'fail': faults.set_failure,
    'clock': clock,
    'config': config,
    'reset': reset,
}


def answer(request, method, path, body):
    sim = request.sim
    action = path[len('/_sim'):].strip('/')
    try:
        with sim.lock:
            if method == 'GET' and action == 'state':
                result = state(sim)
            elif method != 'POST':
                raise ValueError('use POST')
            elif action in HOOKS:
                result = HOOKS[action](sim, body)
            else:
                request.send_error_json(404, 'no such hook')
                return
    except (ValueError, KeyError, TypeError) as error:
        request.send_error_json(400, str(error))
        return
    request.send_json(200, result)
