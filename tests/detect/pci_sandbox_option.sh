#!/bin/bash
# sim/sandbox --pci DIR: a copy of DIR over /sys/bus/pci/devices, writable
# inside, the host's DIR and PCI tree untouched; a bad DIR fails the
# sandbox; without the option the kernel's tree shows through.
# Usage: pci_sandbox_option.sh REPO_DIR BUILD_DIR
set -euo pipefail
REPO=$1
BUILD=$2
SANDBOX=$REPO/sim/sandbox
MAKE_TREE=$REPO/sim/fixtures/make-pci-tree.sh
fail() {
    echo "FAIL: $*" >&2
    exit 1
}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$MAKE_TREE" --foreign 2 "$work/tree" 0000:00:1f.0=vnic 0000:3b:00.0=VendorA:-:'!':0x1234
before=$(cd "$work/tree" && find . -printf '%p %y %l\n' | sort)

out=$("$SANDBOX" --build "$BUILD" --pci "$work/tree" -- sh -c '
    d=/sys/bus/pci/devices
    ls $d | tr "\n" " "; echo
    cat $d/0000:00:1f.0/vendor $d/0000:00:1f.0/subsystem_device
    [ -e $d/0000:3b:00.0/device ] || echo no-device
    [ -L $d/0000:3b:00.0/subsystem_vendor ] && ! cat $d/0000:3b:00.0/subsystem_vendor 2>/dev/null && echo dangling
    stat -f -c %T $d; stat -c %a $d
    rm -r $d/0000:00:1f.0 && mkdir $d/0000:aa:00.0 && echo writable')
want='0000:00:00.0 0000:00:01.0 0000:00:1f.0 0000:3b:00.0 
0x1f7a
0x07a7
no-device
dangling
tmpfs
755
writable'
[[ $out == "$want" ]] || fail "tree inside: $out"
[[ $(cd "$work/tree" && find . -printf '%p %y %l\n' | sort) == "$before" ]] || fail "the host's DIR changed"
[[ ! -e /sys/bus/pci/devices/0000:aa:00.0 ]] || fail "the host's PCI tree changed"

# The demo's detection tool reads the tree: a first-list function needs no BMC.
out=$("$SANDBOX" --build "$BUILD" --pci "$work/tree" -- "$BUILD/bin/kiv-bmcdetect")
[[ $out == $'BMC type: 7 (generation 7)\nSecurity state: 0\nResult: 0 (No error.)' ]] || fail "kiv-bmcdetect: $out"
status=0
out=$("$SANDBOX" --build "$BUILD" --pci "$work/tree" -- "$BUILD/bin/kiv-bmcdetect" short-id) || status=$?
((status == 1)) && [[ $out == *'Result: -2 (Invalid parameter.)' ]] || fail "kiv-bmcdetect short-id: $status $out"

# Without the option: the kernel's own tree.
out=$("$SANDBOX" --build "$BUILD" -- stat -f -c %T /sys/bus/pci/devices)
[[ $out == sysfs ]] || fail "without --pci: $out"

# A missing DIR, or a file, fails the sandbox (125) before the command runs.
: >"$work/file"
for dir in "$work/missing" "$work/file"; do
    status=0
    "$SANDBOX" --build "$BUILD" --pci "$dir" -- touch "$work/ran" 2>/dev/null || status=$?
    ((status == 125)) || fail "--pci $dir: status $status"
    [[ ! -e $work/ran ]] || fail "--pci $dir: the command ran"
done
echo "PASS: pci_sandbox_option"
