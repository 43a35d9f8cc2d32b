"""The `dadidoror-ivi` console script: the MCP server over stdio."""

import sys

from ._core import mcp_main


def main():
    sys.exit(mcp_main(sys.argv[1:]))
