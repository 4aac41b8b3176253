"""Struct bodies read from JSON: the writer's struct-object layout and the name-keyed payload form."""
import json
import math
import struct

import pytest

import velmora

JSON = velmora.ProtocolType.JSON

IDL = """
struct Leaf { 1: i32 n; 2: string label }
struct Node { 1: Leaf leaf; 2: list<Node> children }
struct All {
  1: bool flag;
  2: byte tiny;
  3: i16 small;
  4: i32 mid = 7;
  5: i64 big;
  6: double real;
  7: string text = "dflt";
  8: binary blob;
  9: list<i32> ints;
  10: set<string> tags;
  11: map<string, i64> counts;
  12: Leaf leaf;
  13: list<Leaf> leaves;
  14: map<i32, Leaf> by_id;
  15: Node tree;
  16: map<binary, bool> by_bytes;
  17: map<bool, double> by_flag;
  18: map<double, list<string>> by_real;
  19: map<i64, byte> by_big;
}
struct Dangling { 1: Missing m }
struct Link { 1: Link next }
"""


@pytest.fixture(scope="module")
def parser():
    p = velmora.ThriftParser()
    p.parse(IDL)
    return p


@pytest.fixture(scope="module")
def All(parser):
    return parser.get_struct("All")


def plain(value):
    """Instances as dicts, recursively, without the fields that read None."""
    if isinstance(value, velmora.ThriftStructInstance):
        return {k: plain(v) for k, v in value.to_dict().items() if v is not None}
    if isinstance(value, list):
        return [plain(v) for v in value]
    if isinstance(value, dict):
        return {k: plain(v) for k, v in value.items()}
    return value


def read(S, data):
    return S.deserialize_with_protocol(data, JSON)


def tree(depth):
    node = {"leaf": {"n": depth, "label": "bottom"}}
    for i in range(depth):
        node = {"leaf": {"n": i}, "children": [node, {"children": []}]}
    return node


ROUND_TRIP = [
    {"flag": True, "tiny": -128, "small": -32768, "mid": -2**31, "big": -2**63},
    {"flag": False, "tiny": 127, "small": 32767, "mid": 2**31 - 1, "big": 2**63 - 1},
    {"big": 2**53 + 1, "real": 0.1},
    {"real": -1.5e300, "text": "", "blob": b""},
    {"real": 5e-324, "text": 'q"b\\s\x00\x01\n\té€😀', "blob": bytes(range(256))},
    {"ints": [], "tags": [], "counts": {}, "leaves": [], "by_id": {}},
    {"ints": [0, -1, 2**31 - 1], "tags": ["a", "b"], "counts": {"x": -2**63, "": 2**62, "é\"": 0}},
    {"leaf": {"n": 1, "label": "one"}, "leaves": [{"n": 2}, {"label": "three"}, {}]},
    {"by_id": {-5: {"n": -5}, 0: {}, 2**31 - 1: {"label": "max"}}},
    {"by_bytes": {b"": True, b"\x00\xff": False, b"abc": True}},
    {"by_flag": {True: 1.25, False: -0.0}, "by_real": {1.5: ["x"], -2.0: [], 1e300: ["y", "z"]}},
    {"by_big": {-2**63: -128, 2**63 - 1: 127, 0: 0}},
    # Structs nested many levels deep still find their types.
    {"tree": tree(20)},
]


@pytest.mark.parametrize("data", ROUND_TRIP)
def test_written_json_reads_back(All, data):
    written = All.serialize_with_protocol(data, JSON)
    expected = dict(data)
    expected.setdefault("mid", 7)  # written from the dict's missing field
    expected.setdefault("text", "dflt")
    assert plain(read(All, written)) == expected
    assert plain(velmora.JSONProtocol.deserialize_struct(All, written)) == expected


def test_struct_object_form_uses_declared_types_and_no_defaults(All):
    inst = read(All, b'{"4":["str",5],"99":["i32",1],"x":["i32",2],"3":["i16"],"2":7,"12":["lst",{"1":["i64",3]}]}')
    assert inst.mid == 5  # type name ignored
    assert inst.text is None  # defaults only apply to the payload form
    # Unknown ids, non-numeric keys and entries that are not [type, value] are ignored.
    assert plain(inst) == {"mid": 5, "leaf": {"n": 3}}


