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

OUT is written whole or not at all: under a temporary name in its folder
(".NAME.XXXXXXXX.tmp"), synced and renamed over the older copy once it is
complete, so that a failed write (a full disk, the file-size limit) or a stop
(Ctrl-C, kill, a closed terminal) leaves the older file as it was and no
temporary file behind. The new file keeps the older one's mode, its extended
attributes (its ACL among them), and its owner and group where the run may
give it those; a link at OUT stays a link, to the new file. An older copy that
may be written but not replaced (another user's file, one whose attributes the
run cannot give a new file, a folder that takes no new file) is written in its
place instead, with Ctrl-C and kill held off until it is done. A device or a
pipe at OUT is written straight.

Exit status 0; 1 after a line on standard error (an archive that cannot be
converted, an OUT that cannot be written); 2 for an option it does not know
or more than two names.
"""

import ast
import errno
import os
import signal
import stat
import struct
import sys
import tempfile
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
USAGE = "usage: python3 python/convert_npz_to_raw.py [IN.npz [OUT.raw]]  (--help: what it does)"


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


class InPlaceFailed(Exception):
    """The older copy, written in its place, could not take the whole file."""

    def __init__(self, error):
        super().__init__(error)
        self.error = error


class Stopped(Exception):
    """A stop signal arrived while OUT was being written."""

    def __init__(self, signum):
        super().__init__(signum)
        self.signum = signum


STOP_SIGNALS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)


def on_stop(signum, frame):
    raise Stopped(signum)


def handle_stop_signals():
    """Turns the stop signals into Stopped, so that a temporary file is removed
    before the run ends; a signal the caller set to be ignored stays so."""
    for signum in STOP_SIGNALS:
        current = signal.getsignal(signum)
        if current in (signal.SIG_DFL, signal.default_int_handler):
            signal.signal(signum, on_stop)


def write_in_place(path, data):
    """Writes `data` into the existing file at `path` (which keeps its owner,
    mode and links), the stop signals held off until the file holds all of it."""
    blocked = signal.pthread_sigmask(signal.SIG_BLOCK, STOP_SIGNALS)
    try:
        with open(path, "r+b") as f:
            f.write(data)
            f.truncate()
            f.flush()
            os.fsync(f.fileno())
    except OSError as e:
        raise InPlaceFailed(e)
    finally:
        signal.pthread_sigmask(signal.SIG_SETMASK, blocked)


def copy_attributes(target, fd):
    """Gives the new file `fd` the extended attributes of `target` that the
    run can read (user attributes, the ACL in system.posix_acl_access,
    security labels) and removes those it got that `target` lacks (an ACL
    inherited from the folder's default ACL). True when the two now hold the
    same attributes."""
    if not hasattr(os, "listxattr"):
        return True  # no extended attributes on this system

    def names(of):
        try:
            return os.listxattr(of)
        except OSError as e:
            if e.errno == errno.ENOTSUP:
                return []
            raise

    try:
        theirs = names(target)
        for name in names(fd):
            if name not in theirs:
                try:
                    os.removexattr(fd, name)
                except OSError as e:
                    if e.errno != errno.ENODATA:
                        raise
        for name in theirs:
            try:
                value = os.getxattr(target, name)
            except OSError as e:
                if e.errno == errno.ENODATA:
                    continue  # gone meanwhile
                raise
            try:
                if os.getxattr(fd, name) == value:
                    continue  # already so (a security label given at creation)
            except OSError:
                pass
            os.setxattr(fd, name, value)
    except OSError:
        return False
    return True


def temp_prefix(name):
    """".NAME." with NAME cut so that the temporary name (8 random characters
    and ".tmp" follow) stays within a folder's limit of 255 bytes a name."""
    return "." + os.fsdecode(os.fsencode(name)[:255 - 2 - 8 - 4]) + "."


def write_whole(target, data):
    """Writes `data` to `target` whole or not at all (see the module's text).
    OSError when it cannot; what was at `target` is then as it was, unless
    the message says otherwise."""
    try:
        end = os.stat(target)
    except FileNotFoundError:
        end = None
    if end is not None and stat.S_ISDIR(end.st_mode):
        raise OSError(errno.EISDIR, "a folder of that name is in its place")
    if end is not None and (stat.S_ISCHR(end.st_mode) or stat.S_ISBLK(end.st_mode) or stat.S_ISFIFO(end.st_mode)):
        # A device or a pipe takes the bytes as they come: nothing to replace.
        with open(target, "wb") as f:
            f.write(data)
        return
    if end is not None and not stat.S_ISREG(end.st_mode):
        raise OSError(errno.EINVAL, "something other than a file is in its place")
    real = os.path.realpath(target)
    if end is not None and not os.access(real, os.W_OK):
        raise OSError(errno.EACCES, "the file there may not be written")
    folder, name = os.path.split(real)
    fd, temp = -1, None
    # The stop signals wait while the temporary file is made, so that a stop
    # finds it either not there or known to the clean-up below.
    blocked = signal.pthread_sigmask(signal.SIG_BLOCK, STOP_SIGNALS)
    try:
        try:
            fd, temp = tempfile.mkstemp(prefix=temp_prefix(name), suffix=".tmp", dir=folder or ".")
        except OSError as e:
            if end is None or e.errno not in (errno.EACCES, errno.EPERM):
                raise
        finally:
            signal.pthread_sigmask(signal.SIG_SETMASK, blocked)
        if temp is None:
            # The folder takes no new file; the older copy may be written.
            write_in_place(real, data)
            return
        copy_at_end = False
        if end is not None:
            if (end.st_uid, end.st_gid) != (os.geteuid(), os.getegid()):
                try:
                    os.fchown(fd, end.st_uid, end.st_gid)
                except OSError:
                    pass
            # The attributes go first: an ACL set on the file sets its mode too.
            same_attributes = copy_attributes(real, fd)
            os.fchmod(fd, stat.S_IMODE(end.st_mode))
            made = os.fstat(fd)
            copy_at_end = not same_attributes or (made.st_uid, made.st_gid, stat.S_IMODE(made.st_mode)) != \
                (end.st_uid, end.st_gid, stat.S_IMODE(end.st_mode))
        else:
            mask = os.umask(0)
            os.umask(mask)
            os.fchmod(fd, 0o666 & ~mask)
        with open(fd, "wb", closefd=False) as f:
            f.write(data)
            f.flush()
            os.fsync(fd)
        if copy_at_end:
            # Another user's file: a new one would not keep its owner.
            write_in_place(real, data)
        else:
            try:
                os.replace(temp, real)
                temp = None
            except OSError as e:
                # Another user's copy in a shared (sticky) folder may be
                # written but not renamed over.
                if e.errno not in (errno.EPERM, errno.EACCES) or end is None:
                    raise
                write_in_place(real, data)
    finally:
        if fd >= 0:
            os.close(fd)
        if temp is not None:
            try:
                os.unlink(temp)
            except OSError:
                pass


def main(argv):
    args = argv[1:]
    if args and args[0] in ("-h", "--help"):
        print(__doc__.strip())
        return 0
    unknown = [a for a in args if a.startswith("-")]
    if unknown or len(args) > 2:
        if unknown:
            print(f"error: unknown option {unknown[0]} (name a file that begins with '-' as ./{unknown[0]})",
                  file=sys.stderr)
        print(USAGE, file=sys.stderr)
        return 2
    source = args[0] if args else DEFAULT_INPUT
    target = args[1] if len(args) > 1 else raw_twin(source)
    handle_stop_signals()
    try:
        values, shape = read_archive(source)
        try:
            out = array("f", values) if values.typecode != "f" else values
        except OverflowError:
            raise ConvertError(f"{source} holds a value beyond the float32 range")
        if sys.byteorder == "big":
            out.byteswap()
        write_whole(target, out.tobytes())
    except ConvertError as e:
        print(f"error: {e}", file=sys.stderr)
        return 1
    except OSError as e:
        reason = e.strerror or str(e)
        print(f"error: cannot write {target}: {reason}; {target} is not written by this run "
              f"(what is there is left as it was)", file=sys.stderr)
        return 1
    except InPlaceFailed as e:
        reason = e.error.strerror or str(e.error)
        print(f"error: cannot write {target}: {reason}; it was written in its place (its folder takes no new "
              f"file, or another user owns it) and may now be incomplete", file=sys.stderr)
        return 1
    except Stopped as e:
        # Ended as the signal would end it, the temporary file removed.
        signal.signal(e.signum, signal.SIG_DFL)
        os.kill(os.getpid(), e.signum)
        return 128 + e.signum
    print(f"wrote {target}: {FRAMES} x {DIMS} float32 values from {source} (shape {shape})")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
