"""RPC latency and throughput: one client calling add(i32, i32) sequentially over framed
Binary on 127.0.0.1, every server in a process of its own.

Servers:
  canned     a raw-socket server that answers every call with a prepared reply (only the
             sequence id is copied in): nearly free, so that clients can be compared alone
  thriftpy2  thriftpy2's TThreadedServer with its Cython binary protocol
Clients:
  floor      a raw socket sending the exact call bytes and reading the exact reply bytes
             (the same sizes as a real call): the loopback ping-pong floor
  velmora    ThriftClient.call
  thriftpy2  thriftpy2's client (Cython binary protocol, framed transport)

Usage: PYTHONPATH=build/dev python3 bench/bench_rpc.py [--calls N] [--quick]
"""
import argparse
import os
import socket
import struct
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests"))

from peer_servers import IDL, PeerProcess  # noqa: E402

CALL = bytes.fromhex("80010001" "00000003") + b"add" + bytes(4) + bytes.fromhex("080001000000010800020000000200")
REPLY = bytes.fromhex("80010002" "00000003") + b"add" + bytes(4) + bytes.fromhex("0800000000000300")
SEQ_AT = 4 + 4 + 3  # offset of the sequence id in both


def canned_server():
    """Serves every connection on a thread: read a frame, answer with REPLY and its seq id."""
    import threading

    listener = socket.create_server(("127.0.0.1", 0))
    print(listener.getsockname()[1], flush=True)

    def serve(conn):
        conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        f = conn.makefile("rb", buffering=65536)
        reply = bytearray(struct.pack(">i", len(REPLY)) + REPLY)
        try:
            while True:
                head = f.read(4)
                if len(head) < 4:
                    return
                (n,) = struct.unpack(">i", head)
                body = f.read(n)
                reply[4 + SEQ_AT : 8 + SEQ_AT] = body[SEQ_AT : SEQ_AT + 4]
                conn.sendall(reply)
        finally:
            conn.close()

    while True:
        conn, _ = listener.accept()
        threading.Thread(target=serve, args=(conn,), daemon=True).start()


class CannedProcess:
    def __init__(self):
        self.proc = subprocess.Popen([sys.executable, os.path.abspath(__file__), "--canned-server"],
                                     stdout=subprocess.PIPE, text=True)
        self.port = int(self.proc.stdout.readline())

    def close(self):
        self.proc.kill()
        self.proc.wait(10)


def floor_client(port):
    s = socket.create_connection(("127.0.0.1", port))
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    call = bytearray(struct.pack(">i", len(CALL)) + CALL)
    want = 4 + len(REPLY)
    buf = bytearray(want)
    view = memoryview(buf)
    seq = [0]

    def one():
        seq[0] += 1
        call[4 + SEQ_AT : 8 + SEQ_AT] = struct.pack(">i", seq[0])
        s.sendall(call)
        got = 0
        while got < want:
            got += s.recv_into(view[got:])

    return one, s.close


def velmora_client(port):
    import velmora

    p = velmora.ThriftParser()
    p.parse(IDL)
    c = velmora.ThriftClient(p.get_service("Calc"), "127.0.0.1", port)
    c.set_parser(p)
    c.open()
    call = c.call
    return (lambda: call("add", a=1, b=2)), c.close


def thriftpy2_client(port):
    import thriftpy2
    from thriftpy2.protocol import TCyBinaryProtocolFactory
    from thriftpy2.rpc import make_client
    from thriftpy2.transport import TCyFramedTransportFactory

    path = os.path.join(HERE, "..", "tests", "_peer_calc.thrift")
    with open(path, "w") as f:
        f.write(IDL)
    mod = thriftpy2.load(path, module_name="calc_thrift")
    c = make_client(mod.Calc, "127.0.0.1", port, proto_factory=TCyBinaryProtocolFactory(),
                    trans_factory=TCyFramedTransportFactory())
    return (lambda: c.add(1, 2)), c.close


def measure(make, port, calls, warmup):
    one, close = make(port)
    for _ in range(warmup):
        one()
    times = [0] * calls
    clock = time.perf_counter_ns
    start = clock()
    for i in range(calls):
        t0 = clock()
        one()
        times[i] = clock() - t0
    total = clock() - start
    close()
    times.sort()
    return {"p50": times[calls // 2] / 1000, "p99": times[int(calls * 0.99)] / 1000, "cps": calls / (total / 1e9)}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--calls", type=int, default=20000)
    ap.add_argument("--quick", action="store_true")
    ap.add_argument("--canned-server", action="store_true", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.canned_server:
        canned_server()
        return
    calls = 2000 if args.quick else args.calls
    warmup = max(200, calls // 10)

    import velmora

    print("velmora from", velmora.__file__)
    servers = {"canned": CannedProcess()}
    try:
        servers["thriftpy2"] = PeerProcess("thriftpy2", "framed")
    except Exception as e:  # thriftpy2 missing
        print("thriftpy2 server skipped:", e)
    clients = {"floor": floor_client, "velmora": velmora_client}
    try:
        import thriftpy2  # noqa: F401

        clients["thriftpy2"] = thriftpy2_client
    except ImportError:
        pass

    print(f"\n{calls} sequential add(1, 2) calls per row, framed Binary, 127.0.0.1; times in microseconds")
    print(f"{'server':<10} {'client':<10} {'p50':>8} {'p99':>8} {'calls/s':>9} {'p50 over floor':>15}")
    results = {}
    try:
        for sname, server in servers.items():
            for cname, make in clients.items():
                if cname == "floor" and sname != "canned":
                    continue
                r = measure(make, server.port, calls, warmup)
                results[(sname, cname)] = r
                floor = results.get(("canned", "floor"))
                over = r["p50"] - floor["p50"] if floor else float("nan")
                print(f"{sname:<10} {cname:<10} {r['p50']:8.1f} {r['p99']:8.1f} {r['cps']:9.0f} {over:15.1f}")
    finally:
        for s in servers.values():
            s.close()

    floor = results[("canned", "floor")]["p50"]
    for sname in servers:
        v, t = results.get((sname, "velmora")), results.get((sname, "thriftpy2"))
        if v and t:
            added_v, added_t = v["p50"] - floor, t["p50"] - floor
            print(f"\n{sname} server: velmora client adds {added_v:.1f} us over the floor, thriftpy2's client "
                  f"{added_t:.1f} us (ratio {added_v / added_t:.2f}; target <= 0.5)")


if __name__ == "__main__":
    main()
