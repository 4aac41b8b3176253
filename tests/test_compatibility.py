"""Binary is the Thrift Binary protocol: byte-identical to Apache Thrift's and thriftpy2's
encoders, and each reads the other's bytes. (Compact and JSON are dialects of their own.)"""
import pytest

import velmora

IDL = """
struct Item { 1: i32 id, 2: string name }
struct Everything {
    1: bool flag, 2: byte tiny, 3: i16 small, 4: i32 medium, 5: i64 large, 6: double ratio,
    7: string text, 8: binary blob, 9: list<i32> numbers, 10: set<string> tags,
    11: map<string, i64> counts, 12: list<Item> items, 13: Item one, 14: map<i32, list<Item>> nested
}
"""

VALUES = {
    "extremes": dict(flag=True, tiny=-128, small=-32768, medium=2**31 - 1, large=-2**63, ratio=-0.0,
                     text="", blob=b"", numbers=[], tags=[], counts={}, items=[],
                     one=dict(id=0, name=""), nested={}),
    "ordinary": dict(flag=False, tiny=7, small=300, medium=-5, large=2**40, ratio=1.5,
                     text="h\u00e9llo \u2603 \U0001f600", blob=bytes(range(256)),
                     numbers=[1, -1, 2**31 - 1], tags=["b", "a", "c"], counts={"x": 1, "y": -2**63},
                     items=[dict(id=1, name="a"), dict(id=2, name="b")], one=dict(id=3, name="c"),
                     nested={1: [dict(id=4, name="d")], -2: []}),
    "sparse": dict(medium=42, items=[dict(id=9)]),
}


@pytest.fixture(scope="module")
def everything():
    p = velmora.ThriftParser()
    p.parse(IDL)
    return p.get_struct("Everything")


def plain(value):
    """velmora's read-back values as plain data, instances as dicts without unset fields."""
    if isinstance(value, velmora.ThriftStructInstance):
        return {k: plain(v) for k, v in value.to_dict().items() if v is not None}
    if isinstance(value, list):
        return [plain(v) for v in value]
    if isinstance(value, dict):
        return {k: plain(v) for k, v in value.items()}
    return value


def build(d, Item, Everything):
    """A peer's Everything object holding the plain data d."""
    d = dict(d)
    if "items" in d:
        d["items"] = [Item(**i) for i in d["items"]]
    if "one" in d:
        d["one"] = Item(**d["one"])
    if "nested" in d:
        d["nested"] = {k: [Item(**i) for i in v] for k, v in d["nested"].items()}
    return Everything(**d)


@pytest.fixture(scope="module")
def thriftpy2_codec(tmp_path_factory):
    thriftpy2 = pytest.importorskip("thriftpy2")
    from thriftpy2.protocol import TBinaryProtocolFactory
    from thriftpy2.utils import deserialize, serialize

    path = tmp_path_factory.mktemp("idl") / "everything.thrift"
    path.write_text(IDL)
    mod = thriftpy2.load(str(path), module_name="everything_thrift")

    def read(data):
        return deserialize(mod.Everything(), data, TBinaryProtocolFactory())

    return lambda d: serialize(build(d, mod.Item, mod.Everything), TBinaryProtocolFactory()), read


@pytest.fixture(scope="module")
def apache_codec():
    pytest.importorskip("thrift")
    from thrift.protocol.TBase import TBase
    from thrift.protocol.TBinaryProtocol import TBinaryProtocol
    from thrift.Thrift import TType
    from thrift.transport.TTransport import TMemoryBuffer

    # What the Thrift compiler would generate: classes with a table of their fields (the
    # attribute name is Apache Thrift's), written and read by the protocol's generic code.
    def make(name, fields):
        table = [None] * (max(f[0] for f in fields) + 1)
        for fid, fname, ftype, args in fields:
            table[fid] = (fid, ftype, fname, args, None)
        return type(name, (TBase,), {"thrift_spec": tuple(table), "__slots__": [f[1] for f in fields],
                                     "__init__": lambda self, **kw: [setattr(self, f[1], kw.get(f[1]))
                                                                     for f in fields] and None})

    S = TType.STRING
    Item = make("Item", [(1, "id", TType.I32, None), (2, "name", S, "UTF8")])
    Everything = make("Everything", [
        (1, "flag", TType.BOOL, None), (2, "tiny", TType.BYTE, None), (3, "small", TType.I16, None),
        (4, "medium", TType.I32, None), (5, "large", TType.I64, None), (6, "ratio", TType.DOUBLE, None),
        (7, "text", S, "UTF8"), (8, "blob", S, "BINARY"), (9, "numbers", TType.LIST, (TType.I32, None, False)),
        (10, "tags", TType.SET, (S, "UTF8", False)), (11, "counts", TType.MAP, (S, "UTF8", TType.I64, None, False)),
        (12, "items", TType.LIST, (TType.STRUCT, [Item, None], False)), (13, "one", TType.STRUCT, [Item, None]),
        (14, "nested", TType.MAP, (TType.I32, None, TType.LIST, (TType.STRUCT, [Item, None], False), False))])

    def write(d):
        buf = TMemoryBuffer()
        build(d, Item, Everything).write(TBinaryProtocol(buf))
        return buf.getvalue()

    def read(data):
        obj = Everything()
        obj.read(TBinaryProtocol(TMemoryBuffer(data)))
        return obj

    return write, read


def peer_plain(obj):
    """A peer's struct object as plain data, unset fields left out."""
    if hasattr(obj, "thrift_spec"):
        return {k: peer_plain(v) for k, v in vars_of(obj).items() if v is not None}
    if isinstance(obj, list):
        return [peer_plain(v) for v in obj]
    if isinstance(obj, dict):
        return {k: peer_plain(v) for k, v in obj.items()}
    return obj


def vars_of(obj):
    names = getattr(obj, "__slots__", None) or [k for k in vars(obj) if not k.startswith("_")]
    return {n: getattr(obj, n) for n in names}


def as_sets(d):
    """Set fields compared as sets: the peers read them as Python sets, velmora as lists."""
    return {k: set(v) if k == "tags" else v for k, v in d.items()}


@pytest.mark.parametrize("peer", ["thriftpy2_codec", "apache_codec"])
@pytest.mark.parametrize("case", list(VALUES))
def test_binary_is_byte_identical_to_peers_both_ways(everything, peer, case, request):
    write, read = request.getfixturevalue(peer)
    d = VALUES[case]
    ours = everything.serialize(d)
    assert ours == write(d)
    assert as_sets(peer_plain(read(ours))) == as_sets(d)
    assert plain(everything.deserialize(write(d))) == d
