#!/usr/bin/env bash
# Makes the two .deb packages from a configured and built tree, checks their fields and contents,
# installs them with dpkg into a scratch root (its own database, maintainer scripts run outside
# any chroot and doing nothing there), runs the installed server, then removes and purges.
# Usage: package_test.sh CPACK BUILD_DIR VERSION
set -u
cpack=$1
build=$2
version=$3
for tool in dpkg dpkg-deb dpkg-shlibdeps; do
  if ! command -v "$tool" >/dev/null; then
    echo "omitido: falta $tool (paquete dpkg-dev)"
    exit 77
  fi
done
work=$(mktemp -d "${TMPDIR:-/tmp}/kalondra-packages-XXXXXX")
trap 'rm -rf "$work"' EXIT
failures=0

check() {  # check DESCRIPTION COMMAND...
  local what=$1
  shift
  if "$@"; then echo "ok: $what"; else
    echo "FALLO: $what"
    failures=$((failures + 1))
  fi
}
# The lines of FILE include LINE exactly.
has_line() { grep -qxF -- "$2" "$1"; }
lacks_text() { ! grep -qF -- "$2" "$1"; }

# Uncompressed: the sanitized programs are large and these packages are thrown away.
if ! "$cpack" -G DEB -D CPACK_DEBIAN_COMPRESSION_TYPE=none --config "$build/CPackConfig.cmake" \
    -B "$work/out" >"$work/cpack.log" 2>&1; then
  cat "$work/cpack.log"
  echo "FALLO: cpack"
  exit 1
fi
arch=$(dpkg --print-architecture)
client=$work/out/kalondra_${version}_${arch}.deb
server=$work/out/kalondra-server_${version}_${arch}.deb
check "dos paquetes, con sus nombres" test -f "$client" -a -f "$server" -a \
  "$(find "$work/out" -maxdepth 1 -name '*.deb' | wc -l)" -eq 2
[ -f "$client" ] && [ -f "$server" ] || exit 1

for deb in "$client" "$server"; do
  name=$(basename "$deb" | cut -d_ -f1)
  dpkg-deb -f "$deb" >"$work/$name.fields"
  dpkg-deb -c "$deb" | awk '{print $NF}' >"$work/$name.files"
  check "$name: Package" has_line "$work/$name.fields" "Package: $name"
  check "$name: Version" has_line "$work/$name.fields" "Version: $version"
  check "$name: Architecture" has_line "$work/$name.fields" "Architecture: $arch"
  check "$name: Maintainer" grep -q '^Maintainer: .*<.*@.*>$' "$work/$name.fields"
  check "$name: README" has_line "$work/$name.files" "./usr/share/doc/$name/README.md"
  check "$name: sin ficheros fuera de /usr, /etc y /lib/systemd" \
    test -z "$(grep -v -e '^\./usr/' -e '^\./etc/' -e '^\./lib/systemd/' -e '^\./$' \
               -e '^\./etc/$' -e '^\./lib/$' "$work/$name.files")"
done
grep '^Depends:' "$work/kalondra.fields" | tr ',' '\n' | sed 's/^Depends: //; s/^ *//; s/ .*//' \
  >"$work/kalondra.depends"
grep '^Depends:' "$work/kalondra-server.fields" | tr ',' '\n' | sed 's/^Depends: //; s/^ *//; s/ .*//' \
  >"$work/kalondra-server.depends"
# The runtime libraries come from dpkg-shlibdeps; the server needs no window or screen.
for lib in libc6 libgnutls30 libsodium23 libsdl2-2.0-0 libjpeg62-turbo libfreetype6 libx11-6 \
           libxtst6; do
  check "kalondra depende de $lib" has_line "$work/kalondra.depends" "$lib"
done
check "kalondra depende de libngtcp2" grep -q '^libngtcp2-[0-9]' "$work/kalondra.depends"
for lib in libc6 libgnutls30 libsodium23 libsqlite3-0 libpq5 libngtcp2-crypto-gnutls2; do
  check "kalondra-server depende de $lib" has_line "$work/kalondra-server.depends" "$lib"
done
for lib in libsdl2-2.0-0 libx11-6 libjpeg62-turbo libfreetype6; do
  check "kalondra-server no depende de $lib" lacks_text "$work/kalondra-server.depends" "$lib"
done

check "kalondra: el programa" has_line "$work/kalondra.files" "./usr/bin/kalondra"
check "kalondra: la licencia de la fuente" \
  has_line "$work/kalondra.files" "./usr/share/doc/kalondra/DejaVu-LICENSE"
check "kalondra-server: el programa" has_line "$work/kalondra-server.files" "./usr/bin/kalondra-server"
check "kalondra-server: la unidad de systemd" \
  has_line "$work/kalondra-server.files" "./lib/systemd/system/kalondra-server.service"
