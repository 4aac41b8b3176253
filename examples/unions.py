"""Unions: a union is read and written like a struct whose fields are all optional.

Set exactly one field. The module does not check that: it writes every field that is set,
so keeping a union to one member is the program's job.
"""
import velmora

parser = velmora.ThriftParser()
parser.parse("""
    union Value {
        1: i64 number
        2: string text
        3: list<Value> items     // a union may contain itself
    }
""")
Value = parser.get_struct("Value")
assert Value is not None

data = Value.serialize({"items": [{"number": 7}, {"text": "seven"}]})
value = Value.deserialize(data)
for item in value.items:
    # The member that is set is the one that is not None.
    member = next(name for name, v in item.to_dict().items() if v is not None)
    print(member, "=", getattr(item, member))

assert [i.to_dict() for i in value.items] == [
    {"number": 7, "text": None, "items": None},
    {"number": None, "text": "seven", "items": None},
]
