#!/usr/bin/python3
"""The broker child (`kxtd _broker`) against independent peers: a fake parent
and remote clients written with python3-grpcio, certificates from
python3-cryptography, and the openssl program's s_client. One child runs the
admission, TLS and relay checks, two CA refreshes and the drain when its
standard input ends; more children show the start-up failures.
    child_check.py <kxtd> <proto dir>"""
import datetime
import hashlib
import json
import os
import re
import socket
import subprocess
import sys
import tempfile
import threading
import time
from concurrent import futures

KXTD, PROTO_DIR = sys.argv[1], sys.argv[2]
TMP = tempfile.mkdtemp(prefix="kx-broker-child-")
subprocess.run(["protoc", "-I", PROTO_DIR + "/tunnel", "--python_out=" + TMP, "tunnel.proto"], check=True)
subprocess.run(["protoc", "-I", PROTO_DIR + "/tunnelmanager", "--python_out=" + TMP, "tunnelmanager.proto"],
               check=True)
sys.path.insert(0, TMP)
import grpc  # noqa: E402
import tunnel_pb2 as tn  # noqa: E402
import tunnelmanager_pb2 as tm  # noqa: E402
from cryptography import x509  # noqa: E402
from cryptography.hazmat.primitives import hashes, serialization  # noqa: E402
from cryptography.hazmat.primitives.asymmetric import rsa  # noqa: E402
from cryptography.x509.oid import ExtendedKeyUsageOID, NameOID  # noqa: E402

SERVER_ID_OID = x509.ObjectIdentifier("1.3.6.1.4.1.32473.3.2")
# The child's own intervals (CA refresh 60 s, heartbeat and drain report 30 s)
# run at this fraction; checks of how long something took scale with it.
SCALE = float(os.environ.setdefault("KXTD_DEBUG_INTERVAL_SCALE", "0.25"))
passed = failed = 0


def check(name, ok, detail=""):
    global passed, failed
    if ok:
        passed += 1
        print("PASS: " + name, flush=True)
    else:
        failed += 1
        print("FAIL: %s %s" % (name, detail), flush=True)


# ---- certificates
NOW = datetime.datetime.now(datetime.timezone.utc)


def key():
    return rsa.generate_private_key(public_exponent=65537, key_size=2048)


def pem(c):
    return c.public_bytes(serialization.Encoding.PEM)


def keypem(k):
    return k.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.TraditionalOpenSSL,
                           serialization.NoEncryption())


def cert(cn, k, issuer=None, ca=False, eku=(ExtendedKeyUsageOID.CLIENT_AUTH,), server_id=b"srv1",
         sid_critical=False, extra_critical=False, not_after=None, san_ip=False):
    issuer_cert, issuer_key = issuer if issuer else (None, k)
    name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, cn)])
    b = (x509.CertificateBuilder().subject_name(name)
         .issuer_name(issuer_cert.subject if issuer_cert else name)
         .public_key(k.public_key()).serial_number(x509.random_serial_number())
         .not_valid_before(NOW - datetime.timedelta(days=2))
         .not_valid_after(not_after or NOW + datetime.timedelta(days=30))
         .add_extension(x509.BasicConstraints(ca=ca, path_length=None), critical=True))
    if ca:
        b = b.add_extension(x509.KeyUsage(False, False, False, False, False, True, True, False, False), critical=True)
    if eku and not ca:
        b = b.add_extension(x509.ExtendedKeyUsage(list(eku)), critical=False)
    if server_id is not None and not ca:
        b = b.add_extension(x509.UnrecognizedExtension(SERVER_ID_OID, server_id), critical=sid_critical)
    if extra_critical:
        b = b.add_extension(x509.UnrecognizedExtension(x509.ObjectIdentifier("1.2.3.4"), b"x"), critical=True)
    if san_ip:
        import ipaddress
        b = b.add_extension(x509.SubjectAlternativeName([x509.IPAddress(ipaddress.ip_address("127.0.0.1"))]),
                            critical=False)
    return b.sign(issuer_key, hashes.SHA256())


