#!/usr/bin/env bash
# Builds the Debian package from a configured and built tree, unpacks it into a throw-away root
# and checks it as a user would meet it: the file list, the control fields, the installed
# programs (--help, --version, libraries found) and where an installed copy keeps its files.
#   scripts/check-package.sh BUILD_DIR VERSION "PROGRAMS" "ICON_SIZES" CONSOLE_EXE
# (ctest's InstalledPackage test passes these from cmake/Packaging.cmake.)
set -uo pipefail

build="$(cd "$1" && pwd)"
version="$2"
read -r -a programs <<<"$3"
read -r -a icon_sizes <<<"$4"
console="$5"
app=ptt-console

work="$(mktemp -d /tmp/ptt_package_XXXXXX)"
trap 'rm -rf "$work"' EXIT
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}
has() {
  local want="$1"
  shift
  local x
  for x in "$@"; do [ "$x" = "$want" ] && return 0; done
  return 1
}

# ---- build ----
if ! (cd "$build" && cpack -G DEB -B "$work/out" >"$work/cpack.log" 2>&1); then
  cat "$work/cpack.log" >&2
  echo "FAIL: cpack" >&2
  exit 1
fi
deb="$(ls "$work"/out/${app}_"$version"_*.deb 2>/dev/null | head -n 1)"
[ -n "$deb" ] || { echo "FAIL: no ${app}_${version}_*.deb in $work/out" >&2; exit 1; }
ls "$work"/out/${app}-dbgsym_"$version"_*.ddeb >/dev/null 2>&1 || fail "no -dbgsym package beside $deb"

# ---- control fields ----
control="$(dpkg-deb -f "$deb")"
grep -qx "Package: $app" <<<"$control" || fail "package name"
grep -qx "Version: $version" <<<"$control" || fail "version"
depends="$(dpkg-deb -f "$deb" Depends)"
for lib in libc6 libstdc++6 libjsoncpp libopus libportaudio; do
  grep -q "$lib" <<<"$depends" || fail "Depends lacks $lib (shared-library scan): $depends"
done
grep -q poc_sdk <<<"$depends" && fail "Depends names the private media library: $depends"

# ---- file list ----
mapfile -t entries < <(dpkg-deb -c "$deb" | awk '{print $6}' | sed 's|^\./|/|; s|/$||')
required=(/usr/lib/$app/libpoc_sdk.so /usr/share/$app/sos.wav
  /usr/share/icons/hicolor/scalable/apps/$app.svg)
for p in "${programs[@]}"; do required+=("/usr/bin/$p"); done
for p in pttcli poc-relay silk2pcm silk2mp3; do
  has "$p" "${programs[@]}" || fail "$p is not among the installed programs"
done
for s in "${icon_sizes[@]}"; do required+=("/usr/share/icons/hicolor/${s}x${s}/apps/$app.png"); done
if has "$console" "${programs[@]}"; then
  required+=("/usr/share/applications/$app.desktop")
fi
src="$(cd "$(dirname "$0")/.." && pwd)"
if [ -d "$src/tools/poc_sim/page" ]; then required+=("/usr/share/$app/page"); fi
for r in "${required[@]}"; do
  has "$r" "${entries[@]}" || fail "missing from the package: $r"
