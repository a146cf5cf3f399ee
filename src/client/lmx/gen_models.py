#!/usr/bin/env python3
"""Writes the C++ of the REST models from their description (models.def).

usage: gen_models.py models.def OUTDIR

For each `group` of the description it writes OUTDIR/<group>.h and
OUTDIR/<group>.cc, and OUTDIR/models.h including every group. The format of
the description is told at the top of models.def.
"""

import os
import re
import sys

NS = "::kx::client::lmx::"
SCALARS = {
    "string": "std::string",
    "bool": "bool",
    "int32": "int32_t",
    "int64": "int64_t",
    "time": NS + "Time",
    "object": NS + "JsonValue",
    "map": "std::map<std::string, std::string>",
    "EncryptedString": NS + "EncryptedString",
}
SHARED_HOLDERS = {
    "string": "NullableString",
    "bool": "NullableBool",
    "int32": "NullableInt32",
    "int64": "NullableInt64",
    "time": "NullableTime",
}
PRESENCES = ("required", "optional", "nullable", "reqnullable")


class DefError(Exception):
    pass


class Group:
    def __init__(self, name):
        self.name = name
        self.decls = []  # in file order
        self.ctors = []


class Decl:
    def __init__(self, kind, name, group, line):
        self.kind = kind  # model, enum, oneof, nullable
        self.name = name
        self.group = group
        self.line = line
        self.fields = []  # model: (key, field, type, presence)
        self.values = []  # enum
        self.alts = []  # oneof: (name, type)
        self.rule = None  # oneof: "discriminator" or "count"
        self.disc_key = None
        self.table = []  # oneof: (value, alternative)
        self.held = None  # nullable: the held type


def parse(path):
    groups, decls, order = {}, {}, []
    group = cur = None
    with open(path, encoding="utf-8") as f:
        for n, raw in enumerate(f, 1):
            line = raw.rstrip("\n")
            if not line.strip() or line.lstrip().startswith("#"):
                continue
            where = f"{path}:{n}"
            words = line.split()
            if line.startswith((" ", "\t")):
                if cur is None:
                    raise DefError(f"{where}: indented line outside a model or one-of")
                if cur.kind == "model":
                    if len(words) != 4 or words[3] not in PRESENCES:
                        raise DefError(f"{where}: want: key Field type presence")
                    cur.fields.append(tuple(words))
                elif cur.kind == "oneof" and cur.rule == "discriminator":
                    if len(words) != 3 or words[1] != "->":
                        raise DefError(f"{where}: want: value -> Alternative")
                    cur.table.append((words[0], words[2]))
                else:
                    raise DefError(f"{where}: unexpected indented line")
                continue
            cur = None
            head = words[0]
            if head == "group":
                group = groups.setdefault(words[1], Group(words[1]))
                if group not in order:
                    order.append(group)
                continue
            if group is None:
                raise DefError(f"{where}: declaration before the first group")
            if head == "ctor":
                group.ctors.append((words[1], words[2], words[3:], where))
                continue
            if head in ("model", "enum", "oneof", "nullable"):
                name = words[1].rstrip(":")
                if name in decls or name in SCALARS:
                    raise DefError(f"{where}: {name} declared twice")
                d = Decl(head, name, group, where)
                decls[name] = d
                group.decls.append(d)
                if head == "model":
                    cur = d
                elif head == "enum":
                    d.values = line.split(":", 1)[1].split()
                elif head == "nullable":
                    d.held = words[2]
                else:
                    words_before, alts = line.split(":", 1)
                    words_before = words_before.split()
                    d.rule = words_before[2]
                    if d.rule == "discriminator":
                        d.disc_key = words_before[3]
                    elif d.rule != "count":
                        raise DefError(f"{where}: one-of rule is discriminator KEY or count")
                    for a in alts.split():
                        alt, _, typ = a.partition("=")
                        d.alts.append((alt, typ or alt))
                    cur = d
                continue
            raise DefError(f"{where}: unknown declaration {head}")
    return order, decls


def check(d):
    if d.kind == "model":
        for i, what in ((0, "key"), (1, "field")):
            names = [f[i] for f in d.fields]
            dup = {n for n in names if names.count(n) > 1}
            if dup:
                raise DefError(f"{d.line}: {d.name} repeats the {what} {sorted(dup)[0]}")
    elif d.kind == "enum" and (not d.values or len(set(d.values)) != len(d.values)):
        raise DefError(f"{d.line}: enum {d.name} needs distinct values")
    elif d.kind == "oneof" and len({a for a, _ in d.alts}) != len(d.alts):
        raise DefError(f"{d.line}: one-of {d.name} repeats an alternative")


