# -*- coding: utf-8 -*-
"""The settings file ([collector] in qmxsmsrv-collector.conf) and the
message maps, read on every call."""

from __future__ import absolute_import, division

import io
import json
import os
import re

from .common import (
    STATUS_CONFIG, _Failure, _PY2, _configparser, _install_path, _is_int, _safe_text,
    _text_type, _urlsplit)


_CONFIG_NAME = 'qmxsmsrv-collector.conf'


_SECTION = 'collector'


def _parse_base_url(value):
    parts = _urlsplit(value)
    if parts.scheme.lower() != 'https':
        raise ValueError('must start with https://')
    if not parts.hostname:
        raise ValueError('names no host')
    if parts.username is not None or parts.password is not None:
        raise ValueError('must not hold credentials')
    if parts.path not in ('', '/') or parts.query or parts.fragment:
        raise ValueError('must be https://host[:port] without a path')
    try:
        port = parts.port or 443
    except ValueError:
        raise ValueError('has an invalid port')
    host = parts.hostname
    host_header = '[%s]' % host if ':' in host else host
    if port != 443:
        host_header += ':%d' % port
    return {'host': host, 'port': port, 'host_header': host_header}


def _parse_bool(value):
    lowered = value.strip().lower()
    if lowered in ('yes', 'true', 'on', '1'):
        return True
    if lowered in ('no', 'false', 'off', '0'):
        return False
    raise ValueError('must be yes or no')


def _number_parser(low, high, integer):
    def parse(value):
        try:
            number = int(value) if integer else float(value)
        except ValueError:
            number = None
        if number is None or number != number or not low <= number <= high:
            raise ValueError('must be a %s from %d to %d'
                             % ('whole number' if integer else 'number', low, high))
        return number
    return parse


def _choice_parser(*choices):
    def parse(value):
        lowered = value.strip().lower()
        if lowered not in choices:
            raise ValueError('must be one of %s' % ', '.join(choices))
        return lowered
    return parse


def _parse_name(value):
    if value and not re.match(r'^[A-Za-z0-9_.-]+$', value):
        raise ValueError('must be a plain name (letters, digits, "_", "-", ".")')
    return value


def _parse_resource(value):
    if value and not re.match(r'^/?[A-Za-z0-9_.~%/-]+$', value):
        raise ValueError('must be an Id or a /redfish/v1/... path')
    return value


def _parse_resource_list(value):
    items = [item.strip() for item in value.split(',') if item.strip()]
    if not items:
        raise ValueError('must name at least one log service')
    if len(items) > 10:
        raise ValueError('names more than 10 log services')
    if len(set(items)) != len(items):
        raise ValueError('names a log service twice')
    return [_parse_resource(item) for item in items]


def _parse_file(value):
    if value and not os.path.isfile(value):
        raise ValueError('no such file: %s' % value)
    return value


def _parse_path_list(value):
    return [item.strip() for item in value.split(',') if item.strip()]


def _default_maps():
    return [_install_path('etc', 'qmxsmsrv-messageid-map.json'),
            _install_path('etc', 'qmxsmsrv-messageid-map.local.json')]


# key: (parser, default or a function giving it)
_KEYS = {
    'base_url': (_parse_base_url, None),
    'verify_certificate': (_parse_bool, True),
    'ca_file': (_parse_file, ''),
    'timeout': (_number_parser(1, 60, False), 10.0),
    'time_limit': (_number_parser(5, 55, False), 30.0),
    'auth': (_choice_parser('auto', 'session', 'basic'), 'auto'),
    'manager': (_parse_resource, ''),
    'log_service': (_parse_resource_list, ['IML']),
    'oem_namespace': (_parse_name, ''),
    'generation': (_number_parser(1, 99, True), 5),
    'keep_session': (_parse_bool, True),
    'message_map': (_parse_path_list, None),
    'time_zone': (_choice_parser('controller', 'utc'), 'controller'),
    # Whether the controller's event stream may wake a cycle (stream.py).
    'push': (_choice_parser('auto', 'off'), 'auto'),
    'max_pages': (_number_parser(1, 100000, True), 20000),
    'reread_pages': (_number_parser(0, 1000, True), 4),
    'max_response_kib': (_number_parser(64, 65536, True), 8192),
    'diagnostics_log': (lambda value: value, None),
}


class _Config(object):
    def __init__(self):
        self.path = os.path.join(_install_path('etc'), _CONFIG_NAME)
        self.values = {}
        self.explicit = set()

    def __getattr__(self, name):
        try:
            return self.__dict__['values'][name]
        except KeyError:
            raise AttributeError(name)


