"""Reads message-family schemas: a subset of the XDR language (RFC 4506 section 6) plus
annotations in '%//@' lines, which rpcgen copies into its output as C comments, so that every
schema stays valid rpcgen input.

Definitions:
    const NAME = value;
    enum NAME { A = value, B, ... };
    struct NAME { declaration; ... };
    typedef declaration;

Declarations:
    T f;  T f[N];  T f<>;  T f<N>;  T *f;
    string s<>;  string s<N>;  opaque o[N];  opaque o<>;  opaque o<N>;

T is a primitive (int, unsigned int, unsigned, long, unsigned long, short, unsigned short, char,
unsigned char, bool, float, double, hyper, unsigned hyper, and the names u_int, u_long, u_short,
u_char, u_hyper, longlong_t, u_longlong_t, enum_t) or a defined record. 'typedef hyper
longlong_t;' and 'typedef unsigned hyper u_longlong_t;' restate built-in names and define nothing.

Annotations, one per line:
    %//@family NAME CODE            the family and its code (required once)
    %//@banner NAME                 the name in the debug banners (default: the family name)
    %//@entries converter [printer] [names]
                                    which family entry points exist (default: all three);
                                    record printers exist when the printer does
    %//@code CONST BODY|none        one row of the code table, by the name of a const
    %//@enum NAME                   an enumeration record whose enumerators are not given
    %//@secret RECORD.FIELD         the field prints "<hidden>" in place of its value
    %//@public RECORD.FIELD         the field's name looks secret but it prints as usual (a flag,
                                    length, type or id)
    %//@import FAMILY PATH          records of another family (PATH relative to the source root)
"""

import os
import re


class SchemaError(Exception):
    def __init__(self, path, line, message):
        super().__init__(f"{path}:{line}: error: {message}")


# name -> (host C type, codec primitive, printer primitive or None)
PRIMITIVES = {
    "int": ("int32_t", "xdr_int_orv", "xdr_int_dbg"),
    "u_int": ("uint32_t", "xdr_u_int_orv", "xdr_u_int_dbg"),
    "long": ("int32_t", "xdr_long_orv", "xdr_long_dbg"),
    "u_long": ("uint32_t", "xdr_u_long_orv", "xdr_u_long_dbg"),
    "short": ("int16_t", "xdr_short_orv", "xdr_short_dbg"),
    "u_short": ("uint16_t", "xdr_u_short_orv", "xdr_u_short_dbg"),
    "char": ("char", "xdr_char_orv", "xdr_char_dbg"),
    "u_char": ("u_char", "xdr_u_char_orv", "xdr_u_char_dbg"),
    "bool": ("bool_t", "xdr_bool_orv", "xdr_bool_dbg"),
    "enum_t": ("int32_t", "xdr_enum_orv", "xdr_enum_dbg"),
    "float": ("float", "xdr_float_orv", "xdr_float_dbg"),
    "double": ("double", "xdr_double_orv", None),
    "hyper": ("int64_t", "xdr_hyper_orv", "xdr_hyper_dbg"),
    "u_hyper": ("uint64_t", "xdr_u_longlong_t_orv", "xdr_u_hyper_dbg"),
    "longlong_t": ("int64_t", "xdr_longlong_t_orv", "xdr_longlong_t_dbg"),
    "u_longlong_t": ("uint64_t", "xdr_u_longlong_t_orv", "xdr_u_longlong_t_dbg"),
}

# Spellings with 'unsigned' in front.
UNSIGNED = {"int": "u_int", "long": "u_long", "short": "u_short", "char": "u_char",
            "hyper": "u_hyper"}

NO_LIMIT = None  # an unbounded string, block or array

ENTRY_POINTS = ("converter", "printer", "names")

_TOKEN = re.compile(r"\s*(?:(?P<num>-?(?:0[xX][0-9a-fA-F]+|\d+))|(?P<id>[A-Za-z_]\w*)"
                    r"|(?P<punct>[{}();:,<>\[\]*=]))")


class Token:
    def __init__(self, kind, text, line):
        self.kind, self.text, self.line = kind, text, line

    def __repr__(self):
        return f"{self.text!r}@{self.line}"


