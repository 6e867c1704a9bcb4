#!/usr/bin/env bash
# The Windows installer and zip of `make windows-release`, under wine, in a wine prefix that has
# never seen them ($KALONDRA_WINEPREFIX, its wineserver started with `scripts/wine-run --start`):
#   - the zip holds exactly the files of the release folder, byte for byte;
#   - the installer, silent (/S), puts those files and the uninstaller into
#     C:\Program Files\Kalondra, makes the Start-menu entry and the entry of the installed
#     programs, and both programs answer from that folder (kalondra.exe --help,
#     kalondra-server.exe --version);
#   - the uninstaller, silent, takes all of that away again.
# Usage: windows_installer_test.sh PACKAGE_FOLDER   (build/windows-release/package)
set -euo pipefail

package=$(realpath "$1")
repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
wine_run=$repo/scripts/wine-run
prefix=${KALONDRA_WINEPREFIX:?falta KALONDRA_WINEPREFIX}

stage=$(find "$package" -mindepth 1 -maxdepth 1 -type d -name 'kalondra-*' | head -n1)
[ -n "$stage" ] || { echo "no hay carpeta kalondra-<versión> en $package" >&2; exit 1; }
name=$(basename "$stage")
version=${name#kalondra-}
installer=$package/$name-win64-instalador.exe
zipfile=$package/$name-win64.zip
files=(kalondra.exe kalondra-server.exe LICENSE.txt DejaVu-LICENSE.txt)

instdir=$prefix/drive_c/Program\ Files/Kalondra
link=$prefix/drive_c/ProgramData/Microsoft/Windows/Start\ Menu/Programs/Kalondra.lnk
key='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\Kalondra'
reg='C:\windows\system32\reg.exe'

failures=0
pass() { echo "bien: $1"; }
fail() { echo "FALLA: $1"; failures=$((failures + 1)); }
check() {
  local what=$1
  shift
  if "$@"; then pass "$what"; else fail "$what"; fi
}
seconds_since() { echo $((($(date +%s%N) - $1) / 1000000)) | sed 's/...$/.&/; s/^\./0./'; }
contains() { grep -qF -- "$2" <<<"$1"; }
all_installed() {
  for f in "${files[@]}"; do cmp -s "$stage/$f" "$instdir/$f" || return 1; done
  [ -f "$instdir/desinstalar.exe" ]
}
only_what_belongs() {
  [ "$(cd "$instdir" && ls -A | sort | tr '\n' ' ')" = \
    "$(printf '%s\n' "${files[@]}" desinstalar.exe | sort | tr '\n' ' ')" ]
}

[ -f "$installer" ] && [ -f "$zipfile" ] || { echo "faltan el instalador o el zip en $package" >&2; exit 1; }
[ ! -e "$instdir" ] || { echo "el prefijo $prefix ya tiene Kalondra instalado" >&2; exit 1; }
echo "instalador: $(stat -c %s "$installer") bytes; zip: $(stat -c %s "$zipfile") bytes"
for f in "${files[@]}"; do echo "  $f: $(stat -c %s "$stage/$f") bytes"; done

# The zip: the release folder, nothing more, nothing less.
zip_check() {
  /usr/bin/python3 - "$zipfile" "$stage" "$name" "${files[@]}" <<'EOF'
import sys, zipfile, pathlib
path, stage, name, *files = sys.argv[1:]
with zipfile.ZipFile(path) as z:
    names = sorted(n for n in z.namelist() if not n.endswith("/"))
    want = sorted(f"{name}/{f}" for f in files)
    if names != want:
        sys.exit(f"el zip tiene {names}, se esperaba {want}")
    for f in files:
        if z.read(f"{name}/{f}") != (pathlib.Path(stage) / f).read_bytes():
            sys.exit(f"{f} del zip no es el de la carpeta")
EOF
}
check "el zip tiene los archivos de la carpeta, idénticos" zip_check

# Installation.
started=$(date +%s%N)
set +e
"$wine_run" "$installer" /S
status=$?
set -e
echo "instalación: $(seconds_since "$started") s"
check "el instalador termina bien (estado $status)" test "$status" -eq 0
check "los programas y las licencias, idénticos, y el desinstalador en Program Files\\Kalondra" all_installed
check "nada más en la carpeta" only_what_belongs
check "la entrada del menú Inicio" test -f "$link"
entry=$("$wine_run" "$reg" query "$key" 2>/dev/null | tr -d '\r' || true)
check "la entrada de los programas instalados, con la versión $version" \
  contains "$entry" "DisplayVersion    REG_SZ    $version"
check "que sabe desinstalar sin preguntar" \
  contains "$entry" 'QuietUninstallString    REG_SZ    "C:\Program Files\Kalondra\desinstalar.exe" /S'

# The installed programs, started from their folder.
set +e
out=$("$wine_run" 'C:\Program Files\Kalondra\kalondra.exe' --help 2>"$package/help-stderr.txt")
status=$?
set -e
err=$(cat "$package/help-stderr.txt")
rm -f "$package/help-stderr.txt"
check "kalondra.exe --help sale con 2 (sale con $status)" test "$status" -eq 2
check "kalondra.exe --help da la versión" contains "$out" "kalondra $version ("
check "kalondra.exe --help da el uso" contains "$err" "USO:"
set +e
out=$("$wine_run" 'C:\Program Files\Kalondra\kalondra-server.exe' --version 2>&1)
status=$?
set -e
check "kalondra-server.exe --version sale con 0 (sale con $status)" test "$status" -eq 0
check "kalondra-server.exe --version da la versión" contains "$out" "kalondra-server $version"

# Uninstallation. The uninstaller hands over to a copy of itself in the temporary folder and ends
# at once; that copy removes the folder, so wait for it.
started=$(date +%s%N)
"$wine_run" 'C:\Program Files\Kalondra\desinstalar.exe' /S || fail "el desinstalador no arrancó"
for _ in $(seq 600); do
  [ -e "$instdir" ] || [ -e "$link" ] || break
  sleep 0.1
done
echo "desinstalación: $(seconds_since "$started") s"
check "la carpeta de Program Files ya no está" test ! -e "$instdir"
check "la entrada del menú Inicio ya no está" test ! -e "$link"
check "la entrada de los programas instalados ya no está" \
  bash -c "! '$wine_run' '$reg' query '$key' >/dev/null 2>&1"

if [ "$failures" -ne 0 ]; then
  echo "windows_installer_test: $failures comprobaciones fallidas"
  exit 1
fi
echo "windows_installer_test: todo bien"
