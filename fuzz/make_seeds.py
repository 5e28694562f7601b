#!/usr/bin/env python3
"""Writes the seed corpora in fuzz/corpus/<target>/: a few readable inputs per
target, each a case worth starting from. Targets that read their input with
FuzzedDataProvider get inputs laid out the way it reads them: integers from
the end, strings and remaining bytes from the front. Run it again after a
change to a target's input layout; the files are committed."""

import os
import shutil

HERE = os.path.dirname(os.path.abspath(__file__))


class Input:
    """An input for FuzzedDataProvider, built in the order the target reads."""

    def __init__(self):
        self.front = bytearray()
        self.back = bytearray()  # in the order the integers are read

    def integer(self, value, lo, hi):
        span = hi - lo
        value -= lo
        nbytes = 0
        while nbytes < 8 and (span >> (8 * nbytes)) > 0:
            nbytes += 1
        self.back += value.to_bytes(nbytes, "big") if nbytes else b""
        return self

    def u8(self, v):
        return self.integer(v, 0, 0xFF)

    def u32(self, v):
        return self.integer(v, 0, 0xFFFFFFFF)

    def string(self, text):
        """A ConsumeRandomLengthString text, ended explicitly."""
        data = text if isinstance(text, bytes) else text.encode("latin-1")
        self.front += data.replace(b"\\", b"\\\\") + b"\\ "
        return self

    def rest(self, data):
        self.front += data if isinstance(data, bytes) else data.encode("latin-1")
        return self

    def bytes(self):
        return bytes(self.front) + bytes(reversed(self.back))


def write(target, seeds):
    folder = os.path.join(HERE, "corpus", target)
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)
    for name, data in seeds.items():
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data)


def percent_encoding():
    return {
        "empty": b"",
        "unreserved": b"ABCXYZabcxyz0189-._~",
        "separators": b"a b&c=d?e#f%g+h",
        "already_encoded": b"%20%2B%zz%4",
        "lower_hex": b"%c3%a9%7e",
        "every_byte": bytes(range(256)),
        "code_page_name": "M\u00fcller-L\u00fcdenscheid".encode("cp1252"),
    }


def delivery_answer():
    def answer(body, how=0, status=None, delivers=None):
        i = Input()
        i.u8(how)
        if status is not None:
            i.u32(status)
        if delivers is not None:
            i.integer(delivers, 0, 300)
        return i.rest(body).bytes()

    return {
        "code_then_dollar": answer(b"K7QX-4M2P-9RTA-0ZHN$"),
        "several_dollars": answer(b"CODE$more$text"),
        "no_dollar": answer(b"Thank you for registering"),
        "nul_before_dollar": answer(b"ab\0cd$"),
        "dollar_first": answer(b"$after"),
        "dollar_past_255": answer(b"x" * 300 + b"$"),
        "dollar_is_255th_byte": answer(b"y" * 254 + b"$tail"),
        "dollar_is_256th_byte": answer(b"z" * 255 + b"$tail"),
        "short_reads": answer(b"PIECE$", how=0x10, delivers=3),
        "status_404_save_pending": answer(b"CODE$", how=0x88, status=404),
        "status_unreadable": answer(b"CODE$", how=0x40),
        "send_fails": answer(b"CODE$", how=0x01),
        "read_fails": answer(b"CODE$", how=0x02),
    }


def profile_store():
    def value(stored, how=0, capacity=255, delta=0, section_len=9, type_=1,
              repeat=None, default="DEF"):
        i = Input().u8(how)
        if repeat is not None:
            i.integer(repeat, 1, 256)
        i.integer(section_len, 1, 240).u32(type_).integer(delta, -3, 3)
        i.integer(capacity, 0, 1 << 18)
        return i.string(default).rest(stored).bytes()

    return {
        "text": value(b"Unregistered\0"),
        "unterminated": value(b"abc"),
        "size_minus_one": value(b"q" * 254 + b"\0"),
        "exactly_size": value(b"q" * 255 + b"\0"),
        "unterminated_fills_buffer": value(b"u" * 255),
        "near_capacity": value(b"n" * 100 + b"\0", how=0x04, delta=-1),
        "empty_text": value(b"\0"),
        "zero_bytes": value(b""),
        "embedded_nul": value(b"ab\0cd\0"),
        "dword": value(b"\x31\0\0\0", type_=4),
        "multi_sz": value(b"L\0O\0\0", type_=7),
        "expand_sz": value(b"%TEMP%\\x\0", type_=2),
        "binary": value(b"\xff\xfe\x01", type_=3),
        "zero_capacity": value(b"x\0", capacity=0),
        "absent": value(b"x\0", how=0x02),
        "key_refused": value(b"x\0", how=0x01),
        "key_path_too_long": value(b"x\0", section_len=230),
        "large_repeated": value(b"r" * 400, how=0x08, repeat=250,
                                capacity=100000),
    }


def program_query(**over):
    fields = [("fname", "John"), ("lname", "Smith"), ("zip", "90210"),
              ("email", "john%40example.com"), ("country", "United%20States"),
              ("sex", "Male"), ("age", "42"), ("uname", "Unregistered"),
              ("reg", "0"), ("ml", "1"), ("update", "0"), ("ver", "97"),
              ("os", "2000")]
    return "&".join(f"{k}={over.get(k, v)}" for k, v in fields).encode()