class Declaration:
    """One field of a record, or the body of a typedef.

    form: 'plain' (T f), 'fixed' (T f[N]), 'var' (T f<N>), 'pointer' (T *f),
          'string', 'opaque' (opaque f[N]), 'bytes' (opaque f<N>)
    """

    def __init__(self, form, type_name, name, size, line):
        self.form, self.type, self.name, self.size, self.line = form, type_name, name, size, line
        self.secret = False


class Definition:
    """kind: 'struct', 'enum', 'typedef'."""

    def __init__(self, kind, name, line, path):
        self.kind, self.name, self.line, self.path = kind, name, line, path
        self.fields = []        # struct
        self.enumerators = []   # enum: (name, value text)
        self.decl = None        # typedef


class Const:
    def __init__(self, name, value, text, line):
        self.name, self.value, self.text, self.line = name, value, text, line


class CodeRow:
    def __init__(self, const, body, path, line):
        self.const, self.body, self.path, self.line = const, body, path, line


class Schema:
    """Everything one family's schema files define, plus what they import."""

    def __init__(self):
        self.family = None
        self.family_code = None
        self.banner = None
        self.entries = set(ENTRY_POINTS)
        self.consts = []
        self.definitions = []
        self.codes = []
        self.secrets = []       # (record, field, path, line)
        self.publics = []       # (record, field, path, line)
        self.imports = []       # (family, path, line)
        self.imported = {}      # family -> Schema
        self.paths = []
        self.family_line = None

    # All definitions visible to this family: its own, then those of its imports.
    def lookup(self, name):
        for d in self.definitions:
            if d.name == name:
                return d
        for sub in self.imported.values():
            d = sub.lookup(name)
            if d is not None:
                return d
        return None


def _number(text):
    """A decimal, hexadecimal (0x) or octal (leading 0) constant, optionally negative."""
    negative = text.startswith("-")
    body = text[1:] if negative else text
    if body.lower().startswith("0x"):
        value = int(body, 16)
    elif len(body) > 1 and body.startswith("0"):
        value = int(body, 8)
    else:
        value = int(body)
    return -value if negative else value


