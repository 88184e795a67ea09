#!/usr/bin/env bash
# Installs the build to a scratch prefix, stripped as the README says, and
# checks that the files land where the layout says and nowhere else, that the
# programs carry no debugging sections, that a PATH with the prefix's bin
# first still finds the system's strip, that both installed programs run from
# where they were put, and that the uninstall takes it all away again.
#
# Arguments: cmake build-dir bindir strip-dir mandir strip-mandir docdir
# plain-strip (the directories relative to the prefix, as the build was
# configured).

source "$(dirname "$0")/common.sh"

cmake=$1 build=$2 bindir=$3 stripdir=$4 mandir=$5 stripmandir=$6 docdir=$7 plain=$8

require_relative_dirs "$bindir" "$stripdir" "$mandir" "$stripmandir" "$docdir"
make_scratch install
keep_install_manifest "$build"
prefix=$scratch/prefix

if ! timeout 60 "$cmake" --install "$build" --prefix "$prefix" --strip >"$scratch/install.log" 2>&1; then
  cat "$scratch/install.log"
  fail "cmake --install failed"
  finish
fi

# Exactly these files, with these modes.
expected_files=$(printf '%s\n' \
  "-rwxr-xr-x $bindir/korandel" \
  "-rwxr-xr-x $stripdir/strip" \
  "-rw-r--r-- $mandir/man1/korandel.1.gz" \
  "-rw-r--r-- $stripmandir/man1/strip.1.gz" \
  "-rw-r--r-- $docdir/copyright" \
  "-rw-r--r-- $docdir/changelog.gz" | sort -k2)
installed_files=$(cd "$prefix" && find . ! -type d -printf '%M %P\n' | sort -k2)
if [[ $installed_files != "$expected_files" ]]; then
  fail "the install put other files in place"
  diff <(echo "$expected_files") <(echo "$installed_files") | sed 's/^/  /'
fi

# Stripped: no symbol table, no debugging sections, no compiler notes.
if have_tool readelf binutils "the sections of the installed programs"; then
  for program in "$bindir/korandel" "$stripdir/strip"; do
    extra=$(readelf -S --wide "$prefix/$program" |
      sed -n 's/^ *\[ *[0-9]*\] \([^ ]*\) .*/\1/p' | grep -xE '\.symtab|\.debug_.*|\.comment|\.note' | tr '\n' ' ')
    [[ -z $extra ]] || fail "the installed $program keeps the sections $extra"
  done
fi

# The name strip: the system's tool stays first unless the plain name was
# asked for.
system_strip=$(command -v strip)
ours="$prefix/$bindir"
found=$(PATH="$ours:$PATH" && command -v strip)
at_end=$(PATH="$ours:$PATH:$prefix/$stripdir" && command -v strip)
if [[ $plain == ON ]]; then
  [[ $found == "$ours/strip" ]] ||
    fail "with REFLOW_INSTALL_PLAIN_STRIP the prefix's bin should give our strip, got '$found'"
else
  [[ $found == "$system_strip" ]] ||
    fail "with the prefix's bin first, strip is '$found', not the system's '${system_strip:-(none)}'"
  # The documented way to reach ours by name: its directory at the end.
  if [[ -n $system_strip ]]; then
    [[ $at_end == "$system_strip" ]] ||
      fail "with our strip's directory at the end of PATH, strip is '$at_end', not the system's '$system_strip'"
  else
    [[ $at_end == "$prefix/$stripdir/strip" ]] ||
      fail "with no system strip and our directory at the end of PATH, strip is '$at_end'"
  fi
fi
found_korandel=$(PATH="$ours:$PATH" && command -v korandel)
[[ $found_korandel == "$ours/korandel" ]] ||
  fail "with the prefix's bin first, korandel is '$found_korandel'"

# Both programs, run from where the install put them, reflow a file.
work=$scratch/work
mkdir "$work"
printf 'hello world\r\nsecond line\r\n' >"$work/crlf.txt"
run_tool "$scratch/out" "$scratch/err" env PATH="$ours:$PATH" korandel "$work/crlf.txt"
[[ $run_status == 0 && ! -s $scratch/out && ! -s $scratch/err ]] ||
  fail "installed korandel: status $run_status, output '$(cat "$scratch/out" "$scratch/err")'"
expect_bytes "$work/crlf.txt" 'hello world second line\r\n' "installed korandel"

printf '> q\r\r\nnext line here\r\r\n' >"$work/crcrlf.txt"
run_tool "$scratch/out" "$scratch/err" "$prefix/$stripdir/strip" "$work/crcrlf.txt"
[[ $run_status == 0 && ! -s $scratch/out && ! -s $scratch/err ]] ||
  fail "installed strip: status $run_status, output '$(cat "$scratch/out" "$scratch/err")'"
expect_bytes "$work/crcrlf.txt" '> q\r\nnext line here\r\n' "installed strip"

# A failure from the installed program: its status and its report.
check_missing_file() {
  local name=$1 module=$2 path=$3 report
  run_tool "$scratch/out" "$scratch/err" "$path" "$work/missing.txt"
  IFS= read -r -d '' report <"$scratch/out"
  local line_end=$'\r\n'
  if [[ $run_status != 53 || -s $scratch/err ||
        ! $report =~ ^"${line_end}File not found in module ${module} at address "[0-9A-F]{4}:[0-9A-F]{4}"$line_end"$ ]]; then
    fail "installed $name on a missing file: status $run_status (expected 53), output $(od -An -c "$scratch/out" | tr -s ' \n' ' ')"
  fi
}
check_missing_file korandel "KORANDEL" "$ours/korandel"
check_missing_file strip "STRIP   " "$prefix/$stripdir/strip"

# The manual pages are found where the documentation says to look.
if have_tool man man-db "the manual page look-up"; then
  page=$(MANPATH="$prefix/$mandir" timeout 10 man -w korandel 2>/dev/null)
  [[ $page == "$prefix/$mandir/man1/korandel.1.gz" ]] ||
    fail "man -w korandel with MANPATH=<prefix>/$mandir gives '$page'"
  page=$(timeout 10 man -M "$prefix/$stripmandir" -w strip 2>/dev/null)
  [[ $page == "$prefix/$stripmandir/man1/strip.1.gz" ]] ||
    fail "man -M <prefix>/$stripmandir -w strip gives '$page'"
fi

# The uninstall takes away every file of ours and the directories only we
# use, and leaves another program's file and the shared directories.
printf 'other\n' >"$prefix/$bindir/other-program"
if ! timeout 60 "$cmake" -P "$build/uninstall.cmake" >"$scratch/uninstall.log" 2>&1; then
  cat "$scratch/uninstall.log"
  fail "the uninstall failed"
fi
left=$(cd "$prefix" && find . ! -type d -printf '%P\n')
[[ $left == "$bindir/other-program" ]] ||
  fail "after the uninstall, the prefix holds: $(tr '\n' ' ' <<<"$left")"
own_dirs=$(cd "$prefix" && find . -type d \( -name reflow -o -name reflow-tools \) -printf '%P ')
[[ -z $own_dirs ]] || fail "the uninstall left the directories $own_dirs"
for dir in "$bindir" "$mandir/man1"; do
  [[ -d $prefix/$dir ]] || fail "the uninstall removed the shared directory $dir"
done

finish
