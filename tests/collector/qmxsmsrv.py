# Scripted collector for tests: answers the daemon's four collector calls,
# and the operator tool's describe(), check_config() and last_error(), from a
# JSON script instead of a controller; close_session() is logged (and may be
# scripted). Runs unchanged on Python 2.7 and 3.x.
#
# Script: the file named by QMX_COLLECTOR_SCRIPT, else qmxsmsrv_script.json
# beside this module. One JSON object; per function name a list of answers,
# one used per call, the last one repeating once the list is used up:
#
#   {"is_ip_assigned": [1],
#    "get_prodgen":    [{"status": 200, "value": "iLO 5"}],
#    "get_datetime":   [{"status": 200, "value": "2021-07-15T08:09:10Z"}],
#    "get_iml":        [{"status": 200, "value": [{"EventNumber": 1, ...}]}],
#    "describe":       [{"status": 200, "value": {"datetime": ..., "logs": [...]}}],
#    "check_config":   [{"status": 200, "value": "base_url https://bmc"}],
#    "last_error":     ["text"]}
#
# An answer is one of
#   {"status": S, "value": V}   the tuple (S, V); without "value" V is None
#   [a, b, ...]                 a tuple of the items (for get_prodgen,
#                               get_datetime, get_iml, describe and
#                               check_config), e.g.
#                               [200] for a one-element tuple
#   {"py": "expression"}        the value of a Python expression; names:
#                               raise_(exc), entry(n, **fields), u(text),
#                               b(text), native(text), hang(shape[, port])
#   any other JSON value        returned as it is
# and may carry "sleep": seconds, waited before answering. {"py": ...} also
# works in place of a single value inside "value" or an IML entry.
#
# Text reaches the daemon in the type it reads: the product text, the time
# and the IML texts "Severity", "Created" and "Updated" as the native str,
# "Message" and "RecommendedAction" as unicode (the same str on Python 3).
#
# With "with_changes": true in the script when the module is imported, it
# also has get_iml_changes(c0, c1, gen, checked_time, checked_number): the
# next get_iml answer, its list cut to what the daemon's checked time and
# entry make relevant (tests/support/iml_subset.py, beside this module);
# without it the attribute does not exist, as in a site's own module.
# Likewise cycle_stats() exists only when the script has answers for it at
# import (a dictionary of figures per call).
#
# The script is read again whenever its content changes; the answer lists
# then start from the beginning. Every call appends one JSON line to the call
# log (QMX_COLLECTOR_LOG, else log/qmxsmsrv_calls.log of the installation, which
# the daemon's service user may write, unlike bin/): the
# function, its generation or source argument, and of each credential only
# its length and the first 8 hex digits of its SHA-256.
import json
import os
import sys
import time

# The interpreter's own SHA-256 first: hashlib would load libcrypto into the
# test programs, whose leak checker then reports its never-freed globals.
try:
    from _sha256 import sha256 as _sha256
except ImportError:
    try:
        from _sha2 import sha256 as _sha256
    except ImportError:
        from hashlib import sha256 as _sha256

_DIR = os.path.dirname(os.path.abspath(__file__))
_PY2 = sys.version_info[0] == 2
_WIDE_KEYS = ('Message', 'RecommendedAction')
_TUPLE_FUNCTIONS = ('get_prodgen', 'get_datetime', 'get_iml', 'describe', 'check_config')

_state = {'content': None, 'script': {}, 'used': {}}

if _PY2:
    _text_type = unicode  # noqa: F821
else:
    _text_type = str


def _script_path():
    return os.environ.get('QMX_COLLECTOR_SCRIPT') or os.path.join(_DIR, 'qmxsmsrv_script.json')


def _log_path():
    return os.environ.get('QMX_COLLECTOR_LOG') or os.path.join(os.path.dirname(_DIR), 'log', 'qmxsmsrv_calls.log')


def native(text):
    """Text as the interpreter's native str."""
    if _PY2 and isinstance(text, _text_type):
        return text.encode('utf-8')
    return text


def u(text):
    """Text as unicode."""
    if isinstance(text, bytes):
        return text.decode('utf-8')
    return text


