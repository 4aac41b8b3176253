"""The README's first example: parse an IDL at run time, then serialize and read back."""
import velmora

parser = velmora.ThriftParser()
parser.parse("""
    struct Point { 1: i32 x, 2: i32 y }
    struct Shape { 1: string name, 2: list<Point> points }
""")
Shape = parser.get_struct("Shape")
if Shape is None:  # get_struct returns None for a name the document does not define
    raise SystemExit("no struct Shape")

data = Shape.serialize({"name": "tri", "points": [{"x": 0, "y": 0}, {"x": 1, "y": 2}]})
shape = Shape.deserialize(data)                 # a ThriftStructInstance
print(shape.name, shape.points[1].y)            # tri 2
compact = Shape.serialize_with_protocol(shape, velmora.ProtocolType.Compact)
print(velmora.JSONProtocol.serialize_struct(Shape, shape))
