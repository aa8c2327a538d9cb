#!/bin/sh
# The ten slowest tests of a ctest run, from its JUnit file (ctest
# --output-junit), slowest first, then the run's count in one closing line,
# so that the count stays the last thing a CI log shows.
# Usage: tools/slowest_tests.sh JUNIT_FILE [HOW_MANY]
set -eu
JUNIT=$1
MOST=${2:-10}
if [ ! -s "$JUNIT" ]; then
    echo "没有测试记录：$JUNIT" >&2
    exit 1
fi
# One "seconds<TAB>status<TAB>name" line a test case; names are gtest names,
# so no tab or quote stands inside one.
cases=$(awk '
    function attr(line, key,    m) {
        if (match(line, " " key "=\"[^\"]*\"")) {
            m = substr(line, RSTART + length(key) + 3, RLENGTH - length(key) - 4)
            return m
        }
        return ""
    }
    /<testcase / { printf "%s\t%s\t%s\n", attr($0, "time"), attr($0, "status"), attr($0, "name") }
' "$JUNIT")
echo "slowest $MOST tests (seconds):"
printf '%s\n' "$cases" | sort -t "$(printf '\t')" -k1,1 -g -r | head -n "$MOST" |
    awk -F '\t' 'NF >= 3 { printf "  %8.2f  %s\n", $1, $3 }'
printf '%s\n' "$cases" | awk -F '\t' '
    NF >= 3 { if ($2 == "run") ok++; else if ($2 == "fail") bad++; else skipped++ }
    END { printf "ctest: %d passed, %d failed, %d skipped\n", ok, bad, skipped }'
