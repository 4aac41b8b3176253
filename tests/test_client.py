"""ThriftClient against scripted fake peers: configuration, connection life cycle, the exact
call bytes, reply decoding, hostile replies, and several threads sharing one client."""
import socket
import struct
import threading
import time

import pytest

import velmora
from child import run_child
from peer_servers import IDL
from rpc_peers import (CALL, EXCEPTION, ONEWAY, REPLY, FakePeer, app_exception, field, frame, i32, message,
                       parse_header, read_exact, read_frame, string)


T, Pr = velmora.TransportType, velmora.ProtocolType


@pytest.fixture(scope="module")
def parser():
    p = velmora.ThriftParser()
    p.parse(IDL)
    return p


@pytest.fixture(scope="module")
def service(parser):
    return parser.get_service("Calc")


def client_for(service, parser, port, **kw):
    c = velmora.ThriftClient(service, "127.0.0.1", port, **kw)
    c.set_parser(parser)
    return c


def replying(*replies, framed=True, record=True):
    """A script that reads one framed call per reply and answers with it (bytes, or a
    function of the call's sequence id)."""

    def script(conn, peer):
        for reply in replies:
            call = read_frame(conn) if framed else None
            if record:
                peer.received.append(call)
            seq = parse_header(call)[2] if call else 0
            data = reply(seq) if callable(reply) else reply
            conn.sendall(frame(data) if framed else data)

    return script


