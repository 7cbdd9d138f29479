#!/usr/bin/env bash
# Which form of a long path reaches the file functions of Windows. Wine takes a path beyond
# the classic 260 characters with or without the "\\?\" prefix, so a run under Wine shows
# nothing by itself; Wine's trace of its file functions shows what was handed down. This
# runs the engine's test of a copy in folders beyond that limit (search, replace with
# backup, restore) with the trace on and fails when any file function of the program or of
# Qt was given such a path without the prefix.
# Needs the Windows build (scripts/windows.sh --build-only).
# Usage: tests/windows/long_paths.sh
set -euo pipefail
cd "$(dirname "$0")/../.."

. /opt/payroll-win/env.sh
trace=$(mktemp "${TMPDIR:-/tmp}/long-paths.XXXXXX")
trap 'rm -f "$trace"' EXIT
(cd build/windows &&
    WINEDEBUG=trace+file timeout -k 10 300 wine test_update_files.exe --gtest_color=no \
        --gtest_filter='ReplaceCopyTest.ACopyBeyondTheClassicPathLimitIsFoundReplacedAndRestored') \
    >"$trace" 2>&1 || { tail -20 "$trace" >&2; echo "long paths: the test failed" >&2; exit 1; }

python3 - "$trace" <<'PY'
import collections, re, sys

# The functions a program calls with a path; those inside Wine (Nt*, Rtl*, its own helpers)
# see the path after the conversion, and FindNextFileW gives names, no paths.
calls = ("CreateFileW", "CreateDirectoryW", "DeleteFileW", "RemoveDirectoryW", "FindFirstFileExW",
         "GetFileAttributesW", "GetFileAttributesExW", "SetFileAttributesW", "MoveFileWithProgressW",
         "ReplaceFileW", "CreateHardLinkW", "CopyFileExW")
seen = collections.Counter()
plain = []
for line in open(sys.argv[1], errors="replace"):
    m = re.search(r"trace:file:(\w+)", line)
    if not m or m.group(1) not in calls:
        continue
    for text in re.findall(r'L"((?:[^"\\]|\\.)*)"', line):
        path = text.replace("\\\\", "\\")
        if len(path) <= 260:
            continue
        if path.startswith("\\\\?\\"):
            seen[m.group(1)] += 1
        else:
            plain.append(f"{m.group(1)} {path[:80]}... ({len(path)} characters)")
if plain:
    print("long paths: handed down without \\\\?\\:", *plain, sep="\n  ")
    sys.exit(1)
if not seen:
    print("long paths: Wine's trace shows no file function with a long path; nothing checked")
    sys.exit(1)
print("long paths: every path beyond 260 characters was handed down as \\\\?\\...: " +
      ", ".join(f"{name} {count}" for name, count in sorted(seen.items())))
PY
