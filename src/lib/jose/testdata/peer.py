"""The independent JOSE peer for the interop tests: reads one request as JSON
on standard input and writes its answer as JSON on standard output."""
import json
import sys

from jwcrypto import jwe, jwk
from jwcrypto.common import json_encode


def decrypt(items):
    out = []
    for it in items:
        key = jwk.JWK.from_json(it["key"])
        tok = jwe.JWE()
        try:
            tok.deserialize(it["token"], key=key)
            out.append({"plain": tok.payload.decode()})
        except Exception as e:  # the test shows what failed
            out.append({"error": repr(e)})
    return out


def encrypt(items):
    out = []
    for it in items:
        if it["kty"] == "RSA":
            key = jwk.JWK.generate(kty="RSA", size=2048, kid=it.get("kid", ""))
        else:
            key = jwk.JWK.generate(kty="EC", crv=it["crv"], kid=it.get("kid", ""))
        hdr = {"alg": it["alg"], "enc": "A256GCM"}
        if it.get("kid"):
            hdr["kid"] = it["kid"]
        tok = jwe.JWE(it["plain"].encode(), json_encode(hdr))
        tok.add_recipient(key)
        out.append({
            "key": key.export_private(),
            "compact": tok.serialize(compact=True),
            "flattened": tok.serialize(),
        })
    return out


def keys(items):
    out = []
    for text in items:
        key = jwk.JWK.from_json(text)
        pub = json.loads(key.export_public()) if key["kty"] != "oct" else None
        if key["kty"] == "oct":
            priv = json.loads(key.export())
        else:
            priv = json.loads(key.export_private()) if key.has_private else None
        out.append({"public": pub, "private": priv})
    return out


def main():
    req = json.load(sys.stdin)
    fn = {"decrypt": decrypt, "encrypt": encrypt, "keys": keys}[req["cmd"]]
    json.dump(fn(req["items"]), sys.stdout)


if __name__ == "__main__":
    main()
