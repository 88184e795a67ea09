#!/usr/bin/env bash
# Two packages made as the README says (the release preset, then cpack -G
# DEB) from two clean copies of the source tree, in directories of
# different names and without SOURCE_DATE_EPOCH, are the same bytes; every
# time stamp in them is the date of the newest release in CHANGELOG.md; and
# a SOURCE_DATE_EPOCH that is set gives the time stamps instead.
#
# Arguments: source-dir release-date(YYYY-MM-DD)

source "$(dirname "$0")/common.sh"

source_dir=$1 release_date=$2

need_tool cmake cmake
need_tool cpack cmake
need_tool ninja ninja-build
need_tool dpkg-deb dpkg
need_tool dpkg-shlibdeps dpkg-dev
need_tool file file
make_scratch reproducible
unset SOURCE_DATE_EPOCH

# make_package DIR: a clean copy of the sources in DIR/src (what a fresh
# clone holds: no build trees, no repository), built and packaged; leaves
# the package's path in $deb.
make_package() {
  local src=$1/src
  mkdir -p "$src"
  tar -C "$source_dir" --exclude='./build*' --exclude=./out --exclude=./.git -cf - . |
    tar -C "$src" -xf -
  if ! (cd "$src" && timeout 250 cmake --preset release && timeout 250 cmake --build --preset release &&
        cd build-release && timeout 120 cpack -G DEB) >"$1/log" 2>&1; then
    tail -n 30 "$1/log"
    fail "the package could not be made in $1"
    finish
  fi
  deb=$(echo "$src"/build-release/*.deb)
}

make_package "$scratch/one"
first=$deb
make_package "$scratch/a-second-tree-of-another-name"
second=$deb

if ! cmp -s "$first" "$second"; then
  fail "two packages of the same sources differ: $(sha256sum "$first" "$second" | sed "s|$scratch/||g")"
  # Which members, and which files in them, differ.
  for n in 1 2; do
    d=$scratch/unpacked$n
    mkdir -p "$d/data"
    deb_n=$first
    ((n == 2)) && deb_n=$second
    (cd "$d" && ar x "$deb_n" && dpkg-deb -x "$deb_n" data && ar tv "$deb_n" >members &&
      dpkg-deb --fsys-tarfile "$deb_n" | tar -tv --full-time >listing)
  done
  diff -r "$scratch/unpacked1" "$scratch/unpacked2" | sed 's/^/  /'
fi

# The time stamps: the newest release's date, midnight UTC, everywhere.
stamps() {
  export TZ=UTC
  {
    ar tv "$1" | awk '{ print $4, $5, $7, $6 }'
    dpkg-deb --fsys-tarfile "$1" | TZ=UTC tar -tv --full-time | awk '{ print $4, $5 }'
    dpkg-deb --ctrl-tarfile "$1" | TZ=UTC tar -tv --full-time | awk '{ print $4, $5 }'
  } | sort -u
}
expected_ar=$(TZ=UTC date -d "$release_date" '+%b %-d %Y %H:%M')
expected_tar="$release_date 00:00:00"
got=$(stamps "$first")
want=$(printf '%s\n' "$expected_ar" "$expected_tar" | sort -u)
[[ $got == "$want" ]] || fail "the package's time stamps are: $(tr '\n' ';' <<<"$got") not only $release_date"

# A SOURCE_DATE_EPOCH that is set wins over the changelog's date.
epoch=1700000000
if (cd "$scratch/one/src/build-release" && SOURCE_DATE_EPOCH=$epoch timeout 120 cpack -G DEB \
  -B "$scratch/epoch") >"$scratch/epoch.log" 2>&1; then
  got=$(stamps "$(echo "$scratch"/epoch/*.deb)")
  want=$(printf '%s\n' "$(TZ=UTC date -d "@$epoch" '+%b %-d %Y %H:%M')" \
    "$(TZ=UTC date -d "@$epoch" '+%F %T')" | sort -u)
  [[ $got == "$want" ]] ||
    fail "with SOURCE_DATE_EPOCH=$epoch the time stamps are: $(tr '\n' ';' <<<"$got")"
else
  cat "$scratch/epoch.log"
  fail "cpack with SOURCE_DATE_EPOCH set failed"
fi

finish