# --- types -------------------------------------------------------------------


def elem(t):
    return t[2:] if t.startswith("[]") else None


def cpp_type(t, decls):
    """The C++ type of a value of description type t."""
    e = elem(t)
    if e is not None:
        return f"std::vector<{cpp_type(e, decls)}>"
    if t in SCALARS:
        return SCALARS[t]
    if t in decls:
        return NS + t
    raise DefError(f"unknown type {t}")


def holder_for(t, decls):
    if t in SHARED_HOLDERS:
        return NS + SHARED_HOLDERS[t]
    for d in decls.values():
        if d.kind == "nullable" and d.held == t:
            return NS + d.name
    raise DefError(f"no nullable holder declared for {t}")


def storage(field, decls):
    _, _, t, presence = field
    v = cpp_type(t, decls)
    if presence in ("nullable", "reqnullable"):
        return holder_for(t, decls)
    if presence == "optional" or elem(t) is not None or t == "map":
        return f"std::optional<{v}>"
    return v


def deps_of(d, decls):
    """Names of declarations d needs complete."""
    out = []
    if d.kind == "model":
        for _, _, t, _ in d.fields:
            base = elem(t) or t
            if base in decls:
                out.append(base)
            elif base not in SCALARS:
                raise DefError(f"{d.line}: unknown type {t} in {d.name}")
    elif d.kind == "oneof":
        for _, t in d.alts:
            if t in decls:
                out.append(t)
    elif d.kind == "nullable":
        out.append(d.held)
    return out


def field_deps(d, decls):
    out = deps_of(d, decls)
    if d.kind == "model":
        for f in d.fields:
            if f[3] in ("nullable", "reqnullable") and f[2] not in SHARED_HOLDERS:
                out.append(holder_for(f[2], decls)[len(NS):])
    return out


def topo(group, decls):
    done, out = set(), []
    mine = {d.name for d in group.decls}

    def visit(d, stack):
        if d.name in done:
            return
        if d.name in stack:
            raise DefError(f"{d.line}: {d.name} contains itself")
        for n in field_deps(d, decls):
            if n in mine:
                visit(decls[n], stack | {d.name})
        done.add(d.name)
        out.append(d)

    for d in [x for x in group.decls if x.kind == "enum"] + group.decls:
        visit(d, set())
    return out


def lower_camel(s):
    return s[0].lower() + s[1:]


# --- header ------------------------------------------------------------------


def h_enum(d):
    vals = ", ".join(f'"{v}"' for v in d.values)
    n = len(d.values)
    return f"""struct {d.name}Traits {{
  static constexpr std::string_view kName = "{d.name}";
  static constexpr std::array<std::string_view, {n}> kAllowed = {{{vals}}};
}};
using {d.name} = StringEnum<{d.name}Traits>;
inline constexpr const std::array<std::string_view, {n}>& Allowed{d.name}EnumValues = {d.name}Traits::kAllowed;
"""


def h_nullable(d):
    return f"using {d.name} = Nullable<{d.held}>;\n"


def h_oneof(d, decls):
    members = "".join(f"  std::optional<{cpp_type(t, decls)}> {a};\n" for a, t in d.alts)
    ptrs = ", ".join(f"const {cpp_type(t, decls)}*" for _, t in d.alts)
    return f"""class {d.name} {{
 public:
  static constexpr std::string_view kName = "{d.name}";

{members}
  using Instance = std::variant<std::monostate, {ptrs}>;
  // The first present alternative, or monostate.
  Instance GetActualInstance() const;

  // The present alternative's JSON; empty text when none is present.
  ::kx::Result<std::string> MarshalJSON() const;
  ::kx::Result<void> UnmarshalJSON(std::string_view data);
  ::kx::Result<void> DecodeJSON(const nlohmann::ordered_json& v);
  // The present alternative's JSON, or nothing.
  ::kx::Result<std::optional<nlohmann::json>> EncodeJSON() const;

  bool operator==(const {d.name}&) const = default;
}};
"""


