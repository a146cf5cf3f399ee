# Rewrites an object-sync patch (three Snappy-framed streams) as a bsdiff
# patch (three bzip2 blocks) so bspatch can apply the same delta.
# usage: to_bsdiff.py IN OUT
import bz2
import sys

import crcmod.predefined
import snappy.snappy

# Debian's python3-snappy 0.5.3 cannot compute CRC-32C on Python 3.11.
snappy.snappy._crc32c = crcmod.predefined.mkCrcFun('crc-32c')


def offtin(b):
    v = int.from_bytes(b[:7] + bytes([b[7] & 0x7F]), 'little')
    return -v if b[7] & 0x80 else v


def offtout(v):
    b = bytearray(abs(v).to_bytes(8, 'little'))
    if v < 0:
        b[7] |= 0x80
    return bytes(b)


def unframe(data):
    d = snappy.snappy.StreamDecompressor()
    out = d.decompress(data)
    d.flush()
    return out


src = open(sys.argv[1], 'rb').read()
assert src[:8] == b'SNDIF40\0', 'not an object-sync patch'
clen, dlen, new_size = offtin(src[8:16]), offtin(src[16:24]), offtin(src[24:32])
ctrl = bz2.compress(unframe(src[32:32 + clen]))
diff = bz2.compress(unframe(src[32 + clen:32 + clen + dlen]))
extra = bz2.compress(unframe(src[32 + clen + dlen:]))
with open(sys.argv[2], 'wb') as out:
    out.write(b'BSDIFF40' + offtout(len(ctrl)) + offtout(len(diff)) + offtout(new_size))
    out.write(ctrl + diff + extra)
