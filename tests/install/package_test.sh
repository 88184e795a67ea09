#!/usr/bin/env bash
# Builds the Debian package with cpack under a restrictive umask (077) and
# checks it against a stripped install of the same build, made under the
# same umask: the same files and directories with the same modes and the
# same bytes, owned by root, every directory 0755; the same bytes as a
# package made under umask 022; control fields a user and apt rely
# on; the version in its changelog and manual pages; lintian with no error
# and no warning, and every other tag it gives named in docs/install.md; and, for
# a release build, programs that pass hardening-check.
#
# Arguments: cmake cpack build-dir package-prefix name version maintainer
#            summary homepage install-doc build-kind(release|other)
#            strip-alias (the plain name's link, relative to the prefix)

source "$(dirname "$0")/common.sh"

cmake=$1 cpack=$2 build=$3 package_prefix=$4 name=$5 version=$6 maintainer=$7 summary=$8
homepage=$9 install_doc=${10} build_kind=${11} alias=${12}

[[ -x $cpack ]] || skip "cpack is not available"
need_tool dpkg-deb dpkg
# Without dpkg-shlibdeps the package has no Depends.
need_tool dpkg-shlibdeps dpkg-dev
need_tool dpkg-parsechangelog dpkg-dev
# cpack needs file to find the binaries.
need_tool file file
need_tool lintian lintian
need_tool hardening-check devscripts
make_scratch package
keep_install_manifest "$build"
records=$build/install-records
records_before=$(ls "$records" 2>/dev/null)

# make_package UMASK OUT: cpack -G DEB under UMASK into OUT; 1 when it failed.
make_package() {
  if ! (umask "$1" && timeout 120 "$cpack" -G DEB --config "$build/CPackConfig.cmake" -B "$2") \
    >"$2.log" 2>&1; then
    cat "$2.log"
    fail "cpack -G DEB under umask $1 failed"
    return 1
  fi
}
# The package and the install are made as a user with umask 077 makes them:
# neither may take the umask on.
umask_made=077
make_package "$umask_made" "$scratch/out" || finish
debs=("$scratch"/out/*.deb)
arch=$(dpkg --print-architecture)
if [[ ${#debs[@]} != 1 || ${debs[0]} != "$scratch/out/${name}_${version}_${arch}.deb" ]]; then
  fail "expected one package ${name}_${version}_${arch}.deb, got: ${debs[*]##*/}"
  finish
fi
deb=${debs[0]}

# cpack lists what it staged apart, so the list of the last real install,
# which the uninstall reads, is still that install's.
if [[ -n $saved_manifest ]]; then
  cmp -s "$saved_manifest" "$manifest" || fail "cpack rewrote $manifest"
else
  [[ ! -e $manifest ]] || fail "cpack wrote $manifest"
fi
# Nor does it leave a record of its staged install for the uninstall.
[[ $(ls "$records" 2>/dev/null) == "$records_before" ]] ||
  fail "cpack left install records in $records: $(ls "$records" | tr '\n' ' ')"

# The install cpack stands for: the same build with the same prefix, staged
# and stripped as the package is.
root=$scratch/root
if ! (umask "$umask_made" && DESTDIR=$root timeout 60 "$cmake" --install "$build" \
  --prefix "$package_prefix" --strip) >"$scratch/install.log" 2>&1; then
  cat "$scratch/install.log"
  fail "cmake --install failed"
  finish
fi
installed=$(cd "$root" && find . -mindepth 1 -printf '%M %p\n' | sort -k2)
packaged=$(dpkg-deb --contents "$deb" | awk '{ sub(/\/$/, "", $6); print $1, $6 }' | sort -k2)
if [[ $installed != "$packaged" ]]; then
  fail "dpkg-deb --contents differs from the install (< install, > package)"
  diff <(echo "$installed") <(echo "$packaged") | sed 's/^/  /'
