#!/bin/sh
# README.md's reference tables are quarnel-sim list's text output, pasted between the lines
# <!-- list:begin --> and <!-- list:end -->. This writes them there from a built quarnel-sim,
# or with --check fails, showing the difference, when the README's copy is not what it prints.
#
#   update-readme-tables.sh [--check] [QUARNEL_SIM]
#
# QUARNEL_SIM defaults to the host build's, build/host/tools/sim/quarnel-sim.
set -eu
cd "$(dirname "$0")/.."
. scripts/lib.sh

usage="update-readme-tables.sh [--check] [QUARNEL_SIM]"
check=false
if [ "${1:-}" = --check ]; then
    check=true
    shift
fi
[ $# -le 1 ] || usage_error update-readme-tables.sh "takes at most one program, not $#" "$usage"
sim=${1:-build/host/tools/sim/quarnel-sim}
[ -x "$sim" ] || usage_error update-readme-tables.sh "no program $sim (build it first)" "$usage"
readme=README.md
begin='<!-- list:begin -->'
end='<!-- list:end -->'
if [ "$(grep -c -x -F "$begin" "$readme")" -ne 1 ] || [ "$(grep -c -x -F "$end" "$readme")" -ne 1 ]; then
    echo "update-readme-tables.sh: $readme needs one line '$begin' and one line '$end'" >&2
    exit 1
fi

make_scratch
{
    echo '```text'
    "$sim" list
    echo '```'
} >"$scratch/tables"
# What lies between the markers now.
awk -v b="$begin" -v e="$end" '$0 == e { inside = 0 } inside { print } $0 == b { inside = 1 }' \
    "$readme" >"$scratch/shown"

if $check; then
    if ! cmp -s "$scratch/tables" "$scratch/shown"; then
        diff -u "$scratch/shown" "$scratch/tables" | sed 's/^/    /' >&2 || true
        echo "$readme: the reference tables between '$begin' and '$end' differ from" \
            "'quarnel-sim list' (above, - README, + list): run scripts/update-readme-tables.sh" \
            "after building, and commit README.md" >&2
        exit 1
    fi
    exit 0
fi
awk -v b="$begin" -v e="$end" -v tables="$scratch/tables" '
    $0 == e { inside = 0 }
    !inside { print }
    $0 == b { while ((getline line < tables) > 0) print line; inside = 1 }
' "$readme" >"$scratch/readme"
cat "$scratch/readme" >"$readme"
