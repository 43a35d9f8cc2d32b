"""The `dadidoror-ivi` console script: the MCP server over stdio."""

import sys

from ._core import mcp_main

USAGE = """Usage: dadidoror-ivi --db PATH --embedder NAME [OPTIONS]

Serves the memory tools of one database region to an MCP client over
standard input and output. The passphrase comes from VANTREL_KEY.

Options:
  --db PATH                         Database file (created when missing)
  --embedder NAME                   Embedding model; `mock` for keyword-only recall
  --region NAME                     Memory region to serve [default: default]
  --region-mode encrypted|plaintext Mode of a region the server creates [default: encrypted]
  --tool-rate-limit N               Tool calls per minute [default: 120]
  --allow-protected-memory-erasure  Let clients forget protected atoms
  -h, --help                        Print help
"""

# Options that take the next argument as their value, which may itself
# start with "--".
_VALUED = {"--db", "--region", "--embedder", "--region-mode", "--tool-rate-limit", "--model-dir", "--reranker",
           "--reranker-dir", "--models-dir"}


def _asks_for_help(argv):
    i = 0
    while i < len(argv):
        if argv[i] in ("-h", "--help"):
            return True
        i += 2 if argv[i] in _VALUED else 1
    return False


def main():
    if _asks_for_help(sys.argv[1:]):
        sys.stdout.write(USAGE)
        sys.exit(0)
    # While the server runs, Ctrl-C ends serving as end of input does; one
    # that reaches Python around it ends the command with a line, not a
    # traceback.
    try:
        sys.exit(mcp_main(sys.argv[1:]))
    except KeyboardInterrupt:
        print("dadidoror-ivi: interrupted", file=sys.stderr)
        sys.exit(130)