def h_model(d, decls):
    out = [f"class {d.name} {{\n public:\n  static constexpr std::string_view kName = \"{d.name}\";\n"
           "  static constexpr bool kIsModel = true;\n\n"]
    for f in d.fields:
        out.append(f"  {storage(f, decls)} {f[1]}{{}};  // \"{f[0]}\" {f[3]}\n")
    out.append("\n")
    for key, name, t, presence in d.fields:
        v = cpp_type(t, decls)
        out.append(f"  const {v}& Get{name}() const;\n")
        out.append(f"  std::pair<const {v}*, bool> Get{name}Ok() const;\n")
        if presence in ("optional", "nullable"):
            out.append(f"  bool Has{name}() const;\n")
        out.append(f"  void Set{name}({v} v);\n")
        if presence == "nullable":
            out.append(f"  void Set{name}Nil();\n")
            out.append(f"  void Unset{name}();\n")
    out.append("""
  // The key-to-value object that MarshalJSON writes.
  ::kx::Result<nlohmann::json> ToMap() const;
  ::kx::Result<std::string> MarshalJSON() const;
  ::kx::Result<void> UnmarshalJSON(std::string_view data);
  // `v` is an object.
  ::kx::Result<void> DecodeJSON(const nlohmann::ordered_json& v);
  // Where the value under `key` goes when decoding is streamed.
  codec::Slot StreamField(std::string_view key);

""")
    out.append(f"  bool operator==(const {d.name}&) const = default;\n}};\n")
    return "".join(out)


def h_ctor(c, decls):
    fname, model, fields, where = c
    m = decls[model]
    byname = {f[1]: f for f in m.fields}
    params = []
    for fl in fields:
        if fl not in byname:
            raise DefError(f"{where}: {model} has no field {fl}")
        params.append(f"{cpp_type(byname[fl][2], decls)} {lower_camel(fl)}")
    return f"{model} {fname}({', '.join(params)});\n"


def gen_header(group, decls):
    inc = sorted({decls[n].group.name for d in group.decls for n in field_deps(d, decls)
                  if decls[n].group is not group})
    parts = [f"// Generated by gen_models.py from models.def: edit that file, not this one.\n"
             "#pragma once\n\n#include <nlohmann/json_fwd.hpp>\n\n#include \"client/lmx/core.h\"\n"]
    parts += [f"#include \"client/lmx/{g}.h\"\n" for g in inc]
    parts.append("\nnamespace kx::client::lmx {\n\n")
    for d in topo(group, decls):
        if d.kind == "enum":
            parts.append(h_enum(d))
        elif d.kind == "nullable":
            parts.append(h_nullable(d))
        elif d.kind == "oneof":
            parts.append(h_oneof(d, decls))
        else:
            parts.append(h_model(d, decls))
        parts.append("\n")
    for c in group.ctors:
        parts.append(h_ctor(c, decls))
    parts.append("\n}  // namespace kx::client::lmx\n")
    return "".join(parts)


# --- source ------------------------------------------------------------------


