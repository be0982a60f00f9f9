#!/usr/bin/env bash
# The manual page formats without a single groff warning, names the current
# version, and explains every message of the two tables in messages.cpp;
# each further page (the filters') formats cleanly, from any folder, and
# names the version.
#
# usage: man_page_test.sh PAGE MESSAGES_CPP VERSION [PAGE...]
# Exits 77 (reported as skipped) when groff is not installed.
set -euo pipefail

page=$1 messages=$2 version=$3
shift 3

if ! command -v groff >/dev/null; then
  echo "SKIPPED: groff is not installed (Debian: apt-get install groff-base)"
  exit 77
fi

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# From another folder: a page that includes another by a relative name
# (.so) formats only beside it.
page=$(realpath "$page") messages=$(realpath "$messages")
pages=()
for p in "$@"; do pages+=("$(realpath "$p")"); done
cd /
for p in "$page" "${pages[@]}"; do
  warnings=$(groff -man -ww -z "$p" 2>&1) || fail "groff exited with $? on $p: $warnings"
  [[ -z $warnings ]] || fail "groff warnings in $p:
$warnings"
  grep -q "^\.TH [A-Z]* 1 .*\"kardo $version\"" "$p" || fail ".TH of $p does not name kardo $version"
done

# Plain text, one line per input line: lines are long enough that no message
# is broken or hyphenated. Each message must head an entry of its own, a line
# that holds nothing else.
text=$(groff -man -Tascii -P-cbou -rLL=400n "$page" | sed 's/^ *//')
for table in FUNC_MESSAGES SYS_MESSAGES; do
  mapfile -t entries < <(sed -n "/$table\[[0-9]*\] = {/,/};/s/^ *\"\(.*\)\",\$/\1/p" "$messages")
  ((${#entries[@]} > 0)) || fail "no $table entries found in $messages"
  for m in "${entries[@]}"; do
    grep -qxF -- "$m" <<<"$text" || fail "the page has no entry for \"$m\" ($table)"
  done
done
echo "man page: OK"