fi
owners=$(dpkg-deb --contents "$deb" | awk '$2 != "root/root" { print $2, $6 }')
[[ -z $owners ]] || fail "entries not owned by root: $owners"
# Whatever the umask: every directory open to all, as Debian's policy wants,
# in the package and in the install; and the same bytes as under umask 022.
shut=$(dpkg-deb --contents "$deb" | awk '/^d/ && $1 != "drwxr-xr-x" { print $1, $6 }')
[[ -z $shut ]] || fail "directories in the package made under umask $umask_made are not 0755: $shut"
shut=$(find "$root" -type d ! -perm 0755 -printf '%M %p\n')
[[ -z $shut ]] || fail "directories of the install under umask $umask_made are not 0755: $shut"
if make_package 022 "$scratch/out-022"; then
  cmp -s "$deb" "$scratch/out-022/${deb##*/}" ||
    fail "the packages made under umask $umask_made and 022 differ: $(cmp "$deb" "$scratch/out-022/${deb##*/}" 2>&1)"
fi

mkdir "$scratch/unpacked"
dpkg-deb -x "$deb" "$scratch/unpacked"
while IFS= read -r path; do
  cmp -s "$root/$path" "$scratch/unpacked/$path" || fail "$path differs between the install and the package"
done < <(cd "$root" && find . -type f)

# The packaged korandel runs.
work=$scratch/work
mkdir "$work"
printf 'hello world\r\nsecond line\r\n' >"$work/crlf.txt"
run_tool "$scratch/run.out" "$scratch/run.err" "$scratch/unpacked$package_prefix/bin/korandel" "$work/crlf.txt"
[[ $run_status == 0 ]] || fail "the packaged korandel exited with status $run_status"
expect_bytes "$work/crlf.txt" 'hello world second line\r\n' "packaged korandel"

# Control fields.
field() { dpkg-deb -f "$deb" "$1"; }
[[ $(field Package) == "$name" ]] || fail "Package is '$(field Package)'"
[[ $(field Version) == "$version" ]] || fail "Version is '$(field Version)', not the project's $version"
[[ $(field Architecture) == "$arch" ]] || fail "Architecture is '$(field Architecture)'"
[[ $(field Maintainer) == "$maintainer" ]] || fail "Maintainer is '$(field Maintainer)'"
[[ $(field Section) == text ]] || fail "Section is '$(field Section)'"
[[ $(field Homepage) == "$homepage" ]] || fail "Homepage is '$(field Homepage)'"
# The programs need the C library; the dependency is computed, with a version.
libc_dependency='(^|, )libc6 \(>= [0-9.]+\)(,|$)'
[[ $(field Depends) =~ $libc_dependency ]] ||
  fail "Depends is '$(field Depends)', expected a versioned libc6"
description=$(field Description)
[[ $(head -n1 <<<"$description") == "$summary" ]] ||
  fail "the Description's summary is '$(head -n1 <<<"$description")'"
(($(wc -l <<<"$description") >= 3)) || fail "the Description has no long text: '$description'"

# The version in the changelog's newest entry and on every manual page.
doc=$scratch/unpacked$package_prefix/share/doc/$name
if gzip -dc "$doc/changelog.gz" >"$scratch/changelog" 2>/dev/null; then
  logged=$(dpkg-parsechangelog -l "$scratch/changelog" -S Version 2>&1)
  [[ $logged == "$version" ]] || fail "the changelog's newest version is '$logged', not $version"
else
  fail "no changelog.gz in $package_prefix/share/doc/$name"
fi
pages=0
while IFS= read -r page; do
  pages=$((pages + 1))
  th=$(gzip -dc "$page" | grep -m1 '^\.TH ')
  [[ $th == *" \"$name $version\" "* ]] ||
    fail "${page#"$scratch/unpacked"} has '$th', without the package $name and its version $version"
done < <(find "$scratch/unpacked" -type f -name '*.1.gz')
((pages == 3)) || fail "expected 3 compressed manual pages in the package, found $pages"
# The packaged pages name the packaged paths.
placeholder='@[A-Za-z_]+@|<prefix>'
for page in korandel dos-strip; do
  text=$(gzip -dc "$scratch/unpacked$package_prefix/share/man/man1/$page.1.gz" 2>/dev/null)
  [[ $text == *"$package_prefix/bin/dos\-strip"* && $text == *"$package_prefix/$alias"* &&
     ! $text =~ $placeholder ]] ||
    fail "the packaged $page.1 does not name $package_prefix/bin/dos-strip and $package_prefix/$alias, or keeps a placeholder"
done

# lintian: no error, no warning. Every other tag (information, pedantic,
# experimental) is named in docs/install.md with its reason.
# Its own temporary files (a database it does not remove) go with the scratch.
TMPDIR="$scratch" lintian --pedantic -E -I --fail-on none "$deb" >"$scratch/lintian.out" 2>"$scratch/lintian.err"
lintian_status=$?
if ((lintian_status)); then
  cat "$scratch/lintian.err"
  fail "lintian exited with status $lintian_status"
fi
if grep -E '^[EW]: ' "$scratch/lintian.out" >"$scratch/lintian.bad"; then
  fail "lintian gives errors or warnings:"
  sed 's/^/  /' "$scratch/lintian.bad"
fi
while read -r tag; do
  grep -qF "\`$tag\`" "$install_doc" || fail "lintian gives the tag $tag, which docs/install.md does not name"
done < <(sed -n 's/^[IPX]: [^ ]*: \([^ ]*\).*/\1/p' "$scratch/lintian.out" | sort -u)

# Debian's hardening, as hardening-check sees it in the packaged programs,
# but for two checks that no program of ours can pass on Debian 12:
# - control flow protection: its C start-up files (Scrt1.o, crti.o, crtn.o)
#   carry no IBT or SHSTK property, so no program linked there has it;
# - fortified functions: the build fortifies them (the flags test checks
#   that every compile has -D_FORTIFY_SOURCE), but every call whose buffer
#   size the compiler knows is proved safe at compile time, so no checked
#   variant is left to find in the program.
if [[ $build_kind == release ]]; then
  while IFS= read -r program; do
    if ! hardening-check --nocfprotection --nofortify "$program" >"$scratch/hardening.out" 2>&1; then
      fail "hardening-check finds ${program#"$scratch/unpacked"} wanting:"
      sed 's/^/  /' "$scratch/hardening.out"
    fi
  done < <(find "$scratch/unpacked" -type f -perm -u+x)
else
  echo "note: not a release build, so the programs are not hardened; hardening-check was not run"
fi

# The comparison install is undone, and takes its record with it.
if ! DESTDIR=$root timeout 60 "$cmake" -DCMAKE_INSTALL_PREFIX="$package_prefix" \
  -P "$build/uninstall.cmake" >"$scratch/uninstall.log" 2>&1; then
  cat "$scratch/uninstall.log"
  fail "the uninstall of the staged comparison install failed"
fi
[[ ! -e $root ]] || fail "the uninstall left in the staged root: $(cd "$root" && find . | tr '\n' ' ')"

finish
