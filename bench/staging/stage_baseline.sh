#!/bin/bash
# The stage's file work alone, for the benchmark's baseline: the bundle
# mounted through the sandbox's mount wrapper, the engine files and the
# packages copied with cp, their digests checked with sha512sum -c and the
# rpms' signatures with rpm --checksig, the image unmounted.
# Usage: stage_baseline.sh WORK (prepared by stage_bench_setup.sh)
set -eu
W=$1
S=$W/copy
rm -rf "$S" && mkdir -p "$S"
mount "$W/b.iso" "$W/mnt"
trap 'umount "$W/mnt"' EXIT
P=$W/mnt/packages
cp -p "$P"/*.sh "$P"/*.txt "$P"/*.json "$S/" 2>/dev/null || true
cp -rp "$P/x64" "$S/"
cp -p "$P"/bp*.xml "$S/"
cp -p "$P"/*.nqexe "$P"/*.rpm "$S/"
(cd "$S" && sha512sum -c --quiet "$W/engine.sha512" && sha512sum -c --quiet "$W/packages.sha512")
rpm --checksig "$S"/*.rpm >/dev/null
