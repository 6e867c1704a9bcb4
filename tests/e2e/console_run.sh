#!/usr/bin/env bash
# A rendezvous server, a sharing device (test pattern) and console viewers, all on 127.0.0.1.
# Usage: console_run.sh KALONDRA KALONDRA_SERVER [SERVER_OPTION...]
# Server options go after the script's own, e.g. --db for another registry.
set -u
program=$1
server_program=$2
server_options=("${@:3}")
work=$(mktemp -d "${TMPDIR:-/tmp}/kalondra-e2e-XXXXXX")
export HOME=$work XDG_CONFIG_HOME=$work/config XDG_DATA_HOME=$work/data
started=()
failures=0

cleanup() {
  for pid in "${started[@]}"; do kill "$pid" 2>/dev/null; done
  for pid in "${started[@]}"; do wait "$pid" 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT

check() {  # check DESCRIPTION COMMAND...
  local what=$1
  shift
  if "$@"; then echo "ok: $what"; else
    echo "FALLO: $what"
    failures=$((failures + 1))
  fi
}

wait_for() {  # wait_for FILE PATTERN SECONDS
  local i
  for ((i = 0; i < $3 * 10; i++)); do
    grep -q -- "$2" "$1" 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}

# Every program here comes from one address, with a fresh identity each: the per-address limits
# are for strangers on the internet, not for this run.
"$server_program" --self-signed --listen 127.0.0.1:0 --max-new-devices-per-address 1000 \
  --max-connects-per-address 1000 "${server_options[@]}" >"$work/server.out" 2>"$work/server.err" &
server_pid=$!
started+=("$server_pid")
wait_for "$work/server.out" 'escuchando en ' 60 || {
  echo "the server did not start"
  cat "$work/server.err"
  exit 1
}
address=$(grep -o 'escuchando en [0-9.:]*' "$work/server.out" | cut -d' ' -f3)

common=(--no-window --insecure --server "$address")
timeout 300 "$program" "${common[@]}" --test-pattern --password 'Clave-1' \
  --identity "$work/host.json" >"$work/host.out" 2>"$work/host.err" &
host_pid=$!
started+=("$host_pid")
wait_for "$work/host.out" 'esperando conexiones' 60 || {
  echo "the host did not register"
  cat "$work/host.out" "$work/host.err"
  exit 1
}
id=$(sed -n 's/^  ID: *//p' "$work/host.out")

viewer() {  # viewer NAME ARGS... ; output in $work/NAME.out/.err, status in $work/NAME.rc
  local name=$1
  shift
  timeout 120 "$program" "${common[@]}" --identity "$work/viewer-$name.json" "$@" \
    >"$work/$name.out" 2>"$work/$name.err"
  echo $? >"$work/$name.rc"
}
status_is() { [[ $(cat "$work/$1.rc") == "$2" ]]; }
has() { grep -qF -- "$2" "$work/$1"; }
is_jpeg() { [[ $(head -c 3 "$1" | od -An -tx1 | tr -d ' ') == ffd8ff ]]; }

# Frames decoded and saved, with the closing statistics.
viewer three --connect "$id" --password 'Clave-1' --view "$work/three" --frames 3
check "viewer ends with success" status_is three 0
check "viewer names the host" has three.out "conectado con $id"
check "statistics line" has three.out "3 fotogramas en "
check "first frame size" has three.out "primer fotograma: "
for n in 0001 0002 0003; do
  check "frame $n is a JPEG" is_jpeg "$work/three/fotograma-$n.jpg"
done
check "no fourth frame" test ! -e "$work/three/fotograma-0004.jpg"

viewer one --connect "$id" --password 'Clave-1' --view "$work/one" --frames 1
check "--frames 1 ends with success" status_is one 0
check "--frames 1 saves one frame" is_jpeg "$work/one/fotograma-0001.jpg"
check "--frames 1 saves only one" test ! -e "$work/one/fotograma-0002.jpg"

# A wrong password: refused on both ends.
viewer wrong --connect "$id" --password 'otra' --frames 1
check "wrong password is an error" status_is wrong 1
check "viewer says it could not get in" has wrong.err "no se pudo entrar"
check "viewer names the reason" has wrong.err "contraseña incorrecta"
check "host reports the refusal" wait_for "$work/host.err" \
  "falló: permiso denegado: contraseña incorrecta" 30

# No password: nothing to prove, the run ends quietly.
viewer nopass --connect "$id"
check "missing password ends with success" status_is nopass 0
check "missing password line" has nopass.err "falta la contraseña del otro equipo"

# Two viewers on one host at once.
viewer twin1 --connect "$id" --password 'Clave-1' --view "$work/twin1" --frames 5 &
twin1=$!
viewer twin2 --connect "$id" --password 'Clave-1' --view "$work/twin2" --frames 5 &
twin2=$!
wait "$twin1" "$twin2"
check "first of two viewers" status_is twin1 0
check "second of two viewers" status_is twin2 0
check "first of two saved its frames" is_jpeg "$work/twin1/fotograma-0005.jpg"
check "second of two saved its frames" is_jpeg "$work/twin2/fotograma-0005.jpg"

# Look-ups.
viewer lookup --lookup "$id"
check "look-up ends with success" status_is lookup 0
check "look-up finds the host online" has lookup.out "encontrado $id: en línea desde 127.0.0.1:"
viewer waiting --lookup "$id" --wait 2
check "--wait ends with success" status_is waiting 0
check "--wait prints the answer" has waiting.out "encontrado $id: "
check "--wait ends at the deadline" has waiting.out "tiempo de espera agotado"

# A sharing device without a screen: it registers anyway with a generated password, and a
# viewer is told why it cannot see anything.
env -u DISPLAY -u WAYLAND_DISPLAY timeout 300 "$program" "${common[@]}" \
  --no-control --identity "$work/blind.json" >"$work/blind.out" 2>"$work/blind.err" &
blind_pid=$!
started+=("$blind_pid")
check "a host without a screen registers" wait_for "$work/blind.out" 'esperando conexiones' 60
check "it warns that it cannot share" has blind.out "AVISO: no se puede compartir la pantalla: "
check "and that it will refuse viewers" \
  has blind.out "      el equipo se registra igual, pero rechazará las conexiones"
check "--no-control is announced before the waiting line" \
  grep -qzF $'(solo podrán mirar: el control está desactivado)\nesperando conexiones' "$work/blind.out"
blind_password=$(sed -n 's/^  Contraseña:  //p' "$work/blind.out")
check "a generated password has six characters of the alphabet" \
  grep -qE '^[2-9ABCDEFGHJKMNPQRSTUVWXYZ]{6}$' <<<"$blind_password"
blind_id=$(sed -n 's/^  ID: *//p' "$work/blind.out")
viewer blindview --connect "$blind_id" --password "$blind_password" --frames 1
check "the viewer ends with success" status_is blindview 0
check "the viewer is told the screen cannot be shared" \
  has blindview.out "el otro equipo no puede compartir su pantalla:"
check "the viewer is told why" grep -qE '^  .*pantalla' "$work/blindview.out"
check "the host refuses with the reason" has blind.out "conexión rechazada: "
check "the host says it could not open the screen" \
  has blind.err "no se pudo abrir la pantalla: "

# With a screen (a private virtual one) the start-up names it.
if command -v Xvfb >/dev/null; then
  # -noreset: without it the server resets whenever its last client leaves, and refuses the
  # connections that arrive meanwhile (the sharing program's listing is such a last client).
  Xvfb -displayfd 1 -screen 0 1024x768x24 -nolisten tcp -noreset >"$work/xvfb.display" 2>/dev/null &
  started+=("$!")
  if wait_for "$work/xvfb.display" '[0-9]' 30; then
    display=":$(head -n1 "$work/xvfb.display")"
    DISPLAY=$display timeout 300 "$program" "${common[@]}" --identity "$work/seen.json" \
      >"$work/seen.out" 2>"$work/seen.err" &
    started+=("$!")
    check "a host with a screen registers" wait_for "$work/seen.out" 'esperando conexiones' 60
    check "the screen line names the display" \
      grep -qxF "pantalla 1 — 1024x768 (principal) · captura lista" "$work/seen.out"
  else
    echo "ok: (Xvfb did not start; screen line not checked)"
  fi
fi

# Stopping the server ends the host with a read error.
kill "$server_pid"
wait "$server_pid" 2>/dev/null
host_rc=0
for ((i = 0; i < 300; i++)); do
  kill -0 "$host_pid" 2>/dev/null || break
  sleep 0.1
done
wait "$host_pid"
host_rc=$?
check "host ends with an error when the server goes" test "$host_rc" = 1
check "host names the read" has host.err "leyendo del servidor"

if ((failures > 0)); then
  for f in "$work"/*.out "$work"/*.err; do
    echo "== $f"
    head -c 2000 "$f"
  done
  exit 1
fi
echo "all end-to-end checks passed"
