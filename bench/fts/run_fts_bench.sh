#!/bin/sh
# Runs the full-text search benchmark against a throwaway PostgreSQL 15
# server on loopback (see bench/json/with_postgres.sh). The corpus words come
# from Debian's wamerican list.
#
#   bench/fts/run_fts_bench.sh BUILD_DIR [WORD_LIST]
# BUILD_DIR must have been configured with -DDADIDAZOD_BENCH=ON.
set -eu
BUILD=${1:?usage: run_fts_bench.sh BUILD_DIR [WORD_LIST]}
WORDS=${2:-/usr/share/dict/american-english}
HERE=$(cd "$(dirname "$0")" && pwd)
cmake --build "$BUILD" --target fts_bench >/dev/null
exec "$HERE/../json/with_postgres.sh" "$BUILD/bench/fts/fts_bench" "$WORDS"
