#!/usr/bin/env bash
# Installs the build to a scratch prefix under umask 077, stripped as the
# docs/install.md says, and checks that the directories it makes are 0755, that the
# files land where the layout says and nowhere else, that the
# programs carry no debugging sections, that a PATH with the prefix's bin
# first still finds the system's strip and finds ours as dos-strip, that the
# installed programs run from where they were put, that man finds both pages
# and that they name the install's real paths. Then the uninstall: a staged
# install of the same prefix is undone under its DESTDIR alone, a root that
# was never installed is refused, and the real install goes with the
# directories it made, leaving those that were there before and another
# program's file; an install to a prefix that did not exist leaves nothing.
#
# Arguments: cmake build-dir bindir strip-alias-dir mandir docdir plain-strip
# strip-name (the directories relative to the prefix, as the build was
# configured).

source "$(dirname "$0")/common.sh"

cmake=$1 build=$2 bindir=$3 aliasdir=$4 mandir=$5 docdir=$6 plain=$7 stripname=$8

require_relative_dirs "$bindir" "$aliasdir" "$mandir" "$docdir"
make_scratch install
keep_install_manifest "$build"
records=$build/install-records

# install ROOT-DESTDIR PREFIX LOG: a stripped install, made as a user with a
# restrictive umask makes it, which the install must not take on; 1 when it
# failed.
install_to() {
  if ! (umask 077 && DESTDIR=$1 timeout 60 "$cmake" --install "$build" --prefix "$2" --strip) \
    >"$3" 2>&1; then
    cat "$3"
    fail "cmake --install with DESTDIR='$1' --prefix $2 failed"
    return 1
  fi
}
# uninstall DESTDIR PREFIX LOG: leaves the status in $uninstall_status.
uninstall() {
  DESTDIR=$1 timeout 60 "$cmake" -DCMAKE_INSTALL_PREFIX="$2" -P "$build/uninstall.cmake" \
    >"$3" 2>&1
  uninstall_status=$?
}
# Every entry under a directory, with its type, mode and link target.
tree() { (cd "$1" && find . -mindepth 1 -printf '%M %P %l\n' | sort -k2); }

# The prefix looks like a real /usr/local: some directories are there
# before the install, one of them empty.
prefix=$scratch/prefix
mkdir -p "$prefix/$bindir" "$prefix/$mandir/man1"
before_dirs=$(tree "$prefix")
install_to "" "$prefix" "$scratch/install.log" || finish

# Exactly these files, with these modes; the plain name is a link.
if [[ $plain == ON ]]; then
  link_target=$stripname
else
  link_target=$(realpath -m -s --relative-to="/$aliasdir" "/$bindir/$stripname")
fi
expected_files=$(printf '%s\n' \
  "-rwxr-xr-x $bindir/korandel " \
  "-rwxr-xr-x $bindir/$stripname " \
  "-rwxr-xr-x $bindir/reflow-restore " \
  "lrwxrwxrwx $aliasdir/strip $link_target" \
  "-rw-r--r-- $mandir/man1/korandel.1.gz " \
  "-rw-r--r-- $mandir/man1/$stripname.1.gz " \
  "-rw-r--r-- $mandir/man1/reflow-restore.1.gz " \
  "-rw-r--r-- $docdir/copyright " \
  "-rw-r--r-- $docdir/changelog.gz " | sort -k2)
if [[ $plain == ON ]]; then
  expected_files=$(printf '%s\n' "$expected_files" "lrwxrwxrwx $mandir/man1/strip.1.gz $stripname.1.gz" | sort -k2)
fi
installed_files=$(cd "$prefix" && find . ! -type d -printf '%M %P %l\n' | sort -k2)
if [[ $installed_files != "$expected_files" ]]; then
  fail "the install put other files in place"
  diff <(echo "$expected_files") <(echo "$installed_files") | sed 's/^/  /'
fi

# The directories it made are open to all, as those that were there before.
shut=$(find "$prefix" -type d ! -perm 0755 -printf '%M %P\n')
[[ -z $shut ]] || fail "directories of the install under umask 077 are not 0755: $shut"

