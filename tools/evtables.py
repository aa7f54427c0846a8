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

The conversion rules of the event manager's records have a header of their own,
"[NetPatterns <name> <patterns> <types>]": the C++ name of the rule table, the exact number of
patterns and the exact number of distinct message types that follow. Each row is a pattern and
the message types converted by it, as "<pattern> | <types>":

  <pattern>  fields separated by blanks, each "<kind><offset>" or a run
             "<kind><first>–<kind><last>" (an en dash or '-') of fields of one kind, 4 (L, F)
             or 8 (Q) bytes apart; offsets are multiples of 4 and ascend without overlapping
  <types>    message types separated by commas, each "<type>" or a range "<first>-<last>",
             1 to 0xFFFFFF; a row whose line ends with ',' goes on in the next line

A type listed twice, a pattern listed twice or counts other than the header's are errors. The
table is written as the runs of every pattern `<name>Runs`, the patterns `<name>` (with their
text, in file order) and `<name>Count`, and the direct lookup by type: `<name>Pages` gives for
each block of 256 types the index of its page in `<name>PageData`, whose bytes hold the index + 1
of the type's pattern (0: no pattern; page 0 is all zero); `<name>PageCount` blocks are covered.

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


_NET_HEADER = re.compile(r'\[NetPatterns\s+([A-Za-z_][A-Za-z0-9_]*)\s+([0-9]+)\s+([0-9]+)\]')
_NET_FIELD = re.compile(r'([LFQ])([0-9]+)(?:(?:\u2013|-)([LFQ])([0-9]+))?')
_NET_TYPE = re.compile(r'([0-9]+)(?:-([0-9]+))?')
_NET_WIDTH = {'L': 4, 'F': 4, 'Q': 8}
_NET_MAX_TYPE = 0xFFFFFF
_NET_PAGE = 256


class NetPatterns:
    """The general conversion table: patterns (text, runs) in file order, and the pattern of
    every message type."""

    def __init__(self, name, patterns, types, line):
        self.name = name
        self.expected_patterns = patterns
        self.expected_types = types
        self.line = line
        self.patterns = []
        self.texts = {}
        self.type_line = {}
        self.pattern_of = {}
        self.pending = None

    def add(self, line, text):
        if self.pending is not None:
            start, previous = self.pending
            text = previous + ' ' + text
            line_of_row = start
        else:
            line_of_row = line
        if text.endswith(','):
            self.pending = (line_of_row, text)
            return
        self.pending = None
        self._row(line_of_row, text)

    def _row(self, line, text):
        pattern, bar, types = text.partition('|')
        pattern, types = pattern.strip(), types.strip()
        if not bar or not pattern or not types:
            raise DataError(line, f'malformed {self.name} row: {text!r}')
        if pattern in self.texts:
            raise DataError(line, f'pattern {pattern} is already listed on line {self.texts[pattern]}')
        runs = self._runs(line, pattern)
        self.texts[pattern] = line
        index = len(self.patterns)
        self.patterns.append((pattern, runs))
        for item in types.split(','):
            item = item.strip()
            m = _NET_TYPE.fullmatch(item)
            if not m:
                raise DataError(line, f'malformed message type {item!r} in {self.name}')
            first = int(m.group(1))
            last = int(m.group(2)) if m.group(2) is not None else first
            if first < 1 or last > _NET_MAX_TYPE or last < first:
                raise DataError(line, f'message type {item} is outside 1-{_NET_MAX_TYPE} or not ascending')
            for value in range(first, last + 1):
                if value in self.type_line:
                    raise DataError(line, f'message type {value} is already listed on line '
                                          f'{self.type_line[value]}')
                self.type_line[value] = line
                self.pattern_of[value] = index

    def _runs(self, line, pattern):
        runs = []
        end = 0
        for token in pattern.split():
            m = _NET_FIELD.fullmatch(token)
            if not m:
                raise DataError(line, f'malformed field {token!r} in pattern {pattern}')
            kind, first = m.group(1), int(m.group(2))
            last = int(m.group(4)) if m.group(4) is not None else first
            width = _NET_WIDTH[kind]
            if m.group(3) is not None and m.group(3) != kind:
                raise DataError(line, f'run {token} mixes the kinds {kind} and {m.group(3)}')
            if first % 4 or last < first or (last - first) % width:
                raise DataError(line, f'run {token} is not a run of {kind} fields')
            if first < end:
                raise DataError(line, f'field {token} of pattern {pattern} overlaps or precedes '
                                      f'the one before it')
            runs.append((kind, first, last))
            end = last + width
        return runs

    def finish(self, at_line):
        if not 1 <= self.expected_patterns <= 255:
            raise DataError(self.line, f'a rule table holds 1 to 255 patterns, not {self.expected_patterns}')
        if self.pending is not None:
            raise DataError(self.pending[0], f'row of {self.name} ends with a comma')
        if len(self.patterns) != self.expected_patterns:
            raise DataError(at_line, f'table {self.name} (line {self.line}) announces '
                                     f'{self.expected_patterns} patterns but has {len(self.patterns)}')
        if len(self.pattern_of) != self.expected_types:
            raise DataError(at_line, f'table {self.name} (line {self.line}) announces '
                                     f'{self.expected_types} types but has {len(self.pattern_of)}')


def net_patterns_source(table):
    name = table.name
    out = [f'const KwNetRun {name}Runs[] = {{']
    starts = []
    for text, runs in table.patterns:
        starts.append(len(out) - 1)
        out += [f'    {{\'{kind}\', {first}, {last}}},' for kind, first, last in runs]
    out.append('};')
    out.append(f'const KwNetPattern {name}[] = {{')
    for (text, runs), start in zip(table.patterns, starts):
        out.append(f'    {{{_c_string(text)}, &{name}Runs[{start}], {len(runs)}}},')
    out.append('};')
    out.append(f'const uint32_t {name}Count = {len(table.patterns)};')
    page_count = max(table.pattern_of) // _NET_PAGE + 1
    pages = [[0] * _NET_PAGE]
    page_index = []
    for block in range(page_count):
        page = [table.pattern_of.get(block * _NET_PAGE + i, -1) + 1 for i in range(_NET_PAGE)]
        if any(page):
            page_index.append(len(pages))
            pages.append(page)
        else:
            page_index.append(0)
    out.append(f'const uint32_t {name}PageCount = {page_count};')
    out.append(f'const uint16_t {name}Pages[] = {{')
    for at in range(0, page_count, 16):
        out.append('    ' + ' '.join(f'{v},' for v in page_index[at:at + 16]))
    out.append('};')
    out.append(f'const uint8_t {name}PageData[][{_NET_PAGE}] = {{')
    for page in pages:
        out.append('    {')
        for at in range(0, _NET_PAGE, 32):
            out.append('        ' + ' '.join(f'{v},' for v in page[at:at + 32]))
        out.append('    },')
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
        if isinstance(current and current[0], NetPatterns):
            current[0].finish(at_line)
            tables.append((current[0], current[1], None))
            return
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
        if text.startswith('[NetPatterns'):
            m = _NET_HEADER.fullmatch(text)
            if not m:
                raise DataError(number, f'malformed rule table header: {text!r}')
            name = m.group(1)
            if name in names:
                raise DataError(number, f'table {name} is already defined on line {names[name]}')
            close(number)
            names[name] = number
            current = (NetPatterns(name, int(m.group(2)), int(m.group(3)), number), name, None, [], number)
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
        if isinstance(kind, NetPatterns):
            kind.add(number, text)
            continue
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
        if isinstance(kind, NetPatterns):
            out += net_patterns_source(kind)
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
