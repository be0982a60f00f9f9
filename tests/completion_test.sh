#!/usr/bin/env bash
# The bash completion offers the right words: the modes and options at
# their place (every option `kardo --help` lists among them), archives
# where an archive is read, other files where one is compressed, folders
# everywhere, names with spaces as one word.
#
# usage: completion_test.sh COMPLETION_FILE KARDO
set -uo pipefail
completion=$(realpath "$1") kardo=$(realpath "$2")

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
mkdir dir
touch a.txt b.krd 'sp ace.krd' c.tar.krd
# shellcheck source=/dev/null
source "$completion"

failures=0
# check "WORDS..." EXPECTED: completes the last word of WORDS with the
# function bash would call for the command and compares the sorted offers
# (joined by "|") with EXPECTED.
check() {
  local -a words
  read -r -a words <<< "$1"
  [[ $1 == *" " ]] && words+=("")
  COMP_WORDS=("${words[@]}")
  COMP_CWORD=$((${#words[@]} - 1))
  COMPREPLY=()
  local registered
  registered=$(complete -p "${words[0]}") || { echo "FAIL: no completion for ${words[0]}"; failures=$((failures + 1)); return; }
  local function=${registered#*-F }
  "${function%% *}"
  local got
  got=$(printf '%s\n' "${COMPREPLY[@]}" | sort | paste -sd'|')
  if [[ $got != "$2" ]]; then
    echo "FAIL: '$1' offers '$got', not '$2'"
    failures=$((failures + 1))
  fi
}

check "kardo " "--help|--strength=|--verify|--version|-c|-h|-l|-t|-u"
check "kardo --" "--help|--strength=|--verify|--version"
check "kardo --strength=6 " "--strength=|--verify|-c"
check "kardo --verify --strength = 6 -c " "a.txt|dir"
check "kardo -u " "b.krd|c.tar.krd|dir|sp ace.krd"
check "kardo -t b.krd " "b.krd|c.tar.krd|dir|sp ace.krd"
check "kardo -l c" "c.tar.krd"
check "kardo -c " "a.txt|dir"
check "kardo -c7 a" "a.txt"
check "kardo -h " ""
check "krd " "a.txt|dir"
check "krd -" "--best|--decompress|--fast|--help|--stdout|--verify|--version|-1|-9|-c|-d|-h"
check "krd -d " "b.krd|c.tar.krd|dir|sp ace.krd"
check "krd -dc s" "sp ace.krd"
check "krd --decompress b" "b.krd"
check "krdcat " "b.krd|c.tar.krd|dir|sp ace.krd"
check "krdcat -" "--help|--version|-h"
check "krdcat -- -" ""

# Every option the long help lists is offered in first place.
offered=$(COMP_WORDS=(kardo ""); COMP_CWORD=1; _kardo; printf '%s\n' "${COMPREPLY[@]}")
while read -r option; do
  grep -qxF -- "$option" <<< "$offered" || { echo "FAIL: kardo --help lists $option, the completion does not offer it"; failures=$((failures + 1)); }
done < <("$kardo" --help | sed -n 's/^ \(--*[a-z][a-z]*\)\( .*\)\{0,1\}$/\1/p')
listed=$("$kardo" --help | grep -c '^ -')
((listed >= 6)) || { echo "FAIL: only $listed option lines found in kardo --help"; failures=$((failures + 1)); }

((failures == 0)) || exit 1
echo "bash completion: OK"
