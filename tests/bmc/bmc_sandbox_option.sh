#!/bin/bash
# sim/sandbox --bmc and --bmc-arg: the emulator runs for the command's
# lifetime only, takes its arguments, and a failed start fails the sandbox.
# Usage: bmc_sandbox_option.sh REPO_DIR BUILD_DIR
set -euo pipefail
REPO=$1
BUILD=$2
SANDBOX=$REPO/sim/sandbox
fail() {
    echo "FAIL: $*" >&2
    exit 1
}

# Default: nodes 0 to 3, the control socket named in the environment.
out=$("$SANDBOX" --build "$BUILD" --bmc -- sh -c \
    'ls /dev/vroxa | tr "\n" " "; echo; echo "$KIV_BMC_CONTROL"; test -S "$KIV_BMC_CONTROL" && echo socket')
[[ $out == $'d0ccb0 d0ccb1 d0ccb2 d0ccb3 \n/run/kiv-bmc/control.sock\nsocket' ]] ||
    fail "default emulator: $out"

# Arguments reach the emulator, gaps and all.
out=$("$SANDBOX" --build "$BUILD" --bmc-arg --node-list --bmc-arg 0,2,7 -- ls /dev/vroxa | tr '\n' ' ')
[[ $out == 'd0ccb0 d0ccb2 d0ccb7 ' ]] || fail "--bmc-arg: $out"

# Without the option there is no emulator.
out=$("$SANDBOX" --build "$BUILD" -- sh -c 'ls /dev/vroxa 2>/dev/null; echo "${KIV_BMC_CONTROL-unset}"')
[[ $out == unset ]] || fail "no --bmc: $out"

# A start that fails is the sandbox's failure (125), with the emulator's
# message in bmc.log.
record=$(mktemp -d)
trap 'rm -rf "$record"' EXIT
status=0
"$SANDBOX" --build "$BUILD" --record "$record" --bmc-arg --nodes --bmc-arg 99 -- true 2>/dev/null ||
    status=$?
((status == 125)) || fail "bad emulator argument: status $status"
grep -q 'bad --nodes' "$record/bmc.log" || fail "bmc.log: $(cat "$record/bmc.log")"

# The command's status comes through.
status=0
"$SANDBOX" --build "$BUILD" --bmc -- sh -c 'exit 7' || status=$?
((status == 7)) || fail "exit status $status"
echo ok
