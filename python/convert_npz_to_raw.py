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
(Ctrl-C, Ctrl-\\, kill, kill -ABRT, a closed terminal) leaves the older file
as it was and no temporary file behind. The other fault signals (kill -SEGV,
-BUS, -FPE, -ILL, -TRAP, -SYS) end it at once and leave the temporary file.
The new file keeps the older one's mode, its extended attributes (its ACL
among them), and its owner and group where the run may give it those; a link
at OUT stays a link, to the new file. An older copy that may be written but
not replaced (another user's file, one whose attributes the run cannot give
a new file, a folder that takes no new file) is written in its place instead,
every signal that would end the run held off until it is done (SIGKILL
aside); the room for the new data is reserved first, so that a full disk
fails with the older text whole.

OUT named as a descriptor the shell opened on a file (/dev/stdout, /dev/fd/N,
/proc/self/fd/N, or a link to one of them: `/dev/stdout >> run.log`,
`/dev/fd/5` with `exec 5<> F`) is written through that descriptor, as the
shell's own commands write it: in append mode after what the file holds,
otherwise where the descriptor stands, the file then ending where the data
ends. The file itself is never replaced; a descriptor open only for reading
(`/dev/fd/3` with `3< F`, `/dev/stdin` with `< F`) is refused with a line.
A device or a pipe at OUT is written straight; a named pipe that no reader opens within 5 seconds is
refused with a line. When OUT is standard output's file (or pipe), the
closing "wrote" line goes to standard error, so that OUT holds the data
alone; with standard error closed (`2>&-`) it goes nowhere.

IN and OUT are names: a lone "-" is a file of that name, and a file whose name
begins with "-" is named with its folder (./-x); --help (or -h) anywhere
prints this text. OUT may not be IN itself (also through another path or a
link).

