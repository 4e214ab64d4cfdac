#!/bin/sh
# Fails, naming each file and line, when a C or C++ source of the tree is not as clang-format
# (.clang-format at the top) would write it. Rewrites nothing; `clang-format -i FILE` does.
#
#   scripts/check-format.sh [FILE...]
#
# Without FILE: every tracked .c, .cpp and .h file of a git checkout; outside one (an unpacked
# source archive), every such file under the tree's source directories. The platform's sources
# in tests/platform are kept as the platform wrote them and stay out.
set -eu
cd "$(dirname "$0")/.."
. scripts/lib.sh

case "${1:-}" in
    -h | --help) echo "usage: scripts/check-format.sh [FILE...]"; exit 0 ;;
    -*) usage_error check-format.sh "unknown option $1" "scripts/check-format.sh [FILE...]" ;;
esac
command -v clang-format >/dev/null 2>&1 || {
    echo "check-format: clang-format is not installed: apt-get install clang-format" >&2
    exit 2
}
if [ $# -eq 0 ]; then
    if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
        files=$(git ls-files '*.c' '*.cpp' '*.h' ':!tests/platform/')
    else
        # The directories that hold the sources; build trees and anything generated stay out.
        files=$(find bench examples host include src tests tools -path tests/platform -prune -o \
            \( -name '*.c' -o -name '*.cpp' -o -name '*.h' \) -type f -print 2>/dev/null | LC_ALL=C sort)
    fi
    [ -n "$files" ] || { echo "check-format: no C or C++ source found to check" >&2; exit 2; }
    # shellcheck disable=SC2086 # source paths hold no spaces
    set -- $files
fi
clang-format --dry-run -Werror "$@"
