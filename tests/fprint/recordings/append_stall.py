#!/usr/bin/python3
"""Writes a copy of a usbmon recording (pcapng, as libfprint's suite keeps them) with one more
transfer at its end: a repeat of one recorded submit that the device answers with a stall.

    append_stall.py SOURCE.pcapng PACKET OUTPUT.pcapng

PACKET is the index (from 0) of the recorded submit to repeat. umockdev leaves a transfer that
its recording does not hold pending until the driver's own timeout gives up on it (uru4000: 5 s);
one that the recording stalls fails at once, as a reader that went wrong after its one capture.
"""

import struct
import sys

EPB = 6  # enhanced packet block
USB_HEADER = 64  # usbmon's mmapped header: the packet's first bytes
EPIPE = 32


def blocks(data):
    offset = 0
    while offset < len(data):
        kind, length = struct.unpack_from("<II", data, offset)
        if length < 12 or offset + length > len(data):
            raise SystemExit("append_stall.py: a block at %d runs past the file" % offset)
        yield kind, data[offset:offset + length]
        offset += length


def packet_block(interface, stamp_us, packet):
    pad = (-len(packet)) % 4
    body = struct.pack("<IIIII", interface, stamp_us >> 32, stamp_us & 0xFFFFFFFF, len(packet),
                       len(packet)) + packet + b"\0" * pad
    return struct.pack("<II", EPB, 12 + len(body)) + body + struct.pack("<I", 12 + len(body))


def main():
    if len(sys.argv) != 4:
        raise SystemExit(__doc__)
    source, index, output = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    data = open(source, "rb").read()
    packets = []
    for kind, block in blocks(data):
        if kind == EPB:
            interface, high, low, captured = struct.unpack_from("<IIII", block, 8)
            packets.append((interface, (high << 32) | low, block[28:28 + captured]))
    interface, _, submit = packets[index]
    if len(submit) < USB_HEADER or submit[8:9] != b"S":
        raise SystemExit("append_stall.py: packet %d is not a submit" % index)
    # A new URB id, a moment after the recording's last packet, so nothing recorded answers it.
    used = {struct.unpack_from("<Q", p[2], 0)[0] for p in packets}
    urb = next(u for u in range(0x40, 1 << 16, 0x40) if u not in used)
    stamp = max(p[1] for p in packets) + 1000
    submit = bytearray(submit)
    struct.pack_into("<Q", submit, 0, urb)
    seconds, micros = divmod(stamp, 1000000)
    struct.pack_into("<qi", submit, 16, seconds, micros)
    stall = bytearray(submit[:USB_HEADER])
    stall[8:9] = b"C"
    stall[14:16] = b"-\0"  # no setup packet, no data
    struct.pack_into("<qi", stall, 16, *divmod(stamp + 1, 1000000))
    struct.pack_into("<iII", stall, 28, -EPIPE, 0, 0)  # status, urb_len, data_len
    stall[40:48] = bytes(8)
    with open(output, "wb") as out:
        out.write(data + packet_block(interface, stamp, bytes(submit)) +
                  packet_block(interface, stamp + 1, bytes(stall)))


if __name__ == "__main__":
    main()
