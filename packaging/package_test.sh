#!/usr/bin/env bash
# The Debian package as CI checks it: built by CPack from the install rules into a scratch folder,
# lintian, its file list and control data, an unpacking into a scratch root (dpkg -x), the programs
# and the shell completion run from that root, and `systemd-analyze verify` of the unit there.
# Run as root on a machine without the package (CI), it is also installed, removed and purged for
# real, and the machine is left as it was found; elsewhere that part is skipped.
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

# lintian: no error. Warnings are printed for whoever reads the log; the ones meant are overridden
# in the package itself.
command -v lintian >/dev/null || fail "lintian is not installed (scripts/setup installs it)"
lintian --allow-root "$deb" >"$work/lintian.log" 2>&1 || true
cat "$work/lintian.log"
if grep -q '^E: ' "$work/lintian.log"; then fail "lintian reports errors"; fi

# The files, as dpkg would put them.
dpkg-deb -c "$deb" | awk '{print $6}' | sed -e 's|^\./|/|' -e 's|/$||' | sort >"$work/files"
expected=(
  /usr/bin/brisklet
  /usr/bin/brisklet-script-tester
  /usr/bin/brisklet-datagram-send
  /usr/bin/brisklet-gateway-sim
  /etc/brisklet/config.yaml
  /etc/brisklet/environment
  /lib/systemd/system/brisklet.service
  /usr/share/doc/brisklet/README.md
  /usr/share/doc/brisklet/instance.json
  /usr/share/doc/brisklet/frames.txt
  /usr/share/doc/brisklet/parser.js
  /usr/share/doc/brisklet/copyright
  /usr/share/doc/brisklet/changelog.gz
  /usr/share/bash-completion/completions/brisklet
  /usr/share/bash-completion/completions/brisklet-script-tester
)
for f in "${expected[@]}"; do
  grep -qx "$f" "$work/files" || { cat "$work/files" >&2; fail "missing $f"; }