class _Parser:
    def __init__(self, path, text, schema):
        self.path = path
        self.schema = schema
        self.tokens = []
        self.pos = 0
        self._lex(text)

    def error(self, line, message):
        raise SchemaError(self.path, line, message)

    # Lexing: comments are dropped, '%' lines are annotations or passed-through text.
    def _lex(self, text):
        in_comment = False
        for number, raw in enumerate(text.splitlines(), start=1):
            line = raw
            if not in_comment and line.startswith("%"):
                self._annotation(line[1:], number)
                continue
            if not in_comment and line.lstrip().startswith("#"):
                self.error(number, "preprocessor lines are not supported in a schema")
            out = []
            i = 0
            while i < len(line):
                if in_comment:
                    end = line.find("*/", i)
                    if end < 0:
                        i = len(line)
                        continue
                    in_comment = False
                    i = end + 2
                    out.append(" ")
                    continue
                if line.startswith("/*", i):
                    in_comment = True
                    i += 2
                    continue
                if line.startswith("//", i):
                    break
                out.append(line[i])
                i += 1
            self._tokenize("".join(out), number)
        if in_comment:
            self.error(len(text.splitlines()), "comment not closed")

    def _tokenize(self, text, line):
        pos = 0
        while pos < len(text):
            if text[pos:].strip() == "":
                break
            m = _TOKEN.match(text, pos)
            if not m:
                self.error(line, f"unexpected character {text[pos:].strip()[0]!r}")
            kind = m.lastgroup
            self.tokens.append(Token(kind, m.group(kind), line))
            pos = m.end()

    def _annotation(self, body, line):
        if not body.startswith("//@"):
            return
        words = body[3:].split()
        if not words:
            self.error(line, "empty annotation")
        key, args = words[0], words[1:]
        s = self.schema

        def want(count, usage):
            if len(args) != count:
                self.error(line, f"usage: %//@{key} {usage}")

        if key == "family":
            want(2, "NAME CODE")
            if s.family is not None:
                self.error(line, "the family is already named")
            s.family, s.family_line = args[0], line
            try:
                s.family_code = _number(args[1])
            except ValueError:
                self.error(line, f"bad family code {args[1]!r}")
        elif key == "banner":
            want(1, "NAME")
            s.banner = args[0]
        elif key == "entries":
            if not args or any(a not in ENTRY_POINTS for a in args):
                self.error(line, "usage: %//@entries converter [printer] [names]")
            if "converter" not in args:
                self.error(line, "every family has a converter")
            s.entries = set(args)
        elif key == "code":
            want(2, "CONST BODY|none")
            s.codes.append(CodeRow(args[0], None if args[1] == "none" else args[1], self.path,
                                 line))
        elif key == "enum":
            want(1, "NAME")
            d = Definition("enum", args[0], line, self.path)
            s.definitions.append(d)
        elif key in ("secret", "public"):
            want(1, "RECORD.FIELD")
            if args[0].count(".") != 1:
                self.error(line, f"usage: %//@{key} RECORD.FIELD")
            record, field = args[0].split(".")
            (s.secrets if key == "secret" else s.publics).append((record, field, self.path, line))
        elif key == "import":
            want(2, "FAMILY PATH")
            s.imports.append((args[0], args[1], line))
        else:
            self.error(line, f"unknown annotation '{key}'")

    # Token helpers.
    def peek(self, offset=0):
        i = self.pos + offset
        return self.tokens[i] if i < len(self.tokens) else None

    def next(self):
        tok = self.peek()
        if tok is None:
            last = self.tokens[-1].line if self.tokens else 1
            self.error(last, "unexpected end of schema")
        self.pos += 1
        return tok

    def expect(self, text):
        tok = self.next()
        if tok.text != text:
            self.error(tok.line, f"expected '{text}', found '{tok.text}'")
        return tok

    def identifier(self, what):
        tok = self.next()
        if tok.kind != "id":
            self.error(tok.line, f"expected {what}, found '{tok.text}'")
        return tok

    def accept(self, text):
        tok = self.peek()
        if tok is not None and tok.text == text:
            self.pos += 1
            return True
        return False

    # Grammar.
    def parse(self):
        while self.peek() is not None:
            tok = self.next()
            if tok.text == "const":
                self._const(tok)
            elif tok.text == "struct":
                self._struct(tok)
            elif tok.text == "enum":
                self._enum(tok)
            elif tok.text == "typedef":
                self._typedef(tok)
            elif tok.text in ("union", "program"):
                self.error(tok.line, f"'{tok.text}' is not supported in a message schema")
            else:
                self.error(tok.line, f"expected a definition, found '{tok.text}'")

    def _value(self):
        tok = self.next()
        if tok.kind == "num":
            return _number(tok.text), tok.text, tok.line
        if tok.kind == "id":
            for c in self.schema.consts:
                if c.name == tok.text:
                    return c.value, tok.text, tok.line
            self.error(tok.line, f"unknown constant '{tok.text}'")
        self.error(tok.line, f"expected a value, found '{tok.text}'")

    def _const(self, start):
        name = self.identifier("a constant name")
        self.expect("=")
        value, text, _ = self._value()
        self.expect(";")
        if any(c.name == name.text for c in self.schema.consts):
            self.error(name.line, f"constant '{name.text}' defined twice")
        self.schema.consts.append(Const(name.text, value, text, name.line))

    def _struct(self, start):
        name = self.identifier("a record name")
        d = Definition("struct", name.text, name.line, self.path)
        self.expect("{")
        while not self.accept("}"):
            decl = self._declaration()
            if any(f.name == decl.name for f in d.fields):
                self.error(decl.line, f"field '{decl.name}' appears twice in '{d.name}'")
            d.fields.append(decl)
            self.expect(";")
        self.expect(";")
        self.schema.definitions.append(d)

    def _enum(self, start):
        name = self.identifier("an enumeration name")
        d = Definition("enum", name.text, name.line, self.path)
        self.expect("{")
        while True:
            item = self.identifier("an enumerator")
            value = None
            if self.accept("="):
                _, value, _ = self._value()
            d.enumerators.append((item.text, value))
            if self.accept("}"):
                break
            self.expect(",")
            if self.accept("}"):
                break
        self.expect(";")
        self.schema.definitions.append(d)

    def _typedef(self, start):
        decl = self._declaration()
        self.expect(";")
        d = Definition("typedef", decl.name, decl.line, self.path)
        d.decl = decl
        self.schema.definitions.append(d)

    def _type(self):
        tok = self.next()
        if tok.kind != "id":
            self.error(tok.line, f"expected a type, found '{tok.text}'")
        if tok.text == "unsigned":
            nxt = self.peek()
            if nxt is not None and nxt.text in UNSIGNED:
                self.pos += 1
                return UNSIGNED[nxt.text], tok.line
            return "u_int", tok.line
        if tok.text == "struct" or tok.text == "enum":
            inner = self.identifier("a type name")
            return inner.text, inner.line
        if tok.text in ("void", "quadruple", "union"):
            self.error(tok.line, f"'{tok.text}' is not supported in a message schema")
        return tok.text, tok.line

    def _bound(self):
        # After '<': an optional maximum, then '>'.
        if self.accept(">"):
            return NO_LIMIT
        value, _, line = self._value()
        if value < 0:
            self.error(line, "a maximum cannot be negative")
        self.expect(">")
        return value

    def _count(self):
        value, _, line = self._value()
        if value < 0:
            self.error(line, "an array size cannot be negative")
        self.expect("]")
        return value

    def _declaration(self):
        type_name, line = self._type()
        if type_name == "string":
            name = self.identifier("a field name")
            self.expect("<")
            return Declaration("string", "string", name.text, self._bound(), name.line)
        if type_name == "opaque":
            name = self.identifier("a field name")
            if self.accept("["):
                return Declaration("opaque", "opaque", name.text, self._count(), name.line)
            self.expect("<")
            return Declaration("bytes", "opaque", name.text, self._bound(), name.line)
        if self.accept("*"):
            name = self.identifier("a field name")
            return Declaration("pointer", type_name, name.text, None, name.line)
        name = self.identifier("a field name")
        if self.accept("["):
            return Declaration("fixed", type_name, name.text, self._count(), name.line)
        if self.accept("<"):
            return Declaration("var", type_name, name.text, self._bound(), name.line)
        return Declaration("plain", type_name, name.text, None, name.line)


