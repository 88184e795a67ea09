#!/usr/bin/env bash
# Checks one manual page: groff renders it without a warning, it has the
# sections a reader looks for, its before-and-after example is what the
# program really makes of the text, its sample report line is the one the
# program prints, and its list of failures, with their causes and what
# each leaves, is the README's table word for word.
#
# Arguments: page program line-end(crlf|crcrlf) module-name readme

source "$(dirname "$0")/common.sh"

page=$1 program=$2 line_end_kind=$3 module=$4 readme=$5

need_tool groff groff-base
make_scratch man-page

# Rendering: not a single warning, and every section.
check_page "$page" NAME SYNOPSIS DESCRIPTION "EXIT STATUS" DIAGNOSTICS LIMITS NOTES "SEE ALSO"

# The text of the block that follows the marker comment $1, with the few
# escapes a literal block may use turned back into characters.
example_block() {
  awk -v marker=".\\\\\" example: $1" '
    $0 == marker { armed = 1; next }
    armed && $0 == ".EX" { inside = 1; next }
    inside && $0 == ".EE" { exit }
    inside { print }
  ' "$page" | sed -e 's/\\ / /g' -e 's/\\-/-/g' -e 's/\\(aq/'"'"'/g' -e 's/\\&//g' -e 's/\\e/\\/g'
}
before=$(example_block before)
after=$(example_block after)
if [[ -z $before || -z $after ]]; then
  fail "no before-and-after example marked with '.\\\" example: before' and '.\\\" example: after'"
else
  case $line_end_kind in
    crlf) line_end='\r\n' ;;
    crcrlf) line_end='\r\r\n' ;;
    *) echo "unknown line end kind $line_end_kind"; exit 1 ;;
  esac
  work=$scratch/work
  mkdir "$work"
  # printf %s keeps any % or \ in the text as it is.
  while IFS= read -r line; do printf '%s'"$line_end" "$line"; done <<<"$before" >"$work/notes.txt"
  while IFS= read -r line; do printf '%s\r\n' "$line"; done <<<"$after" >"$scratch/expected"
  (cd "$work" && run_tool "$scratch/out" "$scratch/err" "$program" notes.txt; exit "$run_status")
  status=$?
  [[ $status == 0 && ! -s $scratch/out && ! -s $scratch/err ]] ||
    fail "the program failed on the example: status $status, output '$(cat "$scratch/out" "$scratch/err")'"
  if ! cmp -s "$work/notes.txt" "$scratch/expected"; then
    fail "the page's example does not match the program's output"
    echo "  the program wrote:"
    cat -A "$work/notes.txt" | sed 's/^/    /'
    echo "  the page shows:"
    cat -A "$scratch/expected" | sed 's/^/    /'
  fi
fi

# The sample report line: the program's own words, apart from the address.
sample=$(grep -m1 '^File not found in module ' "$page")
if [[ ! $sample =~ ^"File not found in module ${module} at address "[0-9A-F]{4}:[0-9A-F]{4}$ ]]; then
  fail "the sample report line '$sample' is not in the form the program prints for module '$module'"
fi
run_tool "$scratch/out" "$scratch/err" "$program" "$scratch/no such file"
printed=$(tr -d '\r' <"$scratch/out" | sed '/^$/d')
[[ ${printed% at address *} == "${sample% at address *}" ]] ||
  fail "the program reports '$printed', the page shows '$sample'"

# Every failure with its status, message, causes and what the file holds:
# the page's list, word for word the README's table.
page_failures=$(sed -n '/^\.SH DIAGNOSTICS$/,/^\.SH /p' "$page" | awk '
  match($0, /^\.BR "(.*)" " \(status [0-9]+\)"$/) {
    if (entry != "") print entry
    status = $0; sub(/.*\(status /, "", status); sub(/\)"$/, "", status)
    words = $0; sub(/^\.BR "/, "", words); sub(/" " \(status.*/, "", words)
    entry = status " | " words
    next
  }
  entry != "" && /^Cause: / { line = $0; sub(/^Cause: /, "", line); sub(/\.$/, "", line); entry = entry " | " line; next }
  entry != "" && /^The file: / { line = $0; sub(/^The file: /, "", line); sub(/\.$/, "", line); entry = entry " | " line; next }
  END { if (entry != "") print entry }
' | sed -e 's/\\-/-/g' -e 's/\\e/\\/g' | sort -n)
readme_failures=$(awk '
  /^\| *Status *\| *Message *\|/ { table = 1; next }
  table && /^\|[-| ]*$/ { next }
  table && /^\|/ {
    split($0, cell, "|")
    for (i = 2; i <= 5; i++) { gsub(/^ +| +$/, "", cell[i]); gsub(/`/, "", cell[i]) }
    print cell[2] " | " cell[3] " | " cell[4] " | " cell[5]
    next
  }
  table { exit }
' "$readme" | sort -n)
if [[ -z $readme_failures ]]; then
  fail "no '| Status | Message |' table found in $readme"
elif [[ $page_failures != "$readme_failures" ]]; then
  fail "the page's DIAGNOSTICS differ from the README's failure table (< page, > README)"
  diff <(echo "$page_failures") <(echo "$readme_failures") | sed 's/^/  /'
fi

finish
