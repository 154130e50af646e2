#!/usr/bin/env python3
"""Writes the raw twin of a stored encoder output kept as a NumPy .npz archive.

    python3 python/convert_npz_to_raw.py [IN.npz [OUT.raw]]

tailcheck (and the post-processing's stored-output loader) never opens an
archive: it reads the file of the same name with its first ".npz" replaced by
".raw" (".raw" appended when the name has none), which must hold exactly
644 frames of 248 values as little-endian float32, no header (638848 bytes).
This tool writes that file from the archive's array.

IN defaults to python/ref_result/sa1_oru_encoder_output.npz under the project
root, OUT to IN's raw twin as the loader names it. The archive must hold one
array (or one named "encoder_output" or "output") of a floating-point type
with 644 x 248 values (a leading axis of 1 is fine); it is read with the
standard library alone (zipfile and the .npy header), never unpickled.
Exit status 0, or 1 after a line on standard error.
"""

import ast
import os
import struct
import sys
import zipfile
from array import array

FRAMES = 644
DIMS = 248
VALUES = FRAMES * DIMS
# An archive member larger than this is no encoder output of 644 x 248 values
# in any floating-point type: refused before it is read.
MEMBER_LIMIT = 64 << 20

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DEFAULT_INPUT = os.path.join(ROOT, "python", "ref_result", "sa1_oru_encoder_output.npz")
PREFERRED_NAMES = ("encoder_output", "output")


class ConvertError(Exception):
    pass


def raw_twin(name):
    """The loader's mapping: the first ".npz" becomes ".raw" and the name ends there."""
    at = name.find(".npz")
    return name[:at] + ".raw" if at >= 0 else name + ".raw"


def parse_npy(data, what):
    """(values as a list of floats in C order, shape) of one .npy member."""
    if data[:6] != b"\x93NUMPY" or len(data) < 10:
        raise ConvertError(f"{what} is not a .npy array")
    major = data[6]
    if major == 1:
        (header_len,) = struct.unpack_from("<H", data, 8)
        start = 10
    elif major in (2, 3):
        if len(data) < 12:
            raise ConvertError(f"{what}: truncated .npy header")
        (header_len,) = struct.unpack_from("<I", data, 8)
        start = 12
    else:
        raise ConvertError(f"{what}: .npy format version {major} is not known")
    if start + header_len > len(data):
        raise ConvertError(f"{what}: truncated .npy header")
    try:
        header = ast.literal_eval(data[start:start + header_len].decode("latin1"))
        descr = header["descr"]
        fortran = bool(header["fortran_order"])
        shape = tuple(int(n) for n in header["shape"])
    except (ValueError, SyntaxError, KeyError, TypeError) as e:
        raise ConvertError(f"{what}: unreadable .npy header ({e})")
    if not isinstance(descr, str) or len(descr) < 3 or descr[1] != "f" or descr[2:] not in ("4", "8"):
        raise ConvertError(f"{what}: element type {descr!r} is not float32 or float64")
    order = descr[0]
    if order not in "<>|=":
        raise ConvertError(f"{what}: unknown byte order in {descr!r}")
    count = 1
    for n in shape:
        if n < 0:
            raise ConvertError(f"{what}: negative dimension in shape {shape}")
        count *= n
    if count != VALUES:
        raise ConvertError(f"{what} holds {count} values of shape {shape}; tailcheck reads exactly "
                           f"{FRAMES} x {DIMS} = {VALUES}")
    body = data[start + header_len:]
    values = array("f" if descr[2:] == "4" else "d")
    if len(body) < count * values.itemsize:
        raise ConvertError(f"{what}: {len(body)} bytes of data, {count * values.itemsize} expected")
    values.frombytes(body[:count * values.itemsize])
    big = order == ">" or (order in "|=" and sys.byteorder == "big")
    if big != (sys.byteorder == "big"):
        values.byteswap()
    if fortran and len(shape) > 1:
        values = to_c_order(values, shape)
    return values, shape


def to_c_order(values, shape):
    """The values of a Fortran-ordered array in C order."""
    out = array(values.typecode, bytes(len(values) * values.itemsize))
    # Stride of each axis in the Fortran layout.
    fstride = []
    s = 1
    for n in shape:
        fstride.append(s)
        s *= n
    index = [0] * len(shape)
    for c in range(len(values)):
        out[c] = values[sum(i * st for i, st in zip(index, fstride))]
        for axis in range(len(shape) - 1, -1, -1):
            index[axis] += 1
            if index[axis] < shape[axis]:
                break
            index[axis] = 0
    return out


def read_archive(path):
    try:
        archive = zipfile.ZipFile(path)
    except (OSError, zipfile.BadZipFile) as e:
        raise ConvertError(f"cannot read {path} as an .npz archive: {e}")
    with archive:
        members = [m for m in archive.infolist() if m.filename.endswith(".npy")]
        if not members:
            raise ConvertError(f"{path} holds no array")
        if len(members) > 1:
            named = [m for m in members if m.filename[:-4] in PREFERRED_NAMES]
            if not named:
                names = ", ".join(m.filename[:-4] for m in members)
                raise ConvertError(f"{path} holds several arrays ({names}); none is named "
                                   f"{' or '.join(PREFERRED_NAMES)}")
            members = named[:1]
        member = members[0]
        if member.file_size > MEMBER_LIMIT:
            raise ConvertError(f"{path}: array {member.filename} is {member.file_size} bytes, far more than "
                               f"{FRAMES} x {DIMS} values")
        try:
            data = archive.read(member)
        except (OSError, zipfile.BadZipFile, RuntimeError) as e:
            raise ConvertError(f"cannot read array {member.filename} of {path}: {e}")
    return parse_npy(data, f"{path}:{member.filename}")


def main(argv):
    if len(argv) > 3 or (len(argv) > 1 and argv[1] in ("-h", "--help")):
        print(__doc__.strip())
        return 0 if len(argv) > 1 and argv[1] in ("-h", "--help") else 1
    source = argv[1] if len(argv) > 1 else DEFAULT_INPUT
    target = argv[2] if len(argv) > 2 else raw_twin(source)
    try:
        values, shape = read_archive(source)
        try:
            out = array("f", values) if values.typecode != "f" else values
        except OverflowError:
            raise ConvertError(f"{source} holds a value beyond the float32 range")
        if sys.byteorder == "big":
            out.byteswap()
        with open(target, "wb") as f:
            out.tofile(f)
    except ConvertError as e:
        print(f"error: {e}", file=sys.stderr)
        return 1
    except OSError as e:
        print(f"error: cannot write {target}: {e}", file=sys.stderr)
        return 1
    print(f"wrote {target}: {FRAMES} x {DIMS} float32 values from {source} (shape {shape})")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
