"""Time helpers and the $filter parser of the simulated controller."""

import datetime
import functools
import re
import time


def parse_offset(text):
    match = re.match(r'^([+-])(\d{2}):(\d{2})$', text or '')
    if text in ('Z', 'z'):
        return 0
    if not match:
        raise ValueError('offset must look like +09:00')
    minutes = int(match.group(2)) * 60 + int(match.group(3))
    return -minutes if match.group(1) == '-' else minutes


def parse_time(text):
    """Aware datetime from an ISO 8601 text with offset."""
    match = re.match(r'^(\d{4}-\d{2}-\d{2})[T ](\d{2}:\d{2}:\d{2})(?:\.\d+)?(Z|[+-]\d{2}:\d{2})$',
                     text or '')
    if not match:
        raise ValueError('time must look like 2026-12-16T06:40:00+09:00')
    naive = datetime.datetime.strptime(match.group(1) + 'T' + match.group(2), '%Y-%m-%dT%H:%M:%S')
    offset = datetime.timezone(datetime.timedelta(minutes=parse_offset(match.group(3))))
    return naive.replace(tzinfo=offset)


def format_time(moment, offset_minutes):
    local = moment.astimezone(datetime.timezone(datetime.timedelta(minutes=offset_minutes)))
    sign = '-' if offset_minutes < 0 else '+'
    return local.strftime('%Y-%m-%dT%H:%M:%S') + '%s%02d:%02d' % (
        sign, abs(offset_minutes) // 60, abs(offset_minutes) % 60)


@functools.lru_cache(maxsize=65536)
def epoch(text):
    """Seconds since 1970 of a time text (fraction kept), None for anything
    else; cached, as a filter compares every entry's time on every page."""
    try:
        moment = parse_time(text)
    except (TypeError, ValueError):
        return None
    fraction = re.search(r'\.(\d+)', text[19:26])
    return moment.timestamp() + (float('0.' + fraction.group(1)) if fraction else 0.0)


class FilterError(ValueError):
    pass


FILTER_TOKEN = re.compile(r"""\s*(?:(\()|(\))|'((?:[^']|'')*)'|(-?\d+(?:\.\d+)?)(?![\w:.])|"""
                          r"""([A-Za-z_@][\w.@/#]*))""")
FILTER_OPERATORS = {
    'eq': lambda a, b: a == b, 'ne': lambda a, b: a != b,
    'gt': lambda a, b: a > b, 'ge': lambda a, b: a >= b,
    'lt': lambda a, b: a < b, 'le': lambda a, b: a <= b,
}
FILTER_WORDS = {'true': True, 'false': False, 'null': None}


def compile_filter(text):
    """A predicate over an entry from an OData $filter text.

    Grammar: expr := and ('or' and)*; and := unary ('and' unary)*;
    unary := 'not' unary | '(' expr ')' | PROPERTY OP LITERAL, with OP one
    of eq ne gt ge lt le, PROPERTY a property name or a path below it
    (Oem/Dravo/Updated), LITERAL a 'quoted text', a number, true, false or
    null.  Two times compare as times (offsets and fractions considered), a
    number against the property read as a number (Id gt 40); a property the
    entry lacks matches only 'eq null' and 'ne <something>'."""
    tokens, position = [], 0
    text = text or ''
    while position < len(text.rstrip()):
        match = FILTER_TOKEN.match(text, position)
        if not match or match.end() == position:
            raise FilterError('cannot read $filter at %r' % text[position:position + 20])
        position = match.end()
        opening, closing, quoted, number, word = match.groups()
        if opening or closing:
            tokens.append(('punct', opening or closing))
        elif quoted is not None:
            tokens.append(('literal', quoted.replace("''", "'")))
        elif number is not None:
            tokens.append(('literal', float(number) if '.' in number else int(number)))
        else:
            tokens.append(('word', word))
    tokens.append(('end', None))
    index = [0]

    def peek():
        return tokens[index[0]]

    def take():
        index[0] += 1
        return tokens[index[0] - 1]

    def expression():
        parts = [conjunction()]
        while peek() == ('word', 'or'):
            take()
            parts.append(conjunction())
        return parts[0] if len(parts) == 1 else (lambda e: any(p(e) for p in parts))

    def conjunction():
        parts = [unary()]
        while peek() == ('word', 'and'):
            take()
            parts.append(unary())
        return parts[0] if len(parts) == 1 else (lambda e: all(p(e) for p in parts))

    def unary():
        kind, value = take()
        if (kind, value) == ('word', 'not'):
            inner = unary()
            return lambda e: not inner(e)
        if (kind, value) == ('punct', '('):
            inner = expression()
            if take() != ('punct', ')'):
                raise FilterError('$filter: ")" expected')
            return inner
        if kind != 'word' or value in FILTER_OPERATORS or value in ('and', 'or'):
            raise FilterError('$filter: a property name expected, not %r' % (value,))
        names = value.split('/')
        kind, operator = take()
        if kind != 'word' or operator not in FILTER_OPERATORS:
            raise FilterError('$filter: an operator (eq ne gt ge lt le) expected after %s'
                              % value)
        kind, literal = take()
        if kind == 'word' and literal in FILTER_WORDS:
            literal = FILTER_WORDS[literal]
        elif kind != 'literal':
            raise FilterError('$filter: a value expected after %s %s' % (value, operator))
        return lambda e: filter_compare(lookup(e, names), operator, literal)

    predicate = expression()
    if peek()[0] != 'end':
        raise FilterError('$filter: unexpected %r' % (peek()[1],))
    return predicate


def lookup(entry, names):
    for name in names:
        if not isinstance(entry, dict):
            return None
        entry = entry.get(name)
    return entry


def filter_compare(actual, operator, literal):
    if actual is None or literal is None:
        if operator == 'eq':
            return actual is None and literal is None
        return operator == 'ne' and (actual is None) != (literal is None)
    if isinstance(actual, bool) or isinstance(literal, bool):
        if operator not in ('eq', 'ne'):
            return False
        return (actual is literal) == (operator == 'eq')
    if isinstance(literal, (int, float)):
        try:
            actual = float(actual)
        except (TypeError, ValueError):
            return False
    elif isinstance(actual, str):
        when, limit = epoch(actual), epoch(literal)
        if when is not None and limit is not None:
            actual, literal = when, limit
    else:
        return False
    return FILTER_OPERATORS[operator](actual, literal)


class Clock:
    def __init__(self, start=None, hold=False, offset=0):
        self.set(start, hold, offset)

    def set(self, start=None, hold=None, offset=None):
        now = self.now() if hasattr(self, 'base') else None
        self.base = start or now or datetime.datetime.now(datetime.timezone.utc)
        self.base_real = time.time()
        if hold is not None:
            self.hold = hold
        if offset is not None:
            self.offset = offset

    def now(self):
        if self.hold:
            return self.base
        return self.base + datetime.timedelta(seconds=time.time() - self.base_real)

    def text(self, moment=None):
        return format_time(moment or self.now(), self.offset)