Exit status 0; 1 after a line on standard error (an archive that cannot be
converted, an OUT that cannot be written); 2 for an option it does not know,
more than two names, or an OUT that is IN.
"""

import ast
import errno
import fcntl
import os
import re
import signal
import stat
import struct
import sys
import tempfile
import time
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
# How long a named pipe at OUT is waited on for its reader, and how often it
# is tried meanwhile (the other tools wait as long).
READER_WAIT_SECONDS = 5.0
READER_POLL_SECONDS = 0.01
# Links followed at most from OUT to its file.
MAX_LINKS = 40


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
    """The older copy, written in its place (or through the descriptor the
    shell opened on it), could not take the whole file."""

    def __init__(self, error, how="in its place (its folder takes no new file, or another user owns it)",
                 unreserved=False):
        super().__init__(error)
        self.error = error
        self.how = how
        self.unreserved = unreserved


class Stopped(Exception):
    """A stop signal arrived while OUT was being written."""

    def __init__(self, signum):
        super().__init__(signum)
        self.signum = signum


def signals_named(*names):
    return {getattr(signal, n) for n in names if hasattr(signal, n)}


# Signals whose default ends the process and that come from outside it or
# from the system (Ctrl-C, Ctrl-\, kill, a closed terminal, timers, limits),
# the real-time ones among them, and SIGABRT (`kill -ABRT`; an abort of the
# interpreter itself ends it before any handler of Python code runs). Python
# itself ignores SIGPIPE and SIGXFSZ (a write then fails with an error
# instead). The other fault signals keep their default: a Python handler
# returns to the faulting instruction, which faults again.
STOP_SIGNALS = signals_named("SIGINT", "SIGTERM", "SIGHUP", "SIGQUIT", "SIGPIPE", "SIGALRM", "SIGUSR1", "SIGUSR2",
                             "SIGXCPU", "SIGXFSZ", "SIGVTALRM", "SIGPROF", "SIGIO", "SIGPWR", "SIGSTKFLT", "SIGABRT")
if hasattr(signal, "SIGRTMIN"):
    STOP_SIGNALS |= set(range(signal.SIGRTMIN, signal.SIGRTMAX + 1))
# Held while a file is written in its place: those and the signals of faults
# (sent from outside; a fault of the run itself ends it whatever the mask).
HELD_SIGNALS = STOP_SIGNALS | signals_named("SIGILL", "SIGTRAP", "SIGABRT", "SIGBUS", "SIGFPE", "SIGSEGV", "SIGSYS")


def on_stop(signum, frame):
    raise Stopped(signum)


def handle_stop_signals():
    """Turns the stop signals into Stopped, so that a temporary file is removed
    before the run ends; a signal the caller set to be ignored stays so."""
    for signum in STOP_SIGNALS:
        current = signal.getsignal(signum)
        if current in (signal.SIG_DFL, signal.default_int_handler):
            signal.signal(signum, on_stop)


def reserve_room(fd, length):
    """Reserves the room for `length` bytes in the file `fd` before any byte
    of it is overwritten, so that a full disk cannot stop the write half-way.
    True once reserved, False where the file system cannot reserve; OSError,
    the file as it was, when there is no room."""
    size = os.fstat(fd).st_size
    if length <= size:
        return True
    try:
        os.posix_fallocate(fd, 0, length)
        return True
    except OSError as e:
        try:
            os.ftruncate(fd, size)  # what a partial reservation added goes again
        except OSError:
            pass
        if e.errno in (errno.EOPNOTSUPP, errno.ENOSYS, errno.EINVAL):
            return False
        raise OSError(e.errno, f"there is no room for the new data in the older copy ({e.strerror})")


def write_in_place(path, data):
    """Writes `data` into the existing file at `path` (which keeps its owner,
    mode and links), every signal that would end the run held off until the
    file holds all of it. OSError when nothing of it was overwritten,
    InPlaceFailed once it may hold part of the new data."""
    blocked = signal.pthread_sigmask(signal.SIG_BLOCK, HELD_SIGNALS)
    try:
        with open(path, "r+b") as f:
            reserved = reserve_room(f.fileno(), len(data))
            try:
                f.write(data)
                f.truncate()
                f.flush()
                os.fsync(f.fileno())
            except OSError as e:
                raise InPlaceFailed(e, unreserved=not reserved)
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


def descriptor_link(name):
    """The number of this process's descriptor that the link `name` stands
    for (/proc/self/fd/N, and /dev/fd/N or /dev/stdout through it), or None."""
    base = os.path.basename(name)
    if not base.isdigit() or not base.isascii():
        return None
    folder = os.path.realpath(os.path.dirname(name) or ".")
    m = re.fullmatch(r"/proc/(\d+)(?:/task/\d+)?/fd", folder)
    return int(base) if m and int(m.group(1)) == os.getpid() else None


def own_descriptor(path):
    """The first of this run's descriptors that `path` leads through on its
    links (/dev/stdout, /dev/fd/N, /proc/self/fd/N, a link to one of them),
    or None."""
    name = path
    for _ in range(MAX_LINKS):
        try:
            if not stat.S_ISLNK(os.lstat(name).st_mode):
                return None
            fd = descriptor_link(name)
            if fd is not None:
                return fd
            link = os.readlink(name)
        except OSError:
            return None
        name = link if os.path.isabs(link) else os.path.join(os.path.dirname(name), link)
    return None


def given_descriptor(path):
    """The descriptor the shell opened that `path` names, when it is open for
    writing on the regular file `path` leads to; else None. OSError for one
    open only for reading on that file (`3< F` named as /dev/fd/3): no
    output goes there, and F is not replaced through the descriptor's link."""
    fd = own_descriptor(path)
    if fd is None:
        return None
    try:
        flags = fcntl.fcntl(fd, fcntl.F_GETFL)
        given = os.fstat(fd)
        end = os.stat(path)
    except OSError:
        return None
    if not stat.S_ISREG(given.st_mode) or (given.st_dev, given.st_ino) != (end.st_dev, end.st_ino):
        return None
    if flags & os.O_ACCMODE == os.O_RDONLY:
        raise OSError(errno.EBADF, "the descriptor it names is open only for reading")
    return fd


def write_all(fd, data):
    view = memoryview(data)
    while view:
        view = view[os.write(fd, view):]


def write_through(fd, data):
    """Writes `data` through the run's descriptor `fd`, as the shell's own
    commands write it: in append mode at the end, otherwise where it stands,
    the file then ending where the data ends (`exec 5<> F` over a longer F
    leaves none of its tail)."""
    sys.stdout.flush()  # what the run printed to it before comes first
    try:
        write_all(fd, data)
        if not fcntl.fcntl(fd, fcntl.F_GETFL) & os.O_APPEND:
            at = os.lseek(fd, 0, os.SEEK_CUR)
            if at < os.fstat(fd).st_size:
                os.ftruncate(fd, at)
    except OSError as e:
        raise InPlaceFailed(e, "through the descriptor the shell opened on it")


def write_straight(target, data):
    """Writes `data` to the device or pipe at `target`. A named pipe nothing
    reads yet is waited on for READER_WAIT_SECONDS, as any writer waits for
    its reader, then refused; a stop signal during the wait ends the run."""
    deadline = time.monotonic() + READER_WAIT_SECONDS
    while True:
        try:
            fd = os.open(target, os.O_WRONLY | os.O_NONBLOCK | os.O_CLOEXEC)
            break
        except OSError as e:
            if e.errno != errno.ENXIO:
                raise
            if time.monotonic() >= deadline:
                raise OSError(errno.ENXIO, f"a named pipe that nothing reads is in its place (no reader opened it "
                                           f"within {READER_WAIT_SECONDS:.0f} seconds)")
            time.sleep(READER_POLL_SECONDS)
    try:
        os.set_blocking(fd, True)
        write_all(fd, data)
    finally:
        os.close(fd)


