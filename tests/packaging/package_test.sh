#!/usr/bin/env bash
# Makes the two .deb packages from a configured and built tree, checks their fields and contents
# (the copyright file, the changelog, the manual pages), runs lintian on them where it is
# installed, installs them with dpkg into a scratch root (its own database, maintainer scripts run
# outside any chroot and touching only that root), runs the installed server, enables the unit
# there as systemctl would, then removes, reinstalls and purges.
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

source_dir=$(cd "$(dirname "$0")/../.." && pwd)
if [ -f /usr/share/common-licenses/Apache-2.0 ]; then
  check "LICENSE es el texto de Apache-2.0" cmp -s "$source_dir/LICENSE" /usr/share/common-licenses/Apache-2.0
fi

# Debian's policy: the machine-readable copyright file, the changelog and a manual page for each
# program, read from the packages themselves.
declare -A section=([kalondra]=1 [kalondra-server]=8)
for deb in "$client" "$server"; do
  name=$(basename "$deb" | cut -d_ -f1)
  unpacked=$work/unpacked-$name
  dpkg-deb -x "$deb" "$unpacked"
  copyright=$unpacked/usr/share/doc/$name/copyright
  check "$name: copyright en formato DEP-5" \
    has_line "$copyright" "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/"
  check "$name: copyright con la licencia Apache-2.0" has_line "$copyright" "License: Apache-2.0"
  check "$name: copyright remite a common-licenses" \
    grep -qF '/usr/share/common-licenses/Apache-2.0' "$copyright"
  # Every paragraph's License: short name has its text in a stand-alone License paragraph.
  check "$name: cada licencia de copyright tiene su texto" bash -c '
    used=$(grep "^License: " "$1" | sed "s/^License: //" | tr " " "\n" | grep -vx -e and -e or | sort -u)
    for l in $used; do
      awk -v l="$l" "/^License: /{h=(\$0==\"License: \" l)} h && /^ /{found=1} END{exit !found}" "$1" || {
        echo "sin texto: $l"; exit 1; }
    done' _ "$copyright"
  changelog=$unpacked/usr/share/doc/$name/changelog.gz
  # gzip -9n: no name, no time, the best compression (header bytes FLG, MTIME, XFL).
  check "$name: changelog.gz comprimido con gzip -9n" \
    test "$(head -c 9 "$changelog" 2>/dev/null | od -An -tx1 | tr -d ' \n')" = 1f8b08000000000002
  if command -v dpkg-parsechangelog >/dev/null; then
    check "$name: el changelog empieza por la versión $version" \
      test "$(zcat "$changelog" | dpkg-parsechangelog -l - -S Version 2>/dev/null)" = "$version"
  fi
  page=$unpacked/usr/share/man/man${section[$name]}/$name.${section[$name]}.gz
  check "$name: página de manual en la sección ${section[$name]}" test -s "$page"
  if command -v man >/dev/null && [ -s "$page" ]; then
    LC_ALL=C.UTF-8 MANROFFSEQ='' MANWIDTH=80 man --warnings -E UTF-8 -l -Tutf8 -Z "$page" \
      >/dev/null 2>"$work/$name.man.err"
    check "$name: groff no avisa de nada en la página" test ! -s "$work/$name.man.err"
    cat "$work/$name.man.err"
    check "$name: la página describe --help" bash -c \
      'LC_ALL=C.UTF-8 MANWIDTH=200 man -l "$1" 2>/dev/null | grep -q -- "--help"' _ "$page"
  fi
done
check "kalondra: copyright con la licencia de la fuente" \
  has_line "$work/unpacked-kalondra/usr/share/doc/kalondra/copyright" "License: Bitstream-Vera"
check "kalondra-server: sin la fuente en su copyright" \
  lacks_text "$work/unpacked-kalondra-server/usr/share/doc/kalondra-server/copyright" "DejaVu"
check "kalondra-server: las opciones no proponen contraseñas" \
  bash -c '! grep -Eq "^[# ]*PGPASSWORD=" "$1"' _ "$work/unpacked-kalondra-server/etc/default/kalondra-server"
check "kalondra-server: la contraseña de PostgreSQL como credencial" \
  has_line "$work/unpacked-kalondra-server/lib/systemd/system/kalondra-server.service" \
  "Environment=PGPASSFILE=%d/pgpass"

