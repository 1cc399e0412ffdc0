#!/bin/sh
# Drives the sandbox tests of the host facts and mounting: makes the
# fixtures (release identities, SMBIOS tables, an ISO image), then runs
# the test binaries in one sandbox per fixture.
set -eu
build=$1
repo=$2
what=$3
bin=$build/bin
sandbox=$repo/sim/sandbox
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

case $what in
os)
    for row in \
        "rhel8|1|Red Hat Linux|8.4" \
        "rhel6|1|Red Hat Linux|6.10" \
        "rhel5|1|Red Hat Linux|5.11" \
        "centos7|1|CentOS Linux|7.9" \
        "sles15|1|SUSE Linux|15.4" \
        "sles12|1|SUSE Linux|12.0" \
        "other|0||" \
        "ubuntu2004|1|Ubuntu|20.04.6"; do
        IFS='|' read -r id ok name version <<EOR
$row
EOR
        KIV_EXPECT_OS_OK=$ok KIV_EXPECT_OS_NAME=$name KIV_EXPECT_OS_VERSION=$version \
            "$sandbox" --build "$build" --os "$id" -- \
            "$bin/globalhost_sandbox_test" --gtest_filter='OsIdentity.*' ||
            { echo "FAIL: OS identity $id"; exit 1; }
    done
    ;;
smbios)
    for row in "Hostline Server Mk9|0" "Hostline Server Mk 10 x|1" "Hostline Server|1" "|1"; do
        product=${row%|*} expect=${row##*|}
        if [ -n "$product" ]; then
            "$bin/kiv-smbiosgen" --out "$work/dmi" --product "$product"
        else
            "$bin/kiv-smbiosgen" --out "$work/dmi" --no-type1
        fi
        KIV_EXPECT_MK10=$expect "$sandbox" --build "$build" --smbios "$work/dmi" -- \
            "$bin/globalhost_sandbox_test" --gtest_filter='ServerGeneration.*' ||
            { echo "FAIL: SMBIOS product '$product'"; exit 1; }
    done
    # No table at all: the generation stays unknown, counted as new.
    KIV_EXPECT_MK10=1 "$sandbox" --build "$build" -- \
        "$bin/globalhost_sandbox_test" --gtest_filter='ServerGeneration.*'
    ;;
uptime)
    mkdir -p "$work/rec"
    printf '3600.52 7000.10\n' >"$work/rec/uptime"
    KIV_UPTIME_FILE=/run/kiv-sim/uptime "$sandbox" --build "$build" --record "$work/rec" \
        --uptime "$work/rec/uptime" -- "$bin/globalhost_sandbox_test" --gtest_filter='LastBoot.*'
    ;;
mount)
    mkdir -p "$work/iso/BUNDLE"
    echo "from the image" >"$work/iso/BUNDLE/marker.txt"
    xorriso -as mkisofs -quiet -V ZPK_TEST -o "$work/bundle.iso" "$work/iso" 2>/dev/null
    "$sandbox" --build "$build" \
        --cdrom "sr0:VRN:Virtual DVD-ROM:$work/bundle.iso" \
        --cdrom "sr1:ACME:DVD-RW Drive" \
        --cdrom "sr2:-:-" \
        -- "$bin/globalmount_sandbox_test"
    ;;
esac