def test_struct_object_form_reads_wrong_scalar_kinds_leniently(All):
    inst = read(All, b'{"1":["tf",2],"2":["i8","7"],"3":["i16",1.0],"5":["i64","x"],'
                     b'"6":["dbl","-Infinity"],"7":["str",5],"8":["str",null],'
                     b'"17":["map",["tf","dbl",2,{"TRUE":"1e3","yes":null}]],'
                     b'"19":["map",["i64","i8",1,{"x":1}]]}')
    assert (inst.flag, inst.tiny, inst.small, inst.big, inst.text, inst.blob) == (True, 0, 0, 0, "", b"")
    assert inst.by_big == {0: 1}
    assert inst.real == -math.inf
    assert inst.by_flag == {True: 1000.0, False: 0.0}


def test_payload_form_converts_by_name_and_applies_defaults(All):
    doc = (b'{"payload":{"tiny":5,"big":"-9007199254740993","real":2,"blob":"AAE=","text":"t",'
           b'"ints":[1,"2"],"counts":{"k":"3"},"by_flag":{"true":0.5,"0":1},'
           b'"by_bytes":{"AP8=":true,"raw":1},"leaves":[{"n":1},{}],"tree":{"children":[{"leaf":{}}]},'
           b'"leaf":5,"unknown":1},"other":1}')
    expected = {"tiny": 5, "mid": 7, "big": -9007199254740993, "real": 2.0, "blob": b"\x00\x01", "text": "t",
                "ints": [1, 2], "counts": {"k": 3}, "by_flag": {False: 1.0, True: 0.5},
                "by_bytes": {b"\x00\xff": True, b"raw": True}, "leaves": [{"n": 1}, {}],
                "tree": {"children": [{"leaf": {}}]}, "leaf": {}}
    for data in (doc, struct.pack(">I", len(doc)) + doc):
        inst = read(All, data)
        assert plain(inst) == expected
        # The instance holds Thrift values that serialize like the same data given as a dict.
        assert All.serialize(inst) == All.serialize(expected)


def test_payload_form_stores_text_that_is_not_base64_as_its_bytes(All):
    assert read(All, b'{"payload":{"blob":"no base64!"}}').blob == b"no base64!"


def test_documents_that_are_not_the_payload_form_are_read_as_struct_objects(All):
    assert read(All, b'{"payload":[1],"4":["i32",3]}').mid == 3
    # A frame header only precedes the payload form: the struct-object form sees it as text.
    for doc in (b'{"4":["i32",3]}', b'{"payload":"x"}'):
        with pytest.raises(ValueError, match="^JSON parse error: "):
            read(All, struct.pack(">I", len(doc)) + doc)


