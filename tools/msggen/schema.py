"""Reads the compact schema files of the typed messages and derives the registry from them.

A schema file holds one or more subsystem sections:

    subsystem 9 NNSession oldway pii count=138     # pii: field 0 of every message is the
                                                   # processing-instruction object; nohook: no
                                                   # RegisterSubsystem function
    message 24 Connect code=0x101                  # class id: a protocol code ...
    message 2 ClientChallengeReq hash              # ... or the name hash (hash id=0x.. states it)
    message 3 JobList hash @storedprocedure(sp_jobs)  # class-level annotations on the message line
      time ulong                                   # field lines are indented, numbered in order
      status object ref=Status default="0" id=0x1234 @password(4) @xdate(DATE) @kwtime @cdata
      password string @secret                      # not an annotation: log copies hide it
    enum 67 kwsRemoteCommandCategory hash
      KWS_RCC_CLIENT=0
    placeholder 140 userinfo

Everything else is derived here: field numbers, slot indices and counts, field ids, class ids,
type references, the id maps and the default-value rows. Every error names its file and line.
"""

import re

NAME_RE = re.compile(r"^[A-Za-z_][A-Za-z0-9_]*$")

# Type keyword -> FieldDataType. Types that carry a type reference name their target with ref=.
TYPES = {
    "int": 1, "uint": 2, "long": 3, "ulong": 4, "longlong": 5, "ulonglong": 6, "bool": 7,
    "string": 8, "wstring": 9, "enum": 10, "double": 11, "float": 12,
    "list<int>": 13, "list<uint>": 14, "list<long>": 15, "list<ulong>": 16,
    "list<longlong>": 17, "list<ulonglong>": 18, "list<enum>": 19, "list<string>": 20,
    "list<wstring>": 21, "list<object>": 22, "object": 23, "bstring": 25, "list<bool>": 26,
    "list<float>": 27, "list<double>": 28, "list<bstring>": 30, "pstring": 31,
    "map<int64,int64>": 33, "map<int64,string>": 34, "map<int64,object>": 35,
    "map<string,int64>": 36, "map<string,string>": 37, "map<string,object>": 38,
    "map<object,object>": 39, "kw_time32_t": 41, "kw_time64_t": 42,
}
ENUM_REF_TYPES = {10, 19}
OBJECT_REF_TYPES = {22, 23, 35, 38}
MAP_OBJECT_OBJECT = 39
REF_TYPES = ENUM_REF_TYPES | OBJECT_REF_TYPES | {MAP_OBJECT_OBJECT}

PII_NAME = "processinginstructioninfo"
PII_REF = ("KwEntities", "ProcessingInstructionInfo")

MAX_SUBSYSTEM = 205
MAX_MESSAGE_INDEX = 32767
MAX_CLASS_ID = (1 << 24) - 1

XDATE_TYPES = {"DATE_TIME": 1, "DATE": 2}


class SchemaError(Exception):
    pass


def name_hash(name):
    """The 24-bit name hash: h = h * 31 + c over the bytes taken as signed 8-bit values."""
    h = 0
    for c in name.encode("utf-8"):
        if c >= 0x80:
            c -= 0x100
        h = (h * 31 + c) & 0xFFFFFFFF
    return h & 0xFFFFFF


def slot_width(ftype):
    if ftype == 0:
        return 0
    if ftype in (8, 9):
        return 4
    return 1


class Field:
    def __init__(self, where, name, ftype):
        self.where = where
        self.name = name
        self.type = ftype
        self.refs = []          # [(subsystem name or None, message name)]
        self.resolved = []      # [(subsystem index, message index)]
        self.id = None          # stated id, or None for the name hash
        self.default = None
        self.annotations = None  # bytes of the annotation block, or None
        self.secret = False     # @secret: log copies of the message hide the value
        self.number = 0
        self.slot = 0

    @property
    def field_id(self):
        return self.id if self.id is not None else name_hash(self.name)


class Row:
    """One schema row: a message, an enum schema or a placeholder."""

    def __init__(self, where, kind, index, name):
        self.where = where
        self.kind = kind        # "message", "enum", "placeholder"
        self.index = index
        self.name = name
        self.fields = []
        self.enumerators = []   # [(where, name, value)]
        self.code = None        # protocol code
        self.stated_hash = None
        self.pii = None         # None: the subsystem's default
        self.self_annotations = None
        self.self_field = False
        self.slot_count = 0
        self.first_default = -1

    @property
    def class_id(self):
        if self.kind == "placeholder":
            return 0
        if self.code is not None:
            return self.code
        if self.stated_hash is not None:
            return self.stated_hash
        return name_hash(self.name)


