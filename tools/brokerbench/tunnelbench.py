#!/usr/bin/python3
"""Throughput and round trip through the broker child beside socat.

Path "broker": this driver -> kxt-tunnelclient (loopback) -> mutual TLS gRPC ->
`kxtd _broker` -> TCP sink. Path "socat": this driver -> socat TCP-LISTEN,fork
-> the same sink. Measures MiB each way (upload: driver to sink, download:
sink to driver) and 1-byte ping-pong round trips (p50, p99), with the CPU
seconds the child and the tunnel client spent on each transfer. "parallel"
instead runs N relays at once through the broker path to an echo service, each
sending MiB of its own random bytes, and compares SHA-256 of what each sent
and what came back. "load" holds IDLE silent connections to the child's port
and then RELAYS relays at once, showing the child's memory, threads and
descriptors for each, how soon a new client gets a relay through while the
silent ones are held, and what one 64 MiB message costs the child.
    tunnelbench.py <kxtd> <kxt-tunnelclient> [MiB] [ROUNDS] [REPEAT]
    tunnelbench.py <kxtd> <kxt-tunnelclient> parallel N MiB
    tunnelbench.py <kxtd> <kxt-tunnelclient> load IDLE RELAYS"""
import datetime
import ipaddress
import json
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time
from concurrent import futures

KXTD, TUNNEL = sys.argv[1], sys.argv[2]
PARALLEL = 0
LOAD = None
if len(sys.argv) > 3 and sys.argv[3] == "parallel":
    PARALLEL, MIB, ROUNDS, REPEAT = int(sys.argv[4]), int(sys.argv[5]), 0, 0
elif len(sys.argv) > 3 and sys.argv[3] == "load":
    LOAD, MIB, ROUNDS, REPEAT = (int(sys.argv[4]), int(sys.argv[5])), 1, 0, 0
else:
    MIB = int(sys.argv[3]) if len(sys.argv) > 3 else 512
    ROUNDS = int(sys.argv[4]) if len(sys.argv) > 4 else 2000
    REPEAT = int(sys.argv[5]) if len(sys.argv) > 5 else 1
CHUNK = 1 << 20

if len(sys.argv) > 1 and sys.argv[1] == "silent":
    # N connections that never send: prints "opened N", then "closed C S"
    # once the far side has closed C of them, S seconds later (at most 30).
    import resource
    import selectors
    hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    port, n = int(sys.argv[2]), int(sys.argv[3])
    sel, conns = selectors.DefaultSelector(), []
    for _ in range(n):
        c = socket.socket()
        c.setblocking(False)
        c.connect_ex(("127.0.0.1", port))
        conns.append(c)
        sel.register(c, selectors.EVENT_READ)
    print("opened %d" % len(conns), flush=True)
    t, closed = time.time(), 0
    while closed < len(conns) and time.time() - t < 30:
        for k, _ in sel.select(timeout=1):
            sel.unregister(k.fileobj)
            closed += 1
    print("closed %d %.1f" % (closed, time.time() - t), flush=True)
    sys.exit(0)

if len(sys.argv) > 1 and sys.argv[1] == "sink":
    # The TCP sink: 'U' reads N bytes then answers 'k'; 'D' sends N bytes;
    # 'P' echoes single bytes.
    port, size = int(sys.argv[2]), int(sys.argv[3])
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("127.0.0.1", port))
    s.listen(1024)
    print("ready", flush=True)
    import threading

    def serve(c):
        c.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        mode = c.recv(1)
        if mode == b"U":
            left = size
            while left > 0:
                d = c.recv(CHUNK)
                if not d:
                    break
                left -= len(d)
            c.sendall(b"k")
        elif mode == b"D":
            buf = b"d" * CHUNK
            left = size
            while left > 0:
                n = min(left, CHUNK)
                c.sendall(buf[:n])
                left -= n
        elif mode == b"E":
            while True:
                d = c.recv(CHUNK)
                if not d:
                    break
                c.sendall(d)
        elif mode == b"P":
            while True:
                d = c.recv(1)
                if not d:
                    break
                c.sendall(d)
        c.close()

    while True:
        c, _ = s.accept()
        threading.Thread(target=serve, args=(c,), daemon=True).start()

