"""The `dadidazod` console script: the SQL shell of the native module."""

import sys

from . import _core


def main() -> int:
    return _core.cli_main(sys.argv)
