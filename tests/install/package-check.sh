#!/usr/bin/env bash
# Builds the Debian package from the install rules and checks it as a distribution would: its fields, lintian,
# the desktop entry and the metainfo validated as installed, the licence, one source date for every date in
# it, no file naming the build or source folder, the test tools left out of it and of a default install, and
# installable as their own component.
# usage: package-check.sh BUILD_DIR SOURCE_DIR VERSION
set -euo pipefail
build=$1 source=$2 version=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

rm -rf "$build/package"
(cd "$build" && cpack -G DEB --config CPackConfig.cmake >"$work/cpack.log" 2>&1) || { cat "$work/cpack.log"; fail "cpack"; }
debs=("$build"/package/*.deb)
[ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || fail "expected one package in $build/package, found: ${debs[*]}"
deb=${debs[0]}
echo "package: $deb"

field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = velmora ] || fail "Package: $(field Package)"
[ "$(field Version)" = "$version-1" ] || fail "Version: $(field Version), project version $version"
[ "$(field Recommends)" = "usbmuxd, avahi-daemon" ] || fail "Recommends: $(field Recommends)"
# Computed by dpkg-shlibdeps from the binaries, beside the run-time modules named by hand.
for dep in hicolor-icon-theme libqt6core6 libqt6quick6 libplist libx264- libxcb-randr0 qml6-module-qtquick-controls; do
  field Depends | grep -q "$dep" || fail "Depends lacks $dep: $(field Depends)"
done

dpkg-deb -c "$deb" | awk '{print $6}' >"$work/contents"
for f in ./usr/bin/velmora ./usr/bin/lkmux ./usr/share/applications/io.velmora.Velmora.desktop \
  ./usr/share/metainfo/io.velmora.Velmora.metainfo.xml ./usr/share/icons/hicolor/scalable/apps/io.velmora.Velmora.svg \
  ./usr/share/man/man1/velmora.1.gz ./usr/share/man/man1/lkmux.1.gz ./usr/share/doc/velmora/copyright \
  ./usr/share/doc/velmora/changelog.Debian.gz; do
  grep -qx "$f" "$work/contents" || fail "$f is not in the package"
done
for size in 16 22 24 32 48 64 128 256; do
  grep -qx "./usr/share/icons/hicolor/${size}x${size}/apps/io.velmora.Velmora.png" "$work/contents" ||
    fail "no ${size}x${size} icon"
done
! grep -E 'usbmux-sim|velmora-device' "$work/contents" || fail "test tools in the package"

# Errors fail; warnings and notes are shown.
lintian --fail-on error --display-level '>=warning' "$deb" || fail "lintian"

dpkg-deb -x "$deb" "$work/root"
desktop-file-validate "$work/root/usr/share/applications/io.velmora.Velmora.desktop" || fail "desktop-file-validate"
# No network here: the screenshot addresses are checked for form, not fetched. The project has no homepage
# yet, which AppStream 1.0 (Debian 13) calls a warning; 0.16 (Debian 12) neither warns nor knows the tag.
as_options=(--no-net)
[ "$(appstreamcli --version | sed -n 's/.*version: \([0-9]*\).*/\1/p')" -ge 1 ] &&
  as_options+=(--override=url-homepage-missing=info)
appstreamcli validate "${as_options[@]}" "$work/root/usr/share/metainfo/io.velmora.Velmora.metainfo.xml" ||
  fail "appstreamcli validate"
appstreamcli validate-tree "${as_options[@]}" "$work/root" || fail "appstreamcli validate-tree"
# GPL-3.0-or-later, stated where Debian and software centres read it.
grep -qx 'License: GPL-3+' "$work/root/usr/share/doc/velmora/copyright" &&
  grep -qF '/usr/share/common-licenses/GPL-3' "$work/root/usr/share/doc/velmora/copyright" ||
  fail "the copyright file does not grant GPL-3+"
grep -qF '<project_license>GPL-3.0-or-later</project_license>' \
  "$work/root/usr/share/metainfo/io.velmora.Velmora.metainfo.xml" || fail "the metainfo's project_license"

# One date everywhere, the source date (in a checkout the last commit's): the times of the files and of the
# package's members, the changelog's signature, the man pages' and the metainfo's release. Then two builds of
# one commit make the same package.
epoch=$(stat -c %Y "$work/root/usr/bin/velmora")
day=$(date -u -d "@$epoch" +%F)
echo "source date: $epoch ($day)"
times=$(find "$work/root" -mindepth 1 -printf '%Ts\n' | sort -u)
[ "$times" = "$epoch" ] || fail "files in the package have other times than $epoch: $(echo $times)"
# ar: "!<arch>\n", then the first member's name (16 bytes) and time (12).
member_time=$(head -c 36 "$deb" | tail -c 12 | tr -d ' ')
[ "$member_time" = "$epoch" ] || fail "the package's first member is dated $member_time, its files $epoch"
signed=$(gzip -dc "$work/root/usr/share/doc/velmora/changelog.Debian.gz" | sed -n 's/^ -- .*>  //p')
[ "$(date -u -d "$signed" +%s)" = "$epoch" ] || fail "the changelog is signed on $signed, not on the source date"
for page in velmora lkmux; do
  gzip -dc "$work/root/usr/share/man/man1/$page.1.gz" | head -1 | grep -qF " \"$day\" " ||
    fail "$page.1 is not dated $day: $(gzip -dc "$work/root/usr/share/man/man1/$page.1.gz" | head -1)"
done
grep -qF "date=\"$day\"" "$work/root/usr/share/metainfo/io.velmora.Velmora.metainfo.xml" ||
  fail "the metainfo's release is not dated $day"
# In a checkout, with no date given from outside, that is the last commit's.
if [ -z "${SOURCE_DATE_EPOCH:-}" ] && [ -e "$source/.git" ] && command -v git >/dev/null &&
  committed=$(git -C "$source" log -1 --format=%ct 2>/dev/null); then
  [ "$committed" = "$epoch" ] ||
    fail "the package is dated $epoch, the last commit $committed (cmake --build reconfigures after a commit)"
fi

for size in 16 22 48 256; do
  file "$work/root/usr/share/icons/hicolor/${size}x${size}/apps/io.velmora.Velmora.png" | grep -q "$size x $size" ||
    fail "the ${size}x${size} icon has another size"
done

# Nothing installed may lead back into the build: no path in any file (binaries included), no library resolved
# from there.
if grep -rlF -e "$source" -e "$build" "$work/root"; then fail "files above name $source or $build"; fi
for exe in "$work"/root/usr/bin/*; do
  ldd "$exe" >"$work/ldd" || fail "ldd $exe"
  ! grep -e 'not found' -e "$source" -e "$build" "$work/ldd" || fail "$exe resolves libraries from the build or not at all"
done

cmake --install "$build" --prefix "$work/default" >/dev/null
[ -x "$work/default/bin/velmora" ] && [ -x "$work/default/bin/lkmux" ] || fail "cmake --install left out the programs"
[ ! -e "$work/default/bin/usbmux-sim" ] && [ ! -e "$work/default/bin/velmora-device" ] ||
  fail "cmake --install installed the test tools by default"
cmake --install "$build" --prefix "$work/tools" --component testtools >/dev/null
[ -x "$work/tools/bin/usbmux-sim" ] && [ -x "$work/tools/bin/velmora-device" ] || fail "no testtools component"
echo "package checks passed"