import grpc  # noqa: E402
from cryptography import x509  # noqa: E402
from cryptography.hazmat.primitives import hashes, serialization  # noqa: E402
from cryptography.hazmat.primitives.asymmetric import rsa  # noqa: E402
from cryptography.x509.oid import ExtendedKeyUsageOID, NameOID  # noqa: E402

TMP = tempfile.mkdtemp(prefix="kx-tunnelbench-")
NOW = datetime.datetime.now(datetime.timezone.utc)


def key():
    return rsa.generate_private_key(public_exponent=65537, key_size=2048)


def cert(cn, k, issuer=None, ca=False, eku=None, server_id=None):
    ic, ik = issuer if issuer else (None, k)
    name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, cn)])
    b = (x509.CertificateBuilder().subject_name(name).issuer_name(ic.subject if ic else name)
         .public_key(k.public_key()).serial_number(x509.random_serial_number())
         .not_valid_before(NOW - datetime.timedelta(days=1)).not_valid_after(NOW + datetime.timedelta(days=2))
         .add_extension(x509.BasicConstraints(ca=ca, path_length=None), critical=True)
         .add_extension(x509.SubjectAlternativeName([x509.IPAddress(ipaddress.ip_address("127.0.0.1"))]),
                        critical=False))
    if eku:
        b = b.add_extension(x509.ExtendedKeyUsage([eku]), critical=False)
    if server_id:
        b = b.add_extension(x509.UnrecognizedExtension(x509.ObjectIdentifier("1.3.6.1.4.1.32473.3.2"), server_id),
                            critical=False)
    return b.sign(ik, hashes.SHA256())


def pem(c):
    return c.public_bytes(serialization.Encoding.PEM)


def keypem(k):
    return k.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.TraditionalOpenSSL,
                           serialization.NoEncryption())


def write(name, data):
    p = os.path.join(TMP, name)
    open(p, "wb").write(data)
    return p


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    p = s.getsockname()[1]
    s.close()
    return p


helper_k, parent_k, child_k, rdp_k, leaf_k, host_k = (key() for _ in range(6))
helper = cert("helper", helper_k, ca=True)
parent_c = cert("parent", parent_k, (helper, helper_k), eku=ExtendedKeyUsageOID.SERVER_AUTH)
child_c = cert("child", child_k, (helper, helper_k), eku=ExtendedKeyUsageOID.CLIENT_AUTH)
rdp_ca = cert("rdp-ca", rdp_k, ca=True)
leaf = cert("bench", leaf_k, (rdp_ca, rdp_k), eku=ExtendedKeyUsageOID.CLIENT_AUTH, server_id=b"srv-bench")
host = cert("broker-host", host_k, eku=ExtendedKeyUsageOID.SERVER_AUTH)

# A parent that only has to be there: the child dials it at start.
server = grpc.server(futures.ThreadPoolExecutor(max_workers=2), handlers=[grpc.method_handlers_generic_handler(
    "tunnelmanager.TunnelManager", {"GetRDPServerCert": grpc.unary_unary_rpc_method_handler(
        lambda req, ctx: b"", request_deserializer=lambda b: b, response_serializer=lambda r: r)})])
parent_port = server.add_secure_port("127.0.0.1:0", grpc.ssl_server_credentials(
    [(keypem(parent_k), pem(parent_c))], root_certificates=pem(helper), require_client_auth=True))
server.start()

procs = []
if LOAD:
    # The child inherits the limit and may use half of it for connections
    # that have not spoken.
    import resource
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    print("descriptor limit: %d" % resource.getrlimit(resource.RLIMIT_NOFILE)[0], flush=True)


def stop_all():
    for p in procs:
        p.kill()
        p.wait()
    shutil.rmtree(TMP, ignore_errors=True)


