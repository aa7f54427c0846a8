"""Writes the C++ of one message family: a header with the host records, constants and
prototypes, and a source with the codecs, printers, element trampolines, the code table and the
family entry points over it (the records may be spread over further sources, the shares); and,
for tests, the family's layout: its records and codes as data. Output depends only on the schema,
so two runs give the same bytes."""

from schema import PRIMITIVES, SchemaError, _number

CPP_KEYWORDS = set("""
alignas alignof and and_eq asm auto bitand bitor bool break case catch char char8_t char16_t
char32_t class compl concept const consteval constexpr constinit const_cast continue co_await
co_return co_yield decltype default delete do double dynamic_cast else enum explicit export
extern false float for friend goto if inline int long mutable namespace new noexcept not not_eq
nullptr operator or or_eq private protected public register reinterpret_cast requires return
short signed sizeof static static_assert static_cast struct switch template this thread_local
throw true try typedef typeid typename union unsigned using virtual void volatile wchar_t while
xor xor_eq
""".split())

# Object-like macros of the C library and libtirpc that a member name must not meet.
MACROS = {"errno", "stdin", "stdout", "stderr", "NULL", "TRUE", "FALSE", "EOF", "unix", "linux"}

# Functions of the runtime that no generated name may repeat.
_RUNTIME_BASES = ["bool", "char", "u_char", "short", "u_short", "enum", "int", "u_int", "long",
                  "u_long", "float", "double", "u_longlong_t", "longlong_t", "hyper", "u_hyper",
                  "string", "string_bounded", "opaque", "bytes", "array", "vector", "reference", "pointer",
                  "array_flat", "array_scalar", "vector_scalar"]
RUNTIME_NAMES = {f"xdr_{b}_orv" for b in _RUNTIME_BASES} | {f"xdr_{b}_dbg" for b in _RUNTIME_BASES}


# Element kinds of arrays of primitives, moved in one pass by the runtime (src/xdr/xdr_orv.h).
SCALAR_KINDS = {
    "int": "INT", "long": "INT", "enum_t": "INT", "u_int": "U_INT", "u_long": "U_INT",
    "short": "SHORT", "u_short": "U_SHORT", "char": "CHAR", "u_char": "U_CHAR", "bool": "BOOL",
    "float": "FLOAT", "double": "DOUBLE", "hyper": "HYPER", "longlong_t": "HYPER",
    "u_hyper": "HYPER", "u_longlong_t": "HYPER",
}


def member_name(name):
    """The host member of a field: the field's own name unless C++ or the C library owns it."""
    return name + "_" if name in CPP_KEYWORDS or name in MACROS else name


def _bound(size):
    return "ORV_XDR_NOLIMIT" if size is None else f"{size}u"


def _const_text(const):
    value = const.value
    hexadecimal = const.text.lower().lstrip("-").startswith("0x")
    if value < 0:
        return "int32_t", str(value) if value >= -0x80000000 else f"{value}LL"
    suffix = "u" if value <= 0xFFFFFFFF else "ull"
    ctype = "uint32_t" if value <= 0xFFFFFFFF else "uint64_t"
    return ctype, (f"0x{value:X}" if hexadecimal else str(value)) + suffix