def is_stdout(target):
    """Whether `target` is standard output's file or pipe: the data written
    there would have the run's console lines among it. A device named
    directly (/dev/null beside `> /dev/null`) is not, unless named through
    standard output's own link."""
    try:
        out = os.fstat(1)
        end = os.stat(target)
    except OSError:
        return False
    if (out.st_dev, out.st_ino) != (end.st_dev, end.st_ino):
        return False
    if stat.S_ISCHR(end.st_mode) or stat.S_ISBLK(end.st_mode):
        return own_descriptor(target) == 1
    return True


def same_file(a, b):
    """Whether `a` and `b` both exist and are one file (through any path,
    hard link or link)."""
    try:
        sa, sb = os.stat(a), os.stat(b)
    except OSError:
        return False
    return (sa.st_dev, sa.st_ino) == (sb.st_dev, sb.st_ino)


def write_whole(target, data):
    """Writes `data` to `target` whole or not at all (see the module's text).
    OSError when it cannot; what was at `target` is then as it was, unless
    the message says otherwise."""
    fd = given_descriptor(target)
    if fd is not None:
        # A file the shell opened for the run: another name put in its place
        # would take it from under the shell and whoever else writes it.
        write_through(fd, data)
        return
    try:
        end = os.stat(target)
    except FileNotFoundError:
        end = None
    if end is not None and stat.S_ISDIR(end.st_mode):
        raise OSError(errno.EISDIR, "a folder of that name is in its place")
    if end is not None and (stat.S_ISCHR(end.st_mode) or stat.S_ISBLK(end.st_mode) or stat.S_ISFIFO(end.st_mode)):
        # A device or a pipe takes the bytes as they come: nothing to replace.
        write_straight(target, data)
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


# Set once OUT is known: whether it is standard output's file or pipe.
data_on_stdout = False


def say(text, to):
    """Prints a console line on `to` (standard output or error). Where
    standard error cannot be had (closed: None), its lines go to standard
    output, unless the data goes there: then they go nowhere."""
    if to is None:
        if data_on_stdout or sys.stdout is None:
            return
        to = sys.stdout
    try:
        print(text, file=to)
        to.flush()
    except OSError:
        pass  # standard error open only for reading takes no line


def main(argv):
    """Runs the converter; a stop signal (from its start) ends it as the
    signal would, the temporary file removed."""
    # The handlers are set with the stop signals held, so that a stop while
    # they are set comes once the run can clean up after it.
    blocked = signal.pthread_sigmask(signal.SIG_BLOCK, STOP_SIGNALS)
    try:
        try:
            handle_stop_signals()
        finally:
            signal.pthread_sigmask(signal.SIG_SETMASK, blocked)
        return convert(argv)
    except Stopped as e:
        # Ended as the signal would end it, the temporary file removed.
        signal.signal(e.signum, signal.SIG_DFL)
        signal.pthread_sigmask(signal.SIG_UNBLOCK, [e.signum])
        os.kill(os.getpid(), e.signum)
        return 128 + e.signum


def convert(argv):
    global data_on_stdout
    args = argv[1:]
    if "-h" in args or "--help" in args:
        print(__doc__.strip())
        return 0
    # A lone "-" is a name, as for the other tools.
    unknown = [a for a in args if a.startswith("-") and a != "-"]
    if unknown or len(args) > 2:
        if unknown and unknown[0] == "--":
            say("error: unknown option -- (there are no options to end: name a file whose name begins with '-' "
                "with its folder, ./-x)", sys.stderr)
        elif unknown:
            say(f"error: unknown option {unknown[0]} (name a file that begins with '-' as ./{unknown[0]})",
                sys.stderr)
        say(USAGE, sys.stderr)
        return 2
    source = args[0] if args else DEFAULT_INPUT
    target = args[1] if len(args) > 1 else raw_twin(source)
    if same_file(target, source):
        say(f"error: the output {target} is the input {source} (the same file): writing it would destroy the "
            f"archive; name another output", sys.stderr)
        return 2
    # Data on standard output gets no console line among it.
    data_on_stdout = is_stdout(target)
    console = sys.stderr if data_on_stdout else sys.stdout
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
        say(f"error: {e}", sys.stderr)
        return 1
    except OSError as e:
        reason = e.strerror or str(e)
        say(f"error: cannot write {target}: {reason}; {target} is not written by this run "
            f"(what is there is left as it was)", sys.stderr)
        return 1
    except InPlaceFailed as e:
        reason = e.error.strerror or str(e.error)
        unreserved = " (its file system could not reserve the room for it first)" if e.unreserved else ""
        say(f"error: cannot write {target}: {reason}; it was written {e.how} and may now be incomplete"
            f"{unreserved}", sys.stderr)
        return 1
    say(f"wrote {target}: {FRAMES} x {DIMS} float32 values from {source} (shape {shape})", console)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
