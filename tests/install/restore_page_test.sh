#!/usr/bin/env bash
# Checks the restore's manual page: groff renders it without a warning, it
# has the sections a reader looks for, and the way back it shows is the
# README's command for a backup, with the names put in.
#
# Arguments: page readme

source "$(dirname "$0")/common.sh"

page=$1 readme=$2

need_tool groff groff-base
make_scratch restore-page

check_page "$page" NAME SYNOPSIS DESCRIPTION "EXIT STATUS" DIAGNOSTICS "SEE ALSO"

# README's command for a backup, as the page shows it for notes.txt.
command=$(sed -n 's/^| `\.NAME\.bak\.XXXXXXX` |.*| `\(.*\)` |$/\1/p' "$readme")
[[ -n $command ]] || fail "no way back for a backup in $readme"
shown=${command//.NAME.bak.XXXXXXX/.notes.txt.bak.k441gn8}
shown=${shown// NAME/ notes.txt}
grep -qxF "${shown//-/\\-}" "$page" || fail "the page does not show README's way back, '$shown'"

finish