import atexit  # noqa: E402
atexit.register(stop_all)
sink_port = free_port()
size = MIB << 20
sink = subprocess.Popen([sys.executable, __file__, "sink", str(sink_port), str(size)], stdout=subprocess.PIPE)
procs.append(sink)
sink.stdout.readline()
listen_port = free_port()
info = {"address": "127.0.0.1:%d" % parent_port, "ca": pem(helper).decode(), "certificate": pem(child_c).decode(),
        "private_key": keypem(child_k).decode(), "server_id": "srv-bench",
        "listen_address": "127.0.0.1:%d" % listen_port, "listen_certificate": pem(host).decode(),
        "listen_private_key": keypem(host_k).decode(), "listen_client_cas": [pem(rdp_ca).decode()],
        "forward_rdp": "127.0.0.1:%d" % sink_port}
child_log = open(os.path.join(TMP, "child.log"), "wb")
child = subprocess.Popen([KXTD, "_broker"], stdin=subprocess.PIPE, stderr=child_log,
                         env=dict(os.environ, KXT_PEER_INFO=json.dumps(info)))
procs.append(child)
for _ in range(100):
    if b"Initialization Successful" in open(child_log.name, "rb").read():
        break
    time.sleep(0.1)
tunnel = subprocess.Popen([TUNNEL, "--broker", "127.0.0.1:%d" % listen_port, "--server-cert", write("host.pem", pem(host)),
                           "--cert", write("leaf.pem", pem(leaf)), "--key", write("leaf.key", keypem(leaf_k)),
                           "--no-session"], stdout=subprocess.PIPE)
procs.append(tunnel)
tunnel_port = int(json.loads(tunnel.stdout.readline())["listen"].rsplit(":", 1)[1])
socat_port = free_port()
socat = subprocess.Popen(["socat", "TCP-LISTEN:%d,bind=127.0.0.1,reuseaddr,fork" % socat_port,
                          "TCP:127.0.0.1:%d" % sink_port])
procs.append(socat)
time.sleep(0.5)


def conn(port, mode):
    c = socket.create_connection(("127.0.0.1", port))
    c.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    c.sendall(mode)
    return c


def upload(port):
    c = conn(port, b"U")
    buf = b"u" * CHUNK
    t = time.perf_counter()
    left = size
    while left > 0:
        n = min(left, CHUNK)
        c.sendall(buf[:n])
        left -= n
    assert c.recv(1) == b"k"
    dt = time.perf_counter() - t
    c.close()
    return MIB / dt


def download(port):
    c = conn(port, b"D")
    t = time.perf_counter()
    got = 0
    while got < size:
        d = c.recv(CHUNK)
        if not d:
            break
        got += len(d)
    dt = time.perf_counter() - t
    c.close()
    assert got == size, got
    return MIB / dt


def pingpong(port):
    c = conn(port, b"P")
    for _ in range(50):  # warm up
        c.sendall(b"x")
        c.recv(1)
    rtts = []
    for _ in range(ROUNDS):
        t = time.perf_counter()
        c.sendall(b"x")
        c.recv(1)
        rtts.append((time.perf_counter() - t) * 1e6)
    c.close()
    rtts.sort()
    return statistics.median(rtts), rtts[int(len(rtts) * 0.99) - 1]


def cpu_seconds(*procs):
    """User and system seconds of each process so far."""
    out = []
    for p in procs:
        f = open("/proc/%d/stat" % p.pid).read().rsplit(")", 1)[1].split()
        out.append((int(f[11]) + int(f[12])) / os.sysconf("SC_CLK_TCK"))
    return out


def timed(f, port):
    before = cpu_seconds(child, tunnel)
    r = f(port)
    after = cpu_seconds(child, tunnel)
    return r, [a - b for a, b in zip(after, before)]


def echo_relay(i):
    """Sends MiB of relay i's own bytes and reads them back; (sent, received) digests."""
    import hashlib
    import random
    import threading
    c = conn(tunnel_port, b"E")
    gen = random.Random(i)
    sent, got = hashlib.sha256(), hashlib.sha256()

    def send():
        for _ in range(MIB):
            block = gen.randbytes(CHUNK)
            sent.update(block)
            c.sendall(block)

    t = threading.Thread(target=send)
    t.start()
    left = size
    while left > 0:
        d = c.recv(min(left, CHUNK))
        if not d:
            break
        got.update(d)
        left -= len(d)
    t.join()
    c.close()
    return sent.hexdigest(), got.hexdigest() if left == 0 else "short by %d" % left


