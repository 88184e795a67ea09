#!/usr/bin/env bash
# The engine's folders keep the rule of its layers, every arrow between them
# pointing down: the floor (src/reflow/base: the constants and the failures)
# uses no other folder; the text and its pass (text) and the seam to the
# system (system) use only the floor and know nothing of each other; the
# files (file) use those three; the run and its report (the folder itself)
# use all of them, and the program entries (src/tools) the run, the seam and
# the floor. Includes are followed through every file they bring in, so that
# a file that reaches across the rule by way of another fails the test too.
#
# Arguments: source-dir

source "$(dirname "$0")/common.sh"

source_dir=$1
cd "$source_dir/src" || exit 1

# The folders, as include paths name them, and the folders each may reach.
declare -A may_use=(
  [reflow/base]=""
  [reflow/text]="reflow/base"
  [reflow/system]="reflow/base"
  [reflow/file]="reflow/base reflow/text reflow/system"
  [reflow]="reflow/base reflow/text reflow/system reflow/file"
  [tools]="reflow reflow/base reflow/system"
)

# Every folder of the engine has a rule of its own.
while IFS= read -r folder; do
  [[ -v may_use[$folder] ]] || fail "src/$folder has no rule in this test"
done < <(find reflow -type d | sort)

# The engine's files that file includes directly.
includes_of() {
  sed -nE 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"(reflow\/[^"]+)".*/\1/p' "$1"
}

for folder in "${!may_use[@]}"; do
  [[ -d $folder ]] || {
    fail "src/$folder is missing"
    continue
  }
  found=0
  for file in "$folder"/*; do
    [[ -f $file ]] || continue
    found=1
    # Everything file brings in, by way of whatever brought it.
    declare -A seen=()
    queue=("$file")
    while ((${#queue[@]} > 0)); do
      current=${queue[0]}
      queue=("${queue[@]:1}")
      while IFS= read -r included; do
        [[ -n $included && ! -v seen[$included] ]] || continue
        seen[$included]=$current
        if [[ ! -f $included ]]; then
          fail "src/$current includes $included, which is missing"
          continue
        fi
        queue+=("$included")
        there=${included%/*}
        [[ $there == "$folder" ]] && continue
        if [[ " ${may_use[$folder]} " != *" $there "* ]]; then
          how=$included
          via=${seen[$included]}
          while [[ $via != "$file" ]]; do
            how="$via -> $how"
            via=${seen[$via]}
          done
          fail "src/$file reaches src/$there: $file -> $how"
        fi
      done < <(includes_of "$current")
    done
    unset seen
  done
  ((found)) || fail "src/$folder holds no files"
done

finish
