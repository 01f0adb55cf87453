# Sourced by the shell test scripts: expect NAME EXPECTED ACTUAL prints "ok" or "FAIL" and the
# difference, and counts the failures in failures.
failures=0
expect() {
    if [ "$2" != "$3" ]; then
        echo "FAIL $1"
        diff <(echo "$2") <(echo "$3") | sed 's/^/    /'
        failures=$((failures + 1))
    else
        echo "ok   $1"
    fi
}