def child_status():
    """The child's resident memory (peak too) in MiB, threads and open descriptors."""
    st = {}
    for line in open("/proc/%d/status" % child.pid):
        k, _, v = line.partition(":")
        st[k] = v.split()[0] if v.split() else ""
    return (int(st["VmRSS"]) / 1024, int(st["VmHWM"]) / 1024, int(st["Threads"]),
            len(os.listdir("/proc/%d/fd" % child.pid)))


def show(what):
    rss, hwm, threads, fds = child_status()
    print("%-44s rss %6.1f MiB  peak %6.1f MiB  threads %4d  descriptors %6d" % (what, rss, hwm, threads, fds),
          flush=True)


def new_client_relay():
    """Seconds from starting a new tunnel client to its first echo through the child."""
    t = time.perf_counter()
    tc = subprocess.Popen([TUNNEL, "--broker", "127.0.0.1:%d" % listen_port, "--server-cert", write("host.pem", pem(host)),
                           "--cert", write("leaf.pem", pem(leaf)), "--key", write("leaf.key", keypem(leaf_k)),
                           "--no-session"], stdout=subprocess.PIPE)
    try:
        port = int(json.loads(tc.stdout.readline())["listen"].rsplit(":", 1)[1])
        c = conn(port, b"E")
        c.settimeout(60)
        c.sendall(b"ping")
        got = b""
        while len(got) < 4:
            d = c.recv(4 - len(got))
            if not d:
                break
            got += d
        c.close()
        return time.perf_counter() - t if got == b"ping" else None
    finally:
        tc.kill()
        tc.wait()


