#!/usr/bin/env bash
# Installs everything the build, the tests and the benchmarks need, from
# Debian's packages and PyPI. Idempotent: a machine that has it all is left alone.
set -euo pipefail

APT_PACKAGES=(
  g++ cmake ninja-build ccache pkg-config git python3-dev python3-pip
  libgtest-dev libssl-dev libargon2-dev libxxhash-dev librust-blake3-dev b3sum
  libre2-dev libgmp-dev libicu-dev libstemmer-dev libhowardhinnant-date-dev tzdata
  libcurl4-openssl-dev ca-certificates libtbb-dev libabsl-dev libfmt-dev
  libsqlite3-dev libsqlcipher-dev unicode-data openssl nginx-light libhnswlib-dev libfaiss-dev
  libpq-dev postgresql-15 wamerican libsimdjson-dev
  tmux golang-github-flynn-noise-dev rsync
)
# A package whose import name differs from its PyPI name is written as
# "requirement:module".
PIP_PACKAGES=(numpy pytest scikit-build-core ninja xxhash pexpect "mcp==2.3.0:mcp" noiseprotocol:noise
  "psycopg[binary]:psycopg" jsonschema blake3)

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

missing=()
for p in "${APT_PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "deps: installing ${missing[*]}"
  $SUDO apt-get update -q
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q "${missing[@]}"
fi

PY=${PYTHON:-python3}
export PIP_BREAK_SYSTEM_PACKAGES=1 PIP_DISABLE_PIP_VERSION_CHECK=1 PIP_ROOT_USER_ACTION=ignore
need_pip=()
for p in "${PIP_PACKAGES[@]}"; do
  req=${p%%:*}
  if [[ "$p" == *:* ]]; then mod=${p##*:}; else mod=${p//-/_}; fi
  "$PY" -c "import ${mod}" 2>/dev/null || need_pip+=("$req")
done
if [ ${#need_pip[@]} -gt 0 ]; then
  echo "deps: pip installing ${need_pip[*]}"
  "$PY" -m pip install -q "${need_pip[@]}"
fi
