#!/usr/bin/env python3
"""Writes the seed corpus of every fuzz target into fuzz/corpus/<target>/.

A handful of small, valid or nearly valid inputs per target, built here from
the wire format (docs/wire-format.md) so that each seed says what it is. Run it
again after changing a seed; the files are committed, and .ci/fuzz fuzzes a
copy of them so that the committed corpus never grows.
"""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))

TOKEN_MARKER = 0x4E4B4F54
FRAME_MAGIC = 0x32465150
TRANSACTION, REPLY = 1, 2
INTERFACE_QUERY = 0x5F4E5446
REGISTER, LOOKUP, LIST, UNREGISTER = 1, 2, 3, 4


def i32(value):
    return struct.pack("<i", value)


def u32(value):
    return struct.pack("<I", value)


def string16(text):
    units = text.encode("utf-16-le")
    padded = units + b"\0" * (-len(units) % 4)
    return i32(len(units) // 2) + padded


def token(name):
    return u32(TOKEN_MARKER) + string16(name)


NULL_REFERENCE = b"\0" * 20


def object_reference(object_id, host_id):
    return u32(1) + u32(object_id) + struct.pack("<Q", host_id) + u32(0)


def with_reference(prefix, reference, after=b""):
    """Data holding `reference` after `prefix`, and its object table."""
    return prefix + reference + after, [len(prefix)]


def frame(kind, target, code, data, objects=()):
    if isinstance(data, tuple):
        data, objects = data
    head = [FRAME_MAGIC, kind, target, code, 0, 0, 0, len(data), len(objects)]
    return b"".join(u32(word) for word in head) + b"".join(u32(o) for o in objects) + data


def parcel_input(data, ops, objects=None, trim=False):
    """The parcel target's layout: mode, [count, offsets], op count, ops, data."""
    if objects is None:
        head = bytes([0])
    else:
        head = bytes([1 | (2 if trim else 0), len(objects)])
        head += b"".join(struct.pack("<H", o) for o in objects)
    return head + bytes([len(ops)]) + bytes(ops) + data


def op(kind, argument=0):
    return kind | argument << 3


SEEDS = {
    "parcel": {
        "call_header": parcel_input(
            i32(3) + token("pelquin.demo.IEcho") + string16("hi"),
            [op(0), op(4, 1), op(2), op(2), op(5, 0), op(1), op(6)]),
        "references": parcel_input(
            i32(1) + NULL_REFERENCE + object_reference(7, 0x0123456789ABCDEF),
            [op(0), op(3), op(3), op(5, 1), op(7), op(3)], objects=[4, 20], trim=True),
        "absent_and_bad_strings": parcel_input(
            i32(-1) + i32(-2) + i32(0x7FFFFFFF) + string16("odd"),
            [op(2), op(2), op(5, 2), op(2), op(5, 3), op(2)]),
        "raw_odd_size": parcel_input(b"Hi\x1b[31m\xff\ntail\x7f!\x00z~", [op(0), op(2), op(5, 31), op(0)]),
    },
    "utf8": {
        "ascii": b"pelquin.demo.IEcho",
        "multibyte": "h\u00e9llo \u20ac \U0001d11e".encode("utf-8"),
        "ill_formed": b"\xc0\xaf \xed\xa0\x80 \xf4\x90\x80\x80 \xe2\x82 \x80 \xff",
        "embedded_nul": b"a\0b\xe2\x82\xac",
    },
    "frame": {
        "transaction": frame(TRANSACTION, 1, 3, i32(5)),
        "reply_with_string": frame(REPLY, 0, 0, string16("pelquin.demo.IEcho")),
        "references": frame(TRANSACTION, 0, REGISTER,
                            with_reference(string16("alpha"), object_reference(1, 42))),
        "null_reference": frame(TRANSACTION, 2, 9, with_reference(i32(1), NULL_REFERENCE)),
    },
    # Objects 1 to 5 of the host: echo, echo without interface, settings,
    # counter, clock.
    "host_connection": {
        "interface_queries": frame(TRANSACTION, 1, INTERFACE_QUERY, b"")
        + frame(TRANSACTION, 2, INTERFACE_QUERY, b"") + frame(TRANSACTION, 9, 1, b""),
        "echo": frame(TRANSACTION, 1, 3, with_reference(token("pelquin.demo.IEcho") + i32(5),
                                                NULL_REFERENCE)),
        "settings": frame(TRANSACTION, 3, 1, token("pelquin.demo.ISettings")
                          + string16("key") + string16("value"))
        + frame(TRANSACTION, 3, 2, token("pelquin.demo.ISettings") + string16("key"))
        + frame(TRANSACTION, 3, 3, token("pelquin.demo.ISettings")),
        "counter_and_clock": frame(TRANSACTION, 4, 1, token("pelquin.demo.ICounter") + i32(-3))
        + frame(TRANSACTION, 5, 1, token("pelquin.demo.IClock")),
        "cut_short": frame(TRANSACTION, 1, 1, i32(1)) + frame(TRANSACTION, 1, 1, i32(2))[:-3],
    },
    # Records: a selector byte (connection in bits 0-1, close first in bit 2),
    # then a request frame.
    "registry": {
        "register_lookup_list": bytes([0]) + frame(TRANSACTION, 0, REGISTER,
                                                   with_reference(string16("alpha"),
                                                                  object_reference(1, 42)))
        + bytes([1]) + frame(TRANSACTION, 0, LOOKUP, string16("alpha"))
        + bytes([1]) + frame(TRANSACTION, 0, LIST, i32(0)),
        "taken_and_unregister": bytes([0]) + frame(TRANSACTION, 0, REGISTER,
                                                   with_reference(string16("b"),
                                                                  object_reference(2, 7)))
        + bytes([1]) + frame(TRANSACTION, 0, REGISTER,
                             with_reference(string16("b"), object_reference(3, 8)))
        + bytes([1]) + frame(TRANSACTION, 0, UNREGISTER, string16("b"))
        + bytes([0]) + frame(TRANSACTION, 0, UNREGISTER, string16("b")),
        "closed_connection": bytes([2]) + frame(TRANSACTION, 0, REGISTER,
                                                with_reference(string16("gone"),
                                                               object_reference(1, 5)))
        + bytes([6]) + frame(TRANSACTION, 0, LIST, i32(0)),
        "odd_requests": bytes([3]) + frame(TRANSACTION, 0, INTERFACE_QUERY, b"")
        + bytes([3]) + frame(TRANSACTION, 5, LOOKUP, string16("x"))
        + bytes([3]) + frame(TRANSACTION, 0, 99, b"")
        + bytes([3]) + frame(TRANSACTION, 0, LIST, i32(-1)),
    },
    # argv words separated by NUL bytes.
    "call_words": {
        "values": b"\0".join([b"i32", b"5", b"s16", b"hello", b"null", b"i32", b"-0x10"]),
        "intent": b"\0".join([b"intent", b"action=VIEW", b"data==x", b"launchFlags=3",
                              b"component=a/b", b"categories=a,b", b"i32", b"1"]),
        "missing_operand": b"s16\0h\xc3\xa9\0i32",
        "unknown_word": b"null\0bogus\0i32\x001",
    },
}


def main():
    for target, seeds in SEEDS.items():
        folder = os.path.join(HERE, "corpus", target)
        os.makedirs(folder, exist_ok=True)
        for name, content in seeds.items():
            with open(os.path.join(folder, name), "wb") as out:
                out.write(content)


if __name__ == "__main__":
    main()