if LOAD:
    IDLE, RELAYS = LOAD
    try:
        show("started")
        # One message far larger than any relay piece.
        creds = grpc.ssl_channel_credentials(root_certificates=pem(host), private_key=keypem(leaf_k),
                                             certificate_chain=pem(leaf))
        ch = grpc.secure_channel("127.0.0.1:%d" % listen_port, creds)
        big = 64 << 20

        def varint(n):
            out = b""
            while n >= 0x80:
                out += bytes([(n & 0x7f) | 0x80])
                n >>= 7
            return out + bytes([n])

        msg = b"\x0a" + varint(big) + b"\0" * big  # TransportData{data}
        _, hwm0, _, _ = child_status()
        try:
            it = ch.stream_stream("/tunnel.RDPTunnel/TransportRDP", request_serializer=lambda m: m,
                                  response_deserializer=lambda b: b)(iter([msg]), timeout=60)
            for _ in it:
                pass
            code = "OK"
        except grpc.RpcError as e:
            code = e.code().name
        ch.close()
        _, hwm1, _, _ = child_status()
        print("one 64 MiB message: %s, the child's peak grew %.1f MiB" % (code, hwm1 - hwm0), flush=True)
        show("after it")
        # The silent connections come from eight helper processes at once,
        # each within this machine's descriptor limit; the child is sampled
        # meanwhile.
        import threading
        per = -(-IDLE // 8)
        helpers, most, opening = [], [0, 0.0, 0], [True]

        def sample():
            while opening[0]:
                rss, _, threads, fds = child_status()
                if fds > most[0]:
                    most[:] = [fds, rss, threads]
                time.sleep(0.05)

        sampler = threading.Thread(target=sample)
        sampler.start()
        t = time.perf_counter()
        for i in range(0, IDLE, per):
            h = subprocess.Popen([sys.executable, __file__, "silent", str(listen_port), str(min(per, IDLE - i))],
                                 stdout=subprocess.PIPE)
            procs.append(h)
            helpers.append(h)
        opened = sum(int(h.stdout.readline().split()[1]) for h in helpers)
        dt = time.perf_counter() - t
        time.sleep(0.5)  # the child accepts what the kernel queued
        opening[0] = False
        sampler.join()
        print("%d silent connections opened in %.1f s by %d processes; the child held at most %d descriptors "
              "(rss %.1f MiB, threads %d)" % (opened, dt, len(helpers), most[0], most[1], most[2]), flush=True)
        show("%d silent connections opened" % opened)
        took = new_client_relay()
        print("a new client's first echo meanwhile: %s" % ("%.3f s" % took if took is not None else "never"),
              flush=True)
        closed = [h.stdout.readline().split() for h in helpers]
        print("silent connections the child closed: %d of %d within %s s" %
              (sum(int(c[1]) for c in closed), opened, max(c[2].decode() for c in closed)), flush=True)
        show("after they were closed")

        # RELAYS relays at once, each echoing a first message.
        relays = []
        for i in range(RELAYS):
            c = conn(tunnel_port, b"E")
            c.settimeout(60)
            relays.append(c)
        for c in relays:
            c.sendall(b"x")
        got = []
        for c in relays:
            try:
                got.append(c.recv(1))
            except OSError as e:
                got.append(e)
        ok = sum(1 for g in got if g == b"x")
        if ok < RELAYS:
            print("not echoed: %s" % sorted(set(repr(g) for g in got if g != b"x")), flush=True)
            errors = [line for line in open(child_log.name, "rb").read().decode(errors="replace").splitlines()
                      if '"error"' in line]
            print("child errors: %d, first: %s" % (len(errors), errors[:3]), flush=True)
        show("%d relays running (%d echoed)" % (RELAYS, ok))
        for c in relays:
            c.close()

        show("at the end")
    finally:
        child.stdin.close()
        server.stop(0)
    sys.exit(0)

if PARALLEL:
    try:
        print("load average before: %.1f %.1f %.1f" % os.getloadavg(), flush=True)
        t = time.perf_counter()
        with futures.ThreadPoolExecutor(PARALLEL) as pool:
            digests = list(pool.map(echo_relay, range(PARALLEL)))
        dt = time.perf_counter() - t
        good = sum(1 for a, b in digests if a == b)
        print("%d relays x %d MiB each way: %d with equal SHA-256 in %.1f s (%.1f MiB/s each way in all)" %
              (PARALLEL, MIB, good, dt, PARALLEL * MIB / dt))
        for i, (a, b) in enumerate(digests):
            if a != b:
                print("relay %d: sent %s received %s" % (i, a, b))
        print("load average after: %.1f %.1f %.1f" % os.getloadavg())
    finally:
        child.stdin.close()
        server.stop(0)
    sys.exit(0 if good == PARALLEL else 1)

try:
    # Rounds alternate the two paths so both see the same load on a shared machine.
    print("load average before: %.1f %.1f %.1f" % os.getloadavg(), flush=True)
    ratios = []
    for rnd in range(REPEAT):
        results = {}
        for name, port in (("socat", socat_port), ("broker", tunnel_port)):
            (up, cu), (down, cd) = timed(upload, port), timed(download, port)
            p50, p99 = pingpong(port)
            results[name] = (up, down, p50, p99)
            cpu = ("  cpu s child/client: upload %.2f/%.2f download %.2f/%.2f" % (cu[0], cu[1], cd[0], cd[1])
                   if name == "broker" else "")
            print("%-7s upload %7.1f MiB/s  download %7.1f MiB/s  round trip p50 %6.0f us  p99 %6.0f us%s" %
                  (name, up, down, p50, p99, cpu), flush=True)
        s, b = results["socat"], results["broker"]
        ratios.append((b[0] / s[0], b[1] / s[1]))
        print("broker/socat throughput: upload %.2f  download %.2f  (%d MiB each way)" % (ratios[-1] + (MIB,)),
              flush=True)
    if REPEAT > 1:
        print("median of %d rounds: upload %.2f  download %.2f" %
              (REPEAT, statistics.median(r[0] for r in ratios), statistics.median(r[1] for r in ratios)))
    print("load average after: %.1f %.1f %.1f" % os.getloadavg())
finally:
    child.stdin.close()
    server.stop(0)