ca_k, inter_k, other_k = key(), key(), key()
rdp_ca = cert("rdp-ca", ca_k, ca=True)
other_ca = cert("other-ca", other_k, ca=True)
inter = cert("rdp-inter", inter_k, issuer=(rdp_ca, ca_k), ca=True)
leaf_k = key()
ISSUED = (rdp_ca, ca_k)
LEAVES = {
    "good": cert("ann", leaf_k, ISSUED),
    "another CA": cert("ann", leaf_k, (other_ca, other_k)),
    "no ServerId": cert("ann", leaf_k, ISSUED, server_id=None),
    "another server id": cert("ann", leaf_k, ISSUED, server_id=b"srv2"),
    "id in other case": cert("ann", leaf_k, ISSUED, server_id=b"SRV1"),
    "id with trailing space": cert("ann", leaf_k, ISSUED, server_id=b"srv1 "),
    "server-auth EKU only": cert("ann", leaf_k, ISSUED, eku=(ExtendedKeyUsageOID.SERVER_AUTH,)),
    "expired": cert("ann", leaf_k, ISSUED, not_after=NOW - datetime.timedelta(days=1)),
    "unknown critical extension": cert("ann", leaf_k, ISSUED, extra_critical=True),
    "critical ServerId": cert("ann", leaf_k, ISSUED, sid_critical=True),
    "through an intermediate": cert("ann", leaf_k, (inter, inter_k)),
    "no EKU": cert("ann", leaf_k, ISSUED, eku=()),
    "other CA's client": cert("bob", leaf_k, (other_ca, other_k)),
}
ADMITTED = {"good", "critical ServerId", "through an intermediate", "no EKU"}

helper_k = key()
helper_ca = cert("kestrix-helper-ca", helper_k, ca=True)
parent_k = key()
parent_cert = cert("parent", parent_k, (helper_ca, helper_k), eku=(ExtendedKeyUsageOID.SERVER_AUTH,),
                   server_id=None, san_ip=True)
child_k = key()
child_cert = cert("broker", child_k, (helper_ca, helper_k), server_id=None)
host_k = key()
host_cert = cert("broker-host", host_k, eku=(ExtendedKeyUsageOID.SERVER_AUTH,), server_id=None, san_ip=True)


def write(name, data):
    p = os.path.join(TMP, name)
    with open(p, "wb") as f:
        f.write(data)
    return p


# ---- the fake parent
class Parent:
    def __init__(self):
        self.lock = threading.Lock()
        self.creates, self.heartbeats = [], []
        self.reply_type = tm.AEAD_AES_128_CBC_HMAC_SHA_256
        self.cas = [pem(rdp_ca)]

    def create(self, req, ctx):
        with self.lock:
            self.creates.append(req)
        return tm.CreateSessionResponse(type=self.reply_type, key=b"k", password=b"sealed", sessionId=b"host-sess",
                                        domain=b"DOM")

    def heartbeat(self, req, ctx):
        with self.lock:
            self.heartbeats.append(req.sessionId)
        return tm.HeartbeatSessionResponse()

    def rdpcert(self, req, ctx):
        return tm.RDPServerCertResponse(fingerprint=bytes(range(20)))

    def runps(self, req, ctx):
        ctx.abort(grpc.StatusCode.UNKNOWN, "RunPsScript not supported")
        yield tm.ExecutionMsg()

    def cacerts(self, req, ctx):
        with self.lock:
            return tm.CACertificatesResponse(certificates=[tm.CACertificate(certificate=c) for c in self.cas])


