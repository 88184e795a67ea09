#!/usr/bin/env bash
# Builds the Debian package with cpack and checks it against an install of
# the same build: the same files and directories with the same modes and the
# same bytes, owned by root, and control fields a user and apt rely on.
#
# Arguments: cmake cpack build-dir package-prefix name version maintainer
#            summary

source "$(dirname "$0")/common.sh"

cmake=$1 cpack=$2 build=$3 package_prefix=$4 name=$5 version=$6 maintainer=$7 summary=$8

[[ -x $cpack ]] || skip "cpack is not available"
command -v dpkg-deb >/dev/null || skip "dpkg-deb is not installed (Debian package dpkg)"
command -v dpkg-shlibdeps >/dev/null ||
  skip "dpkg-shlibdeps is not installed (Debian package dpkg-dev); without it the package has no Depends"
command -v file >/dev/null || skip "file is not installed (Debian package file); cpack needs it to find the binaries"
make_scratch package
keep_install_manifest "$build"

if ! timeout 120 "$cpack" -G DEB --config "$build/CPackConfig.cmake" -B "$scratch/out" \
  >"$scratch/cpack.log" 2>&1; then
  cat "$scratch/cpack.log"
  fail "cpack -G DEB failed"
  finish
fi
debs=("$scratch"/out/*.deb)
arch=$(dpkg --print-architecture)
if [[ ${#debs[@]} != 1 || ${debs[0]} != "$scratch/out/${name}_${version}_${arch}.deb" ]]; then
  fail "expected one package ${name}_${version}_${arch}.deb, got: ${debs[*]##*/}"
  finish
fi
deb=${debs[0]}

# The install cpack stands for: the same build, stripped as the package is.
root=$scratch/root
if ! timeout 60 "$cmake" --install "$build" --prefix "$root$package_prefix" --strip \
  >"$scratch/install.log" 2>&1; then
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
# The programs need the C library; the dependency is computed, with a version.
libc_dependency='(^|, )libc6 \(>= [0-9.]+\)(,|$)'
[[ $(field Depends) =~ $libc_dependency ]] ||
  fail "Depends is '$(field Depends)', expected a versioned libc6"
description=$(field Description)
[[ $(head -n1 <<<"$description") == "$summary" ]] ||
  fail "the Description's summary is '$(head -n1 <<<"$description")'"
(($(wc -l <<<"$description") >= 3)) || fail "the Description has no long text: '$description'"

finish
