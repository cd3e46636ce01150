#!/usr/bin/env python3
"""Appends the keys of a published registry key list to the collector's
registry table.

  registry_table.py KEYS.json [COLLECTOR_FILE]

KEYS.json holds {"registries": {"Prefix": ["Key", ...], ...}}.  A key's
code is 0x8000 | (CRC-32 of the key & 0x7FFF), or, when an earlier key of its
registry in the table holds that, the next free code; so the order decides
the codes of colliding keys, and released codes must never change: this tool
only appends keys the table lacks, sorted, at the end of their registry, and
never reorders or removes one.  A registry the table lacks needs a class
first: add a line for it by hand, then run this again.  It prints the keys
that were probed away from their hashed code.
"""

import json
import sys
import zlib

BEGIN = '# --- registry table: begin'
END = '# --- registry table: end'
WIDTH = 92


def read_table(text):
    block = text[text.index(BEGIN):text.index(END)]
    scope = {}
    exec(block, scope)
    return scope['_REGISTRY_TABLE']


def format_table(table):
    lines = [BEGIN + ' (collector/tools/registry_table.py appends; never edit an order)',
             '_REGISTRY_TABLE = [']
    for prefix, event_class, keys in table:
        lines.append("    ('%s', 0x%02X, '''" % (prefix, event_class))
        line = '       '
        for key in keys.split():
            if len(line) + 1 + len(key) > WIDTH:
                lines.append(line)
                line = '       '
            line += ' ' + key
        lines.append(line)
        lines.append("    '''),")
    lines.append(']')
    return '\n'.join(lines) + '\n'


def main():
    if len(sys.argv) not in (2, 3):
        sys.exit(__doc__)
    target = sys.argv[2] if len(sys.argv) == 3 else 'collector/qmxredfish/mapping.py'
    with open(sys.argv[1]) as handle:
        published = json.load(handle)['registries']
    with open(target) as handle:
        text = handle.read()
    table = read_table(text)
    known = dict((prefix, keys.split()) for prefix, _class, keys in table)
    missing = sorted(set(published) - set(known))
    if missing:
        sys.exit('registries without a class: %s; add each to the table by hand first'
                 % ', '.join(missing))
    added = 0
    updated = []
    for prefix, event_class, keys in table:
        keys = keys.split()
        new = sorted(set(published.get(prefix, ())) - set(keys))
        added += len(new)
        # One code stays free for the keys no table knows.
        if len(keys) + len(new) > 0x7FFF:
            sys.exit('%s: more than 0x7FFF keys' % prefix)
        updated.append((prefix, event_class, ' '.join(keys + new)))
    start, end = text.index(BEGIN), text.index(END)
    with open(target, 'w') as handle:
        handle.write(text[:start] + format_table(updated) + text[end:])
    print('%d keys added' % added)
    for prefix, _class, keys in updated:
        held = set()
        for key in keys.split():
            hashed = 0x8000 | (zlib.crc32(key.encode('utf-8')) & 0x7FFF)
            code = hashed
            while code in held:
                code = 0x8000 if code == 0xFFFF else code + 1
            held.add(code)
            if code != hashed:
                print('%s.%s: 0x%04X instead of 0x%04X' % (prefix, key, code, hashed))


if __name__ == '__main__':
    main()
