# Shared by the install, manual page and package tests (sourced, not run).
# Each test works in a scratch directory of its own, since ctest runs them in
# parallel, and reports every failed check before it exits.

set -u
umask 022
# A DESTDIR in the environment would send the test's installs elsewhere.
unset DESTDIR

skip_status=77
failures=0

fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

skip() {
  echo "SKIPPED: $*"
  exit "$skip_status"
}

# The build's REFLOW_REQUIRE_TEST_DEPS: ON where every package a test needs
# must be there, so that a missing one fails the test instead of skipping it.
required=${REFLOW_REQUIRE_TEST_DEPS:-OFF}

# need_tool TOOL PACKAGE: the test cannot go on without TOOL, from Debian's
# PACKAGE: it skips, or fails where every test must run.
need_tool() {
  command -v "$1" >/dev/null && return 0
  if [[ $required == ON ]]; then
    echo "FAIL: $1 is not installed (Debian package $2), and REFLOW_REQUIRE_TEST_DEPS is ON"
    exit 1
  fi
  skip "$1 is not installed (Debian package $2)"
}

# have_tool TOOL PACKAGE WHAT: true when TOOL is there. Otherwise WHAT goes
# unchecked, with a note, or fails where every test must run.
have_tool() {
  command -v "$1" >/dev/null && return 0
  if [[ $required == ON ]]; then
    fail "$1 is not installed (Debian package $2), so $3 cannot be checked"
  else
    echo "note: $1 is not installed (Debian package $2); $3 was not checked"
  fi
  return 1
}

# Ends the test: 0 when every check passed.
finish() {
  if ((failures)); then
    echo "$failures check(s) failed"
    exit 1
  fi
  echo "all checks passed"
  exit 0
}

# Makes $scratch, removed when the test exits.
make_scratch() {
  scratch=$(mktemp -d "${TMPDIR:-/tmp}/reflow-$1.XXXXXX") || {
    echo "cannot make a scratch directory"
    exit 1
  }
  trap 'restore_install_manifest; rm -rf "$scratch"' EXIT
}

# An install (and cpack's, too) rewrites <build>/install_manifest.txt, the
# list a user may keep to uninstall a real install: put it back afterwards.
# The tests that install share a ctest resource lock, so they do not race.
manifest=""
saved_manifest=""
keep_install_manifest() {
  manifest="$1/install_manifest.txt"
  if [[ -e $manifest ]]; then
    saved_manifest="$scratch/install_manifest.saved"
    cp -p "$manifest" "$saved_manifest"
  fi
}
restore_install_manifest() {
  [[ -n $manifest ]] || return 0
  if [[ -n $saved_manifest ]]; then
    cp -p "$saved_manifest" "$manifest"
  else
    rm -f "$manifest"
  fi
}

# Install directories given as absolute paths ignore --prefix: installing
# would then write into the real system.
require_relative_dirs() {
  local dir
  for dir in "$@"; do
    [[ $dir != /* ]] || skip "install directory $dir is absolute, so an install cannot be sent to a scratch prefix"
  done
}

# Runs a program with a time limit and no terminal: run_tool OUT ERR PROG ARG...
# leaves its exit status in $run_status.
run_tool() {
  local out=$1 err=$2
  shift 2
  timeout 10 "$@" </dev/null >"$out" 2>"$err"
  run_status=$?
}

# Checks that file $1 holds exactly the bytes printf makes of $2.
expect_bytes() {
  local file=$1 format=$2 what=$3
  printf "$format" >"$file.expected"
  if ! cmp -s "$file" "$file.expected"; then
    fail "$what: the file holds $(od -An -c "$file" | tr -s ' \n' ' '), expected $(od -An -c "$file.expected" | tr -s ' \n' ' ')"
  fi
}

# Checks a manual page, check_page PAGE SECTION...: groff renders it without
# a warning, and it has each section a reader looks for. Needs groff and
# $scratch.
check_page() {
  local page=$1 section
  shift
  if ! timeout 20 groff -man -ww -z "$page" 2>"$scratch/groff.err"; then
    fail "groff -man -ww -z exited with status $?"
  fi
  if [[ -s $scratch/groff.err ]]; then
    fail "groff -man -ww -z warned:"
    sed 's/^/  /' "$scratch/groff.err"
  fi
  for section in "$@"; do
    grep -qx "\.SH $section" "$page" || fail "no section $section"
  done
}
