#!/usr/bin/env python3
"""The constant tables of the event library, made from the data files kept with its sources.

  evtables.py DATA_TXT OUT_CPP --include HEADER
      Reads the tables of DATA_TXT and writes them to OUT_CPP as constant C++ arrays, in the order
      of the file. OUT_CPP includes HEADER (relative to src/), which declares every table and the
      row types. Nothing is written when the data file has an error: the error names the file and
      line ("<file>:<line>: error: <what>") and the exit status is 1.

A data file is a sequence of tables. A table starts with a header line "[<kind> <name> <rows>]":
the kind of its rows, the C++ name of the table and the exact number of rows that follow. Blank
lines and lines whose first non-blank character is '#' are ignored. Kinds and their rows:

  Lookup          <code> "<name>"       {int32 code, name}; ends with {0, nullptr}
  LookupLocaleMsg <code> <message id>   {int64 code, uint64 message id}; ends with {0, 0}
  LevelMsg        <level> <message id>  {int32 level, uint32 message id}; ends with {0, 0}
  U32List         <value>               uint32 values; ends with 0

A message catalogue has a header of its own, "[Catalogue <name> <messages> <number> args|noargs]":
the name its lists bear, its number of messages (numbered 1 to that count), its catalogue number
(0-153) and whether it has an argument-count list. Its rows, in ascending message number, give
the messages that are known:

  <number> <key> "<English text>"   <number> <key>   <number> "<English text>"

A message without a row, or without a text, has its key as its text; a message without a key has
"<NAME>_MSG_<number>" (the name in upper case). The argument count of a message is the number of
its placeholders: ^1, ^2 ... in a row, each followed by '%' and a letter (a tag right after
another '^', or followed by a further digit, is not one). A file with catalogues is written as the
English, key and argument-count lists of each catalogue, the catalogue table `EvLocaleStructList`
(154 slots), the table of argument-count lists `EvArgsLists` and the subsystem-name list
`SsId_MsgList`, whose display name of a catalogue is its name.

Numbers are decimal or 0x-hexadecimal, with an optional '-' for the signed fields. Message ids and
list values may not be 0, since 0 ends the table. Quoted texts take \\" for a double quote and \\\\
for a backslash; they are written out byte for byte (UTF-8).

The output depends only on the data file and the arguments: two runs give the same bytes.
Standard library only.
"""

import os
import re
import sys
import tempfile


class DataError(Exception):
    def __init__(self, line, message):
        super().__init__(message)
        self.line = line
        self.message = message


_HEADER = re.compile(r'\[([A-Za-z0-9]+)\s+([A-Za-z_][A-Za-z0-9_]*)\s+([0-9]+)\]')
_CATALOGUE_HEADER = re.compile(r'\[Catalogue\s+([A-Za-z_][A-Za-z0-9_]*)\s+([0-9]+)\s+([0-9]+)\s+(args|noargs)\]')
_KEY = r'([A-Za-z_][A-Za-z0-9_]*(?:,[A-Za-z]+)?)'
_MESSAGE = re.compile(rf'([0-9]+)(?:\s+{_KEY})?(?:\s+"((?:[^"\\]|\\["\\])*)")?')

# Catalogue slots and the layouts of message ids.
_SLOTS = 154
_CLASSIC_MAX = 120
_EXTENDED_MIN = 135
_NUMBER = r'(-?(?:0[xX][0-9A-Fa-f]+|[0-9]+))'
_QUOTED = r'"((?:[^"\\]|\\["\\])*)"'

_INT32 = (-2**31, 2**31 - 1)
_UINT32 = (0, 2**32 - 1)
_INT64 = (-2**63, 2**63 - 1)
_UINT64 = (0, 2**64 - 1)


def _number(line, text, bounds, what, nonzero=False):
    value = int(text, 0) if not text.startswith('-') else -int(text[1:], 0)
    low, high = bounds
    if value < low or value > high:
        raise DataError(line, f'{what} {text} is out of range')
    if nonzero and value == 0:
        raise DataError(line, f'{what} may not be 0 (0 ends the table)')
    return value


