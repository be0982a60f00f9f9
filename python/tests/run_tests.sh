#!/usr/bin/env bash
# Runs the Python module's tests with pytest on the package in the build
# tree. Exits 77 (skipped, with the reason) when pytest is missing or the
# build cannot run them.
#
# usage: run_tests.sh PYTHON PACKAGE_PARENT KARDO_EXE TEST_DIR [SKIP_REASON]
set -euo pipefail
python=$1 parent=$2 kardo=$3 tests=$4 skip=${5:-}

if [[ -n $skip ]]; then
  echo "skipped: $skip"
  exit 77
fi
if ! "$python" -c 'import pytest' 2>/dev/null; then
  echo "skipped: $python has no pytest (Debian: python3-pytest)"
  exit 77
fi
export PYTHONPATH=$parent${PYTHONPATH:+:$PYTHONPATH} KARDO_EXE=$kardo
# The interpreter's own cache and bytecode stay out of the source tree.
export PYTHONDONTWRITEBYTECODE=1
exec "$python" -m pytest -p no:cacheprovider -q -rs "$tests"