class Emitter:
    def __init__(self, schema, include_prefix="xdrgen", source_label=None):
        self.s = schema
        self.prefix = include_prefix
        self.label = source_label or (schema.paths[0] if schema.paths else "schema")
        self.fam = schema.family
        self.printers = "printer" in schema.entries
        self.own = list(schema.definitions)
        self.defs = {d.name: d for d in self.own}
        self._check_printable()

    # ---- names -------------------------------------------------------------------------------

    def external_names(self):
        """(name, path, line) of every function with external linkage this family defines."""
        names = []
        for d in self.own:
            names.append((f"xdr_{d.name}", d.path, d.line))
            if self.printers:
                names.append((f"xdr_{d.name}_dbg", d.path, d.line))
        path, line = self.s.paths[0], self.s.family_line
        names.append((f"kwsProt_{self.fam}", path, line))
        if "printer" in self.s.entries:
            names.append((f"dbg_{self.fam}", path, line))
        if "names" in self.s.entries:
            names.append((f"KWS_{self.fam}_PM_STRING", path, line))
        return names

    def _check_printable(self):
        if not self.printers:
            return
        for d in self.own:
            decls = d.fields if d.kind == "struct" else [d.decl] if d.kind == "typedef" else []
            for decl in decls:
                if decl.secret:
                    continue
                if decl.form not in ("string", "opaque", "bytes") and decl.type in PRIMITIVES \
                        and PRIMITIVES[decl.type][2] is None:
                    raise SchemaError(d.path, decl.line,
                                      f"'{decl.type}' has no printer; a family with a printer "
                                      "cannot hold it")
                if decl.form not in ("string", "opaque", "bytes") and \
                        decl.type not in PRIMITIVES:
                    owner = self._find_owner(self.s, decl.type)
                    if owner is not None and "printer" not in owner.entries:
                        raise SchemaError(d.path, decl.line,
                                          f"'{decl.type}' of family '{owner.family}' has no "
                                          "printer")

    def _find_owner(self, schema, name):
        if any(d.name == name for d in schema.definitions):
            return schema
        for sub in schema.imported.values():
            found = self._find_owner(sub, name)
            if found is not None:
                return found
        return None

    # ---- types -------------------------------------------------------------------------------

    def ctype(self, type_name, qualify=False):
        if type_name in PRIMITIVES:
            return PRIMITIVES[type_name][0]
        return "::" + type_name if qualify else type_name

    def _struct_like(self, d):
        return d.kind == "struct" or (d.kind == "typedef" and d.decl.form in ("var", "bytes"))

    def _order(self):
        """Own definitions in schema order, each after those it needs complete or declared."""
        placed, visiting, order = set(), set(), []

        def needs(d):
            decls = d.fields if d.kind == "struct" else [d.decl] if d.kind == "typedef" else []
            for decl in decls:
                if decl.form in ("string", "opaque", "bytes") or decl.type in PRIMITIVES:
                    continue
                dep = self.defs.get(decl.type)
                if dep is None:
                    continue
                if decl.form in ("var", "pointer") and self._struct_like(dep):
                    continue  # a forward declaration is enough
                yield dep, decl

        def visit(d):
            if d.name in placed:
                return
            if d.name in visiting:
                raise SchemaError(d.path, d.line, f"'{d.name}' contains itself in place")
            visiting.add(d.name)
            for dep, _ in needs(d):
                visit(dep)
            visiting.discard(d.name)
            placed.add(d.name)
            order.append(d)

        for d in self.own:
            visit(d)
        return order

    def _member(self, decl):
        name = member_name(decl.name)
        form = decl.form
        if form == "string":
            return f"char* {name}{{}};"
        if form == "opaque":
            return f"char {name}[{decl.size}]{{}};"
        if form == "bytes":
            return (f"struct {{ uint32_t {decl.name}_len{{}}; char* {decl.name}_val{{}}; }} "
                    f"{name};")
        t = self.ctype(decl.type, qualify=True)
        if form == "plain":
            return f"{t} {name}{{}};"
        if form == "fixed":
            return f"{t} {name}[{decl.size}]{{}};"
        if form == "var":
            return f"struct {{ uint32_t {decl.name}_len{{}}; {t}* {decl.name}_val{{}}; }} {name};"
        return f"{t}* {name}{{}};"  # pointer

    def _typedef(self, d):
        decl, name = d.decl, d.name
        form = decl.form
        if form == "string":
            return [f"typedef char* {name};"]
        if form == "opaque":
            return [f"typedef char {name}[{decl.size}];"]
        if form == "bytes":
            return [f"struct {name} {{", f"    uint32_t {name}_len{{}};",
                    f"    char* {name}_val{{}};", "};"]
        t = self.ctype(decl.type, qualify=True)
        if form == "plain":
            return [f"typedef {t} {name};"]
        if form == "fixed":
            return [f"typedef {t} {name}[{decl.size}];"]
        if form == "var":
            return [f"struct {name} {{", f"    uint32_t {name}_len{{}};",
                    f"    {t}* {name}_val{{}};", "};"]
        return [f"typedef {t}* {name};"]

    # ---- codecs and printers of one declaration --------------------------------------------

    @staticmethod
    def _access(owner, decl):
        """(base, length, values) expressions of a declaration inside `objp`."""
        if owner.kind == "typedef":
            return "(*objp)", f"objp->{owner.name}_len", f"objp->{owner.name}_val"
        m = member_name(decl.name)
        return f"objp->{m}", f"objp->{m}.{decl.name}_len", f"objp->{m}.{decl.name}_val"

    # form -> (codec call, printer call); fields filled in by _call.
    _CALLS = {
        "string": ("xdr_string_orv(xdrs, &{base}, {bound})",
                   "xdr_string_dbg(out, &{base}, {bound}, {tail})"),
        "opaque": ("xdr_opaque_orv(xdrs, {base}, {size}u)",
                   "xdr_opaque_dbg(out, {base}, {size}u, {tail})"),
        "bytes": ("xdr_bytes_orv(xdrs, &{values}, &{length}, {bound})",
                  "xdr_bytes_dbg(out, &{values}, &{length}, {tail})"),
        "primitive": ("{codec}(xdrs, &{base})", "{printer}(out, &{base}, {tail})"),
        "plain": ("xdr_{type}(xdrs, &{base})", "xdr_{type}_dbg(out, &{base}, {tail})"),
        "fixed": ("xdr_vector_orv(xdrs, reinterpret_cast<char*>({base}), {size}u, sizeof({t}), "
                  "orv_elem_{type})",
                  "xdr_vector_dbg(out, reinterpret_cast<const char*>({base}), {size}u, "
                  "sizeof({t}), orv_elemdbg_{type}, {tail})"),
        "var": ("xdr_array_orv(xdrs, reinterpret_cast<char**>(&{values}), &{length}, {bound}, "
                "sizeof({t}), orv_elem_{type})",
                "xdr_array_dbg(out, reinterpret_cast<char* const*>(&{values}), &{length}, "
                "{bound}, sizeof({t}), orv_elemdbg_{type}, {tail})"),
        # Arrays of primitives: one pass over the stream's buffer, nothing per element to free.
        "fixed_scalar": ("xdr_vector_scalar_orv(xdrs, reinterpret_cast<char*>({base}), {size}u, "
                         "ORV_SCALAR_{kind})", None),
        "var_scalar": ("xdr_array_scalar_orv(xdrs, reinterpret_cast<char**>(&{values}), "
                       "&{length}, {bound}, ORV_SCALAR_{kind})", None),
        # Arrays of records that own no memory: the free pass releases the array alone.
        "var_flat": ("xdr_array_flat_orv(xdrs, reinterpret_cast<char**>(&{values}), &{length}, "
                     "{bound}, sizeof({t}), orv_elem_{type})", None),
        "pointer": ("xdr_pointer_orv(xdrs, reinterpret_cast<char**>(&{base}), sizeof({t}), "
                    "orv_elem_{type})",
                    "xdr_pointer_dbg(out, reinterpret_cast<char* const*>(&{base}), sizeof({t}), "
                    "orv_elemdbg_{type}, {tail})"),
    }

    def _call(self, owner, decl, printer, label=None):
        """The codec call (printer False) or printer call of one declaration."""
        if printer and decl.secret:
            return f'orv_xdr_hidden_dbg(out, "{label}", level + 1)'
        base, length, values = self._access(owner, decl)
        form = decl.form
        prim = PRIMITIVES.get(decl.type) if form not in ("string", "opaque", "bytes") else None
        if form == "plain" and prim is not None:
            form = "primitive"
        if not printer and form in ("fixed", "var") and prim is not None:
            form += "_scalar"
        elif not printer and form == "var" and not self.owns_memory(decl.type):
            form = "var_flat"
        template = self._CALLS[form][1 if printer else 0]
        if form == "string" and decl.size is not None and not printer:
            # A bound holds on decode too, also where the codec allocates the text.
            template = template.replace("xdr_string_orv", "xdr_string_bounded_orv")
        return template.format(
            base=base, length=length, values=values, bound=_bound(decl.size), size=decl.size,
            tail=f'"{label}", level + 1', type=decl.type, t=self.ctype(decl.type),
            codec=prim[1] if prim else "", printer=prim[2] if prim else "",
            kind=SCALAR_KINDS.get(decl.type, ""))

    def owns_memory(self, type_name):
        """True when a value of the type holds memory that decoding allocates (a string, counted
        data or array, or an optional value, at any depth); its free pass has work to do."""
        if type_name in PRIMITIVES:
            return False
        d = self.s.lookup(type_name)
        if d is None or d.kind == "enum":
            return False
        decls = d.fields if d.kind == "struct" else [d.decl]
        return any(self._decl_owns_memory(decl) for decl in decls)

    def _decl_owns_memory(self, decl):
        if decl.form in ("string", "bytes", "var", "pointer"):
            return True
        if decl.form == "opaque":
            return False
        return self.owns_memory(decl.type)

    # ---- element trampolines ---------------------------------------------------------------

    def _element_types(self, records, printed=False):
        """Element types of T<>, T[N] and T* fields of records, in first-use order; with printed,
        only those of fields that print their elements (a hidden field prints none); without,
        only those whose codec goes through an element codec (not arrays of primitives)."""
        seen = []
        for d in records:
            decls = d.fields if d.kind == "struct" else [d.decl] if d.kind == "typedef" else []
            for decl in decls:
                if printed and decl.secret:
                    continue
                if not printed and decl.form in ("fixed", "var") and decl.type in PRIMITIVES:
                    continue
                if decl.form in ("fixed", "var", "pointer") and decl.type not in seen:
                    seen.append(decl.type)
        return seen

    def _bodies(self):
        bodies = []
        for row in self.s.codes:
            if row.body is not None and row.body not in bodies:
                bodies.append(row.body)
        return bodies

    def _trampolines(self, records, entries):
        elements = self._element_types(records)
        codec_keys = list(elements)
        printer_keys = self._element_types(records, printed=True) if self.printers else []
        if entries:
            codec_keys += [b for b in self._bodies() if b not in codec_keys]
            if "printer" in self.s.entries:
                printer_keys += [b for b in self._bodies() if b not in printer_keys]
        out = []
        for key in codec_keys:
            t = self.ctype(key)
            call = (f"{PRIMITIVES[key][1]}(xdrs, static_cast<{t}*>(elem))" if key in PRIMITIVES
                    else f"xdr_{key}(xdrs, static_cast<{t}*>(elem))")
            out += [f"bool_t orv_elem_{key}(XDR* xdrs, void* elem, u_int)", "{",
                    f"    return {call};", "}", ""]
        for key in printer_keys:
            t = self.ctype(key)
            fn = PRIMITIVES[key][2] if key in PRIMITIVES else f"xdr_{key}_dbg"
            out += [f"int orv_elemdbg_{key}(orv_xdr_out_t out, const void* elem, const char* name,",
                    "                 unsigned int level)", "{",
                    f"    return {fn}(out, static_cast<const {t}*>(elem), name, level);", "}", ""]
        return out

    # ---- whole files -------------------------------------------------------------------------

    def header(self):
        s = self.s
        lines = [f"// Generated by tools/xdrgen from {self.label}. Do not edit: change the schema.",
                 "#pragma once", "#include <cstdint>", "",
                 '#include "xdr/xdr_dbg.h"', '#include "xdr/xdr_orv.h"']
        for family in sorted(s.imported):
            lines.append(f'#include "{self.prefix}/{family}.h"')
        lines += ["", f"// Family code of {self.fam}: every code of the family lies in it.",
                  f"constexpr uint32_t XDR_FAMILY_{self.fam} = 0x{s.family_code:08X}u;"]
        if s.consts:
            lines.append("")
            for c in s.consts:
                ctype, text = _const_text(c)
                lines.append(f"constexpr {ctype} {c.name} = {text};")
        forwards = [d for d in self.own if self._struct_like(d)]
        if forwards:
            lines.append("")
            lines += [f"struct {d.name};" for d in forwards]
        for d in self._order():
            lines.append("")
            if d.kind == "enum":
                lines.append(f"typedef int32_t {d.name};")
                value = -1
                for item, text in d.enumerators:
                    value = self._enum_value(d, text, value)
                    lines.append(f"constexpr {d.name} {item} = {value};")
            elif d.kind == "typedef":
                lines += self._typedef(d)
            else:
                lines.append(f"struct {d.name} {{")
                lines += [f"    {self._member(f)}" for f in d.fields]
                lines.append("};")
        lines.append("")
        for d in self.own:
            lines.append(f"bool_t xdr_{d.name}(XDR* xdrs, {d.name}* objp);")
            if self.printers:
                lines.append(f"int xdr_{d.name}_dbg(orv_xdr_out_t out, const {d.name}* objp, "
                             "const char* name, unsigned int level);")
        lines += ["", f"// Entry points of the family {self.fam}.",
                  f"int kwsProt_{self.fam}(XDR* xdrs, uint32_t msgType, char* data, "
                  "uint32_t* size, int* processed);"]
        if "printer" in s.entries:
            lines.append(f"int dbg_{self.fam}(uint32_t msgType, const char* data, "
                         "orv_xdr_out_t out);")
        if "names" in s.entries:
            lines.append(f"const char* KWS_{self.fam}_PM_STRING(unsigned int msgType);")
        return "\n".join(lines) + "\n"

    def _enum_value(self, d, text, previous):
        if text is None:
            return previous + 1
        for c in self.s.consts:
            if c.name == text:
                return c.value
        return _number(text)

    def sources(self, parts=0):
        """{file name: text} of the family's sources. Without parts, one source holds everything;
        with parts n, <Fam>.cpp holds the code table and entry points and <Fam>_share1.cpp to
        <Fam>_share<n>.cpp the records' codecs and printers, split in schema order. A share left
        empty keeps its file, so that the list of files depends only on n."""
        if parts <= 0:
            return {f"{self.fam}.cpp": self._source_text(self.own, entries=True)}
        out = {f"{self.fam}.cpp": self._source_text([], entries=True)}
        count = len(self.own)
        for k in range(parts):
            chunk = self.own[k * count // parts:(k + 1) * count // parts]
            out[f"{self.fam}_share{k + 1}.cpp"] = self._source_text(chunk, entries=False)
        return out

    def _source_text(self, records, entries):
        s = self.s
        lines = [f"// Generated by tools/xdrgen from {self.label}. Do not edit: change the schema.",
                 f'#include "{self.prefix}/{self.fam}.h"', ""]
        if entries:
            lines += ['#include "xdr/xdr_family.h"', ""]
        trampolines = self._trampolines(records, entries)
        if trampolines:
            lines += ["namespace {", ""] + trampolines + ["}  // namespace", ""]
        for d in records:
            lines += self._codec(d) + [""]
            if self.printers:
                lines += self._printer(d) + [""]
        if entries:
            lines += self._rows() + [""]
            lines += self._converter() + [""]
            if "printer" in s.entries:
                lines += self._dispatcher() + [""]
            if "names" in s.entries:
                lines += self._names() + [""]
        return "\n".join(lines).rstrip("\n") + "\n"

    def _codec(self, d):
        out = [f"bool_t xdr_{d.name}(XDR* xdrs, {d.name}* objp)", "{"]
        if d.kind == "enum":
            out += ["    return xdr_enum_orv(xdrs, objp);", "}"]
            return out
        decls = d.fields if d.kind == "struct" else [d.decl]
        if not decls:
            out += ["    static_cast<void>(xdrs);", "    static_cast<void>(objp);"]
        else:
            # The free pass visits only what decoding may have allocated: nothing at all in a
            # record that owns no memory.
            owning = [decl for decl in decls if self._decl_owns_memory(decl)]
            out.append("    if (xdrs->x_op == XDR_FREE) {" if owning else
                       "    if (xdrs->x_op == XDR_FREE)")
            for decl in owning:
                out += [f"        if (!{self._call(d, decl, False)})", "            return FALSE;"]
            out += (["        return TRUE;", "    }"] if owning else ["        return TRUE;"])
        for decl in decls:
            out += [f"    if (!{self._call(d, decl, False)})", "        return FALSE;"]
        out += ["    return TRUE;", "}"]
        return out

    def _printer(self, d):
        out = [f"int xdr_{d.name}_dbg(orv_xdr_out_t out, const {d.name}* objp, const char* name,",
               "                 unsigned int level)", "{",
               "    orv_xdr_dbg_start(out, name, level);"]
        if d.kind == "enum":
            out.append('    xdr_enum_dbg(out, objp, "", level + 1);')
        elif d.kind == "typedef":
            out += [f"    if (!{self._call(d, d.decl, True, d.name)})", "        return 0;"]
        else:
            # A record whose every field is hidden never reads the record.
            if all(decl.secret for decl in d.fields):
                out.append("    static_cast<void>(objp);")
            for decl in d.fields:
                out += [f"    if (!{self._call(d, decl, True, decl.name)})", "        return 0;"]
        out += ["    orv_xdr_dbg_end(out, name, level);", "    return 1;", "}"]
        return out

    # ---- the code table and the entry points over it ----------------------------------------

    def _code_values(self):
        consts = {c.name: c.value for c in self.s.consts}
        return [(consts[r.const], r) for r in self.s.codes]

    @staticmethod
    def dense_run(values):
        """(first, last) of the run of codes looked up by direct index: the largest set of
        consecutive codes (in value order) that fill at least half of the span between them,
        or None when no such run holds more than three codes."""
        values = sorted(values)
        best = None
        for i in range(len(values)):
            for j in range(len(values) - 1, i + 2, -1):
                count = j - i + 1
                if best is not None and count <= best[2]:
                    break
                if values[j] - values[i] + 1 <= 2 * count:
                    best = (values[i], values[j], count)
                    break
        return None if best is None else (best[0], best[1])

    @staticmethod
    def hash_table(values):
        """Open addressing over the codes outside the dense run: (bits, slots, longest probe).
        A code's home slot is the top bits of code * 0x9E3779B1; a lookup probes at most the
        longest probe plus one slots, however many codes the family has."""
        bits = 1
        while (1 << bits) < 2 * max(1, len(values)):
            bits += 1
        size = 1 << bits
        slots = [None] * size
        longest = 0
        for index, value in values:
            home = ((value * 0x9E3779B1) & 0xFFFFFFFF) >> (32 - bits)
            probe = 0
            while slots[(home + probe) % size] is not None:
                probe += 1
            slots[(home + probe) % size] = index
            longest = max(longest, probe)
        return bits, slots, longest

    def _rows(self):
        rows = self._code_values()
        printer = "printer" in self.s.entries
        out = ["namespace {", "", "// The family's code table, in schema order; all three entry points read it.",
               "const orv_xdr_row_t kRows[] = {"]
        for value, r in rows:
            if r.body is None:
                out.append(f'    {{0x{value:08X}u, "{r.const}", nullptr, 0, nullptr, nullptr}},')
            else:
                dbg = f"orv_elemdbg_{r.body}" if printer else "nullptr"
                out.append(f'    {{0x{value:08X}u, "{r.const}", "{r.body}", '
                           f"static_cast<uint32_t>(sizeof({self.ctype(r.body)})), "
                           f"orv_elem_{r.body}, {dbg}}},")
        if not rows:
            out.append("    {0, nullptr, nullptr, 0, nullptr, nullptr},")
        out += ["};", ""]
        run = self.dense_run([v for v, _ in rows])
        dense = [] if run is None else [(v, i) for i, (v, _) in enumerate(rows)
                                        if run[0] <= v <= run[1]]
        rest = [(i, v) for i, (v, _) in enumerate(rows) if run is None or not run[0] <= v <= run[1]]
        find = ["// The row of a code, NULL for a code the family does not know.",
                "const orv_xdr_row_t* FindRow(uint32_t code)", "{"]
        if run is not None:
            first, last = run
            index = {v: i for v, i in dense}
            out += [f"// Codes 0x{first:08X} to 0x{last:08X} by direct index (-1: a hole).",
                    f"const int16_t kDense[{last - first + 1}] = {{"]
            cells = [str(index.get(first + k, -1)) for k in range(last - first + 1)]
            for k in range(0, len(cells), 16):
                out.append("    " + ", ".join(cells[k:k + 16]) + ",")
            out += ["};", ""]
            find += [f"    if (code - 0x{first:08X}u <= 0x{last - first:X}u) {{",
                     f"        int16_t index = kDense[code - 0x{first:08X}u];",
                     "        return index < 0 ? nullptr : &kRows[index];", "    }"]
        if rest:
            bits, slots, longest = self.hash_table(rest)
            out += [f"// The other codes by open addressing: home slot, then at most {longest} more.",
                    f"const int16_t kHash[{len(slots)}] = {{"]
            cells = [str(-1 if x is None else x) for x in slots]
            for k in range(0, len(cells), 16):
                out.append("    " + ", ".join(cells[k:k + 16]) + ",")
            out += ["};", ""]
            find += [f"    uint32_t home = (code * 0x9E3779B1u) >> {32 - bits};",
                     f"    for (uint32_t probe = 0; probe <= {longest}u; ++probe) {{",
                     f"        int16_t index = kHash[(home + probe) & {len(slots) - 1}u];",
                     "        if (index >= 0 && kRows[index].code == code)",
                     "            return &kRows[index];", "    }"]
        if not rows:
            find.append("    static_cast<void>(code);")
        find += ["    return nullptr;", "}"]
        return out + find + ["", "}  // namespace"]

    def _converter(self):
        return [f"int kwsProt_{self.fam}(XDR* xdrs, uint32_t msgType, char* data, uint32_t* size, "
                "int* processed)", "{",
                "    return orv_xdr_row_convert(FindRow(msgType), xdrs, data, size, processed);", "}"]

    def _dispatcher(self):
        banner = self.s.banner or self.fam
        return [f"int dbg_{self.fam}(uint32_t msgType, const char* data, orv_xdr_out_t out)", "{",
                f'    return orv_xdr_row_print(FindRow(msgType), "{banner}", data, out);', "}"]

    def _names(self):
        return [f"const char* KWS_{self.fam}_PM_STRING(unsigned int msgType)", "{",
                "    return orv_xdr_row_name(FindRow(msgType));", "}"]


# Layout kinds of the primitives (src/xdr/xdr_layout.h).
LAYOUT_KINDS = {
    "int": "INT", "long": "INT", "enum_t": "INT", "u_int": "U_INT", "u_long": "U_INT",
    "short": "SHORT", "u_short": "U_SHORT", "char": "CHAR", "u_char": "U_CHAR", "bool": "BOOL",
    "float": "FLOAT", "double": "DOUBLE", "hyper": "HYPER", "longlong_t": "HYPER",
    "u_hyper": "U_HYPER", "u_longlong_t": "U_HYPER",
}


class LayoutEmitter(Emitter):
    """Writes <Fam>_layout.cpp: the family's records and code table as data for tests."""

    def _reachable(self):
        """Own definitions, then the imported ones they use, each once, in first-use order."""
        order, seen = [], set()

        def visit(d):
            if d.name in seen:
                return
            seen.add(d.name)
            order.append(d)
            decls = d.fields if d.kind == "struct" else [d.decl] if d.kind == "typedef" else []
            for decl in decls:
                if decl.form in ("string", "opaque", "bytes") or decl.type in PRIMITIVES:
                    continue
                visit(self.s.lookup(decl.type))

        for d in self.own:
            visit(d)
        # A code may carry an imported record that no own record nests.
        for row in self.s.codes:
            if row.body is not None:
                visit(self.s.lookup(row.body))
        return order

    def _has_printer(self, d):
        owner = self._find_owner(self.s, d.name)
        return owner is not None and "printer" in owner.entries

    def _field(self, record, decl, label):
        """One orv_xdr_field_t initialiser of decl inside record (a struct or a typedef)."""
        if record.kind == "typedef":
            at = f"offsetof({record.name}, {record.name}_len)" if decl.form in ("var", "bytes") \
                else "0"
            val = f"offsetof({record.name}, {record.name}_val)" if decl.form in ("var", "bytes") \
                else "0"
        else:
            m = member_name(decl.name)
            if decl.form in ("var", "bytes"):
                at = f"offsetof({record.name}, {m}.{decl.name}_len)"
                val = f"offsetof({record.name}, {m}.{decl.name}_val)"
            else:
                at, val = f"offsetof({record.name}, {m})", "0"
        bound = "0xFFFFFFFFu" if decl.size is None else f"{decl.size}u"
        target = "nullptr"
        if decl.form == "string":
            kind, form, count, size = "STRING", "PLAIN", bound, "sizeof(char*)"
        elif decl.form == "opaque":
            kind, form, count, size = "OPAQUE", "PLAIN", f"{decl.size}u", "1"
        elif decl.form == "bytes":
            kind, form, count, size = "BYTES", "PLAIN", bound, "1"
        else:
            if decl.type in PRIMITIVES:
                kind = LAYOUT_KINDS[decl.type]
            else:
                kind, target = "RECORD", f"&rec_{decl.type}"
            size = f"sizeof({self.ctype(decl.type, qualify=True)})"
            form = {"plain": "PLAIN", "fixed": "FIXED", "var": "VAR", "pointer": "POINTER"}[decl.form]
            count = f"{decl.size}u" if decl.form == "fixed" else bound if decl.form == "var" else "0"
        secret = 1 if decl.secret else 0
        return (f'    {{"{label}", ORV_KIND_{kind}, ORV_FORM_{form}, {secret}, '
                f"static_cast<uint32_t>({at}), static_cast<uint32_t>({val}), {count}, "
                f"static_cast<uint32_t>({size}), {target}}},")

    def layout(self):
        s = self.s
        records = self._reachable()
        ns = f"orv_layout_{self.fam}"
        lines = [f"// Generated by tools/xdrgen from {self.label}. Do not edit: change the schema.",
                 "// The records and code table of the family as data, for tests only.",
                 f'#include "{self.prefix}/{self.fam}.h"', "", "#include <cstddef>", "",
                 '#include "xdr/xdr_layout.h"', "", f"namespace {ns} {{", ""]
        lines += [f"extern const orv_xdr_record_t rec_{d.name};" for d in records]
        lines.append("")
        for d in records:
            t = d.name
            lines += [f"bool_t codec_{t}(XDR* xdrs, void* elem, u_int)", "{",
                      f"    return xdr_{t}(xdrs, static_cast<{t}*>(elem));", "}", ""]
            if self._has_printer(d):
                lines += [f"int print_{t}(orv_xdr_out_t out, const void* elem, const char* name, "
                          "unsigned int level)", "{",
                          f"    return xdr_{t}_dbg(out, static_cast<const {t}*>(elem), name, level);",
                          "}", ""]
            if d.kind == "enum":
                kind = "ENUM"
                fields = ['    {"", ORV_KIND_INT, ORV_FORM_PLAIN, 0, 0, 0, 0, 4, nullptr},']
            elif d.kind == "typedef":
                kind = "TYPEDEF"
                fields = [self._field(d, d.decl, d.name)]
            else:
                kind = "STRUCT"
                fields = [self._field(d, f, f.name) for f in d.fields]
            if fields:
                lines += [f"const orv_xdr_field_t fields_{t}[] = {{"] + fields + ["};"]
            printer = f"print_{t}" if self._has_printer(d) else "nullptr"
            lines += [f'const orv_xdr_record_t rec_{t} = {{"{t}", ORV_RECORD_{kind}, '
                      f"static_cast<uint32_t>(sizeof({t})), codec_{t}, {printer}, "
                      f"{f'fields_{t}' if fields else 'nullptr'}, {len(fields)}}};", ""]
        codes = self._code_values()
        if codes:
            lines.append("const orv_xdr_code_t kCodes[] = {")
            for value, r in codes:
                body = "nullptr" if r.body is None else f"&rec_{r.body}"
                lines.append(f'    {{0x{value:08X}u, "{r.const}", {body}}},')
            lines += ["};", ""]
        lines.append("const orv_xdr_record_t* const kRecords[] = {")
        lines += [f"    &rec_{d.name}," for d in self.own] or ["    nullptr,"]
        lines += ["};", "", f"}}  // namespace {ns}", "",
                  f"ORV_XDR_DECLARE_LAYOUT({self.fam});"]
        banner = s.banner or self.fam
        dbg = f"dbg_{self.fam}" if "printer" in s.entries else "nullptr"
        names = f"KWS_{self.fam}_PM_STRING" if "names" in s.entries else "nullptr"
        lines += [f"const orv_xdr_layout_t orv_xdr_layout_{self.fam} = {{",
                  f'    "{self.fam}", 0x{s.family_code:08X}u, "{banner}", kwsProt_{self.fam}, {dbg}, '
                  f"{names},",
                  f"    {f'{ns}::kCodes' if codes else 'nullptr'}, {len(codes)}u, {ns}::kRecords, "
                  f"{len(self.own)}u,", "};"]
        return "\n".join(lines) + "\n"