@pytest.mark.parametrize("data, error, message", [
    (b"", ValueError, "JSON parse error: EOF while parsing a value"),
    (b"{} x", ValueError, "JSON parse error: trailing characters"),
    (b'{"7":["str","\xff"]}', ValueError, "JSON parse error: "),
    (b"[" * 1000, ValueError, "JSON parse error: recursion limit exceeded"),
    (b"[1]", TypeError, "Expected JSON object for struct"),
    (b'"payload"', TypeError, "Expected JSON object for struct"),
    (b'{"8":["str","AA=A"]}', ValueError, "Base64 error: "),
    (b'{"16":["map",["str","tf",1,{"@":1}]]}', ValueError, "Base64 error: "),
    (b'{"9":["lst",5]}', TypeError, "Expected JSON array$"),
    (b'{"11":["map",{}]}', TypeError, "Expected JSON array for map"),
    (b'{"11":["map",["str","i64",1]]}', TypeError, "Map array too short"),
    (b'{"11":["map",["str","i64",1,[]]]}', TypeError, "Expected JSON object in map"),
    (b'{"12":["rec",[]]}', TypeError, "Expected JSON object for struct"),
    (b'{"13":["lst",["rec",1,5]]}', TypeError, "Expected JSON object for struct"),
    (b'{"payload":{"mid":7.5}}', ValueError, "expected JSON integer"),
    (b'{"payload":{"big":"9223372036854775808"}}', ValueError, "expected JSON integer"),
    (b'{"payload":{"ints":[1,null]}}', ValueError, "expected JSON integer"),
    (b'{"payload":{"leaves":[{"n":true}]}}', ValueError, "expected JSON integer"),
    # Integers that do not fit the declared width, and integer keys that are not integers,
    # are refused instead of being wrapped around or collapsed to 0.
    (b'{"payload":{"tiny":128}}', ValueError, "JSON integer 128 out of range for byte"),
    (b'{"payload":{"mid":"-2147483649"}}', ValueError, "JSON integer -2147483649 out of range for i32"),
    (b'{"payload":{"by_id":{"1":{},"x":{}}}}', ValueError, "expected JSON integer"),
    (b'{"payload":{"by_big":{"1":"1000"}}}', ValueError, "JSON integer 1000 out of range for byte"),
    (b'{"payload":{"big":9223372036854775808}}', ValueError, "JSON integer 9223372036854775808 out of range for i64"),
    # The struct-object form refuses the same integers instead of truncating them.
    (b'{"2":["i8",300]}', ValueError, "JSON integer 300 out of range for byte$"),
    (b'{"3":["i16",-32769]}', ValueError, "JSON integer -32769 out of range for i16$"),
    (b'{"4":["i32",4294967297]}', ValueError, "JSON integer 4294967297 out of range for i32$"),
    (b'{"5":["i64",9223372036854775808]}', ValueError, "JSON integer 9223372036854775808 out of range for i64$"),
    (b'{"5":["i64","-9223372036854775809"]}', ValueError, "JSON integer -9223372036854775809 out of range for i64$"),
    (b'{"9":["lst",["i32",2,1,2147483648]]}', ValueError, "JSON integer 2147483648 out of range for i32$"),
    (b'{"14":["map",["i32","rec",1,{"2147483648":{}}]]}', ValueError,
     "JSON integer 2147483648 out of range for i32$"),
    (b'{"19":["map",["i64","i8",1,{"1":128}]]}', ValueError, "JSON integer 128 out of range for byte$"),
])
def test_malformed_documents(All, data, error, message):
    with pytest.raises(error, match="^" + message):
        read(All, data)


def test_struct_type_missing_from_the_document(parser):
    Dangling = parser.get_struct("Dangling")
    with pytest.raises(ValueError, match="^Unknown struct: Missing$"):
        read(Dangling, b'{"1":["rec",{}]}')


def nested(link, levels):
    data = {}
    for _ in range(levels):
        data = link(data)
    return data


@pytest.mark.parametrize("name, link", [
    ("Link", lambda inner: {"next": inner}),           # one level per struct
    ("Node", lambda inner: {"children": [inner]}),     # a struct and a list per step
])
def test_json_forms_bound_nesting_where_binary_does(parser, name, link):
    # Whatever JSON accepts must serialize to Binary that Binary reads back, and what
    # Binary refuses as too deep JSON refuses too, in both document forms.
    S = parser.get_struct(name)
    outcomes = set()
    for steps in range(20, 70):
        data = nested(link, steps)
        try:
            S.deserialize(S.serialize(data))
            binary_ok = True
        except OSError as e:
            assert "Nesting depth exceeds 64" in str(e)
            binary_ok = False
        outcomes.add(binary_ok)
        for doc in (json.dumps({"payload": data}).encode(), S.serialize_with_protocol(data, JSON)):
            if binary_ok:
                inst = read(S, doc)
                assert S.deserialize(S.serialize(inst)).to_dict().keys() == inst.to_dict().keys()
            else:
                # The struct-object form spends two JSON levels per struct, so a chain of
                # structs can meet the document parser's own limit (128) first.
                with pytest.raises(ValueError, match="^(JSON nesting depth exceeds 64$|JSON parse error: recursion)"):
                    read(S, doc)
    assert outcomes == {True, False}


