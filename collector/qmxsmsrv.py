# -*- coding: utf-8 -*-
"""The collector module the daemon imports (<root>/opt/veq/halvorn/bin/
qmxsmsrv.py): the shipped Redfish collector, the package bin/qmxredfish/,
behind the names the daemon and qmxsmctl call.  A site that uses its own
collector puts its module here instead; the package is then not loaded.

What the functions do, their settings and statuses: qmxredfish/__init__.py.
"""

from __future__ import absolute_import

import qmxredfish
from qmxredfish import *  # noqa: F401,F403

__all__ = list(qmxredfish.__all__)
