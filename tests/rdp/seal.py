# Seals a password to a public RSA JWK with python3-jwcrypto: the independent
# encrypter of the vaulted password in the RDP launch scripts.
# stdin: {"jwk": {...}, "password": "..."}; stdout: the compact JWE.
import json
import sys

from jwcrypto import jwe, jwk

req = json.load(sys.stdin)
key = jwk.JWK(**req["jwk"])
token = jwe.JWE(req["password"].encode(), json.dumps({"alg": "RSA-OAEP-256", "enc": "A256GCM"}))
token.add_recipient(key)
sys.stdout.write(token.serialize(compact=True))
