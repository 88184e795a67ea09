#!/usr/bin/env bash
# A build configured with REFLOW_INSTALL_PLAIN_STRIP=ON warns that its strip
# shadows the system's, and cpack refuses to make a package of it, saying
# why: such a package would hold <prefix>/bin/strip, which binutils owns.
# The build is only configured, as cpack refuses before it installs.
#
# Arguments: cmake cpack source-dir

source "$(dirname "$0")/common.sh"

cmake=$1 cpack=$2 source_dir=$3

[[ -x $cpack ]] || skip "cpack is not available"
need_tool ninja ninja-build
make_scratch plain-strip
build=$scratch/build

if ! timeout 120 "$cmake" -S "$source_dir" -B "$build" -G Ninja -DREFLOW_TESTS=OFF \
  -DREFLOW_INSTALL_PLAIN_STRIP=ON >"$scratch/configure.log" 2>&1; then
  cat "$scratch/configure.log"
  fail "the configuration with REFLOW_INSTALL_PLAIN_STRIP=ON failed"
  finish
fi
grep -q 'REFLOW_INSTALL_PLAIN_STRIP is ON' "$scratch/configure.log" ||
  fail "the configuration with REFLOW_INSTALL_PLAIN_STRIP=ON gives no warning: $(cat "$scratch/configure.log")"

timeout 120 "$cpack" -G DEB --config "$build/CPackConfig.cmake" -B "$scratch/out" \
  >"$scratch/cpack.log" 2>&1
status=$?
((status != 0)) || fail "cpack made a package of a build with REFLOW_INSTALL_PLAIN_STRIP=ON"
grep -q 'REFLOW_INSTALL_PLAIN_STRIP=ON' "$scratch/cpack.log" && grep -q 'binutils' "$scratch/cpack.log" ||
  fail "cpack does not say why it refuses: $(cat "$scratch/cpack.log")"
made=$(find "$scratch/out" -name '*.deb' 2>/dev/null)
[[ -z $made ]] || fail "cpack left a package: $made"
# Refused before anything was staged.
[[ ! -e $scratch/out/_CPack_Packages ]] || fail "cpack staged an install before it refused"

finish