def _read_ini(path):
    if _PY2:
        parser = _configparser.RawConfigParser()
        with open(path, 'rb') as handle:
            raw = handle.read()
        raw.decode('utf-8')  # refuses a file that is not UTF-8
        parser.readfp(io.BytesIO(raw), path)
    else:
        parser = _configparser.RawConfigParser(inline_comment_prefixes=(';',))
        with io.open(path, 'r', encoding='utf-8') as handle:
            parser.read_file(handle, path)
    return parser


def _load_config():
    config = _Config()
    path = config.path
    if not os.path.isfile(path):
        raise _Failure(STATUS_CONFIG, 'configuration file %s not found; it must set '
                       'base_url in section [%s]' % (path, _SECTION))
    try:
        parser = _read_ini(path)
    except (IOError, OSError) as error:
        raise _Failure(STATUS_CONFIG, 'cannot read configuration file %s: %s'
                       % (path, os.strerror(error.errno) if error.errno else error))
    except (_configparser.Error, ValueError) as error:
        reason = str(error).splitlines()[0] if str(error) else type(error).__name__
        raise _Failure(STATUS_CONFIG, 'configuration file %s is not a valid INI file: %s'
                       % (path, reason))
    problems = []
    for section in parser.sections():
        if section != _SECTION:
            problems.append('unknown section [%s]' % section)
    given = dict(parser.items(_SECTION)) if parser.has_section(_SECTION) else {}
    given.update(parser.defaults())
    for key in sorted(given):
        if key not in _KEYS:
            problems.append('unknown key "%s"' % key)
            continue
        parse = _KEYS[key][0]
        try:
            config.values[key] = parse(given[key].strip())
            config.explicit.add(key)
        except ValueError as error:
            problems.append('bad value for %s: %s' % (key, error))
    for key, (_parse, default) in _KEYS.items():
        config.values.setdefault(key, default)
    if config.values['base_url'] is None and 'base_url' not in given:
        problems.append('base_url is not set')
    if config.values['message_map'] is None:
        config.values['message_map'] = [p for p in _default_maps() if os.path.isfile(p)]
    elif 'message_map' in config.explicit:
        for map_path in config.values['message_map']:
            if not os.path.isfile(map_path):
                problems.append('bad value for message_map: no such file: %s' % map_path)
    if config.values['diagnostics_log'] is None:
        config.values['diagnostics_log'] = _install_path('log', 'qmxsmsrv-collector.log')
    if problems:
        raise _Failure(STATUS_CONFIG, 'configuration file %s: %s' % (path, '; '.join(problems)))
    config.values['message_ids'] = _load_message_maps(config.values['message_map'])
    config.values['message_ids_digest'] = tuple(sorted(config.values['message_ids'].items()))
    return config


_MAP_VALUE_RE = re.compile(r'^0[xX]([0-9A-Fa-f]{1,8})$')


def _map_value(value):
    if isinstance(value, dict):
        event_class, code = value.get('Class'), value.get('Code')
        if not (_is_int(event_class) and _is_int(code)):
            return None
    elif isinstance(value, (str, _text_type)):
        match = _MAP_VALUE_RE.match(value.strip())
        if not match:
            return None
        number = int(match.group(1), 16)
        event_class, code = number >> 16, number & 0xFFFF
    else:
        return None
    if 1 <= event_class <= 127 and 1 <= code <= 65535:
        return (event_class, code)
    return None


def _load_message_maps(paths):
    table = {}
    for path in paths:
        try:
            with open(path, 'rb') as handle:
                document = json.loads(handle.read().decode('utf-8'))
        except (IOError, OSError) as error:
            raise _Failure(STATUS_CONFIG, 'cannot read message map %s: %s'
                           % (path, os.strerror(error.errno) if error.errno else error))
        except ValueError as error:
            raise _Failure(STATUS_CONFIG, 'message map %s is not valid JSON: %s'
                           % (path, error))
        if not isinstance(document, dict):
            raise _Failure(STATUS_CONFIG, 'message map %s must hold one JSON object' % path)
        for key, value in document.items():
            if key.startswith('_'):
                continue
            pair = _map_value(value)
            if pair is None:
                raise _Failure(STATUS_CONFIG, 'message map %s: bad value for "%s": expected '
                               '"0xCCCCDDDD" or {"Class": 1..127, "Code": 1..65535}'
                               % (path, _safe_text(key)))
            table[key] = pair
    return table
