#!/bin/sh
# Runs the joins benchmark beside a throwaway PostgreSQL 15 server, with the
# Python that has the package installed ($PYTHON, else python3).
#
#   bench/joins/run_joins_bench.sh [--rows 1000000] [--repeats 3]
set -eu
HERE=$(cd "$(dirname "$0")" && pwd)
exec "$HERE/../json/with_postgres.sh" "${PYTHON:-python3}" "$HERE/joins_bench.py" "$@"