def b(text):
    """Text as a byte string."""
    if isinstance(text, _text_type):
        return text.encode('utf-8')
    return text


def raise_(error):
    raise error


def entry(number, **fields):
    """An IML entry with plain defaults, for long generated lists."""
    item = {'EventNumber': number, 'Class': 1, 'Code': 1, 'Repaired': 0,
            'Severity': native('Informational'),
            'Created': native('2021-07-15T08:00:00Z'), 'Updated': native('2021-07-15T08:00:00Z'),
            'Message': u('Entry %d' % number), 'RecommendedAction': u('')}
    item.update(fields)
    return item


def hang(shape, port=0):
    """Does not return by itself, the way a collector call can hang:
    'sleep', 'socket' (a read from 127.0.0.1:port, which accepts and never
    answers), 'python' (a loop in Python code), 'c-loop' (one C call that runs
    for hours without looking at signals), 'c-sleep' (the C library's sleep
    through ctypes), 'lock' (a wait on a lock never released)."""
    if shape == 'sleep':
        time.sleep(3600)
    elif shape == 'socket':
        import socket
        connection = socket.create_connection(('127.0.0.1', port), 3600)
        connection.recv(1)
    elif shape == 'python':
        while True:
            pass
    elif shape == 'c-loop':
        try:
            numbers = xrange  # noqa: F821
        except NameError:
            numbers = range
        sum(numbers(10 ** 12))
    elif shape == 'c-sleep':
        import ctypes
        ctypes.CDLL(None).sleep(3600)
    elif shape == 'lock':
        import threading
        lock = threading.Lock()
        lock.acquire()
        lock.acquire()
    raise ValueError('hang %s ended' % shape)


class _Finaliser(object):
    def __init__(self, shape):
        self.shape = shape

    def __del__(self):
        _log_call('finaliser', None, ())
        hang(self.shape)


def finaliser(shape):
    """An object whose finaliser hangs(shape) once it is released."""
    return _Finaliser(shape)


def take_wake_signal(how, then_sleep=0):
    """Takes SIGURG over the way a collector might: 'handler' (a Python
    handler), 'ignore' or 'block' (masked in this thread, Python 3 only);
    then sleeps `then_sleep` seconds. Returns None."""
    import signal
    if how == 'handler':
        signal.signal(signal.SIGURG, lambda number, frame: None)
    elif how == 'ignore':
        signal.signal(signal.SIGURG, signal.SIG_IGN)
    elif how == 'block':
        signal.pthread_sigmask(signal.SIG_BLOCK, [signal.SIGURG])
    _log_call('take_wake_signal', None, ())
    if then_sleep:
        time.sleep(then_sleep)


def _evaluate(expression):
    names = {'raise_': raise_, 'entry': entry, 'u': u, 'b': b, 'native': native, 'hang': hang,
             'finaliser': finaliser, 'take_wake_signal': take_wake_signal}
    return eval(expression, names)


def _is_py(node):
    return isinstance(node, dict) and list(node.keys()) == ['py']


def _plain(node):
    """A script value with its text turned native and {"py": ...} evaluated."""
    if _is_py(node):
        return _evaluate(node['py'])
    if isinstance(node, _text_type):
        return native(node)
    if isinstance(node, list):
        return [_plain(item) for item in node]
    if isinstance(node, dict):
        return dict((native(key), _plain(value)) for key, value in node.items())
    return node


def _iml_entry(node):
    if not isinstance(node, dict) or _is_py(node):
        return _plain(node)
    item = {}
    for key, value in node.items():
        if _is_py(value):
            item[native(key)] = _evaluate(value['py'])
        elif isinstance(value, _text_type) and key in _WIDE_KEYS:
            item[native(key)] = value
        else:
            item[native(key)] = _plain(value)
    return item


def _second(function, node):
    if function == 'get_iml' and isinstance(node, list):
        return [_iml_entry(item) for item in node]
    return _plain(node)


