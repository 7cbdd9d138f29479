# Checks of a test script, counted; sourced, not run. A script calls fail for each check
# that does not hold and ends each step with pass, which says whether the step added
# failures; $failures is the count at the end.
failures=0
step_start=0
fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}
pass() {
    if [ "$failures" -eq "$step_start" ]; then
        echo "PASS: $*"
    else
        echo "FAILED STEP: $*"
    fi
    step_start=$failures
}