class Subsystem:
    def __init__(self, where, index, name):
        self.where = where
        self.index = index
        self.name = name
        self.oldway = False
        self.pii = False
        self.hook = True
        self.count = None
        self.rows = {}          # message index -> Row
        self.defaults = []      # [(field number, text)] with (-1, None) ends

    def row_list(self):
        """Rows by message index; indices without a row are unnamed empty rows."""
        return [self.rows.get(i) for i in range(self.count)]


def _tokens(text, where):
    """Splits a line into tokens; default="..." keeps its quoted text (\\" and \\\\ escapes)."""
    tokens = []
    i = 0
    n = len(text)
    while i < n:
        if text[i].isspace():
            i += 1
            continue
        if text[i] == "#":
            break
        start = i
        value = []
        quoted = False
        while i < n and not text[i].isspace():
            if text[i] == '"':
                quoted = True
                i += 1
                while i < n and text[i] != '"':
                    if text[i] == "\\" and i + 1 < n:
                        i += 1
                    value.append(text[i])
                    i += 1
                if i >= n:
                    raise SchemaError(f"{where}: unterminated quoted text")
                i += 1
                continue
            value.append(text[i])
            i += 1
        tokens.append(("".join(value), quoted, text[start:i]))
    return tokens


def _int(text, where, what):
    try:
        return int(text, 0)
    except ValueError:
        raise SchemaError(f"{where}: {what} '{text}' is not a number") from None


def _name(text, where, what):
    if not NAME_RE.match(text):
        raise SchemaError(f"{where}: {what} '{text}' is not a valid name")
    return text


def _annotation_block(annotations, where):
    """The annotation block of a field: big-endian length, then the flag bytes that are needed."""
    b1 = b2 = b3 = 0
    procedure = None
    for raw in annotations:
        m = re.match(r"^@([a-z]+)(?:\((.*)\))?$", raw)
        if not m:
            raise SchemaError(f"{where}: unknown annotation '{raw}'")
        kind, arg = m.group(1), m.group(2)
        if kind == "password":
            value = _int(arg or "", where, "password encryption type")
            if not 1 <= value <= 15:
                raise SchemaError(f"{where}: password encryption type {value} is not 1..15")
            b1 |= value << 4
        elif kind == "kwtime" and arg is None:
            b1 |= 0x08
        elif kind == "suppress" and arg is None:
            b1 |= 0x04
        elif kind == "xdate":
            if arg not in XDATE_TYPES:
                raise SchemaError(f"{where}: date type '{arg}' is not DATE or DATE_TIME")
            b1 |= XDATE_TYPES[arg]
        elif kind == "genpath" and arg is None:
            b2 |= 0x80
        elif kind == "hideinreports" and arg is None:
            b2 |= 0x40
        elif kind == "singleinstanced" and arg is None:
            b2 |= 0x20
        elif kind == "indexattr":
            b2 |= 0x01
            if _int(arg or "0", where, "indexed-metadata value"):
                b3 |= 0x01
        elif kind == "cdata" and arg is None:
            b3 |= 0x80
        elif kind == "storedprocedure":
            if not arg or len(arg.encode("utf-8")) > 0xFFFF:
                raise SchemaError(f"{where}: stored procedure needs a name of at most 65535 bytes")
            procedure = arg.encode("utf-8")
            b2 |= 0x02
        else:
            raise SchemaError(f"{where}: unknown annotation '{raw}'")
    body = [b1]
    if b2 or b3:
        body.append(b2)
    if b3 or (b2 & 0x01) or procedure is not None:
        body.append(b3)
    if procedure is not None:
        # The records follow the third byte; a stored procedure is a 16-bit length and the name.
        body += [len(procedure) >> 8, len(procedure) & 0xFF] + list(procedure)
    length = 2 + len(body)
    return bytes([length >> 8, length & 0xFF] + body)


def _parse_ref(text, where):
    parts = text.split("::")
    if len(parts) == 1:
        return (None, _name(parts[0], where, "type reference"))
    if len(parts) == 2:
        return (_name(parts[0], where, "subsystem"), _name(parts[1], where, "type reference"))
    raise SchemaError(f"{where}: type reference '{text}' is not Subsystem::Message")


