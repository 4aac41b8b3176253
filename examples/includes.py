"""Includes: `include` lines are recorded, not followed. Parse the included text together
with the file that includes it; the included file's prefix then names its structs too.
"""
from pathlib import Path
import tempfile

import velmora

SHARED = """
struct Point { 1: i32 x, 2: i32 y }
"""
SHAPES = """
include "common/shared.thrift"
struct Polygon { 1: string name, 2: list<shared.Point> corners }
"""

with tempfile.TemporaryDirectory() as tmp:
    # The files as they would lie on disk.
    root = Path(tmp)
    (root / "common").mkdir()
    (root / "common" / "shared.thrift").write_text(SHARED)
    (root / "shapes.thrift").write_text(SHAPES)

    # A parser never opens files: it records the include and answers from this text only.
    alone = velmora.ThriftParser()
    alone.parse((root / "shapes.thrift").read_text())
    print("includes:", alone.list_includes())
    assert alone.list_includes() == ["common/shared.thrift"]
    assert alone.get_struct("shared.Point") is None     # Point was never parsed

    # Parse each included file's text together with the main file, in one document.
    texts = [(root / inc).read_text() for inc in alone.list_includes()]
    parser = velmora.ThriftParser()
    parser.parse("\n".join(texts + [(root / "shapes.thrift").read_text()]))

Polygon = parser.get_struct("Polygon")
Point = parser.get_struct("shared.Point")       # the same struct as "Point"
assert Polygon is not None and Point is not None and Point.name == "Point"
data = Polygon.serialize({"name": "tri", "corners": [{"x": 0, "y": 0}, {"x": 4, "y": 0}, {"x": 0, "y": 3}]})
print(Polygon.deserialize(data))

# A second parse replaces the first document: nothing is merged.
parser.parse("struct Other {}")
assert parser.list_structs() == ["Other"]
