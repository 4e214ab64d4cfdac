#!/bin/sh
# Fails, naming each file and line, when a C or C++ source of the tree is not as clang-format
# (.clang-format at the top) would write it. Rewrites nothing; `clang-format -i FILE` does.
#
#   scripts/check-format.sh [FILE...]    (default: every tracked .c, .cpp and .h file)
set -eu
cd "$(dirname "$0")/.."
command -v clang-format >/dev/null 2>&1 || {
    echo "check-format: clang-format is not installed: apt-get install clang-format" >&2
    exit 2
}
if [ $# -eq 0 ]; then
    # shellcheck disable=SC2046 # tracked paths hold no spaces
    set -- $(git ls-files '*.c' '*.cpp' '*.h')
fi
clang-format --dry-run -Werror "$@"