def registration_query():
    return {
        "program_query": program_query(),
        "empty_age_and_os": program_query(age="", os=""),
        "encoded_separators": program_query(fname="a%26b%3Dc%3F%23d%25",
                                            lname="O%27Brien%20Jr."),
        "code_page_bytes": program_query(fname="M%FCller", lname="%00%FF"),
        "licensed": program_query(uname="Ambervault%20Owner", reg="AV"),
        "reordered": b"os=95&ver=97&update=1&ml=0&reg=0&uname=x&age=&sex=Female"
                     b"&country=Other&email=e&zip=1&lname=l&fname=f",
        "repeated": program_query() + b"&fname=again",
        "missing": b"fname=a&lname=b",
        "unknown": program_query() + b"&extra=1",
        "no_equals": program_query() + b"&flag",
        "bad_percent": program_query(zip="12%4"),
        "bad_flag": program_query(ml="yes"),
        "bad_version": program_query(ver="98"),
        "long_text": program_query(age="a" * 256),
        "long_list": program_query(country="c" * 65),
        "plus_is_literal": program_query(fname="a+b"),
        "empty": b"",
    }


def survey_query():
    def answers(texts, flags=0x03, platform=2, major=5, packed=0x0105,
                path=None, path2=None):
        i = Input().u8(flags).integer(platform, 0, 3).u32(major).u32(packed)
        for stored in (path, path2):
            if stored is None:
                i.u8(1)  # absent
            elif stored == "licensed":
                i.u8(2 | 4)
            else:
                i.u8(4)  # terminated
                i.string(stored)
        for t in texts:
            i.string(t)
        return i.bytes()

    plain = ["John", "Smith", "john@example.com", "90210", "42",
             "United States", "Male"]
    return {
        "plain": answers(plain),
        "installed_values": answers(plain, path="Jane Doe", path2="SN-1234"),
        "licensed": answers(plain, path="licensed", path2="ignored"),
        "path_254_chars": answers(plain, path="p" * 254, path2="q" * 254),
        "path_255_chars": answers(plain, path="p" * 255, path2="q" * 255),
        "separators_in_answers": answers(
            ["a&b=c", "d?e#f", "%g h+", "1", "", "Other", "Rather Not Say"]),
        "code_page_bytes": answers(
            ["M\u00fcller", "\u00e9", "x@y", "12", "99", "Germany", "Female"]),
        "empty_required": answers(["", "Smith", "e", "1", "", "C", "S"]),
        "windows_95": answers(plain, flags=0, platform=1, major=4,
                              packed=0x80000004),
        "windows_98": answers(plain, platform=1, major=4, packed=0x80000A04),
        "nt4": answers(plain, platform=2, major=4, packed=0x0004),
        "version_query_fails": answers(plain, flags=0x80),
        "long_age": answers(["f", "l", "e", "z", "a" * 256, "c", "s"]),
    }


def server_text():
    def html(text):
        return Input().u8(0).rest(text).bytes()

    def csv(texts, first=946684800, last=1700000000, resends=3):
        i = Input().u8(1)
        i.integer(first, 0, 4102444800).integer(last, 0, 4102444800)
        i.integer(resends, 0, 1000000000)
        i.string(texts[0])  # code
        for t in texts[1:]:
            i.string(t)
        return i.u8(1).u8(0).bytes()

    def page(labels, registrations=1000):
        i = Input().u8(2)
        i.integer(registrations, 0, 1000000000)
        i.integer(registrations // 3, 0, registrations)
        i.integer(registrations // 2, 0, registrations)
        i.integer(17, 0, 1000000000)
        i.integer(20000, 30, 50000)
        i.integer(2, 0, 40)
        i.integer(19999, 19960, 20000).integer(5, 0, 1000000)
        i.integer(20000, 19960, 20000).integer(9, 0, 1000000)
        for group in labels:
            i.integer(len(group), 0, 20)
            for label in group:
                i.string(label).integer(7, 1, 1000000)
        return i.bytes()

    plain = ["K7QX-4M2P-9RTA-0ZHN", "John", "Smith", "90210", "j@x", "US",
             "Male", "42", "Unregistered", "0", "97", "2000"]
    return {
        "html_markup": html(b"<script>alert('x')</script> & \"q\""),
        "html_controls": html(b"a\tb\r\nc\x7fd\x00e\xe9"),
        "csv_plain": csv(plain),
        "csv_quotes_commas_newlines": csv(
            ["c", 'say "hi"', "a,b", "line\r\nbreak", "\n", "\r", ",", '"',
             "", "x", "97", ""]),
        "page_labels": page([["<b>Germany</b>", "", "O'Brien & \"Co\""],
                             ["2000", "\x01\x1f"]]),
        "page_many_rows": page([["c%d" % n for n in range(20)],
                                ["os%d" % n for n in range(12)]]),
        "page_empty": page([[], []], registrations=0),
    }


def main():
    write("percent_encoding", percent_encoding())
    write("delivery_answer", delivery_answer())
    write("profile_store", profile_store())
    write("registration_query", registration_query())
    write("survey_query", survey_query())
    write("server_text", server_text())


if __name__ == "__main__":
    main()
