#!/usr/bin/env bash
# A test that lacks a tool it needs skips, unless the build says that every
# test must run (REFLOW_REQUIRE_TEST_DEPS=ON, as the README's test command
# has it): then it fails. Shown on the manual page test, run where groff
# cannot be found. A build of the tests without GoogleTest stops at once,
# naming the package to install.
#
# Arguments: tests-install-dir

source "$(dirname "$0")/common.sh"

tests=$1

make_scratch require
# A PATH with only what the test needs before it looks for groff.
mkdir "$scratch/bin"
ln -s "$(command -v dirname)" "$scratch/bin/dirname"

for setting in OFF ON; do
  env -i PATH="$scratch/bin" REFLOW_REQUIRE_TEST_DEPS=$setting "$BASH" \
    "$tests/man_page_test.sh" page program crlf KORANDEL README.md >"$scratch/out" 2>&1
  status=$?
  case $setting in
    OFF) expected=$skip_status words="SKIPPED: groff is not installed (Debian package groff-base)" ;;
    ON) expected=1 words="FAIL: groff is not installed (Debian package groff-base), and REFLOW_REQUIRE_TEST_DEPS is ON" ;;
  esac
  [[ $status == "$expected" && $(<"$scratch/out") == "$words" ]] ||
    fail "with REFLOW_REQUIRE_TEST_DEPS=$setting: status $status (expected $expected), output '$(<"$scratch/out")'"
done

# The tests asked for where GoogleTest cannot be found.
source_dir=$(cd "$tests/../.." && pwd)
if command -v cmake >/dev/null; then
  cmake -S "$source_dir" -B "$scratch/build" -DREFLOW_TESTS=ON \
    -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON >"$scratch/configure" 2>&1
  status=$?
  ((status != 0)) || fail "the tests were configured without GoogleTest"
  grep -q 'install libgtest-dev' "$scratch/configure" ||
    fail "a missing GoogleTest does not name libgtest-dev: $(tail -5 "$scratch/configure")"
fi

finish
