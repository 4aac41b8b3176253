"""Enums: get_enum gives the name -> value table; enum fields hold plain integers."""
import velmora

parser = velmora.ThriftParser()
parser.parse("""
    enum Color { RED = 1, GREEN, BLUE = 10 }
    struct Pixel { 1: Color color = Color.GREEN, 2: i32 x, 3: i32 y }
""")
colors = parser.get_enum("Color")
assert colors == {"RED": 1, "GREEN": 2, "BLUE": 10}
names = {value: name for name, value in colors.items()}

Pixel = parser.get_struct("Pixel")
assert Pixel is not None
pixel = Pixel(x=3, y=4)                 # color starts at its default, Color.GREEN
print(pixel, "->", names[pixel.color])

pixel.color = colors["BLUE"]
back = Pixel.deserialize(Pixel.serialize(pixel))
assert back.color == 10 and names[back.color] == "BLUE"

# The wire holds an i32: a value outside the enum is read back as it is, not refused.
assert Pixel.deserialize(Pixel.serialize({"color": 99})).color == 99
