# -*- coding: utf-8 -*-
"""Redfish times, written in one offset so that text order is time order."""

from __future__ import absolute_import, division

import datetime
import re

from .common import _text_type


_TIME_RE = re.compile(r'^\s*(\d{4})-(\d{2})-(\d{2})[Tt ](\d{2}):(\d{2}):(\d{2})(?:[.,]\d+)?'
                      r'\s*(Z|z|[+-]\d{2}:?\d{2})?\s*$')


_OFFSET_RE = re.compile(r'^([+-])(\d{2}):?(\d{2})$')


def _offset_minutes(text):
    if text in ('Z', 'z'):
        return 0
    match = _OFFSET_RE.match(text or '')
    if not match:
        return None
    minutes = int(match.group(2)) * 60 + int(match.group(3))
    if minutes >= 24 * 60:
        return None
    return -minutes if match.group(1) == '-' else minutes


def _parse_time(text):
    """(naive datetime, offset in minutes or None), or None."""
    if not isinstance(text, (str, _text_type)):
        return None
    match = _TIME_RE.match(text)
    if not match:
        return None
    if match.group(1) == '9999':
        return None  # a sentinel some services write instead of a time
    try:
        moment = datetime.datetime(*[int(match.group(i)) for i in range(1, 7)])
    except ValueError:
        return None
    offset = None
    if match.group(7):
        offset = _offset_minutes(match.group(7))
        if offset is None:
            return None
    return moment, offset


class _TimeForm(object):
    """Writes every time in one offset, so that text order is time order."""

    def __init__(self, utc, controller_offset):
        self.utc = utc
        self.assumed = controller_offset  # for times written without offset
        self.offset = 0 if utc else controller_offset

    @classmethod
    def of_manager(cls, config, manager):
        parsed = _parse_time(manager.get('DateTime'))
        offset = parsed[1] if parsed else None
        if offset is None:
            local = manager.get('DateTimeLocalOffset')
            offset = _offset_minutes(local if isinstance(local, (str, _text_type)) else '')
        return cls(config.time_zone == 'utc', offset or 0)

    def to_utc(self, parsed):
        moment, offset = parsed
        if offset is None:
            offset = self.assumed
        return moment - datetime.timedelta(minutes=offset)

    def text(self, value):
        parsed = _parse_time(value)
        if parsed is None:
            return ''
        try:
            local = self.to_utc(parsed) + datetime.timedelta(minutes=self.offset)
        except OverflowError:
            return ''
        if self.utc:
            suffix = 'Z'
        else:
            sign = '-' if self.offset < 0 else '+'
            suffix = '%s%02d:%02d' % (sign, abs(self.offset) // 60, abs(self.offset) % 60)
        return '%04d-%02d-%02dT%02d:%02d:%02d%s' % (
            local.year, local.month, local.day, local.hour, local.minute, local.second, suffix)


def _utc_text(value, assumed=0):
    """A time as "YYYY-MM-DDTHH:MM:SSZ" (a time without offset taken in
    `assumed` minutes), '' when it does not parse: what is remembered
    outlives a change of the controller's offset."""
    parsed = _parse_time(value)
    if parsed is None:
        return ''
    moment, offset = parsed
    try:
        moment -= datetime.timedelta(minutes=assumed if offset is None else offset)
    except OverflowError:
        return ''
    return '%04d-%02d-%02dT%02d:%02d:%02dZ' % (
        moment.year, moment.month, moment.day, moment.hour, moment.minute, moment.second)


def _next_second(value):
    """The UTC text one second after `value`, '' for none."""
    return _shifted(value, 1)


def _previous_second(value):
    """The UTC text one second before `value`, '' for none."""
    return _shifted(value, -1)


def _shifted(value, seconds):
    parsed = _parse_time(value)
    if parsed is None:
        return ''
    try:
        moment = parsed[0] - datetime.timedelta(minutes=parsed[1] or 0)
        return _format_naive(moment + datetime.timedelta(seconds=seconds)) + 'Z'
    except OverflowError:
        return value


def _format_naive(moment):
    return '%04d-%02d-%02dT%02d:%02d:%02d' % (
        moment.year, moment.month, moment.day, moment.hour, moment.minute, moment.second)
