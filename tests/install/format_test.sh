#!/usr/bin/env bash
# Every C and C++ source of the project is as .clang-format lays it out.
#
# Arguments: source-dir

source "$(dirname "$0")/common.sh"

source_dir=$1
need_tool clang-format clang-format

cd "$source_dir" || exit 1
files=()
while IFS= read -r -d '' file; do
  files+=("$file")
done < <(find src tests \( -name '*.c' -o -name '*.cc' -o -name '*.h' \) -print0 | sort -z)
((${#files[@]})) || fail "no sources found under $source_dir"
for file in "${files[@]}"; do
  clang-format --dry-run --Werror "$file" >/dev/null 2>&1 ||
    fail "$file is not formatted: clang-format -i $file"
done

finish
