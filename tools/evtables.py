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


def read_tables(path):
    """The tables of the data file: a list of (kind, name, rows), in file order."""
    with open(path, encoding='utf-8') as f:
        lines = f.read().split('\n')
    if lines and lines[-1] == '':
        lines.pop()
    tables = []
    names = {}
    current = None

    def close(at_line):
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
    for kind, name, rows in tables:
        out.append(f'const {kind.row_type} {name}[] = {{')
        for row in rows:
            out.append('    ' + kind.write(row) + ',')
        out.append(f'    {kind.sentinel},')
        out.append('};')
        out.append('')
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
        tables = read_tables(data)
    except DataError as e:
        sys.stderr.write(f'{data}:{e.line}: error: {e.message}\n')
        return 1
    except (OSError, UnicodeDecodeError) as e:
        sys.stderr.write(f'{data}: error: {e}\n')
        return 1
    _write_atomically(out, table_source(tables, os.path.basename(data), include))
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv))
