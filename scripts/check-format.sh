#!/usr/bin/env bash
# Checks that the C++ sources are formatted as .clang-format says, without changing them:
# clang-format (Debian's, version 14) in dry-run mode with --Werror over every tracked
# *.cpp and *.h under src/, tools/, tests/ and fuzz/. Prints each file that differs and
# how to fix it, and exits 1 when there is one (0 when all are formatted, 2 when the
# check cannot run).
#   scripts/check-format.sh [DIR]   (DIR: the tree to check, default this checkout; a
#                                    tree that is no git checkout is checked file by file)
set -euo pipefail
dir=${1:-$(dirname "$0")/..}
cd "$dir"

clang_format=${CLANG_FORMAT:-clang-format}
if ! command -v "$clang_format" >/dev/null; then
    echo "check-format: $clang_format is missing (Debian package clang-format; scripts/setup.sh installs it)" >&2
    exit 2
fi
version=$("$clang_format" --version | sed -n 's/.*version \([0-9]*\).*/\1/p')
if [ "$version" != 14 ]; then
    echo "check-format: $clang_format is version ${version:-unknown}, not 14: its layout may differ" >&2
fi
if [ ! -f .clang-format ]; then
    echo "check-format: no .clang-format in $PWD" >&2
    exit 2
fi

dirs=(src tools tests fuzz)
files=()
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    while IFS= read -r -d '' file; do
        [ -f "$file" ] && files+=("$file")
    done < <(git ls-files -z -- "${dirs[@]/%//*.cpp}" "${dirs[@]/%//*.h}")
else
    existing=()
    for d in "${dirs[@]}"; do [ -d "$d" ] && existing+=("$d"); done
    if [ ${#existing[@]} -gt 0 ]; then
        while IFS= read -r -d '' file; do
            files+=("$file")
        done < <(find "${existing[@]}" -type f \( -name '*.cpp' -o -name '*.h' \) -print0 | sort -z)
    fi
fi
if [ ${#files[@]} -eq 0 ]; then
    echo "check-format: no C++ files under ${dirs[*]} in $PWD" >&2
    exit 2
fi

unformatted=()
for file in "${files[@]}"; do
    if ! "$clang_format" --dry-run --Werror --style=file "$file" >/dev/null 2>&1; then
        unformatted+=("$file")
    fi
done
if [ ${#unformatted[@]} -eq 0 ]; then
    echo "check-format: ${#files[@]} C++ files formatted"
    exit 0
fi
echo "check-format: ${#unformatted[@]} of ${#files[@]} C++ files are not formatted as .clang-format says:" >&2
printf '  %s\n' "${unformatted[@]}" >&2
echo "check-format: to fix one: clang-format -i FILE" >&2
exit 1