done
# Nothing outside the places a package of a service may own.
while read -r f; do
  case "$f" in
    /usr | /usr/bin | /usr/bin/* | /usr/share | /usr/share/doc | /usr/share/doc/brisklet | /usr/share/doc/brisklet/*) ;;
    /usr/share/bash-completion | /usr/share/bash-completion/completions | /usr/share/bash-completion/completions/brisklet*) ;;
    /usr/share/lintian | /usr/share/lintian/overrides | /usr/share/lintian/overrides/brisklet) ;;
    /usr/share/man | /usr/share/man/man[18] | /usr/share/man/man[18]/brisklet*) ;;
    /etc | /etc/brisklet | /etc/brisklet/config.yaml | /etc/brisklet/environment) ;;
    /lib | /lib/systemd | /lib/systemd/system | /lib/systemd/system/brisklet.service) ;;
    /usr/bin/* | /) ;;
    *) fail "unexpected file in the package: $f" ;;
  esac
done <"$work/files"
dpkg-deb -c "$deb" | awk '$6 ~ /usr\/bin\/brisklet$/ {print $1}' | grep -q '^-rwxr-xr-x' || fail "/usr/bin/brisklet is not executable"
# The settings may hold passwords: not world-readable even between unpacking and the postinst.
for f in config.yaml environment; do
  mode=$(dpkg-deb -c "$deb" | awk -v f="./etc/brisklet/$f" '$6 == f {print $1}')
  [ "$mode" = "-rw-r-----" ] || fail "/etc/brisklet/$f is packed as $mode, not -rw-r-----"
done

# Control data: name, version, dependencies found from the binaries, the conffile, the scripts.
[ "$(dpkg-deb -f "$deb" Package)" = brisklet ] || fail "Package is not brisklet"
[ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "Version is not $version"
depends=$(dpkg-deb -f "$deb" Depends)
for lib in adduser libc6 libmozjs-102-0 libsystemd0; do
  grep -q "$lib" <<<"$depends" || fail "Depends lacks $lib: $depends"
done
dpkg-deb -e "$deb" "$work/control"
for f in /etc/brisklet/config.yaml /etc/brisklet/environment; do
  grep -qx "$f" "$work/control/conffiles" || fail "$f is not a conffile"
done
[ "$(dpkg-deb -f "$deb" Maintainer)" != "" ] || fail "no Maintainer"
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
# The changelog speaks of this version.
zcat "$root/usr/share/doc/brisklet/changelog.gz" | head -1 | grep -q "^brisklet ($version) " ||
  fail "the changelog's first entry is not $version: $(zcat "$root/usr/share/doc/brisklet/changelog.gz" | head -1)"

# Shell completion: flags as each program's --help lists them, folders for --config, files for
# the script tester's file flags.
completes() { # <program> <completion file> <words>: the candidates for the last word of <words>
  local program=$1 file=$2 words=()
  read -r -a words <<<"$3"
  if [ "${3% }" != "$3" ]; then words+=(""); fi  # a trailing blank: a new word begun
  set -- "${words[@]}"
  bash -c 'source "$1"; shift; COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); "$(complete -p "$(basename "$1")" | sed "s/.*-F \([^ ]*\).*/\1/")"; [ ${#COMPREPLY[@]} -eq 0 ] || printf "%s\n" "${COMPREPLY[@]}"' \
    _ "$file" "$program" "$@"
}
comp=$root/usr/share/bash-completion/completions
mkdir -p "$work/cwd/etc.d" && touch "$work/cwd/etc.file"
while IFS='|' read -r program words expected; do
  got=$(cd "$work/cwd" && completes "$root/usr/bin/$program" "$comp/$program" "$words" | sort | tr '\n' ' ')
  [ "$got" = "$expected" ] || fail "completion of '$program $words': got '$got', expected '$expected'"
done <<'CASES'
brisklet|--c|--check-config --config 
brisklet|--config etc|etc.d 
brisklet|--serviceId |
brisklet-script-tester|--i|--instance 
brisklet-script-tester|--script etc|etc.d etc.file 
brisklet-script-tester|--log-level |0 1 2 3 4 5 
CASES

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

# Installed for real: modes and owners as the postinst sets them, remove keeping the settings and
# what the service wrote, purge taking it all. Only as root and where no brisklet was there before,
# so that nobody's installation is touched; the user and group the postinst made go again.
if [ "$(id -u)" -ne 0 ]; then
  echo "package_test: not root, the install, remove and purge are skipped"
elif dpkg-query -W -f='${Status}' brisklet 2>/dev/null | grep -q installed || [ -e /etc/brisklet ] ||
  [ -e /var/log/brisklet ] || [ -e /var/lib/brisklet ] || getent passwd brisklet >/dev/null ||
  getent group brisklet >/dev/null; then
  echo "package_test: brisklet is (or was) installed on this machine, the install, remove and purge are skipped"
else
  cleanup() {
    dpkg --purge brisklet >/dev/null 2>&1 || true
    if getent passwd brisklet >/dev/null; then deluser --system --quiet brisklet >/dev/null 2>&1 || true; fi
    if getent group brisklet >/dev/null; then delgroup --system --quiet brisklet >/dev/null 2>&1 || true; fi
    rm -rf "$work"
  }
  trap cleanup EXIT
  dpkg -i "$deb" >"$work/install.log" 2>&1 || { cat "$work/install.log" >&2; fail "dpkg -i failed"; }
  for f in /etc/brisklet/config.yaml /etc/brisklet/environment; do
    [ "$(stat -c '%a %U %G' "$f")" = "640 root brisklet" ] || fail "$f installed as $(stat -c '%a %U %G' "$f")"
  done
  # What the service writes, as systemd's LogsDirectory= and StateDirectory= would make it.
  install -d -o brisklet -g brisklet -m 0750 /var/log/brisklet /var/lib/brisklet
  touch /var/log/brisklet/brisklet.log /var/lib/brisklet/state
  echo "# local edit" >>/etc/brisklet/environment
  dpkg -r brisklet >"$work/remove.log" 2>&1 || { cat "$work/remove.log" >&2; fail "dpkg -r failed"; }
  for f in /etc/brisklet/environment /etc/brisklet/config.yaml /var/log/brisklet/brisklet.log /var/lib/brisklet/state; do
    [ -e "$f" ] || fail "remove took $f"
  done
  [ ! -e /usr/bin/brisklet ] || fail "remove left /usr/bin/brisklet"
  dpkg --purge brisklet >"$work/purge.log" 2>&1 || { cat "$work/purge.log" >&2; fail "dpkg --purge failed"; }
  for f in /etc/brisklet /var/log/brisklet /var/lib/brisklet; do
    [ ! -e "$f" ] || fail "purge left $f"
  done
  status=$(dpkg-query -W -f='${db:Status-Status}' brisklet 2>/dev/null || true)
  [ -z "$status" ] || [ "$status" = not-installed ] || fail "after the purge dpkg says brisklet is $status"
  echo "package_test: installed, removed and purged"
fi
echo "package_test: ok"