parent = Parent()
u = grpc.unary_unary_rpc_method_handler
handlers = grpc.method_handlers_generic_handler("tunnelmanager.TunnelManager", {
    "CreateSession": u(parent.create, tm.CreateSessionRequest.FromString, tm.CreateSessionResponse.SerializeToString),
    "HeartbeatSession": u(parent.heartbeat, tm.HeartbeatSessionRequest.FromString,
                          tm.HeartbeatSessionResponse.SerializeToString),
    "GetRDPServerCert": u(parent.rdpcert, tm.RDPServerCertRequest.FromString,
                          tm.RDPServerCertResponse.SerializeToString),
    "RunPsScript": grpc.unary_stream_rpc_method_handler(parent.runps, tm.ExecutionRequest.FromString,
                                                        tm.ExecutionMsg.SerializeToString),
    "GetCACertificates": u(parent.cacerts, tm.CACertificatesRequest.FromString,
                           tm.CACertificatesResponse.SerializeToString),
})
server = grpc.server(futures.ThreadPoolExecutor(max_workers=8), handlers=[handlers])
parent_port = server.add_secure_port("127.0.0.1:0", grpc.ssl_server_credentials(
    [(keypem(parent_k), pem(parent_cert))], root_certificates=pem(helper_ca), require_client_auth=True))
server.start()


# ---- the RDP service stand-in: echoes
def echo_server():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    s.listen(64)

    def serve(c):
        while True:
            try:
                d = c.recv(65536)
            except OSError:
                break
            if not d:
                break
            c.sendall(d)
        c.close()

    def accept():
        while True:
            c, _ = s.accept()
            threading.Thread(target=serve, args=(c,), daemon=True).start()

    threading.Thread(target=accept, daemon=True).start()
    return s.getsockname()[1]


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    p = s.getsockname()[1]
    s.close()
    return p


rdp_port = echo_server()
listen_port = free_port()


def peer_info(**over):
    info = {"address": "127.0.0.1:%d" % parent_port, "ca": pem(helper_ca).decode(),
            "certificate": pem(child_cert).decode(), "private_key": keypem(child_k).decode(), "server_id": "srv1",
            "listen_address": "127.0.0.1:%d" % listen_port, "listen_certificate": pem(host_cert).decode(),
            "listen_private_key": keypem(host_k).decode(), "listen_client_cas": [pem(rdp_ca).decode()],
            "forward_rdp": "127.0.0.1:%d" % rdp_port}
    info.update(over)
    return {k: v for k, v in info.items() if v is not None}


def start_child(info, log_name, preexec=None):
    env = dict(os.environ)
    env.pop("KXT_PEER_INFO", None)
    env["GRPC_VERBOSITY"] = "ERROR"  # the TLS layer's refusals reach the child's log
    if info is not None:
        env["KXT_PEER_INFO"] = json.dumps(info)
    log = open(os.path.join(TMP, log_name), "wb")
    return subprocess.Popen([KXTD, "_broker"], stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=log,
                            env=env, preexec_fn=preexec), os.path.join(TMP, log_name)


def log_lines(path):
    out = []
    for line in open(path, "rb").read().decode(errors="replace").splitlines():
        try:
            out.append(json.loads(line))
        except ValueError:
            out.append({"raw": line})
    return out


def wait_log(path, msg, timeout, count=1):
    end = time.time() + timeout
    while time.time() < end:
        if sum(1 for e in log_lines(path) if e.get("msg") == msg) >= count:
            return True
        time.sleep(0.2)
    return False


def channel(name, chain_extra=()):
    chain = pem(LEAVES[name]) + b"".join(pem(c) for c in chain_extra)
    creds = grpc.ssl_channel_credentials(root_certificates=pem(host_cert), private_key=keypem(leaf_k),
                                         certificate_chain=chain)
    return grpc.secure_channel("127.0.0.1:%d" % listen_port, creds)


def create_session(name, password_login=False, chain_extra=()):
    ch = channel(name, chain_extra)
    try:
        fn = ch.unary_unary("/tunnel.RDPTunnel/CreateSession", request_serializer=tn.CreateSessionRequest.SerializeToString,
                            response_deserializer=tn.CreateSessionResponse.FromString)
        return "OK", fn(tn.CreateSessionRequest(passwordLogin=password_login), timeout=10)
    except grpc.RpcError as e:
        return e.code().name, e.details()
    finally:
        ch.close()


