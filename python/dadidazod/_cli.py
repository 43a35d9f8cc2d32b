"""The `dadidazod` console script: the SQL shell of the native module."""

import sys

from . import _core


def main() -> int:
    try:
        return _core.cli_main(sys.argv)
    except MemoryError:
        # Said as the shell's other errors are, not as a traceback.
        print("Error: out of memory", file=sys.stderr)
        return 1