def cc_model(d, decls):
    n = d.name
    out = []
    for key, name, t, presence in d.fields:
        v = cpp_type(t, decls)
        listy = elem(t) is not None or t == "map"
        if presence == "required" and not listy:
            out.append(f"const {v}& {n}::Get{name}() const {{ return {name}; }}\n")
            out.append(f"std::pair<const {v}*, bool> {n}::Get{name}Ok() const {{ return {{&{name}, true}}; }}\n")
        elif presence == "required":
            out.append(f"const {v}& {n}::Get{name}() const {{ return {name} ? *{name} : Zero<{v}>(); }}\n")
            out.append(f"std::pair<const {v}*, bool> {n}::Get{name}Ok() const {{\n"
                       f"  return {{{name} ? &*{name} : &Zero<{v}>(), true}};\n}}\n")
        elif presence == "optional":
            out.append(f"const {v}& {n}::Get{name}() const {{ return {name} ? *{name} : Zero<{v}>(); }}\n")
            absent = f"&Zero<{v}>()" if t == "object" else "nullptr"
            out.append(f"std::pair<const {v}*, bool> {n}::Get{name}Ok() const {{\n"
                       f"  if (!{name}) return {{{absent}, false}};\n  return {{&*{name}, true}};\n}}\n")
            out.append(f"bool {n}::Has{name}() const {{ return {name}.has_value(); }}\n")
        else:
            out.append(f"const {v}& {n}::Get{name}() const {{\n"
                       f"  const {v}* p = {name}.Get();\n  return p ? *p : Zero<{v}>();\n}}\n")
            out.append(f"std::pair<const {v}*, bool> {n}::Get{name}Ok() const {{ return {{{name}.Get(), {name}.IsSet()}}; }}\n")
            if presence == "nullable":
                out.append(f"bool {n}::Has{name}() const {{ return {name}.IsSet(); }}\n")
        if presence in ("nullable", "reqnullable"):
            out.append(f"void {n}::Set{name}({v} v) {{ {name}.Set(std::move(v)); }}\n")
        else:
            out.append(f"void {n}::Set{name}({v} v) {{ {name} = std::move(v); }}\n")
        if presence == "nullable":
            out.append(f"void {n}::Set{name}Nil() {{ {name}.Set(std::nullopt); }}\n")
            out.append(f"void {n}::Unset{name}() {{ {name}.Unset(); }}\n")
    out.append(f"\n::kx::Result<nlohmann::json> {n}::ToMap() const {{\n  nlohmann::json o = nlohmann::json::object();\n")
    for key, name, t, presence in d.fields:
        put = {"required": "PutRequired", "reqnullable": "PutRequired",
               "optional": "PutOptional", "nullable": "PutNullable"}[presence]
        out.append(f"  KX_TRY(codec::{put}(o, \"{key}\", {name}));\n")
    out.append("  return o;\n}\n\n")
    out.append(f"::kx::Result<std::string> {n}::MarshalJSON() const {{\n"
               f"  KX_ASSIGN_OR_RETURN(nlohmann::json j, ToMap());\n  return WriteJSON(j);\n}}\n\n")
    out.append(f"::kx::Result<void> {n}::UnmarshalJSON(std::string_view data) {{ return codec::Unmarshal(data, *this, {{}}); }}\n\n")
    keys = ", ".join(f'"{f[0]}"' for f in d.fields)
    out.append(f"::kx::Result<void> {n}::DecodeJSON(const nlohmann::ordered_json& v) {{\n"
               f"  static constexpr std::string_view kKeys[] = {{{keys}}};\n"
               "  for (auto it = v.begin(); it != v.end(); ++it) {\n"
               "    switch (codec::MatchKey(kKeys, it.key())) {\n")
    for i, (key, name, t, presence) in enumerate(d.fields):
        out.append(f"      case {i}:\n        KX_TRY(codec::Decode(it.value(), {name}, {{kName, kKeys[{i}]}}));\n        break;\n")
    out.append("      default:\n        break;\n    }\n  }\n  return Ok();\n}\n\n")
    out.append(f"codec::Slot {n}::StreamField(std::string_view key) {{\n"
               f"  static constexpr std::string_view kKeys[] = {{{keys}}};\n"
               "  switch (codec::MatchKey(kKeys, key)) {\n")
    for i, (key, name, t, presence) in enumerate(d.fields):
        out.append(f"    case {i}:\n      return codec::MakeSlot({name}, {{kName, kKeys[{i}]}});\n")
    out.append("    default:\n      return codec::SkipSlot();\n  }\n}\n\n")
    return "".join(out)


