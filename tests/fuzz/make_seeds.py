#!/usr/bin/env python3
"""Writes the hand-made seeds of the two fuzz targets: valid inputs and each rule's near miss.

    make_seeds.py OUTDIR    → OUTDIR/batch_key/*, OUTDIR/block_decrypt/*

The kept corpus in corpus/ is what libFuzzer's -merge=1 kept of these and of what the fuzzers found.
Needs python3-cryptography for AES-GCM.
"""
import os
import struct
import sys

from cryptography.hazmat.primitives.ciphers.aead import AESGCM

HEADER = b"V309BKEY" + bytes([0, 1, 0, 1, 0, 0, 1, 0])
WRAPPED = bytes((i * 7 + 3) & 0xFF for i in range(256))
FULL_BLOCK = 1048592


def iv(n, tail=b"\0\0\0\0"):
    return struct.pack(">Q", 0x1000 + n) + tail


def record(name, iv_bytes, length=None):
    if isinstance(name, str):
        name = name.encode("utf-8")
    return struct.pack(">H", len(name) if length is None else length) + name + iv_bytes


def batch(*records, header=HEADER, wrapped=WRAPPED):
    return header + wrapped + b"".join(records)


def batch_key_seeds():
    ok = record("ch0_video_part1.enc", iv(1))
    yield "valid_one", batch(ok)
    yield "valid_three", batch(ok, record("ch1_video_part1.enc", iv(2)), record("a.ENC", iv(3)))
    yield "valid_unicode", batch(record("摄像头_ch2_video_part0007.enc", iv(4)))
    yield "valid_name_200", batch(record("n" * 196 + ".enc", iv(5)))
    yield "valid_ignored_iv_tail", batch(ok, record("b.enc", iv(2, b"\1\2\3\4")))
    yield "valid_not_previewed", batch(record("xch0_video_part1.enc", iv(1)), record("ch4_video_part1.enc", iv(2)),
                                       record("ch3_video_part.enc", iv(3)), record("ch3_video_part9.mp4.enc", iv(4)))
    yield "valid_huge_segment", batch(record("ch3_video_part" + "9" * 30 + ".enc", iv(6)))
    yield "valid_bom_name", batch(record(b"\xef\xbb\xbfa.enc", iv(7)))
    yield "short_271", batch()[:271]
    yield "no_records_272", batch()
    yield "bad_signature", batch(ok, header=b"V309BKEX" + HEADER[8:])
    yield "bad_version", batch(ok, header=HEADER[:9] + b"\2" + HEADER[10:])
    yield "stray_1", batch(ok) + b"\0"
    yield "stray_2", batch(ok) + b"\0\1"
    yield "stray_14", batch(ok) + b"\0\1" + b"x" * 12
    yield "name_length_0", batch(record(b"", iv(1)))
    yield "name_length_201", batch(record("n" * 197 + ".enc", iv(1)))
    yield "runs_past_end", batch(record("a.enc", iv(1)[:11]))
    yield "length_past_end", batch(record("a.enc", iv(1), length=40))
    for label, name in [("bare_suffix", ".enc"), ("folder_part", "sub/a.enc"), ("backslash", "sub\\a.enc"),
                        ("colon", "c:a.enc"), ("control", "a\x01.enc"), ("delete", "a\x7f.enc"),
                        ("newline", "ch0_video_part1.enc\n"), ("other_suffix", "ch0_video_part1.mp4")]:
        yield "name_" + label, batch(record(name, iv(1)))
    yield "duplicate_case", batch(ok, record("Ch0_video_part1.enc", iv(2)))
    yield "duplicate_iv_prefix", batch(ok, record("b.enc", iv(1, b"\9\9\9\9")))
    for label, raw in [("overlong", b"\xc0\xafa.enc"), ("continuation", b"\x80a.enc"),
                       ("surrogate", b"\xed\xa0\x80a.enc"), ("truncated", b"a.enc\xe6\x91"),
                       ("too_high", b"\xf4\x90\x80\x80a.enc")]:
        yield "utf8_" + label, batch(record(raw, iv(1)))


def block_seed(length, key, nonce, block, key_sel=0, nonce_sel=0):
    return struct.pack(">Q", length) + bytes([key_sel, nonce_sel]) + key + nonce + block


def block_decrypt_seeds():
    key = bytes(range(16))
    nonce = iv(3)[:8] + b"\0\0\0\3"
    gcm = AESGCM(key)
    for n in (1, 15, 16, 17, 100):
        sealed = gcm.encrypt(nonce, bytes((i * 13) & 0xFF for i in range(n)), None)
        yield "valid_%d" % n, block_seed(len(sealed), key, nonce, sealed)
    sealed = gcm.encrypt(nonce, b"plaintext of a block", None)
    yield "bad_tag", block_seed(len(sealed), key, nonce, sealed[:-1] + bytes([sealed[-1] ^ 1]))
    yield "bad_ciphertext", block_seed(len(sealed), key, nonce, bytes([sealed[0] ^ 0x80]) + sealed[1:])
    yield "block_16", block_seed(16, key, nonce, sealed[:16])
    yield "block_0", block_seed(0, key, nonce, b"")
    for length in (0, 16, 17, FULL_BLOCK - 1, FULL_BLOCK, FULL_BLOCK + 1, FULL_BLOCK + 16, FULL_BLOCK + 17,
                   0xFFFFFFFF * FULL_BLOCK + 17, 0xFFFFFFFF * FULL_BLOCK + FULL_BLOCK, 0x100000000 * FULL_BLOCK,
                   0x100000000 * FULL_BLOCK + 17, 2**64 - 1):
        yield "length_%d" % length, block_seed(length, key, nonce, sealed)
    for key_len in (0, 15, 17, 31):
        yield "key_%d" % key_len, block_seed(17, bytes(key_len), nonce, sealed, key_sel=0xE0 + key_len)
    for nonce_len in (0, 11, 13, 16):
        yield "nonce_%d" % nonce_len, block_seed(17, key, bytes(nonce_len), sealed, nonce_sel=0xE0 + nonce_len)


def main():
    out = sys.argv[1]
    for target, seeds in (("batch_key", batch_key_seeds()), ("block_decrypt", block_decrypt_seeds())):
        os.makedirs(os.path.join(out, target), exist_ok=True)
        for name, data in seeds:
            with open(os.path.join(out, target, name), "wb") as f:
                f.write(data)


if __name__ == "__main__":
    main()
