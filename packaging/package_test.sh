#!/usr/bin/env bash
# The Debian package as CI checks it: built by CPack from the install rules into a scratch folder,
# its file list and control data, an install into a scratch root (dpkg -x: never onto this
# machine), the programs run from that root, and `systemd-analyze verify` of the unit there.
#
# Usage: package_test.sh <build folder> <version>
set -euo pipefail
build=$1
version=$2
work=$(mktemp -d "${TMPDIR:-/tmp}/brisklet-package.XXXXXX")
trap 'rm -rf "$work"' EXIT
fail() {
  echo "package_test: $*" >&2
  exit 1
}

cd "$build"
cpack -G DEB -B "$work/out" >"$work/cpack.log" 2>&1 || { cat "$work/cpack.log" >&2; fail "cpack failed"; }
debs=("$work"/out/brisklet_"$version"_*.deb)
[ -f "${debs[0]}" ] || { ls -R "$work/out" >&2; fail "no brisklet_${version}_<arch>.deb built"; }
deb=${debs[0]}
echo "package: $(basename "$deb")"

# The files, as dpkg would put them.
dpkg-deb -c "$deb" | awk '{print $6}' | sed -e 's|^\./|/|' -e 's|/$||' | sort >"$work/files"
expected=(
  /usr/bin/brisklet
  /usr/bin/brisklet-script-tester
  /usr/bin/brisklet-datagram-send
  /usr/bin/brisklet-gateway-sim
  /etc/brisklet/config.yaml
  /lib/systemd/system/brisklet.service
  /usr/share/doc/brisklet/README.md
  /usr/share/doc/brisklet/instance.json
  /usr/share/doc/brisklet/frames.txt
  /usr/share/doc/brisklet/parser.js
)
for f in "${expected[@]}"; do
  grep -qx "$f" "$work/files" || { cat "$work/files" >&2; fail "missing $f"; }
done
# Nothing outside the places a package of a service may own.
while read -r f; do
  case "$f" in
    /usr | /usr/bin | /usr/bin/* | /usr/share | /usr/share/doc | /usr/share/doc/brisklet | /usr/share/doc/brisklet/*) ;;
    /etc | /etc/brisklet | /etc/brisklet/config.yaml) ;;
    /lib | /lib/systemd | /lib/systemd/system | /lib/systemd/system/brisklet.service) ;;
    /usr/bin/* | /) ;;
    *) fail "unexpected file in the package: $f" ;;
  esac
done <"$work/files"
dpkg-deb -c "$deb" | awk '$6 ~ /usr\/bin\/brisklet$/ {print $1}' | grep -q '^-rwxr-xr-x' || fail "/usr/bin/brisklet is not executable"

# Control data: name, version, dependencies found from the binaries, the conffile, the scripts.
[ "$(dpkg-deb -f "$deb" Package)" = brisklet ] || fail "Package is not brisklet"
[ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "Version is not $version"
depends=$(dpkg-deb -f "$deb" Depends)
for lib in adduser libc6 libmozjs-102-0 libsystemd0; do
  grep -q "$lib" <<<"$depends" || fail "Depends lacks $lib: $depends"
done
dpkg-deb -e "$deb" "$work/control"
grep -qx /etc/brisklet/config.yaml "$work/control/conffiles" || fail "config.yaml is not a conffile"
for script in postinst prerm postrm; do
  [ -x "$work/control/$script" ] || fail "no executable $script"
  sh -n "$work/control/$script" || fail "$script does not parse"
done

# Installed into a scratch root: the programs run from there and the settings shipped load.
root=$work/root
dpkg -x "$deb" "$root"
"$root/usr/bin/brisklet" --version | grep -qx "brisklet v$version" || fail "--version: $("$root/usr/bin/brisklet" --version)"
"$root/usr/bin/brisklet-script-tester" --help >/dev/null || fail "brisklet-script-tester does not run"
env -u CONFIG_PORT "$root/usr/bin/brisklet" --check-config --config "$root/etc/brisklet/" >"$work/check.out" 2>&1 ||
  { cat "$work/check.out" >&2; fail "the shipped settings do not pass --check-config"; }
grep -qx "settings OK" "$work/check.out" || fail "--check-config did not say OK"

# The unit as systemd reads it. Its programs are in the scratch root, not on this machine: a copy
# whose paths point there is what systemd-analyze checks, against this machine's systemd.
unit=$root/lib/systemd/system/brisklet.service
grep -qx "ExecStart=/usr/bin/brisklet --config /etc/brisklet/" "$unit" || fail "unexpected ExecStart: $(grep ExecStart "$unit")"
mkdir -p "$work/units"
sed -e "s|=/usr/bin/|=$root/usr/bin/|" -e "s|/etc/brisklet/|$root/etc/brisklet/|g" "$unit" >"$work/units/brisklet.service"
if ! systemd-analyze verify --man=no "$work/units/brisklet.service" >"$work/verify.log" 2>&1 || [ -s "$work/verify.log" ]; then
  cat "$work/verify.log" >&2
  fail "systemd-analyze verify reports problems"
fi
echo "package_test: ok"