def parse_files(paths, src_root=None, _loading=None):
    """Parses the schema files of one family (in order) and, recursively, their imports."""
    schema = Schema()
    for path in paths:
        with open(path, encoding="utf-8") as f:
            text = f.read()
        schema.paths.append(path)
        _Parser(path, text, schema).parse()
    loading = set() if _loading is None else _loading
    if schema.family is not None:
        loading.add(schema.family)
    for family, rel, line in schema.imports:
        if family in loading:
            raise SchemaError(paths[-1], line, f"import cycle through family '{family}'")
        target = os.path.join(src_root, rel) if src_root else rel
        if not os.path.exists(target):
            raise SchemaError(paths[-1], line, f"imported schema '{rel}' not found")
        sub = parse_files([target], src_root, loading)
        if sub.family != family:
            raise SchemaError(paths[-1], line,
                              f"'{rel}' is the schema of family '{sub.family}', not '{family}'")
        validate(sub)
        schema.imported[family] = sub
    return schema


def _drop_builtin_typedefs(schema):
    """'typedef hyper longlong_t;' and the like restate a built-in name; they define nothing."""
    kept = []
    for d in schema.definitions:
        if d.kind == "typedef" and d.name in PRIMITIVES:
            decl = d.decl
            if decl.form != "plain" or decl.type not in PRIMITIVES or \
                    PRIMITIVES[decl.type][0] != PRIMITIVES[d.name][0]:
                raise SchemaError(d.path, d.line, f"'{d.name}' is a built-in type of another width")
            continue
        kept.append(d)
    schema.definitions = kept