check "kalondra-server: sus opciones" has_line "$work/kalondra-server.files" "./etc/default/kalondra-server"
dpkg-deb -I "$server" conffiles >"$work/conffiles" 2>&1
check "kalondra-server: /etc/default/kalondra-server es un conffile" \
  has_line "$work/conffiles" "/etc/default/kalondra-server"
check "kalondra: sin conffiles" bash -c "! dpkg-deb -I '$client' conffiles >/dev/null 2>&1"

# Into a scratch root with a database of its own. The libraries the programs need are this
# machine's: their Depends are not in that database, hence --force-depends. Maintainer scripts
# run outside a chroot (the scratch root has no shell) and see DPKG_ROOT set, so they leave
# the system's systemd alone.
root=$work/root
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates" "$root/var/lib/dpkg/triggers"
touch "$root/var/lib/dpkg/status" "$root/var/lib/dpkg/available"
dpkg_scratch() {
  echo "dpkg $*" >>"$work/dpkg.out"
  dpkg --root="$root" --force-depends --force-script-chrootless --force-not-root \
    --log="$work/dpkg.log" "$@" >>"$work/dpkg.out" 2>&1
}
check "dpkg instala los dos paquetes" dpkg_scratch -i "$client" "$server"
for name in kalondra kalondra-server; do
  check "$name queda instalado" \
    test "$(dpkg-query --admindir="$root/var/lib/dpkg" -W -f='${Status}' "$name")" = \
    "install ok installed"
done
for file in usr/bin/kalondra usr/share/doc/kalondra/README.md usr/share/doc/kalondra/DejaVu-LICENSE \
            usr/bin/kalondra-server lib/systemd/system/kalondra-server.service \
            etc/default/kalondra-server usr/share/doc/kalondra-server/README.md; do
  check "instalado: /$file" test -s "$root/$file"
done
check "los programas son ejecutables" test -x "$root/usr/bin/kalondra" -a -x "$root/usr/bin/kalondra-server"
cmp -s "$root/usr/share/doc/kalondra/DejaVu-LICENSE" "$(dirname "$0")/../../assets/DejaVu-LICENSE"
check "la licencia es la de assets/" test $? -eq 0

"$root/usr/bin/kalondra-server" --help >"$work/help.out" 2>"$work/help.err"
status=$?
check "el servidor instalado muestra su uso (estado 2)" test "$status" -eq 2
check "el uso empieza por «Uso: kalondra-server»" \
  test "$(head -n 1 "$work/help.err")" = "Uso: kalondra-server [opciones]"
check "el uso describe --metrics" grep -q -- '--metrics DIRECCIÓN:PUERTO' "$work/help.err"

# The unit against this machine's systemd, if it has one to read (no running systemd needed):
# the installed program beside the system's own units, in a root of its own.
if command -v systemd-analyze >/dev/null && [ -f /lib/systemd/system/sysinit.target ]; then
  verify=$work/verify
  mkdir -p "$verify/usr/bin" "$verify/lib/systemd/system" "$verify/etc"
  cp -r /lib/systemd/system/. "$verify/lib/systemd/system/"
  cp "$root/lib/systemd/system/kalondra-server.service" "$verify/lib/systemd/system/"
  ln "$root/usr/bin/kalondra-server" "$verify/usr/bin/" 2>/dev/null ||
    cp "$root/usr/bin/kalondra-server" "$verify/usr/bin/"
  systemd-analyze verify --root="$verify" kalondra-server.service >"$work/verify.log" 2>&1
  status=$?
  check "systemd-analyze verify acepta la unidad" test "$status" -eq 0
  check "systemd-analyze verify no avisa de nada" test ! -s "$work/verify.log"
  cat "$work/verify.log"
else
  echo "omitido: systemd-analyze verify (no hay systemd en esta máquina)"
fi

# Removing keeps the operator's options; purging takes them.
echo "# cambiado" >>"$root/etc/default/kalondra-server"
check "dpkg quita kalondra-server" dpkg_scratch -r kalondra-server
check "quitado: el programa" test ! -e "$root/usr/bin/kalondra-server"
check "quitado: la unidad" test ! -e "$root/lib/systemd/system/kalondra-server.service"
check "quitado: las opciones cambiadas se quedan" grep -q '^# cambiado$' "$root/etc/default/kalondra-server"
check "dpkg purga kalondra-server" dpkg_scratch -P kalondra-server
check "purgado: las opciones se van" test ! -e "$root/etc/default/kalondra-server"
check "kalondra sigue instalado" test -x "$root/usr/bin/kalondra"

if [ "$failures" -ne 0 ]; then
  echo "$failures comprobaciones fallidas"
  cat "$work/dpkg.out" 2>/dev/null
  exit 1
fi
echo "todo bien"
