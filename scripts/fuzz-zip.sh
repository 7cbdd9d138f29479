#!/usr/bin/env bash
# Fuzzes the ZIP reader (Open + Extract) with libFuzzer under ASan and UBSan for a
# bounded time. Usage: scripts/fuzz-zip.sh [SECONDS]   (default 600)
# Builds in build/zip-fuzz (FUZZ_BUILD_DIR overrides); seeds come from zip(1).
# Exits non-zero when the fuzzer finds a crash, a hang or a sanitizer report.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-600}
build=${FUZZ_BUILD_DIR:-build/zip-fuzz}

scripts/setup.sh

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_CXX_COMPILER=clang++ -DPAYROLL_FUZZ=ON -DPAYROLL_SANITIZE=ON \
    -DPAYROLL_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" --target zip_fuzz

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$build/zip-fuzz-corpus" "$build/zip-fuzz-artifacts" "$work/in/dir"
corpus=$(cd "$build/zip-fuzz-corpus" && pwd)
artifacts=$(cd "$build/zip-fuzz-artifacts" && pwd)

# Seeds: stored, deflated, a member in a folder, a streamed archive (data
# descriptors), and one behind a stub with its offsets adjusted.
(
    cd "$work/in"
    printf 'payroll tables\n%.0s' $(seq 40) > PayrollSys.zip
    printf 'x' > dir/PayrollSys.zip
    printf '' > empty.txt
    zip -q -0 "$corpus/stored.zip" PayrollSys.zip
    zip -q -9 "$corpus/deflated.zip" PayrollSys.zip dir/PayrollSys.zip empty.txt
    zip -q - PayrollSys.zip > "$corpus/streamed.zip"
    head -c 300 /dev/urandom > stub.bin
    cat stub.bin "$corpus/deflated.zip" > "$work/sfx.zip"
    zip -q -A "$work/sfx.zip"
    cp "$work/sfx.zip" "$corpus/sfx.zip"
)

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export LSAN_OPTIONS="suppressions=$PWD/tests/support/lsan.supp:print_suppressions=0"
export TMPDIR="$work"

"$build/fuzz/zip_fuzz" "$corpus" \
    -max_total_time="$seconds" -max_len=16384 -timeout=10 -rss_limit_mb=2048 \
    -artifact_prefix="$artifacts/" -print_final_stats=1
echo "fuzz-zip: no crash, hang or sanitizer report in $seconds s"