done
for e in "${entries[@]}"; do
  case "$e" in
    "" | /usr | /usr/bin | /usr/lib | /usr/share | /usr/share/applications | /usr/share/icons) ;;
    *.a | *.h | *.o) fail "build leftover in the package: $e" ;;
    /usr/bin/* | /usr/lib/$app | /usr/lib/$app/* | /usr/share/$app | /usr/share/$app/*) ;;
    /usr/share/applications/$app.desktop | /usr/share/icons/hicolor*) ;;
    /usr/share/doc/$app | /usr/share/doc/$app/* | /usr/share/doc) ;;
    *) fail "unexpected entry in the package: $e" ;;
  esac
done

# ---- unpacked root ----
root="$work/root"
dpkg-deb -x "$deb" "$root" || { echo "FAIL: dpkg-deb -x" >&2; exit 1; }
if [ -f "$root/usr/share/applications/$app.desktop" ]; then
  desktop-file-validate "$root/usr/share/applications/$app.desktop" || fail "desktop entry"
fi
for s in "${icon_sizes[@]}"; do
  png="$root/usr/share/icons/hicolor/${s}x${s}/apps/$app.png"
  [ -f "$png" ] && { file "$png" | grep -q "PNG image data, $s x $s" || fail "$png is not ${s}x${s}"; }
done
file "$root/usr/bin/pttcli" | grep -q ", stripped" || fail "pttcli is not stripped"
ldd_out="$(env -u LD_LIBRARY_PATH ldd "$root/usr/bin/pttcli")"
sdk="$(awk '$1 == "libpoc_sdk.so" {print $3}' <<<"$ldd_out")"
[ -n "$sdk" ] && [ "$(realpath "$sdk")" = "$root/usr/lib/$app/libpoc_sdk.so" ] ||
  fail "installed pttcli does not find its media library in the package: $ldd_out"
grep -q "not found" <<<"$ldd_out" && fail "unresolved libraries: $ldd_out"

# Every program answers --help and --version without its build tree.
export -n LD_LIBRARY_PATH
for p in "${programs[@]}"; do
  exe="$root/usr/bin/$p"
  out="$(cd "$work" && timeout 60 "$exe" --help 2>"$work/err")"
  rc=$?
  [ $rc -eq 0 ] || fail "$p --help exit $rc: $(cat "$work/err")"
  [[ "$out" == "Usage: $p "* ]] || fail "$p --help prints: $out"
  out="$(cd "$work" && timeout 60 "$exe" --version 2>"$work/err")"
  rc=$?
  [ $rc -eq 0 ] && [ "$out" = "$p $version" ] || fail "$p --version (exit $rc): $out"
done
out="$(timeout 60 "$root/usr/bin/pttcli" --no-such-option 2>&1 >/dev/null)"
rc=$?
[ $rc -eq 2 ] && [[ "$out" == *"Usage: pttcli"* ]] || fail "pttcli with a bad option: exit $rc, $out"

# An installed copy writes under the XDG folders (relative and empty variables ignored) and
# reads its data from the share folder; nothing is written into the installed tree.
home="$work/home"
mkdir -p "$home" "$work/config/$app" "$work/cwd"
printf '{"version_code":"2.1","version_name":"default","last_server_idx":0,"debug_mode":0,"enable_log":1}' \
  >"$work/config/$app/ptt_conf.json"
touch "$work/stamp"
out="$(cd "$work/cwd" && echo quit | env -u XDG_STATE_HOME HOME="$home" \
  XDG_CONFIG_HOME="$work/config" XDG_DATA_HOME="relative/data" \
  POC_AUDIO_IN=null POC_AUDIO_OUT=null timeout 60 "$root/usr/bin/pttcli" 2>"$work/err")"
rc=$?
[ $rc -eq 0 ] && grep -q '"done":"quit"' <<<"$out" || fail "installed pttcli session: exit $rc, $out $(cat "$work/err")"
log="$(ls "$home/.local/state/$app/log/"pttcli_*.log 2>/dev/null | head -n 1)"
if [ -z "$log" ]; then
  fail "no log file under $home/.local/state/$app/log/"
else
  grep -q "AppPaths: installed copy, config: $work/config/$app/, logs: $home/.local/state/$app/log/, downloads: $home/.local/share/$app/download/, data: $root/usr/share/$app/" "$log" ||
    fail "the log does not show the installed copy's folders: $(grep AppPaths "$log")"
fi
[ -d "$home/.local/share/$app/download" ] || fail "no download folder under $home/.local/share/$app/"
[ "$(stat -c %a "$home/.local/state/$app")" = 700 ] || fail "state folder is not owner-only"
written="$(find "$root" -newer "$work/stamp")"
[ -z "$written" ] || fail "the installed copy wrote into its own tree: $written"

# The simulator runs from the package alone.
if has poc-sim "${programs[@]}"; then
  (cd "$work/cwd" && env HOME="$home" timeout 60 "$root/usr/bin/poc-sim" --run-for 1 \
    >"$work/sim.log" 2>&1) || fail "installed poc-sim --run-for 1: $(tail -n 20 "$work/sim.log")"
fi

if [ $failures -ne 0 ]; then
  echo "$failures check(s) failed for $deb" >&2
  exit 1
fi
echo "package ok: $(basename "$deb"), ${#entries[@]} entries"
