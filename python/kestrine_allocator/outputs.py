"""Output files: checked before a long run starts, and written atomically.

A file is written to a temporary name in its own directory and renamed over the target, so a
crash, a full disk or an interrupt never leaves half a file, and an existing file is replaced
only by a complete one. Missing directories are made only inside the current working directory;
anywhere else the directory must exist, so that a typo never builds a tree at the root of the
file system."""
from __future__ import annotations

import contextlib
import os
import tempfile
from collections.abc import Iterator
from pathlib import Path

from .chip import AllocationError


def _umask_mode() -> int:
    """The mode a new file gets from open(): 0o666 less the process's umask."""
    try:  # Linux reports the umask without changing it
        with open("/proc/self/status", encoding="ascii") as status:
            for line in status:
                if line.startswith("Umask:"):
                    return 0o666 & ~int(line.split()[1], 8)
    except (OSError, ValueError):
        pass
    return 0o644


def _inside_cwd(path: Path) -> bool:
    cwd = Path.cwd().resolve()
    return path == cwd or cwd in path.parents


def output_path(path: str | os.PathLike[str], what: str = "output") -> Path:
    """The absolute path of an output, after the checks that need no file system: not empty,
    not a directory name. Raises AllocationError."""
    text = os.fspath(path)
    if not isinstance(text, str) or not text.strip():
        raise AllocationError(f"{what}: the path is empty")
    if text.endswith(("/", os.sep)):
        raise AllocationError(f"{what}: {text} names a directory, not a file")
    out = Path(text).expanduser()
    return (out if out.is_absolute() else Path.cwd() / out).resolve()


def make_parent(out: Path, what: str = "output") -> None:
    """Makes the missing directories above an output, when they lie inside the current working
    directory. Raises AllocationError for a parent that is a file, or missing elsewhere."""
    parent = out.parent
    if parent.is_dir():
        return
    for above in [parent, *parent.parents]:
        if above.exists() and not above.is_dir():
            raise AllocationError(f"{what}: cannot write {out}: {above} is a file, not a "
                                  "directory")
    if not _inside_cwd(parent):
        raise AllocationError(f"{what}: the directory {parent} does not exist (directories "
                              "are made only inside the current working directory)")
    try:
        parent.mkdir(parents=True, exist_ok=True)
    except OSError as exc:
        raise AllocationError(f"{what}: cannot make the directory {parent}: "
                              f"{exc.strerror or exc}") from None


def check_writable(path: str | os.PathLike[str], what: str = "output", *,
                   replace: bool = False) -> Path:
    """Checks, before any work, that `path` can be written: makes its directory (see
    make_parent), creates and removes a temporary file beside it, and refuses an existing file
    unless `replace`. Returns the absolute path. Raises AllocationError saying what is wrong."""
    out = output_path(path, what)
    if out.is_dir():
        raise AllocationError(f"{what}: {out} is a directory")
    if out.exists() and not replace:
        raise AllocationError(f"{what}: {out} exists (--force replaces it)")
    make_parent(out, what)
    os.unlink(_temporary_beside(out, what, ".check"))
    return out


def _temporary_beside(out: Path, what: str, suffix: str) -> str:
    """A new empty file in the directory of `out`, hidden, named after it."""
    try:
        fd, path = tempfile.mkstemp(dir=out.parent, prefix=f".{out.name}.", suffix=suffix)
    except OSError as exc:
        raise AllocationError(f"{what}: cannot write in {out.parent}: "
                              f"{exc.strerror or exc}") from None
    os.close(fd)
    return path


@contextlib.contextmanager
def atomic_file(path: str | os.PathLike[str], what: str = "output") -> Iterator[Path]:
    """A temporary path beside `path` to write to; when the block ends without an exception it
    is renamed over `path` (with the mode of the file it replaces, or a new file's mode),
    otherwise removed. Makes the directory as make_parent does."""
    out = output_path(path, what)
    make_parent(out, what)
    tmp = _temporary_beside(out, what, ".tmp")
    try:
        yield Path(tmp)
        try:
            mode = out.stat().st_mode & 0o7777
        except OSError:
            mode = _umask_mode()
        os.chmod(tmp, mode)
        with open(tmp, "rb") as written:
            os.fsync(written.fileno())
        os.replace(tmp, out)
    except BaseException:
        with contextlib.suppress(OSError):
            os.unlink(tmp)
        raise


def write_text_atomically(path: str | os.PathLike[str], text: str,
                          what: str = "output") -> None:
    """Writes `text` (UTF-8) to `path` through atomic_file."""
    with atomic_file(path, what) as tmp:
        tmp.write_text(text, encoding="utf-8")
