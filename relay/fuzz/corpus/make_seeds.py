#!/usr/bin/env python3
"""Writes the seed corpora of the relay fuzz targets (server/ and client/ beside this file).

Inputs are records {u8 source, u16 length (big-endian), bytes}; source 0xFF moves the clock
by length x 100 ms. The targets are built without MAC checks, so the seeds carry plaintext
bodies and zero tags; session ids are 1, 2, ... in the order hellos are accepted."""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
TAG = bytes(16)


def rec(source, data):
    return struct.pack(">BH", source, len(data)) + data


def tick(units):
    return struct.pack(">BH", 0xFF, units)


def ticket(uin, room, expiry=5000, nonce=1):
    return struct.pack(">IIQ", uin, room, expiry) + nonce.to_bytes(16, "big") + bytes(32)


def hello(room, tk, key_byte, offers=0):
    """offers: bit 0 offers AES-256-GCM besides ChaCha20-Poly1305."""
    clear = bytes([0x01, 1, offers, 0]) + bytes([key_byte] * 31 + [0x40])
    sealed = struct.pack(">I", room) + tk + TAG
    return (clear + sealed).ljust(160, b"\0")


def sealed(msg_type, session, counter, body):
    return bytes([msg_type, 1, 0, 0]) + struct.pack(">IQ", session, counter) + body + TAG


def data(room, kind, payload):
    return struct.pack(">IB", room, kind) + payload


def write(folder, name, content):
    os.makedirs(os.path.join(HERE, folder), exist_ok=True)
    with open(os.path.join(HERE, folder, name), "wb") as f:
        f.write(content)


def server_seeds():
    two_members = (rec(0, hello(7, ticket(100, 7, nonce=1), 9)) +
                   rec(1, hello(7, ticket(200, 7, nonce=2), 11, offers=1)) +
                   rec(0, sealed(0x13, 1, 1, b"")) +
                   rec(1, sealed(0x13, 2, 1, b"")))
    write("server", "join_forward_leave", two_members +
          rec(0, sealed(0x10, 1, 2, data(7, 1, b"audio"))) +
          rec(1, sealed(0x10, 2, 2, data(7, 0, b"video" * 80))) +
          rec(0, sealed(0x10, 1, 2, data(7, 1, b"replayed"))) +
          rec(0, sealed(0x11, 1, 3, struct.pack(">I", 8) + ticket(100, 8, nonce=3))) +
          rec(0, sealed(0x12, 1, 4, struct.pack(">I", 7))) +
          rec(1, sealed(0x14, 2, 3, b"")))
    write("server", "timeout", two_members + tick(95) + rec(0, sealed(0x13, 1, 2, b"")) +
          tick(10) + tick(60))
    write("server", "refusals",
          rec(0, hello(7, ticket(100, 8), 9)) +             # wrong room
          rec(1, hello(7, ticket(100, 7, expiry=10), 11)) +  # expired
          rec(2, hello(7, ticket(100, 7, nonce=5), 13, offers=0xFF)) +
          rec(3, hello(7, ticket(100, 7, nonce=5), 15)) +    # replayed
          rec(2, hello(7, ticket(100, 7, nonce=5), 13, offers=0xFF)))  # retransmitted
    write("server", "junk", rec(0, b"\x01") + rec(1, bytes(40)) +
          rec(2, sealed(0x10, 77, 1, data(7, 1, b"x"))) + rec(3, b"\x10\x01\x00\x00" * 20))


def client_seeds():
    room_list = struct.pack(">IBH", 7, 0, 2) + struct.pack(">II", 100, 200)
    write("client", "messages",
          rec(0, sealed(0x02, 5, 0, struct.pack(">IBB", 7, 0, 1))) +
          rec(0, sealed(0x21, 5, 1, room_list)) +
          rec(0, sealed(0x22, 5, 2, struct.pack(">IIB", 7, 300, 0))) +
          rec(0, sealed(0x20, 5, 3, struct.pack(">IIB", 7, 300, 1) + b"payload")) +
          rec(0, sealed(0x20, 5, 3, struct.pack(">IIB", 7, 300, 1) + b"replay")) +
          rec(0, sealed(0x22, 5, 90, struct.pack(">IIB", 7, 300, 3))) +
          rec(0, sealed(0x23, 5, 4, b"")))
    write("client", "malformed",
          rec(0, sealed(0x21, 5, 1, struct.pack(">IBH", 7, 0, 3) + bytes(4))) +
          rec(0, sealed(0x20, 5, 2, bytes(3))) + rec(0, bytes(10)) + rec(0, bytes(1500)) +
          rec(0, sealed(0x02, 5, 3, struct.pack(">IBB", 7, 0, 9))) +  # unknown AEAD
          rec(0, sealed(0x02, 5, 4, struct.pack(">IB", 7, 0))))       # welcome too short


if __name__ == "__main__":
    server_seeds()
    client_seeds()