# Stripped: no symbol table, no debugging sections, no compiler notes.
if have_tool readelf binutils "the sections of the installed programs"; then
  for program in "$bindir/korandel" "$bindir/$stripname" "$bindir/reflow-restore"; do
    extra=$(readelf -S --wide "$prefix/$program" |
      sed -n 's/^ *\[ *[0-9]*\] \([^ ]*\) .*/\1/p' | grep -xE '\.symtab|\.debug_.*|\.comment|\.note' | tr '\n' ' ')
    [[ -z $extra ]] || fail "the installed $program keeps the sections $extra"
  done
fi

# The names on the PATH: the system's strip stays first unless the plain
# name was asked for; ours is found as dos-strip either way.
system_strip=$(command -v strip)
ours="$prefix/$bindir"
found=$(PATH="$ours:$PATH" && command -v strip)
if [[ $plain == ON ]]; then
  [[ $found == "$ours/strip" ]] ||
    fail "with REFLOW_INSTALL_PLAIN_STRIP the prefix's bin should give our strip, got '$found'"
else
  [[ $found == "$system_strip" ]] ||
    fail "with the prefix's bin first, strip is '$found', not the system's '${system_strip:-(none)}'"
fi
for name in korandel "$stripname"; do
  found=$(PATH="$ours:$PATH" && command -v "$name")
  [[ $found == "$ours/$name" ]] || fail "with the prefix's bin first, $name is '$found'"
done

# The programs, run by name from the PATH and by the plain name's link,
# reflow a file.
work=$scratch/work
mkdir "$work"
printf 'hello world\r\nsecond line\r\n' >"$work/crlf.txt"
run_tool "$scratch/out" "$scratch/err" env PATH="$ours:$PATH" korandel "$work/crlf.txt"
[[ $run_status == 0 && ! -s $scratch/out && ! -s $scratch/err ]] ||
  fail "installed korandel: status $run_status, output '$(cat "$scratch/out" "$scratch/err")'"
expect_bytes "$work/crlf.txt" 'hello world second line\r\n' "installed korandel"

for way in "$stripname" "$prefix/$aliasdir/strip"; do
  printf '> q\r\r\nnext line here\r\r\n' >"$work/crcrlf.txt"
  run_tool "$scratch/out" "$scratch/err" env PATH="$ours:$PATH" "$way" "$work/crcrlf.txt"
  [[ $run_status == 0 && ! -s $scratch/out && ! -s $scratch/err ]] ||
    fail "installed strip run as $way: status $run_status, output '$(cat "$scratch/out" "$scratch/err")'"
  expect_bytes "$work/crcrlf.txt" '> q\r\nnext line here\r\n' "installed strip run as $way"
done

# A failure from the installed program: its status, its report, which
# names the module, and its line on standard error, which starts with the
# installed name, whatever name the program was called by.
check_missing_file() {
  local name=$1 module=$2 program=$3 report said
  shift 3
  run_tool "$scratch/out" "$scratch/err" "$@" "$work/missing.txt"
  IFS= read -r -d '' report <"$scratch/out"
  said=$(cat "$scratch/err")
  local line_end=$'\r\n'
  if [[ $run_status != 53 ||
        ! $report =~ ^"${line_end}File not found in module ${module} at address "[0-9A-F]{4}:[0-9A-F]{4}"$line_end"$ ]]; then
    fail "installed $name on a missing file: status $run_status (expected 53), output $(od -An -c "$scratch/out" | tr -s ' \n' ' ')"
  fi
  [[ $said == "$program: $work/missing.txt: the file does not exist; it is unchanged" ]] ||
    fail "installed $name on a missing file says on standard error '$said'"
}
check_missing_file korandel "KORANDEL" korandel "$ours/korandel"
check_missing_file "$stripname" "STRIP   " "$stripname" env PATH="$ours:$PATH" "$stripname"
check_missing_file "strip by its link" "STRIP   " "$stripname" "$prefix/$aliasdir/strip"