class Relay:
    """One TransportRDP stream, fed from a queue."""

    def __init__(self, name, session=b"host-sess"):
        import queue
        self.q = queue.Queue()
        self.ch = channel(name)
        fn = self.ch.stream_stream("/tunnel.RDPTunnel/TransportRDP", request_serializer=tn.TransportData.SerializeToString,
                                   response_deserializer=tn.TransportData.FromString)
        self.first = True
        self.session = session

        def gen():
            while True:
                item = self.q.get()
                if item is None:
                    return
                yield item

        self.it = fn(gen())
        self.got = b""

    def send(self, data):
        m = tn.TransportData(data=data, sessionId=self.session if self.first else b"")
        self.first = False
        self.q.put(m)

    def expect(self, data, timeout=10):
        end = time.time() + timeout
        while len(self.got) < len(data) and time.time() < end:
            self.got += next(self.it).data
        ok = self.got[:len(data)] == data
        self.got = self.got[len(data):]
        return ok

    def close(self):
        self.q.put(None)
        try:
            for _ in self.it:
                pass
            return "OK"
        except grpc.RpcError as e:
            return e.code().name
        finally:
            self.ch.close()


def s_client(*args, with_cert=True):
    # h2 as gRPC clients ask, or the server drops even an admitted connection.
    cmd = ["openssl", "s_client", "-connect", "127.0.0.1:%d" % listen_port, "-alpn", "h2"] + list(args)
    if with_cert:
        cmd += ["-cert", write("leaf.pem", pem(LEAVES["good"])), "-key", write("leaf.key", keypem(leaf_k))]
    # Standard input stays open a moment: a refusal the client only learns
    # after its side of the handshake (TLS 1.3, or the server's missing
    # Finished under TLS 1.2) shows as the server's close.
    r = subprocess.run(["sh", "-c", 'sleep 1.5 | "$@"', "sh"] + cmd, capture_output=True, timeout=20)
    out = (r.stdout + r.stderr).decode(errors="replace")
    agreed = (re.search(r"Cipher is (?!\(NONE\))", out) is not None and "alert" not in out and
              "unexpected eof" not in out)
    return agreed, out


# ==== one child through its whole life
child, child_log = start_child(peer_info(), "child.log")
check("child serves", wait_log(child_log, "Initialization Successful", 20), open(child_log).read()[-2000:])
started = [e for e in log_lines(child_log) if e.get("msg") == "Broker: Starting"]
check("Broker: Starting with the version", bool(started) and started[0].get("version"))
# Confined: no new privileges, the file system closed (Landlock where the
# kernel has it), and not root.
proc = dict(line.split(":", 1) for line in open("/proc/%d/status" % child.pid).read().splitlines() if ":" in line)
check("no new privileges", proc["NoNewPrivs"].strip() == "1", proc.get("NoNewPrivs"))
import ctypes  # noqa: E402
# landlock_create_ruleset(NULL, 0, LANDLOCK_CREATE_RULESET_VERSION): the ABI version, or -1.
landlock = ctypes.CDLL(None, use_errno=True).syscall(444, None, 0, 1) >= 1
confined = [e for e in log_lines(child_log) if e.get("msg") in ("Broker: file system confined",
                                                                "Broker: the file system stays open to the child")]
check("file system confined" if landlock else "no Landlock here: logged once",
      len(confined) == 1 and (confined[0]["msg"] == "Broker: file system confined") == landlock, confined)
if os.geteuid() == 0:
    check("root child runs as nobody", proc["Uid"].split()[0] != "0" and proc["Gid"].split()[0] != "0",
          (proc["Uid"], proc["Gid"]))

