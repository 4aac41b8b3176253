"""ThriftClient calling thriftpy2's and Apache Thrift's servers (each in its own process)
over framed and buffered Binary."""
import pytest

import velmora
from peer_servers import IDL, PeerProcess

pytest.importorskip("thriftpy2")
pytest.importorskip("thrift")


@pytest.fixture(scope="module")
def parser():
    p = velmora.ThriftParser()
    p.parse(IDL)
    return p


@pytest.fixture(scope="module", params=[(lib, t) for lib in ("thriftpy2", "apache") for t in ("framed", "buffered")],
                ids=lambda p: "-".join(p))
def peer(request):
    with PeerProcess(*request.param) as server:
        yield server, request.param[1]


def test_calls(parser, peer):
    server, transport = peer
    t = velmora.TransportType.Framed if transport == "framed" else velmora.TransportType.Buffered
    with velmora.ThriftClient(parser.get_service("Calc"), "127.0.0.1", server.port, transport=t) as c:
        c.set_parser(parser)
        assert c.call("add", a=2**31 - 1, b=-(2**31)) == -1
        p = c.call("echo", p={"x": 41, "s": "héllo"})
        assert (p.x, p.s) == (42, "HÉLLO")
        assert c.call("nothing") is None
        assert c.call("ping", n=77) is None
        assert c.call("last_ping") == 77  # the oneway call arrived, in order
        assert c.call("find", key="k") == "found k"
        with pytest.raises(RuntimeError) as e:
            c.call("find", key="missing")
        assert str(e.value) == "Service exception 'nf' (field 1): \"NotFound(key='missing')\""
        assert c.call("rev", xs=[1, 2, 3]) == [3, 2, 1]
        assert c.call("counts", m={"a": 1, "b": -2}) == {"a": 2, "b": -4}
        assert c.call("half", d=3.0) == 1.5
        assert c.call("big", v=-(2**63) + 1) == -(2**63)
        assert c.call("neg", b=False) is True
        assert c.call("raw", b=b"\x00\x01\xff") == b"\xff\x01\x00"


def test_unknown_method_is_an_application_exception(peer):
    server, transport = peer
    other = velmora.ThriftParser()
    other.parse("service Calc { i32 missing(1: i32 a) }")
    t = velmora.TransportType.Framed if transport == "framed" else velmora.TransportType.Buffered
    with velmora.ThriftClient(other.get_service("Calc"), "127.0.0.1", server.port, transport=t) as c:
        with pytest.raises(velmora.ThriftApplicationException) as e:
            c.call("missing", a=1)
        assert e.value.type_ == 1  # UNKNOWN_METHOD
        # Apache names the method; thriftpy2 sends the type alone.
        assert e.value.message in ("Unknown function missing", "")
