#!/usr/bin/env python3
"""Checks the model writer against Python's json module.

usage: writer_check.py CORPUS

CORPUS holds one JSON object a line: {"kind": "string", "hex": ..., "ours": ...}
for a text written as the "name" of a record with "id" "k"; {"kind": "map",
"pairs": [[hexkey, hexvalue], ...], "ours": ...} for a map of texts written as
"token" of an enrollment token; or {"kind": "time", "sec", "nsec", "off",
"ours"} for a date-time written as "issued_at" of one. Python encodes the same input with sorted keys; the differences
the system's form requires are applied to its output: < > & U+2028 U+2029 are
escaped, and each byte that is not valid UTF-8 becomes the escape \\ufffd.
Prints every mismatch; exits 1 when there is one.
"""
import datetime
import json
import sys

MARK = "\U0010fffe"  # stands for an invalid byte until the escape goes in


def text(hexstr):
    s = bytes.fromhex(hexstr).decode("utf-8", errors="surrogateescape")
    return "".join(MARK if 0xDC80 <= ord(c) <= 0xDCFF else c for c in s)


def system_form(obj):
    s = json.dumps(obj, sort_keys=True, separators=(",", ":"), ensure_ascii=False)
    for a, b in (("<", "\\u003c"), (">", "\\u003e"), ("&", "\\u0026"),
                 ("\u2028", "\\u2028"), ("\u2029", "\\u2029"), (MARK, "\\ufffd")):
        s = s.replace(a, b)
    return s


def rfc3339(sec, nsec, off):
    local = datetime.datetime(1970, 1, 1) + datetime.timedelta(seconds=sec + off)
    out = local.isoformat()
    frac = f"{nsec:09d}".rstrip("0")
    if frac:
        out += "." + frac
    if off == 0:
        return out + "Z"
    sign = "-" if off < 0 else "+"
    off = abs(off)
    return f"{out}{sign}{off // 3600:02d}:{off // 60 % 60:02d}"


def expected(case):
    kind = case["kind"]
    if kind == "string":
        return system_form({"id": "k", "name": text(case["hex"])})
    token = {"created_by_user": "", "description": "", "id": "",
             "issued_at": "0001-01-01T00:00:00Z", "token": None}
    if kind == "map":
        token["token"] = {text(k): text(v) for k, v in case["pairs"]}
        return system_form(token)
    if kind == "time":
        token["issued_at"] = rfc3339(case["sec"], case["nsec"], case["off"])
        return system_form(token)
    raise ValueError(kind)


def main():
    bad = 0
    n = 0
    with open(sys.argv[1], encoding="utf-8") as f:
        for line in f:
            case = json.loads(line)
            n += 1
            want = expected(case)
            if want != case["ours"]:
                bad += 1
                print(f"mismatch: {case}\n  python: {want}\n  ours:   {case['ours']}")
    print(f"{n} cases, {bad} mismatches")
    sys.exit(1 if bad or n == 0 else 0)


if __name__ == "__main__":
    main()