def parse_text(text, path):
    subsystems = []
    current = None
    row = None
    for number, line in enumerate(text.splitlines(), 1):
        where = f"{path}:{number}"
        indented = line[:1].isspace()
        tokens = _tokens(line, where)
        if not tokens:
            continue
        words = [t[0] for t in tokens]
        if not indented:
            row = _parse_head(words, tokens, where, current, subsystems)
            if isinstance(row, Subsystem):
                current = row
                row = None
            continue
        if row is None:
            raise SchemaError(f"{where}: field line outside a message or enum")
        if row.kind == "enum":
            _parse_enumerator(tokens, where, row)
        elif row.kind == "message":
            row.fields.append(_parse_field(tokens, where))
        else:
            raise SchemaError(f"{where}: a placeholder has no fields")
    return subsystems


def _parse_head(words, tokens, where, current, subsystems):
    keyword = words[0]
    if keyword == "subsystem":
        if len(words) < 3:
            raise SchemaError(f"{where}: subsystem needs an index and a name")
        sub = Subsystem(where, _int(words[1], where, "subsystem index"),
                        _name(words[2], where, "subsystem name"))
        if not 1 <= sub.index <= MAX_SUBSYSTEM:
            raise SchemaError(f"{where}: subsystem index {sub.index} is not 1..{MAX_SUBSYSTEM}")
        for word in words[3:]:
            if word == "oldway":
                sub.oldway = True
            elif word == "pii":
                sub.pii = True
            elif word == "nohook":
                sub.hook = False
            elif word.startswith("count="):
                sub.count = _int(word[6:], where, "message count")
            else:
                raise SchemaError(f"{where}: unknown subsystem option '{word}'")
        subsystems.append(sub)
        return sub
    if keyword not in ("message", "enum", "placeholder"):
        raise SchemaError(f"{where}: unknown line '{keyword}'")
    if current is None:
        raise SchemaError(f"{where}: {keyword} before any subsystem line")
    if len(words) < 3:
        raise SchemaError(f"{where}: {keyword} needs an index and a name")
    index = _int(words[1], where, "message index")
    if not 0 <= index <= MAX_MESSAGE_INDEX:
        raise SchemaError(f"{where}: message index {index} is not 0..{MAX_MESSAGE_INDEX}")
    row = Row(where, keyword, index, _name(words[2], where, f"{keyword} name"))
    annotations = []
    hashed = False
    for word in words[3:]:
        if keyword == "placeholder":
            raise SchemaError(f"{where}: unknown placeholder option '{word}'")
        if word.startswith("code="):
            row.code = _int(word[5:], where, "class id")
        elif word == "hash":
            hashed = True
        elif word.startswith("id="):
            row.stated_hash = _int(word[3:], where, "class id")
        elif word == "nopii" and keyword == "message":
            row.pii = False
        elif word == "self" and keyword == "message":
            row.self_field = True
        elif word.startswith("@") and keyword == "message":
            annotations.append(word)
        else:
            raise SchemaError(f"{where}: unknown {keyword} option '{word}'")
    if keyword != "placeholder":
        if (row.code is not None) == hashed:
            raise SchemaError(f"{where}: {row.name} needs either code=<id> or hash")
        if row.stated_hash is not None and not hashed:
            raise SchemaError(f"{where}: id= states a name hash and goes with hash")
        if row.class_id > MAX_CLASS_ID or row.class_id <= 0:
            raise SchemaError(f"{where}: class id {row.class_id:#x} is not 1..0xFFFFFF")
    if annotations:
        row.self_field = True
        row.self_annotations = _annotation_block(annotations, where)
    if index in current.rows:
        raise SchemaError(f"{where}: message index {index} is taken by "
                          f"{current.rows[index].name} ({current.rows[index].where})")
    current.rows[index] = row
    return row


def _parse_enumerator(tokens, where, row):
    if len(tokens) != 1 or "=" not in tokens[0][0]:
        raise SchemaError(f"{where}: an enumerator line is NAME=value")
    name, value = tokens[0][0].split("=", 1)
    value = _int(value, where, "enumerator value")
    if not -(1 << 31) <= value < (1 << 32):
        raise SchemaError(f"{where}: enumerator value {value} does not fit 32 bits")
    row.enumerators.append((where, _name(name, where, "enumerator name"), value & 0xFFFFFFFF))


