#!/usr/bin/env bash
# Checks that the hardening flags of the release builds are still all those
# that Debian's dpkg-buildflags gives with DEB_BUILD_MAINT_OPTIONS=
# hardening=+all, so that a change on Debian's side shows here (the flags
# that set optimisation, debugging information and source paths are the
# build type's business, not hardening, and are left out); and, in a release
# build, that every compile of the programs' sources has them, which the
# finished programs do not show for all of them.
#
# Arguments: compile-flags link-flags (each list joined by spaces) source-dir
#            build-dir build-kind(release|other)

source "$(dirname "$0")/common.sh"

compile_flags=" $1 " link_flags=" $2 " source=$3 build=$4 build_kind=$5

if [[ $build_kind == release ]]; then
  commands=$build/compile_commands.json
  if [[ -r $commands ]]; then
    compiles=0
    while IFS= read -r command; do
      compiles=$((compiles + 1))
      for flag in $compile_flags; do
        [[ " $command " == *" $flag "* ]] || fail "$flag is missing from: $command"
      done
    done < <(grep -F '"command":' "$commands" | grep -F -e " $source/src/")
    ((compiles > 0)) || fail "$commands lists no compile of $source/src"
  else
    echo "note: $commands is missing (the generator writes none), so the compiles were not checked"
  fi
fi

need_tool dpkg-buildflags dpkg-dev

for kind in CPPFLAGS CXXFLAGS LDFLAGS; do
  debian=$(env -u DEB_BUILD_OPTIONS DEB_BUILD_MAINT_OPTIONS=hardening=+all \
    dpkg-buildflags --get "$kind") || fail "dpkg-buildflags --get $kind failed"
  case $kind in
    LDFLAGS) ours=$link_flags ;;
    *) ours=$compile_flags ;;
  esac
  for flag in $debian; do
    case $flag in
      -g | -g[0-9] | -O* | -ffile-prefix-map=* | -fdebug-prefix-map=* | -Wdate-time) continue ;;
    esac
    [[ $ours == *" $flag "* ]] ||
      fail "dpkg-buildflags gives $flag in $kind, which the release build lacks (CMakeLists.txt, REFLOW_HARDENING_*_FLAGS)"
  done
done

finish
