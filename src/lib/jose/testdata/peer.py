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


def make_token(key, it, form):
    """One token in `form`: compact, flattened, general (a recipients list of
    one, alg in its per-recipient header) or unprotected (flattened without a
    protected header)."""
    plain = it["plain"].encode()
    alg, enc, kid = it["alg"], it.get("enc", "A256GCM"), it.get("kid", "")
    hdr = {"alg": alg, "enc": enc}
    if kid:
        hdr["kid"] = kid
    if form == "general":
        tok = jwe.JWE(plain, json_encode({"enc": enc}))
        rec = {"alg": alg}
        if kid:
            rec["kid"] = kid
        tok.allowed_algs = jwe.default_allowed_algs + ["RSA1_5"]
        tok.add_recipient(key, header=json_encode(rec))
        tok.objects["recipients"] = [{
            "encrypted_key": tok.objects.pop("encrypted_key"),
            "header": tok.objects.pop("header"),
        }]
        return tok.serialize()
    if form == "unprotected":
        tok = jwe.JWE(plain, unprotected=json_encode(hdr))
    else:
        tok = jwe.JWE(plain, json_encode(hdr))
    tok.allowed_algs = jwe.default_allowed_algs + ["RSA1_5"]
    tok.add_recipient(key)
    return tok.serialize(compact=(form == "compact"))


def encrypt(items):
    """Each item names a key kind, alg, optional enc and forms; keys of one kind
    are made once and reused."""
    out = []
    made = {}
    for it in items:
        kind = (it["kty"], it.get("crv", ""), it.get("kid", ""), it.get("size", 2048))
        if kind not in made:
            if it["kty"] == "RSA":
                made[kind] = jwk.JWK.generate(kty="RSA", size=2048, kid=it.get("kid", ""))
            elif it["kty"] == "oct":
                made[kind] = jwk.JWK.generate(kty="oct", size=it["size"])
            else:
                made[kind] = jwk.JWK.generate(kty="EC", crv=it["crv"], kid=it.get("kid", ""))
        key = made[kind]
        res = {"key": key.export_private() if it["kty"] != "oct" else key.export()}
        for form in it.get("forms", ["compact", "flattened"]):
            res[form] = make_token(key, it, form)
        out.append(res)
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