def _parse_field(tokens, where):
    if len(tokens) < 2:
        raise SchemaError(f"{where}: a field line is 'name type [options]'")
    name = _name(tokens[0][0], where, "field name")
    type_word = tokens[1][0]
    if type_word not in TYPES:
        raise SchemaError(f"{where}: unknown type '{type_word}' of field {name}")
    field = Field(where, name, TYPES[type_word])
    annotations = []
    for value, quoted, raw in tokens[2:]:
        if raw.startswith("ref="):
            field.refs = [_parse_ref(part, where) for part in value[4:].split(",")]
        elif raw.startswith("id="):
            field.id = _int(value[3:], where, "field id")
            if not 0 <= field.id <= MAX_CLASS_ID:
                raise SchemaError(f"{where}: field id {field.id:#x} is not 24 bits")
        elif raw.startswith("default=") and quoted:
            field.default = value[len("default="):]
        elif raw == "@secret":
            field.secret = True
        elif raw.startswith("@"):
            annotations.append(raw)
        else:
            raise SchemaError(f"{where}: unknown field option '{raw}'")
    wanted = 2 if field.type == MAP_OBJECT_OBJECT else (1 if field.type in REF_TYPES else 0)
    if len(field.refs) != wanted:
        raise SchemaError(f"{where}: field {name} of type {type_word} needs "
                          f"{wanted} type reference(s) in ref=")
    if annotations:
        field.annotations = _annotation_block(annotations, where)
    return field


def parse_files(paths):
    subsystems = []
    for path in paths:
        with open(path, encoding="utf-8") as f:
            subsystems.extend(parse_text(f.read(), path))
    return subsystems


class Registry:
    def __init__(self, subsystems):
        self.by_index = {}
        self.by_name = {}
        self.notes = []     # stated numbers that differ from the name hash
        for sub in subsystems:
            if sub.index in self.by_index:
                raise SchemaError(f"{sub.where}: subsystem index {sub.index} is taken by "
                                  f"{self.by_index[sub.index].name}")
            if sub.name in self.by_name:
                raise SchemaError(f"{sub.where}: subsystem name {sub.name} is used twice")
            self.by_index[sub.index] = sub
            self.by_name[sub.name] = sub


def derive(subsystems):
    """Checks the schema and derives every number of the registry; returns the Registry."""
    reg = Registry(subsystems)
    for sub in subsystems:
        highest = max(sub.rows) + 1 if sub.rows else 0
        if sub.count is None:
            sub.count = highest
        if sub.count < highest:
            raise SchemaError(f"{sub.where}: count={sub.count} but message index {highest - 1} "
                              "is used")
        if sub.count > MAX_MESSAGE_INDEX + 1:
            raise SchemaError(f"{sub.where}: count={sub.count} is above 32768")
        names = {}
        class_ids = {}
        for row in sub.row_list():
            if row is None:
                continue
            if row.name in names:
                raise SchemaError(f"{row.where}: name {row.name} is already used at {names[row.name]}")
            names[row.name] = row.where
            if row.kind == "placeholder":
                continue
            if row.class_id in class_ids:
                raise SchemaError(f"{row.where}: class id {row.class_id:#x} of {row.name} is "
                                  f"already used at {class_ids[row.class_id]}")
            class_ids[row.class_id] = row.where
            if row.stated_hash is not None and row.stated_hash != name_hash(row.name):
                reg.notes.append(f"{row.where}: class id {row.stated_hash:#08x} of {sub.name}::"
                                 f"{row.name} differs from its name hash {name_hash(row.name):#08x}")
    for sub in subsystems:
        for row in sub.row_list():
            if row is not None and row.kind == "message":
                _derive_message(reg, sub, row)
            elif row is not None and row.kind == "enum":
                seen = set()
                for where, name, _ in row.enumerators:
                    if name in seen:
                        raise SchemaError(f"{where}: enumerator {name} is used twice")
                    seen.add(name)
    for sub in subsystems:
        for row in sub.row_list():
            if row is not None and row.kind == "message":
                _check_defaults(reg, sub, row)
    _check_cycles(reg)
    for sub in subsystems:
        _default_rows(sub)
    return reg


def _resolve(reg, sub, ref, where):
    sub_name, msg_name = ref
    target = sub if sub_name is None else reg.by_name.get(sub_name)
    if target is None:
        raise SchemaError(f"{where}: unresolved reference: no subsystem {sub_name}")
    for row in target.rows.values():
        if row.name == msg_name:
            return target, row
    raise SchemaError(f"{where}: unresolved reference: {target.name} has no {msg_name}")