# admission
relayed = ""
for name in LEAVES:
    if name == "other CA's client":
        continue
    with parent.lock:
        before = len(parent.creates)
    extra = (inter,) if name == "through an intermediate" else ()
    code, resp = create_session(name, chain_extra=extra)
    with parent.lock:
        reached = len(parent.creates) - before
    if name == "through an intermediate" and reached:
        with parent.lock:
            relayed = parent.creates[-1].certificate.decode()
    if name in ADMITTED:
        check("admitted: " + name, code == "OK" and reached == 1, (code, resp))
    else:
        check("refused: " + name, code == "UNAVAILABLE" and reached == 0, (code, resp, reached))
check("intermediate relayed after the leaf", relayed.count("BEGIN CERTIFICATE") == 2 and
      relayed.startswith(pem(LEAVES["through an intermediate"]).decode()), relayed)
code, resp = create_session("good")
check("CreateSession reply", code == "OK" and resp.type == tn.AEAD_AES_128_CBC_HMAC_SHA_256 and
      resp.password == b"sealed" and resp.sessionId == b"host-sess" and resp.domain == b"DOM", resp)
code, resp = create_session("good", password_login=True)
check("password login reply", code == "OK" and resp.type == tn.EMPTY, resp)
parent.reply_type = 7
code, resp = create_session("good")
check("unknown encryption type", code == "UNKNOWN" and resp == "CreateSession: Unknown encryption type: 7",
      (code, resp))
parent.reply_type = tm.AEAD_AES_128_CBC_HMAC_SHA_256

ch = channel("good")
fp = ch.unary_unary("/tunnel.RDPTunnel/GetRDPServerCert", request_serializer=tn.RDPServerCertRequest.SerializeToString,
                    response_deserializer=tn.RDPServerCertResponse.FromString)(tn.RDPServerCertRequest(), timeout=10)
check("GetRDPServerCert", fp.fingerprint == bytes(range(20)))
ps = ch.unary_stream("/tunnel.RDPTunnel/RunPsScript", request_serializer=tn.ExecutionRequest.SerializeToString,
                     response_deserializer=tn.ExecutionMsg.FromString)(tn.ExecutionRequest(scriptName="x"), timeout=10)
got = []
try:
    for m in ps:
        got.append(m)
    check("RunPsScript refused", False, "no failure")
except grpc.RpcError as e:
    check("RunPsScript refused", e.code() == grpc.StatusCode.UNKNOWN and e.details() == "RunPsScript not supported"
          and not got, (e.code(), e.details(), got))
ch.close()

# TLS versions and suites
for name, args, want in [
        ("TLS 1.1", ["-tls1_1", "-cipher", "DEFAULT@SECLEVEL=0"], False),
        ("TLS 1.2 AES128-GCM-SHA256", ["-tls1_2", "-cipher", "AES128-GCM-SHA256"], False),
        ("TLS 1.2 ECDHE-RSA-AES128-SHA", ["-tls1_2", "-cipher", "ECDHE-RSA-AES128-SHA"], False),
        ("TLS 1.2 ECDHE-RSA-AES128-GCM-SHA256", ["-tls1_2", "-cipher", "ECDHE-RSA-AES128-GCM-SHA256"], True),
        ("TLS 1.2 ECDHE-RSA-AES256-GCM-SHA384", ["-tls1_2", "-cipher", "ECDHE-RSA-AES256-GCM-SHA384"], True),
        ("TLS 1.2 ECDHE-RSA-CHACHA20-POLY1305", ["-tls1_2", "-cipher", "ECDHE-RSA-CHACHA20-POLY1305"], True),
        ("TLS 1.3 TLS_AES_128_CCM_SHA256", ["-tls1_3", "-ciphersuites", "TLS_AES_128_CCM_SHA256"], False),
        ("TLS 1.3 TLS_AES_256_GCM_SHA384", ["-tls1_3", "-ciphersuites", "TLS_AES_256_GCM_SHA384"], True)]:
    ok, out = s_client(*args)
    check(("accepted: " if want else "refused: ") + name, ok == want, out[-600:])
