"""What this machine's kernel offers the node's confinement."""

import ctypes


def landlock_abi():
    """The Landlock ABI version the kernel offers the node, 0 for none."""
    libc = ctypes.CDLL(None, use_errno=True)
    libc.syscall.restype = ctypes.c_long
    return max(libc.syscall(444, None, 0, 1), 0)  # landlock_create_ruleset, VERSION