# The manual pages: man finds all three in the prefix's man1, and the
# tools' name the paths of this install, with nothing left for the build to
# fill in.
if have_tool man man-db "the manual page look-up"; then
  for name in korandel "$stripname" reflow-restore; do
    page=$(MANPATH="$prefix/$mandir" timeout 10 man -w "$name" 2>/dev/null)
    [[ $page == "$prefix/$mandir/man1/$name.1.gz" ]] ||
      fail "man -w $name with MANPATH=<prefix>/$mandir gives '$page'"
  done
fi
for name in korandel "$stripname"; do
  text=$(gzip -dc "$prefix/$mandir/man1/$name.1.gz")
  left=$(grep -noE '@[A-Za-z_]+@|<prefix>' <<<"$text" | tr '\n' ' ')
  [[ -z $left ]] || fail "the installed $name.1 still holds placeholders: $left"
  # The page writes the - of the name as \-; the prefix is written in as it is.
  for path in "$prefix/$bindir/${stripname//-/\\-}" "$prefix/$aliasdir/strip"; do
    [[ $text == *"$path"* ]] || fail "the installed $name.1 does not name $path"
  done
done

# A staged install of the same prefix, then its uninstall under the same
# DESTDIR: the staged tree goes, down to the stage directory the install
# made, and the real install stays as it was.
stage=$scratch/stage
real_tree=$(tree "$prefix")
install_to "$stage" "$prefix" "$scratch/stage.log"
[[ -x $stage$prefix/$bindir/$stripname ]] || fail "the staged install put no $stripname under $stage"
uninstall "$stage" "$prefix" "$scratch/uninstall-stage.log"
((uninstall_status == 0)) ||
  fail "the staged uninstall failed with status $uninstall_status: $(cat "$scratch/uninstall-stage.log")"
[[ ! -e $stage ]] || fail "after the staged uninstall, the stage holds: $(tree "$stage" | tr '\n' ' ')"
[[ $(tree "$prefix") == "$real_tree" ]] ||
  fail "the staged uninstall changed the real install (< before, > after): $(diff <(echo "$real_tree") <(tree "$prefix"))"

# A root this build never installed to names no install: nothing goes.
uninstall "$scratch/elsewhere" "$prefix" "$scratch/uninstall-none.log"
((uninstall_status != 0)) || fail "the uninstall of a root never installed to succeeded"
grep -qF "Nothing was installed from this build to" "$scratch/uninstall-none.log" ||
  fail "the uninstall of a root never installed to says: $(cat "$scratch/uninstall-none.log")"
[[ $(tree "$prefix") == "$real_tree" ]] || fail "the refused uninstall changed the real install"

# The real uninstall: every file of ours goes, and every directory the
# install made; another program's file and the directories that were there
# before stay.
printf 'other\n' >"$prefix/$bindir/other-program"
uninstall "" "$prefix" "$scratch/uninstall.log"
((uninstall_status == 0)) ||
  fail "the uninstall failed with status $uninstall_status: $(cat "$scratch/uninstall.log")"
left=$(tree "$prefix")
expected_left=$(printf '%s\n' "$before_dirs" "-rw-r--r-- $bindir/other-program " | sort -k2)
[[ $left == "$expected_left" ]] ||
  fail "after the uninstall, the prefix differs (< expected, > left): $(diff <(echo "$expected_left") <(echo "$left"))"

# An install to a prefix that was not there: its uninstall leaves nothing.
fresh=$scratch/fresh/usr
if install_to "" "$fresh" "$scratch/install-fresh.log"; then
  uninstall "" "$fresh" "$scratch/uninstall-fresh.log"
  ((uninstall_status == 0)) ||
    fail "the uninstall of a fresh prefix failed: $(cat "$scratch/uninstall-fresh.log")"
  [[ ! -e $scratch/fresh ]] ||
    fail "after the uninstall of a fresh prefix, there is left: $(tree "$scratch/fresh" | tr '\n' ' ')"
fi

# Each uninstall took its install's record with it.
for root in "$stage$prefix" "$prefix" "$fresh"; do
  ! grep -qxF "root $root" "$records"/*.txt 2>/dev/null || fail "the record of $root is still in $records"
done

finish
