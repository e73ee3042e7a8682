#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets: a few valid and edge inputs per target.

Run from anywhere: python3 fuzz/corpus/make_seeds.py. The files are deterministic, so a
re-run only changes them when this script changes.
"""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))


def header(ptype, body):
    # magic 0xA7, version 1, type and body length big-endian
    return struct.pack(">BBHH", 0xA7, 1, ptype, len(body)) + body


def varuint(v):
    if v < 1 << 7:
        return bytes([v])
    if v < 1 << 14:
        return bytes([0x80 | (v >> 8), v & 0xFF])
    if v < 1 << 21:
        return bytes([0xC0 | (v >> 16), (v >> 8) & 0xFF, v & 0xFF])
    if v < 1 << 28:
        return bytes([0xE0 | (v >> 24), (v >> 16) & 0xFF, (v >> 8) & 0xFF, v & 0xFF])
    return bytes([0xF0]) + struct.pack(">I", v)


def frame(n, fill):
    return bytes([n]) + bytes([(fill + i) & 0xFF for i in range(n)])


def payload(seq, frames, codec=0, target=0):
    return bytes([(codec << 5) | target]) + varuint(seq) + b"".join(frames)


THREE = payload(300, [frame(140, 1), frame(140, 2), frame(140, 3)])

SEEDS = {
    "audio_payload": {
        "three_frames_seq300": THREE,
        "header_and_sequence_only": payload(5, []),
        "end_marker": payload(0, [frame(3, 9)]) + b"\x00",
        "truncated_entry": payload(7, [frame(2, 1)]) + b"\x05ab",
        "short_sequence": b"\x00\x9f",
        "nine_byte_sequence": b"\x00\xf4\x00\x00\x00\x01\x00\x00\x00\x02" + frame(4, 4),
        "complement_sequence": b"\x20\xf8\x05" + frame(1, 0),
        "codec_type_2": payload(3, [frame(2, 0)], codec=2, target=1),
        "max_sequence": payload(0xFFFFFFFF, [frame(255, 0)] * 4),
        "header_only": b"\x00",
    },
    "audio_packet": {
        "type1_three_frames": header(1, struct.pack(">I", len(THREE)) + THREE),
        "type2": header(2, struct.pack(">I", 3) + b"\x00\x00\x00"),
        "empty_payload": header(1, struct.pack(">I", 0)),
        "trailing_bytes": header(1, struct.pack(">I", 1) + b"\x00\xff\xff"),
        "body_3_bytes": header(1, b"\x00\x00\x00"),
        "length_beyond_body": header(1, struct.pack(">I", 9) + b"\x00\x01"),
        "header_cut": header(1, struct.pack(">I", 0))[:5],
    },
    "video_packet": {
        "key_529": header(3, struct.pack(">BIII", 1, 10, 10, 529) + bytes(range(256)) * 2 + bytes(17)),
        "delta_small": header(3, struct.pack(">BIII", 0, 11, 10, 4) + b"\xc2\x41\x24\x35"),
        "key_byte_7": header(3, struct.pack(">BIII", 7, 12, 12, 0)),
        "body_12_bytes": header(3, struct.pack(">BII", 1, 1, 1) + b"\x00\x00\x00"),
        "length_beyond_body": header(3, struct.pack(">BIII", 0, 1, 1, 600) + bytes(10)),
        "oversize_payload": header(3, struct.pack(">BIII", 0, 1, 1, 600) + bytes(600)),
    },
    "video_piece_packet": {
        "piece_1_of_2": header(4, struct.pack(">BIIBBI", 1, 20, 20, 2, 1, 529) + bytes(529)),
        "piece_2_of_2": header(4, struct.pack(">BIIBBI", 1, 20, 20, 2, 2, 1) + b"\x7f"),
        "empty_piece": header(4, struct.pack(">BIIBBI", 0, 21, 20, 1, 1, 0)),
        "body_14_bytes": header(4, struct.pack(">BIIBB", 0, 1, 1, 2, 1) + b"\x00\x00\x00"),
        "length_beyond_body": header(4, struct.pack(">BIIBBI", 0, 1, 1, 2, 1, 529) + bytes(5)),
        "index_255": header(4, struct.pack(">BIIBBI", 0, 22, 20, 255, 255, 10) + bytes(10)),
    },
}


def main():
    for target, seeds in SEEDS.items():
        folder = os.path.join(HERE, target)
        os.makedirs(folder, exist_ok=True)
        for name, data in seeds.items():
            with open(os.path.join(folder, name + ".bin"), "wb") as f:
                f.write(data)


if __name__ == "__main__":
    main()