# Without a certificate the TLS layer itself ends the handshake (the verifier
# is never asked); gRPC closes without sending the alert.
for name, version in (("TLS 1.2", "-tls1_2"), ("TLS 1.3", "-tls1_3")):
    before = sum(1 for e in log_lines(child_log) if "peer did not return a certificate" in e.get("msg", ""))
    ok, out = s_client(version, with_cert=False)
    time.sleep(0.3)
    after = sum(1 for e in log_lines(child_log) if "peer did not return a certificate" in e.get("msg", ""))
    check("refused in the handshake: no client certificate, " + name, not ok and after == before + 1,
          (after - before, out[-600:]))
ch = grpc.secure_channel("127.0.0.1:%d" % listen_port, grpc.ssl_channel_credentials(root_certificates=pem(host_cert)))
with parent.lock:
    before = len(parent.creates)
try:
    ch.unary_unary("/tunnel.RDPTunnel/CreateSession", request_serializer=tn.CreateSessionRequest.SerializeToString,
                   response_deserializer=tn.CreateSessionResponse.FromString)(tn.CreateSessionRequest(), timeout=10)
    code = "OK"
except grpc.RpcError as e:
    code = e.code().name
with parent.lock:
    reached = len(parent.creates) - before
check("refused: no client certificate", code == "UNAVAILABLE" and reached == 0, code)
ch.close()

# a relay through the child to the echo service
r1 = Relay("good")
r1.send(b"hello")
check("relay echoes", r1.expect(b"hello"))

# ==== CA refresh: an unparsable list keeps the old one admitting
with parent.lock:
    parent.cas = [b"not a certificate"]
check("unparsable CA list logged", wait_log(child_log, "listenForCertUpdates.listenTLSConfig", 75))
check("old CA still admits", create_session("good")[0] == "OK")
with parent.lock:
    parent.cas = [pem(other_ca)]
n_updates = sum(1 for e in log_lines(child_log)
                if e.get("msg") == "listenForCertUpdates: Updated current TLS config with latest certs")
check("new CA list taken", wait_log(child_log, "listenForCertUpdates: Updated current TLS config with latest certs",
                                    75, n_updates + 1))
check("new CA admits", create_session("other CA's client")[0] == "OK")
check("old CA refused", create_session("good")[0] == "UNAVAILABLE")
r1.send(b"still there")
check("running relay goes on", r1.expect(b"still there"))

# ==== the lifeline ends with two relays running
# A relay needs a handshake on the new list: use the other CA's client.
LEAVES["good2"] = LEAVES["other CA's client"]
r2 = Relay("good2")
r2.send(b"two")
check("second relay echoes", r2.expect(b"two"))
child.stdin.close()
check("Closing broker port", wait_log(child_log, "Closing broker port", 30))
closing = [e for e in log_lines(child_log) if e.get("msg") == "Closing broker port"]
check("with current sessions 2", closing and closing[0].get("current sessions") == 2, closing)
# The port closes just after the line is logged.
refused = False
deadline = time.time() + 30
while not refused and time.time() < deadline:
    try:
        socket.create_connection(("127.0.0.1", listen_port), timeout=2).close()
        time.sleep(0.1)
    except OSError:
        refused = True
check("new connections refused", refused)
r1.send(b"after close")
check("relays go on", r1.expect(b"after close"))
check("Still waiting… every drain report", wait_log(child_log, "Still waiting for session to exit\u2026", 40))
check("first relay ends OK", r1.close() == "OK")
time.sleep(1)
check("child waits for the second relay", child.poll() is None)
check("second relay ends OK", r2.close() == "OK")
try:
    rc = child.wait(timeout=30)
except subprocess.TimeoutExpired:
    rc = None
    child.kill()
    child.wait()
check("child exits 0 after the last relay", rc == 0, rc)
check("Broker: Stopping logged", wait_log(child_log, "Broker: Stopping", 1))
with parent.lock:
    beats = list(parent.heartbeats)
# The first relay ran for over two CA refreshes, the second for over a drain report.
check("heartbeats carry the stream's session id", len(beats) >= 4 and set(beats) == {b"host-sess"}, beats)