def _unquote(text):
    return re.sub(r'\\(["\\])', r'\1', text)


def _c_string(text):
    """The text as a C++ string literal, byte for byte."""
    out = ['"']
    for byte in text.encode('utf-8'):
        char = chr(byte)
        if char in '"\\':
            out.append('\\' + char)
        elif 0x20 <= byte < 0x7F and char != '?':
            out.append(char)
        else:
            # Always three octal digits, so that no following character can extend the escape.
            out.append(f'\\{byte:03o}')
    out.append('"')
    return ''.join(out)


class Kind:
    """One kind of table: how its rows read and how the table is written."""

    def __init__(self, row_type, pattern, parse, write, sentinel):
        self.row_type = row_type
        self.pattern = re.compile(pattern)
        self.parse = parse
        self.write = write
        self.sentinel = sentinel


def _lookup_row(line, m):
    return (_number(line, m.group(1), _INT32, 'code'), _unquote(m.group(2)))


def _msg64_row(line, m):
    return (_number(line, m.group(1), _INT64, 'code'),
            _number(line, m.group(2), _UINT64, 'message id', nonzero=True))


def _msg32_row(line, m):
    return (_number(line, m.group(1), _INT32, 'level'),
            _number(line, m.group(2), _UINT32, 'message id', nonzero=True))


def _u32_row(line, m):
    return _number(line, m.group(1), _UINT32, 'value', nonzero=True)


def _int32(value):
    # The most negative value is not a literal of its own in C++.
    return '(-2147483647 - 1)' if value == -2**31 else str(value)


def _int64(value):
    return '(-9223372036854775807LL - 1)' if value == -2**63 else f'{value}LL'


KINDS = {
    'Lookup': Kind('Lookup', rf'{_NUMBER}\s+{_QUOTED}', _lookup_row,
                   lambda r: f'{{{_int32(r[0])}, {_c_string(r[1])}}}', '{0, nullptr}'),
    'LookupLocaleMsg': Kind('LookupLocaleMsg', rf'{_NUMBER}\s+{_NUMBER}', _msg64_row,
                            lambda r: f'{{{_int64(r[0])}, 0x{r[1]:X}ULL}}', '{0, 0}'),
    'LevelMsg': Kind('LookupLevelMsg', rf'{_NUMBER}\s+{_NUMBER}', _msg32_row,
                     lambda r: f'{{{_int32(r[0])}, 0x{r[1]:X}u}}', '{0, 0}'),
    'U32List': Kind('uint32_t', rf'{_NUMBER}', _u32_row,
                    lambda r: f'0x{r:X}u', '0'),
}


def placeholder_count(text):
    """The number of placeholders ^1, ^2 ... of a message text, in a row from 1."""
    count = 0
    while _has_placeholder(text, count + 1):
        count += 1
    return count


def _has_placeholder(text, position):
    tag = f'^{position}'
    start = 0
    while True:
        at = text.find(tag, start)
        if at < 0:
            return False
        after = at + len(tag)
        if (at > 0 and text[at - 1] == '^') or (after < len(text) and text[after].isdigit()):
            start = after
            continue
        return (after + 1 < len(text) and text[after] == '%' and text[after + 1].isascii()
                and text[after + 1].isalpha())


