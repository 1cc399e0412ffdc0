#!/bin/bash
# The built packages as a distribution's checker and a packager see them:
# lintian and rpmlint pass with the package's own overrides and filters
# (each with its reason); the declared dependencies are the ones the
# generators give for the programs in the package; the programs are
# stripped with their debug information beside the packages; md5sums,
# copyright and changelog are there.
set -u
PKGS=$1 SRC=$2
fail() { echo "FAIL: $*"; exit 1; }
RPM=$PKGS/kiv-6.7.0-100.linux.x86_64.rpm DEB=$PKGS/kiv-6.7.0-100.linux.x86_64.deb
DEBUG=$PKGS/kiv-6.7.0-100.linux.x86_64.debug
W=$(mktemp -d "${TMPDIR:-/tmp}/kiv-lint.XXXXXXXX")
trap 'rm -rf -- "$W"' EXIT

# The test build is unoptimised (sanitizers), so _FORTIFY_SOURCE cannot
# act; its packages are unsigned (README: signing happens at release).
out=$(lintian --no-cfg --fail-on error,warning --suppress-tags hardening-no-fortify-functions \
    "$DEB" 2>&1) || fail "lintian:
$out"
echo "$out" | grep -q 'mismatched-override\|unused-override' && fail "stale lintian override: $out"
out=$(rpmlint -r "$SRC/packaging/kiv.rpmlintrc" "$RPM" 2>&1 | grep -v ': E: no-signature$')
echo "$out" | grep -q ': [EW]: ' && fail "rpmlint:
$out"

# The deb's dependencies are dpkg-shlibdeps' for its programs.
mkdir -p "$W/deb/debian" && dpkg-deb -x "$DEB" "$W/deb/root" || fail "extract deb"
printf 'Source: kiv\n\nPackage: kiv\nArchitecture: amd64\n' >"$W/deb/debian/control"
elves=$(cd "$W/deb" && find root/opt -type f -perm -u+x -exec sh -c 'head -c4 "$1" | grep -q ELF' _ {} \; -print)
[ -n "$elves" ] || fail "no programs in the deb"
want=$(cd "$W/deb" && dpkg-shlibdeps -O $elves 2>/dev/null | sed -n 's/^shlibs:Depends=//p')
got=$(dpkg-deb -f "$DEB" Depends)
[ -n "$got" ] && [ "$got" = "$want" ] || fail "deb Depends '$got', generated '$want'"
echo "$got" | grep -q 'libqt5core5a' || fail "deb lacks Qt 5 Core: $got"

# The rpm's requirements are rpm's generator's for its programs, plus
# rpmlib's own and the settings file's.
rpm2cpio "$RPM" | (mkdir -p "$W/rpm" && cd "$W/rpm" && cpio -idm --quiet) || fail "extract rpm"
want=$(cd "$W/rpm" && find opt -type f -perm -u+x | sed 's|^|./|' | /usr/lib/rpm/rpmdeps --requires | sort -u)
got=$(rpm -qp --requires "$RPM" 2>/dev/null | grep -v '^rpmlib(\|^config(kiv)' | sort -u)
[ -n "$got" ] && [ "$got" = "$want" ] || fail "rpm Requires:
$got
--- generated:
$want"
echo "$got" | grep -q '^libQt5Core.so.5' || fail "rpm lacks Qt 5 Core"

# Stripped programs whose debug information lies apart, matched by the
# build id and named by the debuglink.
for f in "$W/deb/root/opt/kiv/bin/kiv" "$W/rpm/opt/kiv/bin/kiv"; do
    readelf -S "$f" | grep -q '\.debug_' && fail "debug sections in $f"
    readelf -p .gnu_debuglink "$f" 2>/dev/null | grep -q 'kiv\.debug' || fail "no debuglink in $f"
done
id() { readelf -n "$1" 2>/dev/null | sed -n 's/.*Build ID: //p'; }
[ -n "$(id "$DEBUG/opt/kiv/bin/kiv.debug")" ] &&
    [ "$(id "$DEBUG/opt/kiv/bin/kiv.debug")" = "$(id "$W/deb/root/opt/kiv/bin/kiv")" ] ||
    fail "the debug file is not the program's"
readelf -S "$DEBUG/opt/kiv/bin/kiv.debug" | grep -q '\.debug_line' || fail "no debug lines kept"
readelf -d "$W/deb/root/opt/kiv/bin/kiv" | grep -q 'FLAGS.*BIND_NOW' || fail "no BIND_NOW"
readelf -l "$W/deb/root/opt/kiv/bin/kiv" | grep -q GNU_RELRO || fail "no RELRO"

# The deb's md5sums cover every file; copyright and changelog are there.
(cd "$W/deb/root" && dpkg-deb -I "$DEB" md5sums | md5sum -c --quiet) || fail "md5sums"
[ "$(dpkg-deb -I "$DEB" md5sums | wc -l)" = "$(cd "$W/deb/root" && find . -type f | wc -l)" ] ||
    fail "md5sums does not list every file"
[ -s "$W/deb/root/usr/share/doc/kiv/copyright" ] || fail "no copyright"
zcat "$W/deb/root/usr/share/doc/kiv/changelog.Debian.gz" | grep -q '^kiv (6.7.0-100)' || fail "deb changelog"
rpm -qp --changelog "$RPM" | grep -q ' - 6.7.0-100$' || fail "rpm changelog"
dpkg-deb -f "$DEB" Maintainer | grep -q '@' || fail "no maintainer"
echo SCRIPT-TEST-PASSED
