# -*- coding: utf-8 -*-
"""The part of a whole IML list that get_iml_changes answers, computed the
slow and obvious way: the reference the collector's own answer and the
daemon's decisions on it are checked against.

The daemon asks for it with its checked time T (its own time form) and the
number N of its checked entry. From the whole list L, oldest first:
  a = index of the first entry numbered N (len(L) when none),
  b = index of the first entry whose Created is at or after T (len(L)),
  s = min(a, b);
the answer is every entry before s whose Updated is at or after T, then
L[s:], and L's last entry when it is not already the answer's last.  On it
the new-event search and the report pass decide for every entry exactly as
on L: the first entry numbered N and the first created at or after T are
the same entries, every entry they make new is there, every older entry the
pass could take as updated is there, and the last entry is the same.
"""

import numbers


def daemon_time(text):
    """A controller time text as the daemon keeps it: the first 19
    characters with the date/time separator made a blank, else empty."""
    if not isinstance(text, str) or len(text) < 19:
        return ''
    return text[:10] + ' ' + text[11:19]


def event_number(item):
    value = item.get('EventNumber', 0)
    if isinstance(value, bool) or not isinstance(value, numbers.Integral) or value < 0:
        return 0
    return value


def changes_of(items, checked_time, checked_number):
    """The reference answer for the whole list `items`."""
    size = len(items)
    first_numbered = next((i for i, item in enumerate(items)
                           if event_number(item) == checked_number), size)
    first_created = next((i for i, item in enumerate(items)
                          if daemon_time(item.get('Created', '')) != ''
                          and daemon_time(item.get('Created', '')) >= checked_time), size)
    start = min(first_numbered, first_created)
    answer = [item for item in items[:start]
              if daemon_time(item.get('Updated', '')) >= checked_time]
    answer.extend(items[start:])
    if items and (not answer or answer[-1] is not items[-1]):
        answer.append(items[-1])
    return answer
