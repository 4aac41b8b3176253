"""Fake Thrift peers for RPC tests: plain sockets on 127.0.0.1 that answer with exactly the
bytes a test scripts, and small Binary-protocol encoders to build those bytes by hand."""
import socket
import struct
import threading

CALL, REPLY, EXCEPTION, ONEWAY = 1, 2, 3, 4


def message(name, mtype, seq, body=b"\x00"):
    """A strict Binary message: version word, name, sequence id, then `body`."""
    n = name.encode()
    return struct.pack(">HBBi", 0x8001, 0, mtype, len(n)) + n + struct.pack(">i", seq) + body


def field(ftype, fid, payload):
    return struct.pack(">bh", ftype, fid) + payload


def i32(v):
    return struct.pack(">i", v)


def string(s):
    b = s.encode() if isinstance(s, str) else s
    return struct.pack(">i", len(b)) + b


def frame(payload):
    return struct.pack(">i", len(payload)) + payload


def app_exception(name, seq, text, code):
    return message(name, EXCEPTION, seq, field(11, 1, string(text)) + field(8, 2, i32(code)) + b"\x00")


def read_exact(conn, n):
    data = b""
    while len(data) < n:
        chunk = conn.recv(n - len(data))
        if not chunk:
            raise EOFError("peer closed")
        data += chunk
    return data


def read_frame(conn):
    (n,) = struct.unpack(">i", read_exact(conn, 4))
    return read_exact(conn, n)


def parse_header(msg):
    """(name, type, seq, offset of the body) of a strict Binary message."""
    version, mtype = struct.unpack(">HxB", msg[:4])
    assert version == 0x8001, msg[:4]
    (n,) = struct.unpack(">i", msg[4:8])
    name = msg[8 : 8 + n].decode()
    (seq,) = struct.unpack(">i", msg[8 + n : 12 + n])
    return name, mtype, seq, 12 + n


class FakePeer:
    """Listens on 127.0.0.1; every accepted connection is handed to `script(conn, peer)` on a
    thread of its own. Connections time out after `timeout` seconds of silence, and `close()`
    (or leaving the `with` block) ends everything, so a test never hangs on its peer."""

    def __init__(self, script, timeout=10.0):
        self.script = script
        self.timeout = timeout
        self.received = []  # whatever scripts choose to record
        self.connections = []
        self.errors = []
        self._listener = socket.create_server(("127.0.0.1", 0))
        self._listener.settimeout(0.2)
        self.port = self._listener.getsockname()[1]
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._accept, daemon=True)
        self._thread.start()

    def _accept(self):
        while not self._stop.is_set():
            try:
                conn, _ = self._listener.accept()
            except (socket.timeout, OSError):
                continue
            conn.settimeout(self.timeout)
            self.connections.append(conn)
            threading.Thread(target=self._run, args=(conn,), daemon=True).start()

    def _run(self, conn):
        try:
            self.script(conn, self)
        except (EOFError, OSError):
            pass
        except Exception as e:  # surfaced by tests that check peer.errors
            self.errors.append(e)

    def close(self):
        self._stop.set()
        self._thread.join(5)
        self._listener.close()
        for c in self.connections:
            try:
                c.close()
            except OSError:
                pass

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
