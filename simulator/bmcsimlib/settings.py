"""The simulator's settings (/_sim/config, --config): their defaults and
their check.  What each means is in bmcsim.py's header and, for the stream's,
in events.py."""

from . import events

DEFAULT_SETTINGS = {
    'page_size': 50,
    'link_only': False,
    'loop': False,
    'relative_next': False,
    'order': 'oldest',
    'sessions': True,
    'basic': True,
    'model': 'iLO 5',
    'firmware': '2.72 Sep 04 2022',
    'oem_namespace': 'Veq',
    'duplicate_ids': False,
    'etags': True,
    'idle_timeout': 30,
    'aux_managers': 0,
    'shared_log_services': False,
    'trailing_slash': False,
    'systems': True,
    # How a real controller behaves as a server; the defaults are a fast and
    # unlimited one.
    'latency': 0,
    'session_cap': 0,
    'session_timeout': 0,
    'max_connections': 0,
    'logout_delay': 0,
    'paging': 'honour',
    'max_top': 1000,
    'paging_advertised': False,
    'filter': 'refuse',
    'filter_advertised': False,
    'max_records': 0,
}
DEFAULT_SETTINGS.update(events.SETTINGS)
CHOICES = {
    'order': ('oldest', 'newest', 'shuffled'),
    'paging': ('honour', 'refuse', 'ignore'),
    'filter': ('honour', 'refuse', 'ignore'),
}
CHOICES.update(events.CHOICES)


def check_settings(changes):
    """Refuses unknown keys and values of the wrong kind, so that a typo in
    a test or a benchmark does not go unnoticed."""
    if not isinstance(changes, dict):
        raise ValueError('settings must be a JSON object')
    unknown = set(changes) - set(DEFAULT_SETTINGS)
    if unknown:
        raise ValueError('unknown settings: %s' % ', '.join(sorted(unknown)))
    for key, value in changes.items():
        default = DEFAULT_SETTINGS[key]
        if key in CHOICES:
            if value not in CHOICES[key]:
                raise ValueError('%s must be one of %s' % (key, ', '.join(CHOICES[key])))
        elif isinstance(default, bool):
            if not isinstance(value, bool):
                raise ValueError('%s must be true or false' % key)
        elif isinstance(default, (int, float)):
            if isinstance(value, bool) or not isinstance(value, (int, float)) or value < 0:
                raise ValueError('%s must be a number of 0 or more' % key)
            if key in ('page_size', 'max_top') and value < 1:
                raise ValueError('%s must be 1 or more' % key)