def closed_port():
    s = socket.create_server(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


# --------------------------------------------------------------------------- configuration


def test_defaults_and_attributes(service):
    c = velmora.ThriftClient(service, "127.0.0.1", 9090)
    assert c.transport is T.Framed and c.protocol is Pr.Binary
    assert not c.is_open() and c.close() is None
    c.transport, c.protocol = T.Buffered, Pr.JSON
    assert c.transport is T.Buffered and c.protocol is Pr.JSON
    with pytest.raises(TypeError):
        c.transport = Pr.Binary
    with pytest.raises(TypeError):
        c.protocol = 2
    with pytest.raises(TypeError, match="parser"):
        c.set_parser(object())
    assert c.transport is T.Buffered


@pytest.mark.parametrize(
    "args, kwargs, exc, word",
    [
        (("svc", "h", 1), {}, TypeError, "service"),
        ((None, 5, 1), {}, TypeError, "host"),
        ((None, "h", "1"), {}, TypeError, "port"),
        ((None, "h", 70000), {}, OverflowError, None),
        ((None, "h", -1), {}, OverflowError, None),
        ((None, "h", 1), {"transport": None}, TypeError, "transport"),
        ((None, "h", 1), {"protocol": T.Framed}, TypeError, "protocol"),
    ],
)
def test_constructor_rejects(service, args, kwargs, exc, word):
    args = tuple(service if a is None else a for a in args)
    with pytest.raises(exc) as e:
        velmora.ThriftClient(*args, **kwargs)
    if word:
        assert word in str(e.value)


def test_reconfiguring_during_a_call_is_refused(service, parser):
    release = threading.Event()

    def slow(conn, peer):
        call = read_frame(conn)
        release.wait(10)
        conn.sendall(frame(message("add", REPLY, parse_header(call)[2], field(8, 0, i32(3)) + b"\x00")))

    with FakePeer(slow) as peer, client_for(service, parser, peer.port) as c:
        t = threading.Thread(target=lambda: c.call("add", a=1, b=2))
        t.start()
        time.sleep(0.3)
        with pytest.raises(RuntimeError, match="Already borrowed"):
            c.transport = T.Buffered
        with pytest.raises(RuntimeError, match="Already borrowed"):
            c.set_parser(parser)
        release.set()
        t.join(10)
        c.transport = T.Buffered  # free again once the call is over


# --------------------------------------------------------------------------- connection


def test_open_refused_names_the_address(service):
    port = closed_port()
    c = velmora.ThriftClient(service, "127.0.0.1", port)
    with pytest.raises(OSError) as e:
        c.open()
    assert str(e.value).startswith(f"connect to 127.0.0.1:{port}: ")
    assert not c.is_open()


def test_open_twice_replaces_the_connection_and_with_closes_on_error(service, parser):
    ended = []

    def watch(conn, peer):
        ended.append(conn.recv(1) == b"")  # blocks until the client ends the stream

    with FakePeer(watch) as peer:
        c = client_for(service, parser, peer.port)
        with pytest.raises(KeyError):
            with c as same:
                assert same is c and c.is_open()
                c.open()
                raise KeyError("boom")
        assert not c.is_open()
        deadline = time.time() + 5
        while len(ended) < 2 and time.time() < deadline:
            time.sleep(0.02)
        assert ended == [True, True]


def test_peer_going_away_leaves_the_client_open(service, parser):
    with FakePeer(lambda conn, peer: conn.close()) as peer:
        c = client_for(service, parser, peer.port)
        c.open()
        time.sleep(0.2)
        assert c.is_open()
        with pytest.raises(OSError, match="^IO error: failed to fill whole buffer$"):
            c.call("add", a=1, b=2)  # framed: end of stream is an empty reply
        assert c.is_open()
        c.close()


# --------------------------------------------------------------------------- calls


def test_errors_before_the_network(service, parser):
    c = client_for(service, parser, closed_port())
    with pytest.raises(ValueError, match="^Unknown method: nope$"):
        c.call("nope")
    with pytest.raises(TypeError):
        c.call("add", a="1", b=2)  # conversion error wins over "not open"
    with pytest.raises(TypeError):
        c.call("add", a=None)  # None is handed to the writer, not omitted
    with pytest.raises(OSError, match=r"^ThriftClient is not open; call client.open\(\) first$"):
        c.call("add", a=1, b=2)
    with pytest.raises(TypeError):
        c.call(5)


def test_call_bytes_sequence_ids_and_arguments(service, parser):
    ok = lambda seq: message("add", REPLY, seq, field(8, 0, i32(7)) + b"\x00")
    with FakePeer(replying(ok, ok, ok)) as peer, client_for(service, parser, peer.port) as c:
        assert c.call("add", a=1, b=2) == 7
        assert c.call("add", b=5, extra="ignored") == 7
        assert c.call("add") == 7
    first, second, third = peer.received
    assert first == message("add", CALL, 0, field(8, 1, i32(1)) + field(8, 2, i32(2)) + b"\x00")
    assert second == message("add", CALL, 1, field(8, 2, i32(5)) + b"\x00")
    assert third == message("add", CALL, 2)


def test_reply_decoding(service, parser):
    not_found = field(12, 1, field(11, 1, string("k")) + b"\x00") + b"\x00"
    cases = [
        ("add", message("other", REPLY, 99, field(8, 0, i32(-4)) + b"\x00"), -4),  # name and seq not checked
        ("nothing", message("nothing", REPLY, 0), None),
        ("echo", message("echo", REPLY, 0, field(12, 0, field(8, 1, i32(3)) + b"\x00") + b"\x00"), "P"),
        ("find", message("find", REPLY, 0, not_found),
         RuntimeError("Service exception 'nf' (field 1): \"NotFound(key='k')\"")),
        ("find", message("find", REPLY, 0, field(8, 7, i32(1)) + b"\x00"),
         RuntimeError("Service exception 'unknown' (field 7): \"None\"")),
        ("add", app_exception("add", 0, 'bo"om', 6), velmora.ThriftApplicationException('bo"om', 6)),
        ("add", message("add", EXCEPTION, 0), velmora.ThriftApplicationException("", 0)),
        ("add", message("add", REPLY, 0, b"\x07"), OSError("Invalid type: 7")),
        ("add", b"\x00\x01\x00\x02", OSError("Bad version in ReadMessageBegin")),
    ]
    replies = [r for _, r, _ in cases]
    with FakePeer(replying(*replies)) as peer, client_for(service, parser, peer.port) as c:
        for method, _, expected in cases:
            kwargs = {"p": {"x": 3, "s": ""}} if method == "echo" else {}
            if isinstance(expected, Exception):
                with pytest.raises(type(expected)) as e:
                    c.call(method, **kwargs)
                if isinstance(expected, velmora.ThriftApplicationException):
                    assert (e.value.message, e.value.type_) == (expected.message, expected.type_)
                    assert repr(e.value) == repr(expected)
                elif "Bad version" in str(expected):
                    assert "version" in str(e.value).lower()
                else:
                    assert str(e.value) == str(expected)
            elif expected == "P":
                got = c.call(method, **kwargs)
                assert isinstance(got, velmora.ThriftStructInstance) and got.x == 3
            else:
                assert c.call(method, **kwargs) == expected


def test_struct_reply_without_parser_is_an_unknown_struct(service):
    reply = message("echo", REPLY, 0, field(12, 0, b"\x00") + b"\x00")
    with FakePeer(replying(reply)) as peer:
        c = velmora.ThriftClient(service, "127.0.0.1", peer.port)
        c.open()
        # Writing the argument struct needs the schema too: send a struct-free call instead.
        with pytest.raises(ValueError, match="^Unknown struct: P$"):
            c.call("echo", p={"x": 1})
        c.close()

    def raw(conn, peer):
        read_frame(conn)
        conn.sendall(frame(reply))

    p2 = velmora.ThriftParser()
    p2.parse("struct P { 1: i32 x } service Calc { P echo() }")
    with FakePeer(raw) as peer:
        c = velmora.ThriftClient(p2.get_service("Calc"), "127.0.0.1", peer.port)
        c.open()
        with pytest.raises(ValueError, match="^Unknown struct type: P$"):
            c.call("echo")
        c.close()


def test_oneway_reads_nothing_and_the_next_reply_follows(service, parser):
    def script(conn, peer):
        peer.received.append(read_frame(conn))
        call = read_frame(conn)
        conn.sendall(frame(message("add", REPLY, parse_header(call)[2], field(8, 0, i32(11)) + b"\x00")))

    with FakePeer(script) as peer, client_for(service, parser, peer.port) as c:
        assert c.call("ping", n=5) is None
        assert c.call("add", a=5, b=6) == 11
    assert peer.received[0] == message("ping", ONEWAY, 0, field(8, 1, i32(5)) + b"\x00")


def test_changing_transport_applies_to_the_open_connection(service, parser):
    def script(conn, peer):
        call = read_frame(conn)
        conn.sendall(frame(message("add", REPLY, parse_header(call)[2], field(8, 0, i32(1)) + b"\x00")))
        # The second call arrives unframed on the same connection.
        head = read_exact(conn, 4)
        assert head == b"\x80\x01\x00\x01"
        read_exact(conn, 4 + 3 + 4 + 1)
        conn.sendall(message("add", REPLY, 1, field(8, 0, i32(2)) + b"\x00"))

    with FakePeer(script) as peer, client_for(service, parser, peer.port) as c:
        assert c.call("add") == 1
        c.transport = T.Buffered
        assert c.call("add") == 2


def test_buffered_compact_is_refused_before_sending_but_oneway_goes_out(service, parser):
    def script(conn, peer):
        conn.settimeout(1.0)
        data = b""
        try:
            while True:
                chunk = conn.recv(100)
                if not chunk:
                    break
                data += chunk
        except socket.timeout:
            pass
        peer.received.append(data)

    with FakePeer(script) as peer:
        c = client_for(service, parser, peer.port, transport=T.Buffered, protocol=Pr.Compact)
        c.open()
        with pytest.raises(OSError, match="^I/O error: buffered RPC transport currently supports Binary and JSON protocols$"):
            c.call("add", a=1, b=2)
        assert c.call("ping", n=1) is None
        c.close()
        deadline = time.time() + 5
        while not peer.received and time.time() < deadline:
            time.sleep(0.05)
    assert peer.received and peer.received[0][:1] == b"\x82"  # only the oneway call, in Compact


@pytest.mark.parametrize("transport", [T.Framed, T.Buffered])
@pytest.mark.parametrize("protocol", [Pr.Binary, Pr.Compact, Pr.JSON])
def test_every_protocol_round_trips(service, parser, transport, protocol):
    """The peer turns the client's own argument-less call into a reply: the same header with
    the REPLY type, and a result struct serialized by the library in that protocol."""
    if transport is T.Buffered and protocol is Pr.Compact:
        pytest.skip("buffered Compact replies cannot be delimited")
    rp = velmora.ThriftParser()
    rp.parse("struct R { 0: i32 success }")
    body = rp.get_struct("R").serialize_with_protocol({"success": 42}, protocol)

    def script(conn, peer):
        if transport is T.Framed:
            call = read_frame(conn)
        else:
            call = conn.recv(65536)
        if protocol is Pr.Binary:
            reply = call[:3] + bytes([REPLY]) + call[4:-1] + body
        elif protocol is Pr.Compact:
            reply = call[:1] + bytes([(REPLY << 5) | 1]) + call[2:-1] + body
        else:
            assert call == b'[1,"add",1,0,{}]', call
            reply = b'[1,"add",2,0,' + body + b"]"
        conn.sendall(frame(reply) if transport is T.Framed else reply)

    with FakePeer(script) as peer, client_for(service, parser, peer.port, transport=transport, protocol=protocol) as c:
        assert c.call("add") == 42


# --------------------------------------------------------------------------- hostile replies

HOSTILE = r"""
import socket, struct, sys, threading
sys.path.insert(0, {tests!r})
import velmora
from rpc_peers import FakePeer, frame, read_frame, read_exact

p = velmora.ThriftParser()
p.parse('''struct N {{ 1: N next, 2: list<N> more }}
service S {{ N get(), i32 add(1: i32 a) }}''')
svc = p.get_service("S")
framed = sys.argv[1] == "framed"
replies = [bytes.fromhex(h) for h in sys.argv[2].split(",")]

def script(conn, peer):
    for reply in replies:
        if framed:
            read_frame(conn)
        else:
            read_exact(conn, 4 + 4 + 3 + 4 + 1)
        conn.sendall(reply)
        conn.shutdown(socket.SHUT_WR)

results = []
for i, reply in enumerate(replies):
    peer = FakePeer(lambda conn, peer, r=reply: script_one(conn, r))
    def script_one(conn, r):
        if framed:
            read_frame(conn)
        else:
            read_exact(conn, 4 + 4 + 3 + 4 + 1)
        conn.sendall(r)
        conn.shutdown(socket.SHUT_WR)
    c = velmora.ThriftClient(svc, "127.0.0.1", peer.port,
                             transport=velmora.TransportType.Framed if framed else velmora.TransportType.Buffered)
    c.set_parser(p)
    c.open()
    try:
        results.append(("ok", repr(c.call("get"))[:40]))
    except (OSError, RuntimeError, ValueError) as e:
        results.append((type(e).__name__, str(e)[:80]))
    c.close()
    peer.close()
print(results)
"""


def _good_reply():
    nested = field(12, 1, field(15, 2, b"\x0c" + i32(1) + b"\x00") + b"\x00") + b"\x00"
    return message("get", REPLY, 0, field(12, 0, nested) + b"\x00")


def _run_hostile(transport, replies):
    import os

    code = HOSTILE.format(tests=os.path.dirname(os.path.abspath(__file__)))
    r = run_child(code, timeout=60, memory_mb=1024, args=(transport, ",".join(x.hex() for x in replies)))
    assert r.returncode == 0, r.stderr[-2000:]
    return eval(r.stdout)


def test_truncated_replies_at_every_offset_fail_cleanly():
    good = _good_reply()
    # Framed: the frame announces the full length but the stream ends early.
    framed = [struct.pack(">i", len(good)) + good[:cut] for cut in range(len(good))]
    results = _run_hostile("framed", framed)
    assert all(r == ("OSError", "I/O error: early eof") for r in results[1:]), results
    buffered = _run_hostile("buffered", [good[:cut] for cut in range(len(good))])
    assert all(kind == "OSError" and "I/O error: " in text for kind, text in buffered), buffered
    # A frame that is complete but whose message is cut is a decoding error.
    short_frames = _run_hostile("framed", [frame(good[:cut]) for cut in range(1, len(good))])
    # (The last cut only drops the result struct's stop byte, which is never read.)
    assert {kind for kind, _ in short_frames[:-1]} == {"OSError"}, short_frames
    assert short_frames[-1][0] == "ok"


def test_huge_lengths_unknown_types_and_deep_nesting():
    deep = b""
    for _ in range(70):
        deep = field(12, 1, deep + b"\x00")
    results = _run_hostile(
        "buffered",
        [
            message("get", REPLY, 0, field(11, 0, b"\x7f\xff\xff\xff") + b"x" * 10),  # 2 GB string, 10 bytes
            message("get", REPLY, 0, field(7, 0, b"")),
            message("get", REPLY, 0, deep + b"\x00"),
            b"\x80\x01\x00\x02\xff\xff\xff\xfb",  # negative name length
            message("get", REPLY, 0, field(12, 0, field(15, 2, b"\x0c\xff\xff\xff\xff") + b"\x00") + b"\x00"),
        ],
    )
    assert results[0] == ("OSError", "I/O error: early eof")
    assert results[1] == ("OSError", "I/O error: Unknown field type byte 0x07")
    assert results[2] == ("OSError", "I/O error: Nesting depth exceeds 64 in buffered message")
    assert results[3] == ("OSError", "I/O error: Negative message name length: -5")
    # A negative count is delimited as a bare header; the struct reader then refuses it.
    assert results[4] == ("OSError", "Read error: IO error: Negative size: -1")
    framed = _run_hostile("framed", [b"\x7f\xff\xff\xff" + b"x" * 10, frame(message("get", REPLY, 0, deep + b"\x00"))])
    assert framed[0] == ("OSError", "I/O error: early eof")
    assert framed[1][0] == "OSError" and "Nesting depth exceeds 64" in framed[1][1]


# --------------------------------------------------------------------------- threads


def test_concurrent_calls_are_serialized_and_others_keep_running(service, parser):
    def adder(conn, peer):
        while True:
            call = read_frame(conn)
            name, _, seq, at = parse_header(call)
            a, b = struct.unpack(">xxxixxxi", call[at : at + 14])
            time.sleep(0.002)
            conn.sendall(frame(message(name, REPLY, seq, field(8, 0, i32(a + b)) + b"\x00")))

    errors = []
    with FakePeer(adder) as peer, client_for(service, parser, peer.port) as c:

        def worker(k):
            try:
                for i in range(50):
                    assert c.call("add", a=k, b=i) == k + i
            except Exception as e:
                errors.append(e)

        threads = [threading.Thread(target=worker, args=(k * 1000,)) for k in range(6)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(60)
    assert not errors and not peer.errors


def test_a_waiting_call_releases_the_interpreter_lock(service, parser):
    release = threading.Event()

    def slow(conn, peer):
        call = read_frame(conn)
        release.wait(10)
        conn.sendall(frame(message("add", REPLY, parse_header(call)[2], field(8, 0, i32(5)) + b"\x00")))

    ticks = [0]
    stop = threading.Event()

    def counter():
        while not stop.is_set():
            ticks[0] += 1
            time.sleep(0.001)

    with FakePeer(slow) as peer, client_for(service, parser, peer.port) as c:
        result = []
        t = threading.Thread(target=lambda: result.append(c.call("add", a=2, b=3)))
        counter_thread = threading.Thread(target=counter)
        t.start()
        time.sleep(0.05)
        counter_thread.start()
        start = ticks[0]
        time.sleep(0.3)
        advanced = ticks[0] - start
        assert c.is_open()  # waits for the call's lock without blocking the peer's thread
        release.set()
        t.join(10)
        stop.set()
        counter_thread.join()
    assert result == [5] and advanced > 20


def test_close_and_is_open_wait_without_the_interpreter_lock():
    """The peer is a Python thread of the same process, so it needs the interpreter lock to
    answer: close() and is_open() waiting for the call's lock while holding the interpreter
    lock would deadlock."""
    code = f"""
    import sys, threading, time
    sys.path.insert(0, {__import__('os').path.dirname(__import__('os').path.abspath(__file__))!r})
    import velmora
    from rpc_peers import FakePeer, frame, message, field, i32, read_frame, parse_header, REPLY

    def slow(conn, peer):
        call = read_frame(conn)
        time.sleep(0.3)
        conn.sendall(frame(message("add", REPLY, parse_header(call)[2], field(8, 0, i32(9)) + b"\\x00")))

    p = velmora.ThriftParser()
    p.parse("service S {{ i32 add(1: i32 a) }}")
    peer = FakePeer(slow)
    c = velmora.ThriftClient(p.get_service("S"), "127.0.0.1", peer.port)
    c.open()
    out = []
    t = threading.Thread(target=lambda: out.append(c.call("add", a=1)))
    t.start()
    time.sleep(0.1)
    print(c.is_open())
    c.open()
    c.close()
    t.join(10)
    print(out)
    """
    r = run_child(code, timeout=30)
    assert r.returncode == 0, r.stderr
    assert r.stdout.split() == ["True", "[9]"]


@pytest.mark.parametrize("waiting", [False, True])
def test_interpreter_exit_with_an_open_client(waiting):
    code = f"""
    import sys, threading, time
    sys.path.insert(0, {__import__('os').path.dirname(__import__('os').path.abspath(__file__))!r})
    import velmora
    from rpc_peers import FakePeer

    peer = FakePeer(lambda conn, peer: time.sleep(60))  # never answers
    p = velmora.ThriftParser()
    p.parse("service S {{ i32 add(1: i32 a) }}")
    c = velmora.ThriftClient(p.get_service("S"), "127.0.0.1", peer.port)
    c.open()
    if {waiting}:
        threading.Thread(target=lambda: c.call("add", a=1), daemon=True).start()
        time.sleep(0.2)
    print("exiting")
    """
    r = run_child(code, timeout=20)
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == "exiting"


def test_call_message_too_large_for_a_frame_is_refused():
    code = """
    import velmora
    p = velmora.ThriftParser()
    p.parse("service S { void put(1: list<binary> items) }")
    c = velmora.ThriftClient(p.get_service("S"), "127.0.0.1", 9)
    blob = bytes(1 << 30)
    try:
        c.call("put", items=[blob, blob])
    except OSError as e:
        print(e)
    """
    r = run_child(code, timeout=120, memory_mb=0)
    assert r.returncode == 0, r.stderr
    assert "too large for a frame (at most 2147483647)" in r.stdout


def test_a_peer_that_never_answers_is_ended_by_closing_it(service, parser):
    closing = threading.Event()

    def silent(conn, peer):
        read_frame(conn)
        closing.wait(10)
        conn.close()

    with FakePeer(silent) as peer, client_for(service, parser, peer.port) as c:
        failure = []

        def call():
            try:
                c.call("add", a=1, b=2)
            except OSError as e:
                failure.append(str(e))

        t = threading.Thread(target=call)
        t.start()
        time.sleep(0.3)
        assert t.is_alive()  # still waiting: there is no timeout
        closing.set()
        t.join(10)
    assert failure == ["IO error: failed to fill whole buffer"]

