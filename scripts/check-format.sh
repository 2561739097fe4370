#!/usr/bin/env bash
# Fails when a tracked .h or .cpp file differs from what clang-format 14 makes of it with the root .clang-format.
# Another clang-format major version formats differently, so it is refused rather than trusted.
set -euo pipefail
cd "$(dirname "$0")/.."

clang_format="${CLANG_FORMAT:-clang-format}"
version="$("$clang_format" --version)"
if [[ "$version" != *" version 14."* ]]; then
    echo "check-format: needs clang-format 14, found: $version" >&2
    exit 2
fi

# Tracked files only; one deleted in the working tree but not yet in the index is skipped.
files=()
while IFS= read -r -d '' file; do
    [ -f "$file" ] && files+=("$file")
done < <(git ls-files -z -- '*.h' '*.cpp')
[ ${#files[@]} -eq 0 ] && exit 0

report="$("$clang_format" --dry-run --Werror --ferror-limit=3 "${files[@]}" 2>&1)" && exit 0

printf '%s\n' "$report" >&2
mapfile -t failing < <(grep -oP '^.+?(?=:\d+:\d+: error: code should be clang-formatted)' <<<"$report" | sort -u)
if [ ${#failing[@]} -eq 0 ]; then
    echo "check-format: clang-format failed" >&2
    exit 1
fi
echo "check-format: ${#failing[@]} of ${#files[@]} files need clang-format (clang-format -i FILE...):" >&2
printf '  %s\n' "${failing[@]}" >&2
exit 1