def _derive_message(reg, sub, row):
    fields = list(row.fields)
    if row.pii if row.pii is not None else sub.pii:
        pii = Field(row.where, PII_NAME, 23)
        pii.refs = [PII_REF]
        fields.insert(0, pii)
    slot = 0
    for number, field in enumerate(fields):
        field.number = number
        field.slot = slot
        slot += slot_width(field.type)
        field.resolved = []
        for i, ref in enumerate(field.refs):
            target_sub, target = _resolve(reg, sub, ref, field.where)
            want_enum = field.type in ENUM_REF_TYPES
            if target.kind == "placeholder" or (target.kind == "enum") != want_enum:
                kind = "an enum" if want_enum else "a message"
                raise SchemaError(f"{field.where}: reference {ref[1]} of field {field.name} "
                                  f"is not {kind}")
            field.resolved.append((target_sub.index, target.index))
        if field.id is not None and field.id != name_hash(field.name):
            reg.notes.append(f"{field.where}: field id {field.id:#08x} of {sub.name}::"
                             f"{row.name}.{field.name} differs from its name hash "
                             f"{name_hash(field.name):#08x}")
    if row.self_field:
        own = Field(row.where, row.name, 0)
        own.number = len(fields)
        own.annotations = row.self_annotations
        fields.append(own)
    names = set()
    for field in fields:
        if field.name in names and field.type != 0:
            raise SchemaError(f"{field.where}: field {field.name} is used twice in {row.name}")
        names.add(field.name)
    if len(fields) > 0x7FFF or slot > 0xFFFF:
        raise SchemaError(f"{row.where}: {row.name} has too many fields or slots")
    row.fields = fields
    row.slot_count = slot


def _check_defaults(reg, sub, row):
    for field in row.fields:
        if field.default is None:
            continue
        text = field.default
        if field.type == 10:
            target = reg.by_index[field.resolved[0][0]].rows[field.resolved[0][1]]
            try:
                value = int(text, 10) & 0xFFFFFFFF
            except ValueError:
                raise SchemaError(f"{field.where}: default \"{text}\" of {field.name} is not a "
                                  "number") from None
            if value not in {v for _, _, v in target.enumerators}:
                raise SchemaError(f"{field.where}: default \"{text}\" of {field.name} is no "
                                  f"value of {target.name}")
        elif field.type == 7:
            if text not in ("true", "false", "0", "1"):
                raise SchemaError(f"{field.where}: default \"{text}\" of bool {field.name}")
        elif field.type in (1, 2, 3, 4, 5, 6, 41, 42):
            if not re.match(r"^-?[0-9]+$", text):
                raise SchemaError(f"{field.where}: default \"{text}\" of {field.name} is not "
                                  "a number")
        elif field.type not in (8, 9, 11, 12, 25, 31):
            raise SchemaError(f"{field.where}: a field of this type takes no default")


def _check_cycles(reg):
    """Old-way messages are built with all their sub-objects: no object field may lead back."""
    edges = {}
    for sub in reg.by_index.values():
        for row in sub.rows.values():
            if row.kind != "message":
                continue
            key = (sub.index, row.index)
            edges[key] = [(f.resolved[0], f) for f in row.fields
                          if f.type == 23 and not (f.number == 0 and f.name == PII_NAME)]
    state = {}

    def visit(key, path):
        state[key] = 1
        for target, field in edges.get(key, []):
            if state.get(target) == 1:
                raise SchemaError(f"{field.where}: object field {field.name} closes a cycle of "
                                  "sub-objects in an old-way subsystem")
            if state.get(target) is None:
                visit(target, path + [target])
        state[key] = 2

    for sub in reg.by_index.values():
        if not sub.oldway:
            continue
        for row in sub.rows.values():
            key = (sub.index, row.index)
            if row.kind == "message" and state.get(key) is None:
                visit(key, [key])


def _default_rows(sub):
    sub.defaults = []
    for row in sub.row_list():
        if row is None or row.kind != "message":
            continue
        own = [(f.number, f.default) for f in row.fields if f.default is not None]
        if not own:
            row.first_default = -1
            continue
        row.first_default = len(sub.defaults)
        sub.defaults.extend(own)
        sub.defaults.append((-1, None))
