"""The `dadidoror-ivi` console script: the MCP server over stdio."""

import sys

from ._core import mcp_main


def main():
    # While the server runs, Ctrl-C ends serving as end of input does; one
    # that reaches Python around it ends the command with a line, not a
    # traceback.
    try:
        sys.exit(mcp_main(sys.argv[1:]))
    except KeyboardInterrupt:
        print("dadidoror-ivi: interrupted", file=sys.stderr)
        sys.exit(130)
