#!/usr/bin/env python3
"""Seeds of fuzz_sensors: byte 0 even = IMU table (bit 1: 8-byte reference duration follows), odd = WAV."""
import os, struct, sys
out = sys.argv[1]
def imu(name, text, duration=None):
    body = text.encode("utf-8") if isinstance(text, str) else text
    head = bytes([0]) if duration is None else bytes([2]) + struct.pack("<d", duration)
    open(os.path.join(out, "imu_" + name), "wb").write(head + body)
def wav(name, body):
    open(os.path.join(out, "wav_" + name), "wb").write(bytes([1]) + body)
H = "timestamp,acc_x,acc_y,acc_z,gyro_x,gyro_y,gyro_z\n"
rows = "".join(f"{i*5000000},{i*0.1:.3f},-9.81,0.5,0.01,-0.02,{i}\n" for i in range(12))
imu("ns", H + rows)
imu("ns_duration", H + rows, 0.055)
imu("ms_crlf", (H + "".join(f"{i*5},1,2,3,4,5,6\n" for i in range(8))).replace("\n", "\r\n"))
imu("cr", (H + "".join(f"{i}.25,1,2,3,4,5,6\n" for i in range(5))).replace("\n", "\r"))
imu("reordered_bom", "\ufeff Gyro_Z ,x, ACC_X,acc_y,acc_z,gyro_x,gyro_y,Timestamp\n6,9,1,2,3,4,5,100\n6,9,1,2,3,4,5,200\n")
imu("skips", H + "0,1,2,3,4,5,6\n1,1,2,3\n2,a,2,3,4,5,6\n3,nan,2,3,4,5,6\n4,inf,2,3,4,5,6\n1,1,2,3,4,5,6\n\n  \n+5, 1e3 ,-.5,1.,2E-2,0,-0\n")
imu("blank_header", "\n" + rows)
imu("missing_column", "timestamp,acc_x,acc_y,acc_z,gyro_x,gyro_y\n1,2,3,4,5,6\n")
imu("bad_utf8", H + "0,1,2,3,4,5,6\n1,1,2,3,4,5,\xff6\n".encode("latin-1").decode("latin-1"))
open(os.path.join(out, "imu_bad_utf8"), "wb").write(bytes([0]) + H.encode() + b"0,1,2,3,4,5,6\n1,1,2,3,4,5,\xc3\x286\n")
imu("unicode_space", H + "0,\u00a01\u3000,2,3,4,5,6\n1,1,2,3,4,5,6\n", 1e-3)
imu("one_row", H + "42,1,2,3,4,5,6")
imu("huge_numbers", H + "1e-400,1e400,2,3,4,5,6\n1e308,1,2,3,4,5,6\n-1e308,1,2,3,4,5,6\n")

def fmt(code, ch, rate, bits, align=None, extra=b""):
    align = ch * (bits // 8) if align is None else align
    body = struct.pack("<HHIIHH", code, ch, rate, rate * align, align, bits) + extra
    return b"fmt " + struct.pack("<I", len(body)) + body
def chunk(cid, data):
    return cid + struct.pack("<I", len(data)) + data + (b"\0" if len(data) % 2 else b"")
def riff(*chunks):
    body = b"WAVE" + b"".join(chunks)
    return b"RIFF" + struct.pack("<I", len(body)) + body
pcm16 = struct.pack("<8h", 0, 16384, -32768, 32767, 100, -100, 8192, -8192)
wav("pcm16_stereo", riff(fmt(1, 2, 8000, 16), chunk(b"data", pcm16)))
wav("pcm8", riff(fmt(1, 1, 8000, 8), chunk(b"data", bytes([0, 128, 255, 64, 192]))))
wav("pcm24", riff(fmt(1, 1, 8000, 24), chunk(b"data", b"\x00\x00\x80\xff\xff\x7f\x00\x00\x40")))
wav("pcm32", riff(fmt(1, 1, 8000, 32), chunk(b"data", struct.pack("<3i", -2**31, 2**30, 2**31 - 1))))
wav("float", riff(fmt(3, 1, 8000, 32), chunk(b"data", struct.pack("<5f", 0.5, -2.0, float("nan"), float("inf"), -0.25))))
wav("float16", riff(fmt(3, 1, 8000, 16), chunk(b"data", pcm16)))
wav("extensible", riff(fmt(0xFFFE, 2, 8000, 16, extra=b"\x16\x00" + bytes(22)), chunk(b"data", pcm16)))
wav("odd_chunk", riff(fmt(1, 1, 8000, 16), chunk(b"LIST", b"abc"), chunk(b"data", pcm16)))
wav("data_past_end", riff(fmt(1, 1, 8000, 16)) + b"data" + struct.pack("<I", 1000) + pcm16)
wav("short_fmt", riff(b"fmt " + struct.pack("<I", 14) + bytes(14), chunk(b"data", pcm16)))
wav("non_ascii_id", riff(fmt(1, 1, 8000, 16), chunk(b"d\xe4ta", pcm16)))
wav("no_data", riff(fmt(1, 1, 8000, 16)))
wav("data_first", riff(chunk(b"data", pcm16), fmt(1, 4, 100, 16)))
wav("two_fmt", riff(fmt(1, 1, 8000, 8), fmt(1, 1, 8000, 16), chunk(b"data", pcm16)))
wav("rifx", b"RIFX" + riff(fmt(1, 1, 8000, 16))[4:])
wav("many_frames", riff(fmt(1, 1, 1000, 8), chunk(b"data", bytes((i * 37) & 0xFF for i in range(2000)))))