def through_the_tree(doc):
    """The same document with a leading member out of key order: ignored by both readers,
    but it sends the document through the parsed-tree path instead of the direct one."""
    body = doc.lstrip()
    assert body.startswith(b"{")
    return b'{"~":0' + (b"," if body[1:].lstrip()[:1] != b"}" else b"") + body[1:]


@pytest.mark.parametrize("doc", [
    b'{"1":["tf",true],"2":["i8",-1],"3":["i16",7],"4":["i32",2147483647],"5":["i64","-9223372036854775808"]}',
    b'{"5":["i64",12],"6":["dbl",1e-3],"7":["str","tab\\there \\"q\\" \\\\ \\/ \\u00e9 \\ud83d\\ude00"]}',
    b' {\n "6" : [ "dbl" , -0 ] , "7":["str",""] } ',
    b'{"6":["dbl",-0.0],"8":["str","AAE="],"9":["lst",["i32",3,1,-2,3]],"10":["set",["str",0]]}',
    b'{"1":["tf",0],"2":["i8","x"],"3":["i16",null],"4":["i32",1.5],"5":["i64",[1]],"6":["dbl","2.5"],"7":["str",5]}',
    b'{"11":["map",["str","i64",2,{"a":"1","b\\u0000":"-2"}]],"17":["map",["tf","dbl",2,{"TRUE":1,"false":2}]]}',
    b'{"14":["map",["i32","rec",2,{"-1":{"1":["i32",1]},"7":{}}],"extra"]}',
    b'{"12":["rec",{"1":["i32",5],"2":["str","x"],"9":["lst",["rec",1,{}]]}],"13":["lst",["rec",2,{},{"1":["i32",2]}]]}',
    b'{"15":["rec",{"2":["lst",["rec",1,{"1":["rec",{"1":["i32",3]}]}]]}]}',
    b'{"16":["map",["str","tf",1,{"AP8=":true}]],"18":["map",["dbl","lst",1,{"1.5":["str",1,"z"]}]],"19":["map",["i64","i8",1,{"-9223372036854775808":-128}]]}',
    b'{"1":["tf"],"2":["i8",1,2,3],"4":"x","01":["i32",1],"99":["i32",1],"x":1}',
    b'{"4":["i32",1],"4":["i32",2]}',
    b'{"4":["i32",18446744073709551615]}',
    b'{"6":["dbl",1e400]}',
    b'{"9":["lst",["i32",1,1]],"9":["lst",5]}',
    # counts that do not match the elements: they only size what is built
    b'{"10":["set",["str",9,"a"]],"11":["map",["str","i64",50,{"k":"1"}]],"9":["lst",["i32",0,4,5]]}',
    b'{"9":["lst",["i32","many",4,5]],"11":["map",["str","i64",-3,{}]]}',
])
def test_direct_reading_agrees_with_the_tree(All, doc):
    # Documents the direct reader takes must read as the tree reads them, and those it
    # declines must still read (or fail) exactly as before.
    def outcome(data):
        try:
            return "ok", plain(read(All, data))
        except (ValueError, TypeError) as e:
            return type(e).__name__, str(e).split(" at line")[0]
    assert outcome(doc) == outcome(through_the_tree(doc))


def test_written_documents_read_back_through_either_path(All):
    for data in ROUND_TRIP:
        written = All.serialize_with_protocol(data, JSON)
        assert plain(read(All, written)) == plain(read(All, through_the_tree(written)))


def test_keys_that_print_alike_collapse_and_the_count_follows(All):
    # NaN prints as 0, so these keys collapse to the last entry; the count says 1.
    nan1, nan2 = float("nan"), float("nan")
    written = All.serialize_with_protocol({"by_real": {nan1: ["a"], 0.5: ["b"], nan2: ["c"]}}, JSON)
    assert b'"18":["map",["dbl","lst",2,{"0":["str",1,"c"],"0.5":["str",1,"b"]}]]' in written
