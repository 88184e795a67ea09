#!/usr/bin/env bash
# The engine's folders keep the rule of its layers: the text and its pass
# (src/reflow/text) know nothing of files or the system, and the seam to the
# system (src/reflow/system) knows nothing of the text or of the files built
# on it. A file that includes across the rule fails the test.
#
# Arguments: source-dir

source "$(dirname "$0")/common.sh"

source_dir=$1
cd "$source_dir/src/reflow" || exit 1

# check FOLDER FORBIDDEN...: no file of FOLDER includes one of FORBIDDEN.
check() {
  local folder=$1
  shift
  [[ -d $folder ]] || {
    fail "src/reflow/$folder is missing"
    return
  }
  local found=0
  for file in "$folder"/*; do
    [[ -f $file ]] || continue
    found=1
    for other in "$@"; do
      if grep -nE "^[[:space:]]*#[[:space:]]*include[[:space:]]*\"reflow/$other/" "$file" >/dev/null; then
        fail "src/reflow/$file includes a file of src/reflow/$other: $(grep -nE "#[[:space:]]*include[[:space:]]*\"reflow/$other/" "$file" | head -1)"
      fi
    done
  done
  ((found)) || fail "src/reflow/$folder holds no files"
}

check text system file
check system text file

finish
