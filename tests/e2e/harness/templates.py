"""Dialog templates as the resource compiler wrote them into a program file:
the PE file's resource tree read by type, name and language, and classic
(DIALOG) and extended (DIALOGEX) templates decoded into plain values."""

import dataclasses
import struct

RT_DIALOG = 5
# Classes that a template names by ordinal.
CLASS_ORDINALS = {0x80: "Button", 0x81: "Edit", 0x82: "Static",
                  0x83: "ListBox", 0x84: "ScrollBar", 0x85: "ComboBox"}
DS_SETFONT = 0x40


class PeFile:
    """The resources of one PE file (PE32 or PE32+)."""

    def __init__(self, path):
        with open(path, "rb") as f:
            self.data = f.read()
        pe = struct.unpack_from("<I", self.data, 0x3C)[0]
        if self.data[pe:pe + 4] != b"PE\0\0":
            raise ValueError(f"{path}: not a PE file")
        sections, optional_size = struct.unpack_from("<xxHxxxxxxxxxxxxH",
                                                     self.data, pe + 4)
        optional = pe + 24
        magic = struct.unpack_from("<H", self.data, optional)[0]
        directories = optional + (96 if magic == 0x10B else 112)
        self.rsrc_rva = struct.unpack_from("<I", self.data,
                                           directories + 2 * 8)[0]
        self.sections = []
        table = optional + optional_size
        for i in range(sections):
            size, rva, raw_size, raw = struct.unpack_from(
                "<IIII", self.data, table + 40 * i + 8)
            self.sections.append((rva, max(size, raw_size), raw))

    def _offset(self, rva):
        for start, size, raw in self.sections:
            if start <= rva < start + size:
                return raw + rva - start
        raise ValueError(f"RVA {rva:#x} is in no section")

    def _entries(self, directory_offset):
        """(id or name, offset of the entry's target, is a directory)."""
        base = self._offset(self.rsrc_rva)
        named, numbered = struct.unpack_from("<HH", self.data,
                                             base + directory_offset + 12)
        for i in range(named + numbered):
            name, target = struct.unpack_from(
                "<II", self.data, base + directory_offset + 16 + 8 * i)
            if name & 0x80000000:
                at = base + (name & 0x7FFFFFFF)
                length = struct.unpack_from("<H", self.data, at)[0]
                name = self.data[at + 2:at + 2 + 2 * length].decode(
                    "utf-16-le")
            yield name, target & 0x7FFFFFFF, bool(target & 0x80000000)

    def resource(self, type_id, name):
        """The bytes of the resource (first language)."""
        base = self._offset(self.rsrc_rva)
        for type_key, type_dir, _ in self._entries(0):
            if type_key != type_id:
                continue
            for name_key, name_dir, _ in self._entries(type_dir):
                if name_key != name:
                    continue
                for _lang, leaf, _ in self._entries(name_dir):
                    rva, size = struct.unpack_from("<II", self.data,
                                                   base + leaf)
                    at = self._offset(rva)
                    return self.data[at:at + size]
        raise KeyError(f"no resource {type_id}/{name}")


@dataclasses.dataclass
class Control:
    class_name: object  # "Button", ... or a class name string
    id: int
    style: int
    exstyle: int
    rect: tuple  # x, y, w, h in dialog units
    text: object  # a string, or an int for a resource ordinal


@dataclasses.dataclass
class Template:
    extended: bool
    style: int
    exstyle: int
    help_id: int
    rect: tuple
    menu: object
    class_name: object
    caption: str
    font: tuple  # (points, weight, italic, charset, face) or None
    controls: list


class _Reader:
    def __init__(self, data):
        self.data = data
        self.at = 0

    def take(self, fmt):
        values = struct.unpack_from("<" + fmt, self.data, self.at)
        self.at += struct.calcsize("<" + fmt)
        return values if len(values) > 1 else values[0]

    def sz_or_ordinal(self):
        """A NUL-terminated UTF-16 string, 0 (none), or an ordinal."""
        first = self.take("H")
        if first == 0xFFFF:
            return self.take("H")
        if first == 0:
            return ""
        chars = [first]
        while True:
            ch = self.take("H")
            if ch == 0:
                return "".join(map(chr, chars))
            chars.append(ch)

    def align(self, boundary):
        self.at = (self.at + boundary - 1) // boundary * boundary


def parse_dialog(data):
    """A DIALOG or DIALOGEX template, decoded."""
    r = _Reader(data)
    extended = r.take("HH") == (1, 0xFFFF)
    if extended:
        help_id, exstyle, style, count = r.take("IIIH")
    else:
        r.at = 0
        style, exstyle, count = r.take("IIH")
        help_id = 0
    rect = r.take("hhhh")
    menu, class_name, caption = (r.sz_or_ordinal(), r.sz_or_ordinal(),
                                 r.sz_or_ordinal())
    font = None
    if style & DS_SETFONT:
        points = r.take("H")
        weight, italic, charset = r.take("HBB") if extended else (0, 0, 0)
        font = (points, weight, italic, charset, r.sz_or_ordinal())
    controls = []
    for _ in range(count):
        r.align(4)
        if extended:
            control_help, c_exstyle, c_style = r.take("III")
            x, y, w, h = r.take("hhhh")
            control_id = r.take("i")
        else:
            c_style, c_exstyle = r.take("II")
            x, y, w, h = r.take("hhhh")
            control_id = r.take("h")
        window_class = r.sz_or_ordinal()
        if isinstance(window_class, int):
            window_class = CLASS_ORDINALS.get(window_class, window_class)
        text = r.sz_or_ordinal()
        extra = r.take("H")
        r.at += extra
        controls.append(Control(window_class, control_id, c_style, c_exstyle,
                                (x, y, w, h), text))
    return Template(extended, style, exstyle, help_id, rect, menu,
                    class_name, caption, font, controls)


def dialog_template(exe, template_id):
    """Template `template_id` as compiled into the program file `exe`."""
    return parse_dialog(PeFile(exe).resource(RT_DIALOG, template_id))