# lintian, if installed: no error and no warning. These packages are not the ones of
# `make package`: their programs are this Debug build's, with sanitizers and without the Release
# build's hardening flags (which hardening-check looks at there), and they go uncompressed. The
# tags of those two differences are left out.
if command -v lintian >/dev/null; then
  lintian --tag-display-limit 0 --suppress-tags \
    hardening-no-relro,hardening-no-bindnow,hardening-no-fortify-functions,hardening-no-pie,\
uses-no-compression-for-data-tarball \
    "$client" "$server" >"$work/lintian.out" 2>&1
  cat "$work/lintian.out"
  check "lintian: sin errores ni avisos" bash -c '! grep -Eq "^[EW]: " "$1"' _ "$work/lintian.out"
else
  echo "omitido: lintian (no está instalado)"
fi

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
            etc/default/kalondra-server usr/share/doc/kalondra-server/README.md \
            usr/share/doc/kalondra/copyright usr/share/doc/kalondra-server/copyright \
            usr/share/man/man1/kalondra.1.gz usr/share/man/man8/kalondra-server.8.gz; do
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
  mkdir -p "$verify/usr/bin" "$verify/bin" "$verify/lib/systemd/system" "$verify/etc"
  cp /bin/kill "$verify/bin/"  # the unit's reload
  cp -r /lib/systemd/system/. "$verify/lib/systemd/system/"
  cp "$root/lib/systemd/system/kalondra-server.service" "$verify/lib/systemd/system/"
  ln "$root/usr/bin/kalondra-server" "$verify/usr/bin/" 2>/dev/null ||
    cp "$root/usr/bin/kalondra-server" "$verify/usr/bin/"
  # Its Documentation= names the packaged manual page, which man finds in the scratch root.
  MANPATH=$root/usr/share/man systemd-analyze verify --root="$verify" kalondra-server.service \
    >"$work/verify.log" 2>&1
  status=$?
  check "systemd-analyze verify acepta la unidad" test "$status" -eq 0
  check "systemd-analyze verify no avisa de nada" test ! -s "$work/verify.log"
  cat "$work/verify.log"
else
  echo "omitido: systemd-analyze verify (no hay systemd en esta máquina)"
fi

# The operator enables the unit (the link systemctl enable makes). Removing keeps the operator's
# options and the link, with the unit masked; reinstalling brings it back enabled; purging takes
# the options, the link and deb-systemd-helper's records, leaving no link behind.
unit=kalondra-server.service
wants=$root/etc/systemd/system/multi-user.target.wants
state=$root/var/lib/systemd/deb-systemd-helper-enabled
check "instalado: deb-systemd-helper conoce los enlaces de la unidad" \
  has_line "$state/$unit.dsh-also" "/etc/systemd/system/multi-user.target.wants/$unit"
mkdir -p "$wants"
ln -s "/lib/systemd/system/$unit" "$wants/$unit"
echo "# cambiado" >>"$root/etc/default/kalondra-server"
check "dpkg quita kalondra-server" dpkg_scratch -r kalondra-server
check "quitado: el programa" test ! -e "$root/usr/bin/kalondra-server"
check "quitado: la unidad" test ! -e "$root/lib/systemd/system/$unit"
check "quitado: las opciones cambiadas se quedan" grep -q '^# cambiado$' "$root/etc/default/kalondra-server"
check "quitado: la unidad queda enmascarada" test "$(readlink "$root/etc/systemd/system/$unit")" = /dev/null
check "dpkg vuelve a instalar kalondra-server" dpkg_scratch -i "$server"
check "reinstalado: sin máscara" test ! -L "$root/etc/systemd/system/$unit"
check "reinstalado: sigue activada" test "$(readlink "$wants/$unit")" = "/lib/systemd/system/$unit"
check "dpkg quita kalondra-server otra vez" dpkg_scratch -r kalondra-server
check "dpkg purga kalondra-server" dpkg_scratch -P kalondra-server
check "purgado: las opciones se van" test ! -e "$root/etc/default/kalondra-server"
find "$root/etc" "$root/var/lib/systemd" -name "*kalondra*" >"$work/left.txt" 2>/dev/null
check "purgado: ni enlaces ni registros de la unidad" test ! -s "$work/left.txt"
cat "$work/left.txt"
check "kalondra sigue instalado" test -x "$root/usr/bin/kalondra"

if [ "$failures" -ne 0 ]; then
  echo "$failures comprobaciones fallidas"
  cat "$work/dpkg.out" 2>/dev/null
  exit 1
fi
echo "todo bien"
