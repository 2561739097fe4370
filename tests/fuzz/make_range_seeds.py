#!/usr/bin/env python3
"""Writes the hand-made seeds of fuzz_range_header: a video length (8 bytes, big-endian) and a range header value.

    make_range_seeds.py OUTDIR    → OUTDIR/range_header/*

The kept corpus in corpus/ is what libFuzzer's -merge=1 kept of these and of what the fuzzer found.
"""
import os
import struct
import sys

INT64_MAX = 2**63 - 1
UINT64_MAX = 2**64 - 1


def seed(length, header):
    if isinstance(header, str):
        header = header.encode("utf-8")
    return struct.pack(">Q", length) + header


def range_header_seeds():
    yield "whole_1000", seed(1000, "bytes=0-")
    yield "whole_1", seed(1, "bytes=0-")
    yield "first_byte", seed(1000, "bytes=0-0")
    yield "middle", seed(1000, "bytes=10-20")
    yield "same_byte", seed(1000, "bytes=5-5")
    yield "last_by_start", seed(1000, "bytes=999-")
    yield "start_at_length", seed(1000, "bytes=1000-")
    yield "end_before_start", seed(1000, "bytes=5-2")
    yield "end_past_file", seed(1000, "bytes=0-999999999999")
    yield "leading_zeros", seed(1000, "bytes=0005-000000000000000000000009")
    yield "suffix_1", seed(1000, "bytes=-1")
    yield "suffix_length", seed(1000, "bytes=-1000")
    yield "suffix_larger", seed(1000, "bytes=-1001")
    yield "suffix_0", seed(1000, "bytes=-0")
    yield "first_too_large", seed(UINT64_MAX, "bytes=%d-" % (INT64_MAX + 1))
    yield "largest_first", seed(UINT64_MAX, "bytes=%d-" % INT64_MAX)
    yield "last_too_large", seed(1000, "bytes=0-%d" % (INT64_MAX + 1))
    yield "largest_last", seed(UINT64_MAX, "bytes=0-%d" % INT64_MAX)
    yield "suffix_too_large", seed(1000, "bytes=-%d" % (INT64_MAX + 1))
    yield "largest_suffix", seed(INT64_MAX + 5, "bytes=-%d" % INT64_MAX)
    yield "twenty_nines", seed(UINT64_MAX, "bytes=99999999999999999999-")
    yield "length_0", seed(0, "bytes=0-0")
    yield "short_length", b"\x03"
    yield "empty_value", seed(1000, "")
    for label, header in [("unit_only", "bytes="), ("dash_only", "bytes=-"), ("no_dash", "bytes=5"),
                          ("other_unit", "items=0-5"), ("capitals", "Bytes=0-5"), ("no_equals", "bytes 0-5"),
                          ("space_after", "bytes=0-5 "), ("space_inside", "bytes=0 -5"), ("line_feed", "bytes=0-5\n"),
                          ("two_ranges", "bytes=0-5,10-20"), ("two_dashes", "bytes=0--5"), ("plus", "bytes=+5-9"),
                          ("fullwidth_digit", "bytes=\uff10-5"), ("arabic_digit", "bytes=0-\u0665")]:
        yield "bad_" + label, seed(1000, header)
    yield "bad_nul", seed(1000, b"bytes=0\0-5")
    yield "bad_high_bytes", seed(1000, b"bytes=\xff\xfe-\x80")


def main():
    out = os.path.join(sys.argv[1], "range_header")
    os.makedirs(out, exist_ok=True)
    for name, data in range_header_seeds():
        with open(os.path.join(out, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