# ==== no relays: the lifeline's end stops the child at once
child, log2 = start_child(peer_info(), "child2.log")
check("second child serves", wait_log(log2, "Initialization Successful", 20))
t = time.time()
child.stdin.close()
rc = child.wait(timeout=60)
# Not the wait for sessions (a drain report, 30 s unscaled) that a relay would cause.
check("exit 0 at once without relays", rc == 0 and time.time() - t < 20 * SCALE, (rc, time.time() - t))

# ==== silent connections past the child's descriptors: a real client still
# gets in at once, and each silent one ends within seconds
import resource  # noqa: E402
import selectors  # noqa: E402
LIMIT = 1024
hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
child, log3 = start_child(peer_info(), "child3.log",
                          preexec=lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (LIMIT, LIMIT)))
check("child with %d descriptors serves" % LIMIT, wait_log(log3, "Initialization Successful", 20))
silent = [socket.create_connection(("127.0.0.1", listen_port), timeout=10) for _ in range(LIMIT + 500)]
t = time.time()
code, resp = create_session("good")
check("a real client gets in past %d silent connections" % len(silent), code == "OK" and time.time() - t < 10,
      (code, round(time.time() - t, 1)))
sel = selectors.DefaultSelector()
for c in silent:
    sel.register(c, selectors.EVENT_READ)
left, end = set(silent), time.time() + 30
while left and time.time() < end:
    for k, _ in sel.select(timeout=1):
        sel.unregister(k.fileobj)
        left.discard(k.fileobj)
check("silent connections closed by the child within 30 s", not left, len(left))
for c in silent:
    c.close()
child.stdin.close()
check("child with silent connections exits 0", child.wait(timeout=30) == 0)
# ==== start-up failures
def failing(info, want, within=15):
    c, path = start_child(info, "fail.log")
    t = time.time()
    try:
        rc = c.wait(timeout=within)
    except subprocess.TimeoutExpired:
        c.kill()
        c.wait()
        rc = None
    text = open(path).read()
    return rc == 1 and want in text, (rc, round(time.time() - t, 1), text[-400:])


ok, d = failing(None, "error: peer-info: empty value supplied\n")
check("no KXT_PEER_INFO", ok, d)
ok, d = failing(peer_info(listen_address=""), "error: peer-info: invalid: PeerInfo: .listen_address is empty\n")
check("no listen address", ok, d)
ok, d = failing(peer_info(address="127.0.0.1:%d" % free_port()), "error: peer-info: failed to connect: ", 60)


def logged_span(text):
    # From the child's first log line to its last, by the child's own clock: process
    # start-up on a slow machine is not part of the bound.
    times = []
    for line in text.splitlines():
        try:
            times.append(datetime.datetime.fromisoformat(json.loads(line)["time"][:26]))
        except (ValueError, KeyError, TypeError):
            pass
    return (times[-1] - times[0]).total_seconds() if len(times) >= 2 else None


span = logged_span(open(os.path.join(TMP, "fail.log")).read()) if ok else None
# The span also holds the set-up before the dial, several times slower in an
# instrumented build.
slack = 0.5 if os.environ.get("KX_TIME_SCALE", "1") == "1" else 5.0
check("parent not listening, within 10 s", ok and span is not None and span <= 10 + slack, (d, span))
busy = socket.socket()
busy.bind(("127.0.0.1", 0))
busy.listen(1)
ok, d = failing(peer_info(listen_address="127.0.0.1:%d" % busy.getsockname()[1]), "Failed to create Listener")
check("listen address in use", ok, d)
busy.close()
# An unusable CA text is named at once, well before the 10 s dial limit.
ok, d = failing(peer_info(ca="not a certificate"),
                "error: peer-info: failed to connect: Failed to parse client CA certificate: not a certificate\n",
                5)
check("unusable parent CA refused at once", ok, d)

server.stop(0)
print("broker child: %d passed, %d failed" % (passed, failed), flush=True)
sys.exit(0 if failed == 0 else 1)
