"""Exceptions: an IDL `exception` is a struct type like any other, with its own defaults.

A service method lists the exceptions it may raise; the parser describes them as fields.
Errors of the module itself are ordinary Python exceptions, shown at the end.
"""
import velmora

parser = velmora.ThriftParser()
parser.parse("""
    exception NotFound { 1: string key, 2: i32 code = 404 }
    service Store {
        string get(1: string key) throws (1: NotFound missing)
    }
""")
NotFound = parser.get_struct("NotFound")
assert NotFound is not None

error = NotFound(key="user:7")
print(error)                                    # NotFound(key='user:7', code=404)
data = NotFound.serialize(error)
assert NotFound.deserialize(data).to_dict() == {"key": "user:7", "code": 404}

store = parser.get_service("Store")
assert store is not None
get = store.get_method("get")
assert get is not None
print(get, "throws", [(f.id, f.name) for f in get.exceptions])

# The module's own errors: which exception class, and the text it carries.
for attempt in (
    lambda: parser.parse("exception Broken {"),         # ValueError: Parse error: ...
    lambda: NotFound.serialize({"code": "not a number"}),  # TypeError
    lambda: NotFound.serialize({"code": 2**40}),          # OverflowError
    lambda: NotFound.deserialize(b"\x0b\x00\x01"),        # OSError: Read error: ...
    lambda: error.no_such_field,                          # AttributeError
):
    try:
        attempt()
    except (ValueError, TypeError, OverflowError, OSError, AttributeError) as e:
        print(f"{type(e).__name__}: {e}")
    else:
        raise AssertionError("expected an error")
