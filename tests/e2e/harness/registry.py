"""Registry values as the tests see them: a type name and the raw bytes that
RegQueryValueExA returns, so terminators and types can be checked exactly."""

import struct
import typing

TYPES = {
    0: "REG_NONE", 1: "REG_SZ", 2: "REG_EXPAND_SZ", 3: "REG_BINARY",
    4: "REG_DWORD", 5: "REG_DWORD_BIG_ENDIAN", 6: "REG_LINK",
    7: "REG_MULTI_SZ", 11: "REG_QWORD",
}
TYPE_NUMBERS = {name: number for number, name in TYPES.items()}

# The program's ANSI code page in the test prefixes (LANG=C.UTF-8).
CODE_PAGE = "cp1252"


class RegValue(typing.NamedTuple):
    """type: a name such as "REG_SZ" (or the number for an unnamed type);
    data: the bytes as stored, terminator included."""

    type: object
    data: bytes


def type_number(type_):
    if isinstance(type_, int):
        return type_
    try:
        return TYPE_NUMBERS[type_]
    except KeyError:
        raise ValueError(f"unknown registry type {type_!r}") from None


def type_name(number):
    return TYPES.get(number, number)


def encode(data, type_):
    """The bytes to store: str becomes code page text plus one NUL for the
    string types (REG_SZ, REG_EXPAND_SZ); int becomes 4 little-endian bytes
    for REG_DWORD (8 for REG_QWORD); bytes are stored as they are."""
    if isinstance(data, (bytes, bytearray)):
        return bytes(data)
    if isinstance(data, str):
        if type_ not in ("REG_SZ", "REG_EXPAND_SZ", 1, 2):
            raise TypeError(f"a str value needs a string type, not {type_}")
        return data.encode(CODE_PAGE) + b"\0"
    if isinstance(data, int):
        if type_ in ("REG_DWORD", 4):
            return struct.pack("<I", data & 0xFFFFFFFF)
        if type_ in ("REG_QWORD", 11):
            return struct.pack("<Q", data & 0xFFFFFFFFFFFFFFFF)
        raise TypeError(f"an int value needs REG_DWORD or REG_QWORD, not "
                        f"{type_}")
    raise TypeError(f"cannot store {type(data).__name__} in the registry")


def split_key(key):
    """r"HKLM\\SOFTWARE\\X" -> ("HKLM", "SOFTWARE\\X")."""
    root, _, path = key.partition("\\")
    return root, path
