"""Makes the benchmark keys, and times python3-jwcrypto on the same payloads:
jwcrypto_bench.py keys <out.json> | jwcrypto_bench.py time <keys.json>"""
import json
import sys
import time

from jwcrypto import jwe, jwk
from jwcrypto.common import json_encode

CASES = [("RSA-OAEP-256", {"kty": "RSA", "size": 2048}), ("ECDH-ES+A256KW", {"kty": "EC", "crv": "P-256"})]


def keys(path):
    out = [{"alg": alg, "jwk": jwk.JWK.generate(**spec).export_private()} for alg, spec in CASES]
    json.dump(out, open(path, "w"))


def bench(path):
    for k in json.load(open(path)):
        key = jwk.JWK.from_json(k["jwk"])
        for size in (1024, 1 << 20):
            plain = b"p" * size
            n = 20 if size > 4096 else 200
            t0 = time.perf_counter()
            for _ in range(n):
                tok = jwe.JWE(plain, json_encode({"alg": k["alg"], "enc": "A256GCM"}))
                tok.add_recipient(key)
                compact = tok.serialize(compact=True)
            enc = (time.perf_counter() - t0) / n * 1000
            t0 = time.perf_counter()
            for _ in range(n):
                t = jwe.JWE()
                t.deserialize(compact, key=key)
            dec = (time.perf_counter() - t0) / n * 1000
            print(f"jwcrypto  {k['alg']:16} {size:>8} B  encrypt {enc:8.3f} ms  decrypt {dec:8.3f} ms")


if __name__ == "__main__":
    {"keys": keys, "time": bench}[sys.argv[1]](sys.argv[2])