class Catalogue:
    """One message catalogue: its messages by number, each (key, text, argument count)."""

    def __init__(self, name, count, slot, has_args):
        self.name = name
        self.count = count
        self.slot = slot
        self.has_args = has_args
        self.messages = {}
        self.keys = {}
        self.last = 0

    def base(self):
        if self.slot <= _CLASSIC_MAX:
            return self.slot << 24
        return (self.slot << 18) | 0x20000

    def add(self, line, text):
        m = _MESSAGE.fullmatch(text)
        if not m or (m.group(2) is None and m.group(3) is None):
            raise DataError(line, f'malformed {self.name} message: {text!r}')
        number = int(m.group(1))
        if number < 1 or number > self.count:
            raise DataError(line, f'message number {number} is outside 1-{self.count} of {self.name}')
        if number <= self.last:
            raise DataError(line, f'message number {number} of {self.name} does not follow {self.last}')
        self.last = number
        key = m.group(2) or f'{self.name.upper()}_MSG_{number}'
        if key in self.keys:
            raise DataError(line, f'key {key} of {self.name} is already used on line {self.keys[key]}')
        self.keys[key] = line
        english = _unquote(m.group(3)) if m.group(3) is not None else key
        self.messages[number] = (key, english, placeholder_count(english) if m.group(3) is not None else 0)

    def message(self, number):
        default = f'{self.name.upper()}_MSG_{number}'
        if number in self.messages:
            return self.messages[number]
        if default in self.keys:
            raise DataError(self.keys[default], f'key {default} of {self.name} is the stand-in key of '
                                                f'message {number}')
        return (default, default, 0)


def catalogue_source(catalogues):
    out = []
    for cat in catalogues:
        rows = [cat.message(n) for n in range(1, cat.count + 1)]
        out.append(f'const Gs_locale_msg_s {cat.name}English_MsgList[] = {{')
        out.append('    {0, nullptr},')
        out += [f'    {{{n}, {_c_string(english)}}},' for n, (_, english, _) in enumerate(rows, 1)]
        out.append('    {0, nullptr},')
        out.append('};')
        out.append(f'const Gs_locale_msg_s {cat.name}_KeyList[] = {{')
        out.append('    {0, nullptr},')
        out += [f'    {{{n}, {_c_string(key)}}},' for n, (key, _, _) in enumerate(rows, 1)]
        out.append('    {0, nullptr},')
        out.append('};')
        if cat.has_args:
            out.append(f'const Gs_locale_args_s {cat.name}_ArgsList[] = {{')
            out.append('    {0, 0},')
            out += [f'    {{0x{cat.base() + n:08X}u, {args}}},' for n, (_, _, args) in enumerate(rows, 1)]
            out.append('    {0, 0},')
            out.append('};')
        out.append('')
    by_slot = {cat.slot: cat for cat in catalogues}
    out.append(f'const LocaleStructList EvLocaleStructList[{_SLOTS}] = {{')
    for slot in range(_SLOTS):
        cat = by_slot.get(slot)
        if cat is None:
            out.append(f'    {{nullptr, 0, 0, 0, nullptr}},  // {slot}')
            continue
        out.append(f'    {{{cat.name}English_MsgList, {cat.count + 2}, 0x{cat.base() + 1:08X}u, '
                   f'0x{cat.base() + cat.count:08X}u, {cat.name}_KeyList}},  // {slot}')
    out.append('};')
    out.append(f'const Gs_locale_args_s* const EvArgsLists[{_SLOTS}] = {{')
    for slot in range(_SLOTS):
        cat = by_slot.get(slot)
        value = f'{cat.name}_ArgsList' if cat is not None and cat.has_args else 'nullptr'
        out.append(f'    {value},  // {slot}')
    out.append('};')
    out.append(f'const SsId_msg_s SsId_MsgList[{_SLOTS + 1}] = {{')
    out.append('    {":0", nullptr},')
    for slot in range(1, _SLOTS):
        cat = by_slot.get(slot)
        name = _c_string(cat.name) if cat is not None else 'nullptr'
        out.append(f'    {{"KWssid:{slot}", {name}}},')
    out.append('    {nullptr, nullptr},')
    out.append('};')
    out.append('')
    return out


