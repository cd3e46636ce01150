# The collector module the controller benchmark installs in place of the
# shipped one: the same package, with or without get_iml_changes as
# QMX_BENCH_CHANGES says ("with" or "without"). Where the package has no
# get_iml_changes of its own, "with" gives it one built on get_iml and the
# reference subset (iml_subset.py beside this module): the daemon's side
# then converts only the subset, the collector still reads the whole list.
from __future__ import absolute_import

import os

import qmxredfish
from qmxredfish import *  # noqa: F401,F403

__all__ = [name for name in qmxredfish.__all__ if name != 'get_iml_changes']
_variant = os.environ.get('QMX_BENCH_CHANGES', 'with')
NATIVE_CHANGES = hasattr(qmxredfish, 'get_iml_changes')

if 'get_iml_changes' in globals():
    del get_iml_changes  # noqa: F821

if _variant == 'with':
    if NATIVE_CHANGES:
        get_iml_changes = qmxredfish.get_iml_changes
    else:
        def get_iml_changes(user, password, generation, checked_time, checked_number):
            from iml_subset import changes_of
            status, value = qmxredfish.get_iml(user, password, generation)
            if status == 200 and isinstance(value, list):
                value = changes_of(value, checked_time, checked_number)
            return status, value
    __all__.append('get_iml_changes')