def looks_secret(name):
    """True for a field name that suggests a password, key or other secret: it contains pass (but
    not as part of passive), pswd, pwd, secret or credential, or ends in key or keys (any case)."""
    lower = name.lower()
    if "pass" in lower.replace("passive", ""):
        return True
    if any(word in lower for word in ("pswd", "pwd", "secret", "credential")):
        return True
    return lower.endswith("key") or lower.endswith("keys")


def validate(schema):
    """Checks names, types and the code table; raises SchemaError naming the schema line."""
    first = schema.paths[0] if schema.paths else "<schema>"
    if schema.family is None:
        raise SchemaError(first, 1, "no '%//@family NAME CODE' annotation")
    _drop_builtin_typedefs(schema)

    seen = {}
    for d in schema.definitions:
        if d.name in PRIMITIVES or d.name in ("string", "opaque"):
            raise SchemaError(d.path, d.line, f"'{d.name}' is a built-in type")
        if d.name in seen:
            raise SchemaError(d.path, d.line, f"'{d.name}' is defined twice")
        for sub in schema.imported.values():
            if sub.lookup(d.name) is not None:
                raise SchemaError(d.path, d.line,
                                  f"'{d.name}' is also defined by family '{sub.family}'")
        seen[d.name] = d

    def check_type(decl, path):
        if decl.form in ("string", "opaque", "bytes"):
            return
        if decl.type in PRIMITIVES:
            return
        if schema.lookup(decl.type) is None:
            raise SchemaError(path, decl.line, f"unknown type '{decl.type}'")

    for d in schema.definitions:
        if d.kind == "struct":
            for f in d.fields:
                check_type(f, d.path)
        elif d.kind == "typedef":
            check_type(d.decl, d.path)

    marked = {}
    for key, marks in (("secret", schema.secrets), ("public", schema.publics)):
        for record, field, path, line in marks:
            d = seen.get(record)
            if d is None or d.kind != "struct":
                raise SchemaError(path, line, f"{key}: '{record}' is not a record of this family")
            matches = [f for f in d.fields if f.name == field]
            if not matches:
                raise SchemaError(path, line, f"{key}: '{record}' has no field '{field}'")
            if (record, field) in marked:
                raise SchemaError(path, line, f"'{record}.{field}' is already marked "
                                  f"{marked[(record, field)]}")
            marked[(record, field)] = key
            matches[0].secret = key == "secret"

    # A field whose name suggests a secret must say whether it prints: an unmarked password would
    # otherwise reach the debug logs.
    for d in schema.definitions:
        if d.kind != "struct":
            continue
        for f in d.fields:
            if looks_secret(f.name) and (d.name, f.name) not in marked:
                raise SchemaError(d.path, f.line,
                                  f"field '{d.name}.{f.name}' looks secret: mark it "
                                  f"'%//@secret {d.name}.{f.name}' or "
                                  f"'%//@public {d.name}.{f.name}'")

    taken = {c.name for c in schema.consts} | set(seen)
    for d in schema.definitions:
        for item, _ in d.enumerators:
            if item in taken:
                raise SchemaError(d.path, d.line, f"enumerator '{item}' clashes with another name")
            taken.add(item)

    consts = {c.name: c for c in schema.consts}
    names, values = {}, {}
    for row in schema.codes:
        c = consts.get(row.const)
        if c is None:
            raise SchemaError(row.path, row.line,
                              f"code '{row.const}' is not a constant of this schema")
        if row.const in names:
            raise SchemaError(row.path, row.line,
                              f"code '{row.const}' listed twice")
        if c.value in values:
            raise SchemaError(row.path, row.line,
                              f"code '{row.const}' has the value of '{values[c.value]}'")
        if not 0 <= c.value <= 0xFFFFFFFF:
            raise SchemaError(row.path, row.line,
                              f"code '{row.const}' is not a 32-bit unsigned value")
        if row.body is not None and schema.lookup(row.body) is None:
            raise SchemaError(row.path, row.line,
                              f"unknown body type '{row.body}'")
        names[row.const] = row
        values[c.value] = row.const
    return schema