def _answer(function, node):
    if isinstance(node, dict) and 'sleep' in node:
        time.sleep(float(node['sleep']))
        node = dict((key, value) for key, value in node.items() if key != 'sleep')
    if _is_py(node):
        return _evaluate(node['py'])
    if function in _TUPLE_FUNCTIONS:
        if isinstance(node, dict) and 'status' in node:
            return (_plain(node['status']), _second(function, node.get('value')))
        if isinstance(node, list):
            return tuple([_plain(node[0])] + [_second(function, item) for item in node[1:]]) if node else ()
    return _plain(node)


def _load():
    with open(_script_path(), 'rb') as handle:
        content = handle.read()
    if content != _state['content']:
        script = json.loads(content.decode('utf-8'))
        if not isinstance(script, dict):
            raise ValueError('collector script is not a JSON object')
        _state['content'] = content
        _state['script'] = script
        _state['used'] = {}
    return _state['script']


def _credential(text):
    if text is None:
        return -1, ''
    data = b(text)
    return len(data), _sha256(data).hexdigest()[:8]


def _log_call(function, argument, credentials, seconds=None, extra=None):
    record = dict(extra or {})
    record['fn'] = function
    if argument is not None:
        record['arg'] = argument
    if seconds is not None:
        record['seconds'] = seconds
    for index, text in enumerate(credentials):
        length, digest = _credential(text)
        record['cred%d_len' % index] = length
        record['cred%d_sha' % index] = digest
    with open(_log_path(), 'a') as handle:
        handle.write(json.dumps(record, sort_keys=True) + '\n')


def _next(function):
    answers = _load().get(function)
    if answers is None:
        raise LookupError('no scripted answer for %s' % function)
    if not isinstance(answers, list):
        answers = [answers]
    if not answers:
        raise LookupError('empty answer list for %s' % function)
    used = _state['used'].get(function, 0)
    _state['used'][function] = used + 1
    return _answer(function, answers[min(used, len(answers) - 1)])


def is_ip_assigned():
    _log_call('is_ip_assigned', None, ())
    return _next('is_ip_assigned')


def get_prodgen(c0, c1, src):
    _log_call('get_prodgen', src, (c0, c1))
    return _next('get_prodgen')


def get_datetime(c0, c1, gen):
    _log_call('get_datetime', gen, (c0, c1))
    return _next('get_datetime')


def get_iml(c0, c1, gen):
    _log_call('get_iml', gen, (c0, c1))
    return _next('get_iml')


def _get_iml_changes(c0, c1, gen, checked_time, checked_number):
    _log_call('get_iml_changes', gen, (c0, c1), extra={'checked_time': checked_time,
                                                        'checked_number': checked_number})
    answer = _next('get_iml')
    if isinstance(answer, tuple) and len(answer) == 2 and answer[0] == 200 and isinstance(answer[1], list):
        from iml_subset import changes_of
        return (answer[0], changes_of(answer[1], checked_time, checked_number))
    return answer


def _with_changes():
    try:
        return _load().get('with_changes') is True
    except (IOError, OSError, ValueError):
        return False


def _cycle_stats():
    _log_call('cycle_stats', None, ())
    return _next('cycle_stats')


def _scripted_at_import(name):
    try:
        return name in _load()
    except (IOError, OSError, ValueError):
        return False


if _with_changes():
    get_iml_changes = _get_iml_changes
if _scripted_at_import('cycle_stats'):
    cycle_stats = _cycle_stats


def describe(c0, c1, gen):
    _log_call('describe', gen, (c0, c1))
    return _next('describe')


def last_error():
    """The scripted text; empty when the script has none."""
    _log_call('last_error', None, ())
    if 'last_error' not in _load():
        return native('')
    return _next('last_error')


def check_config():
    _log_call('check_config', None, ())
    return _next('check_config')


def close_session(seconds=None):
    """Logged, with the time it is given: tests check that a caller ends the
    session. A scripted answer (e.g. {"sleep": 1.4}, {"py": "hang('c-loop')"})
    stands for the controller's logout; its end is logged as
    close_session_end."""
    _log_call('close_session', None, (), seconds)
    if 'close_session' in _load():
        _next('close_session')
        _log_call('close_session_end', None, ())