def read_tables(path):
    """The tables of the data file: a list of (kind, name, rows), in file order."""
    with open(path, encoding='utf-8') as f:
        lines = f.read().split('\n')
    if lines and lines[-1] == '':
        lines.pop()
    tables = []
    names = {}
    slots = {}
    current = None

    def close(at_line):
        if isinstance(current and current[0], Catalogue):
            tables.append((current[0], current[1], current[3]))
            return
        if current is not None:
            kind, name, expected, rows, start = current
            if len(rows) != expected:
                raise DataError(at_line, f'table {name} (line {start}) announces {expected} rows '
                                         f'but has {len(rows)}')
            tables.append((kind, name, rows))

    for number, raw in enumerate(lines, 1):
        text = raw.strip()
        if not text or text.startswith('#'):
            continue
        if text.startswith('[Catalogue'):
            m = _CATALOGUE_HEADER.fullmatch(text)
            if not m:
                raise DataError(number, f'malformed catalogue header: {text!r}')
            name, count, slot = m.group(1), int(m.group(2)), int(m.group(3))
            if name in names:
                raise DataError(number, f'table {name} is already defined on line {names[name]}')
            if slot >= _SLOTS or (_CLASSIC_MAX < slot < _EXTENDED_MIN):
                raise DataError(number, f'catalogue number {slot} is outside 0-{_CLASSIC_MAX} and '
                                        f'{_EXTENDED_MIN}-{_SLOTS - 1}')
            if slot in slots:
                raise DataError(number, f'catalogue number {slot} is already used on line {slots[slot]}')
            if count < 1 or count > 0x7FFF:
                raise DataError(number, f'a catalogue holds 1 to 32767 messages, not {count}')
            close(number)
            names[name] = number
            slots[slot] = number
            current = (Catalogue(name, count, slot, m.group(4) == 'args'), name, None, [], number)
            continue
        if text.startswith('['):
            m = _HEADER.fullmatch(text)
            if not m:
                raise DataError(number, f'malformed table header: {text!r}')
            kind_name, name, count = m.group(1), m.group(2), int(m.group(3))
            if kind_name not in KINDS:
                raise DataError(number, f'unknown table kind {kind_name!r}')
            if name in names:
                raise DataError(number, f'table {name} is already defined on line {names[name]}')
            close(number)
            names[name] = number
            current = (KINDS[kind_name], name, count, [], number)
            continue
        if current is None:
            raise DataError(number, f'row outside a table: {text!r}')
        kind = current[0]
        if isinstance(kind, Catalogue):
            kind.add(number, text)
            continue
        m = kind.pattern.fullmatch(text)
        if not m:
            raise DataError(number, f'malformed {current[1]} row: {text!r}')
        current[3].append(kind.parse(number, m))
    close(len(lines) + 1)
    return tables


def table_source(tables, data_name, include):
    out = [f'// Generated by tools/evtables.py from {data_name}; do not edit.',
           f'#include "{include}"',
           '']
    catalogues = [kind for kind, _, _ in tables if isinstance(kind, Catalogue)]
    for kind, name, rows in tables:
        if isinstance(kind, Catalogue):
            continue
        out.append(f'const {kind.row_type} {name}[] = {{')
        for row in rows:
            out.append('    ' + kind.write(row) + ',')
        out.append(f'    {kind.sentinel},')
        out.append('};')
        out.append('')
    if catalogues:
        out += catalogue_source(catalogues)
    return '\n'.join(out)


def _write_atomically(path, text):
    directory = os.path.dirname(os.path.abspath(path))
    os.makedirs(directory, exist_ok=True)
    fd, temp = tempfile.mkstemp(dir=directory, prefix='.evtables-')
    try:
        with os.fdopen(fd, 'w', encoding='utf-8', newline='\n') as f:
            f.write(text)
        os.replace(temp, path)
    except BaseException:
        os.unlink(temp)
        raise


def main(argv):
    if len(argv) != 5 or argv[3] != '--include':
        sys.stderr.write(__doc__)
        return 2
    data, out, include = argv[1], argv[2], argv[4]
    try:
        text = table_source(read_tables(data), os.path.basename(data), include)
    except DataError as e:
        sys.stderr.write(f'{data}:{e.line}: error: {e.message}\n')
        return 1
    except (OSError, UnicodeDecodeError) as e:
        sys.stderr.write(f'{data}: error: {e}\n')
        return 1
    _write_atomically(out, text)
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv))
