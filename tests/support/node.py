"""The project's binaries as the tests run them, and the check that no private key leaks.

CTest passes the binaries in TAVRIN_NODE and TAVRIN_DRIVER. When one is missing, its path
below names a file that cannot exist, and `command` fails on it, so that every test that
needs it fails with that name in the error instead of being skipped.
"""

import json
import os
import shlex

from support.process import strip_time

NODE = os.environ.get("TAVRIN_NODE") or "/TAVRIN_NODE-is-not-set"
DRIVER = os.environ.get("TAVRIN_DRIVER") or "/TAVRIN_DRIVER-is-not-set"
HEALTHCHECK = os.environ.get("TAVRIN_HEALTHCHECK") or "/TAVRIN_HEALTHCHECK-is-not-set"
PREPARE_STATE = os.environ.get("TAVRIN_PREPARE_STATE") or "/TAVRIN_PREPARE_STATE-is-not-set"
# The path the node sees as its own name: differs from NODE when NODE is a
# wrapper (such as one that runs it under valgrind).
NODE_ARGV0 = os.environ.get("TAVRIN_NODE_ARGV0") or NODE
# True when the node runs inside a wrapper that owns its process (valgrind, or qemu
# started by a script where binfmt_misc is not ours to use).
WRAPPED = NODE_ARGV0 != NODE
# The emulator (qemu-user) that runs the binaries of a cross build, empty for this
# machine's own; strace then sees the emulator's system calls rather than the node's.
EMULATOR = os.environ.get("TAVRIN_EMULATOR", "")
# The build's version, as the node sends it in its User-Agent.
VERSION = os.environ.get("TAVRIN_VERSION") or "TAVRIN_VERSION-is-not-set"
COMMIT = os.environ.get("TAVRIN_COMMIT") or "TAVRIN_COMMIT-is-not-set"

_UNSET = ("/TAVRIN_NODE-is-not-set", "/TAVRIN_DRIVER-is-not-set",
          "/TAVRIN_HEALTHCHECK-is-not-set", "/TAVRIN_PREPARE_STATE-is-not-set")
KEY_LINE = "Key file:      "


# The preload library of Debian's faketime package, by the ELF machine of the program it
# goes into. Debian 12's armhf one fakes none of the 64-bit time calls (__time64,
# __clock_gettime64) that a 32-bit build with a 64-bit time_t makes.
_FAKETIME = {62: "/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1",
             183: "/usr/lib/aarch64-linux-gnu/faketime/libfaketime.so.1"}


def elf_machine(path):
    """The ELF machine number of the program at `path` (62 x86-64, 183 AArch64, 40 ARM)."""
    with open(path, "rb") as f:
        head = f.read(20)
    if head[:4] != b"\x7fELF":
        raise AssertionError(path + " is not an ELF program")
    return int.from_bytes(head[18:20], "little")


def fake_clock(at, binary=NODE_ARGV0):
    """The environment in which `binary` (by default the node) sees the wall clock start at
    `at` ("2000-01-01 00:00:00", UTC) and run on from there, through libfaketime, while its
    monotonic clock, which its timers follow, stays true; None, with the reason, when no
    library that can do it for its architecture is installed."""
    lib = _FAKETIME.get(elf_machine(binary))
    if lib is None:
        return None, "libfaketime fakes no 64-bit time call of a 32-bit build"
    if not os.path.exists(lib):
        return None, lib + " is not installed (scripts/setup.sh installs it)"
    # A sanitizer's runtime wants to come first among the preloads; it still intercepts
    # what the library hands on.
    return {"LD_PRELOAD": lib, "FAKETIME": "@" + at, "FAKETIME_DONT_FAKE_MONOTONIC": "1",
            "TZ": "UTC", "ASAN_OPTIONS": "verify_asan_link_order=0"}, None


def command(binary, *args):
    """The command line that runs the project's program `binary` (the node, the driver, a
    bench program) with `args`. Every run of one is formed here, wrappers such as strace
    or unshare going in front of what this returns."""
    if binary in _UNSET:
        raise AssertionError("%s: run the end-to-end tests through CTest, which sets it"
                             % binary.strip("/"))
    return [binary] + [a if isinstance(a, str) else str(a) for a in args]


class Expand(str):
    """A word for `shell` that the shell is to expand, such as "$FS/key.json"."""


def shell(binary, *args):
    """`command` as one line of shell, for a script that runs it: every word quoted, an
    Expand word in double quotes."""
    return " ".join('"%s"' % a if isinstance(a, Expand) else shlex.quote(a)
                    for a in command(binary, *args))


def key_paths(lines, cwd):
    """The key files that the node's identity reports in `lines` name, made absolute
    against `cwd`, the folder the node ran in."""
    out = []
    for line in lines:
        message = strip_time(line)
        if message.startswith(KEY_LINE):
            out.append(os.path.join(cwd, message[len(KEY_LINE):]))
    return out


def private_key(path):
    """The private key stored in the key file at `path`, or None when there is none."""
    try:
        with open(path, "rb") as f:
            secret = json.loads(f.read()).get("private_key")
    except (OSError, ValueError, AttributeError):
        return None
    return secret if isinstance(secret, str) and secret.strip() else None


def leaks(secrets, texts=(), folder=None, key_files=()):
    """Where any of `secrets` shows up: in one of `texts` (name, bytes or str pairs) or in a
    file under `folder` other than the `key_files` and symbolic links. Returns the names of
    those places."""
    found = []
    needles = [s.encode("utf-8", "surrogateescape") for s in secrets if s]
    if not needles:
        return found
    for name, text in texts:
        data = text if isinstance(text, bytes) else text.encode("utf-8", "surrogateescape")
        if any(n in data for n in needles):
            found.append(name)
    if folder is None:
        return found
    skip = {os.path.realpath(k) for k in key_files}
    for top, _, files in os.walk(folder):
        for name in files:
            path = os.path.join(top, name)
            if os.path.islink(path) or os.path.realpath(path) in skip or not os.path.isfile(path):
                continue
            try:
                with open(path, "rb") as f:
                    data = f.read()
            except OSError:
                continue
            if any(n in data for n in needles):
                found.append(path)
    return found