def cc_oneof(d, decls):
    n = d.name
    out = [f"{n}::Instance {n}::GetActualInstance() const {{\n"]
    for a, _ in d.alts:
        out.append(f"  if ({a}) return &*{a};\n")
    out.append("  return std::monostate{};\n}\n\n")
    out.append(f"::kx::Result<std::optional<nlohmann::json>> {n}::EncodeJSON() const {{\n")
    for a, _ in d.alts:
        out.append(f"  if ({a}) {{\n    KX_ASSIGN_OR_RETURN(nlohmann::json j, codec::Encode(*{a}));\n"
                   "    return std::optional<nlohmann::json>(std::move(j));\n  }\n")
    out.append("  return std::optional<nlohmann::json>();\n}\n\n")
    out.append(f"::kx::Result<std::string> {n}::MarshalJSON() const {{\n"
               "  KX_ASSIGN_OR_RETURN(std::optional<nlohmann::json> j, EncodeJSON());\n"
               "  if (!j) return std::string();\n  return WriteJSON(*j);\n}\n\n")
    out.append(f"::kx::Result<void> {n}::UnmarshalJSON(std::string_view data) {{\n"
               "  KX_ASSIGN_OR_RETURN(codec::OJson v, codec::Parse(data));\n  return DecodeJSON(v);\n}\n\n")
    out.append(f"::kx::Result<void> {n}::DecodeJSON(const nlohmann::ordered_json& v) {{\n")
    if d.rule == "discriminator":
        alts = dict(d.alts)
        out.append("  if (v.is_null()) return Ok();\n"
                   "  if (!v.is_object()) return Error(\"failed to unmarshal JSON into map for the discriminator lookup\");\n"
                   f"  auto d = v.find(\"{d.disc_key}\");\n"
                   "  if (d == v.end() || !d->is_string()) return Ok();\n"
                   "  const std::string& t = d->get_ref<const std::string&>();\n")
        for value, alt in d.table:
            if alt not in alts:
                raise DefError(f"{d.line}: {alt} is no alternative of {n}")
            others = "".join(f"    {a}.reset();\n" for a, _ in d.alts if a != alt)
            out.append(f"  if (t == \"{value}\") {{\n{others}    {alt}.emplace();\n"
                       f"    if (auto s = codec::DecodeRun(v, *{alt}, {{}}); !s) {{\n      {alt}.reset();\n"
                       f"      return Errorf(\"failed to unmarshal {n} as {alt}: {{}}\", s.error().Message());\n"
                       "    }\n    return Ok();\n  }\n")
        out.append("  return Ok();\n}\n\n")
    else:
        out.append(f"  int matches = {len(d.alts)};  // null decodes into every alternative\n"
                   "  if (!v.is_null()) {\n    matches = 0;\n")
        for a, _ in d.alts:
            out.append(f"    {a}.emplace();\n"
                       f"    if (auto s = codec::DecodeRun(v, *{a}, {{}}); s && !codec::EncodesEmpty(*{a})) {{\n"
                       f"      ++matches;\n    }} else {{\n      {a}.reset();\n    }}\n")
        out.append("  }\n  if (matches == 1) return Ok();\n")
        out.append("".join(f"  {a}.reset();\n" for a, _ in d.alts))
        out.append(f"  if (matches == 0) return Error(\"data failed to match schemas in oneOf({n})\");\n"
                   f"  return Error(\"data matches more than one schema in oneOf({n})\");\n}}\n\n")
    return "".join(out)


def cc_ctor(c, decls):
    fname, model, fields, _ = c
    m = decls[model]
    byname = {f[1]: f for f in m.fields}
    params = ", ".join(f"{cpp_type(byname[f][2], decls)} {lower_camel(f)}" for f in fields)
    body = "".join(f"  m.{f} = std::move({lower_camel(f)});\n" for f in fields)
    return f"{model} {fname}({params}) {{\n  {model} m;\n{body}  return m;\n}}\n\n"


def gen_source(group, decls):
    parts = [f"// Generated by gen_models.py from models.def: edit that file, not this one.\n"
             f"#include \"client/lmx/{group.name}.h\"\n\n#include \"client/lmx/codec.h\"\n\n"
             "namespace kx::client::lmx {\n\n"]
    for d in topo(group, decls):
        if d.kind == "enum":
            parts.append(f"template class StringEnum<{d.name}Traits>;\n\n")
        elif d.kind == "nullable":
            parts.append(f"template class Nullable<{d.held}>;\n\n")
        elif d.kind == "oneof":
            parts.append(cc_oneof(d, decls))
        else:
            parts.append(cc_model(d, decls))
    for c in group.ctors:
        parts.append(cc_ctor(c, decls))
    parts.append("}  // namespace kx::client::lmx\n")
    return "".join(parts)


def write(path, text):
    try:
        with open(path, encoding="utf-8") as f:
            if f.read() == text:
                return
    except FileNotFoundError:
        pass
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    src, outdir = sys.argv[1], sys.argv[2]
    try:
        groups, decls = parse(src)
        for d in decls.values():
            deps_of(d, decls)
            check(d)
        os.makedirs(outdir, exist_ok=True)
        for g in groups:
            write(os.path.join(outdir, g.name + ".h"), gen_header(g, decls))
            write(os.path.join(outdir, g.name + ".cc"), gen_source(g, decls))
        umbrella = ("// Generated by gen_models.py: every model group.\n#pragma once\n\n" +
                    "".join(f"#include \"client/lmx/{g.name}.h\"\n" for g in groups))
        write(os.path.join(outdir, "models.h"), umbrella)
    except DefError as e:
        sys.exit(f"gen_models.py: {e}")


if __name__ == "__main__":
    main()
