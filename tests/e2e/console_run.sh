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
#
# With KALONDRA_E2E_NODES=N (N > 1) the server is a cluster of N nodes on one PostgreSQL database
# (the server options name it with --db): the sharing device registers at the first node, the
# viewers at the others in turn, and the checks are the same as with one server. A few checks of
# the cluster's own follow (a node killed mid-session, the database stopped under load).
nodes=${KALONDRA_E2E_NODES:-1}
server_pids=()
addresses=()
if ((nodes > 1)); then
  (umask 077 && head -c 32 /dev/urandom | base64 >"$work/cluster.key")
fi
start_server() {  # start_server INDEX
  local i=$1 cluster=()
  ((nodes > 1)) && cluster=(--node "nodo$i" --node-listen 127.0.0.1:0
                            --cluster-key "$work/cluster.key")
  "$server_program" --self-signed --listen 127.0.0.1:0 --max-new-devices-per-address 1000 \
    --max-connects-per-address 1000 --max-connects-per-address-to-target 1000 \
    "${cluster[@]}" "${server_options[@]}" \
    >"$work/server$i.out" 2>"$work/server$i.err" &
  server_pids[$i]=$!
  started+=("$!")
  wait_for "$work/server$i.out" 'escuchando en ' 60 || {
    echo "server $i did not start"
    cat "$work/server$i.err"
    exit 1
  }
  addresses[$i]=$(grep -o 'escuchando en [0-9.:]*' "$work/server$i.out" | cut -d' ' -f3)
}
for ((n = 1; n <= nodes; n++)); do start_server "$n"; done
server_pid=${server_pids[1]}
address=${addresses[1]}
next_node=1
# Sets $picked to the server the next viewer goes through: with a cluster, each of the nodes
# other than the host's in turn.
pick_server() {
  if ((nodes == 1)); then picked=$address; return; fi
  next_node=$((next_node % nodes + 1))
  ((next_node == 1)) && next_node=2
  picked=${addresses[$next_node]}
}

common=(--no-window --insecure)
timeout 300 "$program" "${common[@]}" --server "$address" --test-pattern --password 'Clave-1' \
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
  # VIEWER_SERVER: the server to go through; VIEWER_IDENTITY: the identity file of another run.
  local name=$1 through
  shift
  if [[ -n ${VIEWER_SERVER:-} ]]; then through=$VIEWER_SERVER; else
    pick_server
    through=$picked
  fi
  timeout 120 "$program" "${common[@]}" --server "$through" \
    --identity "${VIEWER_IDENTITY:-$work/viewer-$name.json}" "$@" \
    >"$work/$name.out" 2>"$work/$name.err"
  echo $? >"$work/$name.rc"
}
status_is() { [[ $(cat "$work/$1.rc") == "$2" ]]; }
has() { grep -qF -- "$2" "$work/$1"; }
is_jpeg() { [[ $(head -c 3 "$1" | od -An -tx1 | tr -d ' ') == ffd8ff ]]; }
wait_for_file() {  # wait_for_file FILE SECONDS
  local i
  for ((i = 0; i < $2 * 10; i++)); do
    [[ -s $1 ]] && return 0
    sleep 0.1
  done
  return 1
}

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
check "both ends of ours agree on VP9" has three.out "imagen: VP9"
check "the host names it too" has host.out "imagen: VP9"
code=$(sed -n 's/^código de verificación: \([0-9]\{3\} [0-9]\{3\}\) .*/\1/p' "$work/three.out")
check "the viewer shows a verification code" test -n "$code"
check "the host shows the same code" has host.out "código de verificación: $code "
viewer_id=$(sed -n 's/^registrado como \([0-9]*\) .*/\1/p' "$work/three.out")
check "the host says who watches since when" \
  grep -qE "^sesión con $viewer_id desde las [0-9]{2}:[0-9]{2} \((puede controlar|solo mira)\)$" \
  "$work/host.out"
check "and when it ended" wait_for "$work/host.out" \
  "sesión con $viewer_id terminada a las .* (el otro equipo cerró la sesión)" 30
# The host's password has lower-case letters: a window's connect form cannot type it.
check "the host warns of a password the window cannot type" has host.out \
  "AVISO: la contraseña tiene minúsculas"

# A viewer that offers nothing gets the common stream: every line as before, JPEG frames. It
# is another installation (a folder of its own): the viewers above remember that this host
# proves the password without sending it, and would refuse a session that does not.
KALONDRA_FEATURES= VIEWER_IDENTITY="$work/plain-installation/identity.json" viewer plain --connect "$id" --password 'Clave-1' --view "$work/plain" --frames 3
check "a viewer offering nothing ends with success" status_is plain 0
check "it names no stream" sh -c "! grep -q '^imagen:' '$work/plain.out'"
for n in 0001 0002 0003; do
  check "its frame $n is a JPEG" is_jpeg "$work/plain/fotograma-$n.jpg"
done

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
pick_server
VIEWER_SERVER=$picked viewer twin1 --connect "$id" --password 'Clave-1' --view "$work/twin1" \
  --frames 5 &
twin1=$!
pick_server
VIEWER_SERVER=$picked viewer twin2 --connect "$id" --password 'Clave-1' --view "$work/twin2" \
  --frames 5 &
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
env -u DISPLAY -u WAYLAND_DISPLAY timeout 300 "$program" "${common[@]}" --server "$address" \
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
    DISPLAY=$display timeout 300 "$program" "${common[@]}" --server "$address" \
      --identity "$work/seen.json" \
      >"$work/seen.out" 2>"$work/seen.err" &
    started+=("$!")
    check "a host with a screen registers" wait_for "$work/seen.out" 'esperando conexiones' 60
    check "the screen line names the display" \
      grep -qxF "pantalla 1 — 1024x768 (principal) · captura lista" "$work/seen.out"
  else
    echo "ok: (Xvfb did not start; screen line not checked)"
  fi
fi

if ((nodes > 1)); then
  # The host's frames are the same byte for byte through its own node and across nodes.
  # (In the common stream, whose frames are the same for the same screen.)
  # Another installation, as for the plain viewer above.
  KALONDRA_FEATURES= VIEWER_SERVER=$address \
    VIEWER_IDENTITY="$work/samenode-installation/identity.json" viewer samenode \
    --connect "$id" --password 'Clave-1' --view "$work/samenode" --frames 3
  check "a viewer at the host's own node ends with success" status_is samenode 0
  for n in 0001 0002 0003; do
    check "frame $n is the same through both nodes" \
      cmp -s "$work/samenode/fotograma-$n.jpg" "$work/plain/fotograma-$n.jpg"
  done

  # A node killed mid-session: its viewer's session ends, the host goes on and takes the same
  # viewer again through another node.
  victim=$nodes
  VIEWER_SERVER=${addresses[$victim]} viewer long --connect "$id" --password 'Clave-1' \
    --view "$work/long" --frames 100000 &
  long=$!
  check "a long session streams across nodes" wait_for_file "$work/long/fotograma-0010.jpg" 60
  kill -9 "${server_pids[$victim]}"
  killed_at=$(date +%s%N)
  wait "$long"
  echo "ok: (the viewer noticed its node's death in $((($(date +%s%N) - killed_at) / 1000000)) ms)"
  check "its viewer's session ends when its node dies, and it says so" \
    has long.out "la sesión terminó: "
  check "and the viewer is told that its server no longer listens" \
    grep -qF "ya no escucha" "$work/long.out" "$work/long.err"
  check "the host is still running" kill -0 "$host_pid"
  VIEWER_SERVER=${addresses[2]} VIEWER_IDENTITY=$work/viewer-long.json viewer back \
    --connect "$id" --password 'Clave-1' --view "$work/back" --frames 3
  check "the viewer comes back through another node" status_is back 0
  check "and sees the host again" is_jpeg "$work/back/fotograma-0003.jpg"

  # The database stopped while sessions stream: they go on; registrations wait for it.
  cluster_name=$(pg_lsclusters -h | awk -v port="${PGPORT:-}" '$3 == port {print $1" "$2}')
  if [[ -n $cluster_name ]]; then
    VIEWER_SERVER=${addresses[2]} viewer during --connect "$id" --password 'Clave-1' \
      --view "$work/during" --frames 40 &
    during=$!
    wait_for_file "$work/during/fotograma-0005.jpg" 60
    pg_ctlcluster $cluster_name stop -m fast
    VIEWER_SERVER=${addresses[1]} viewer down --lookup "$id"
    check "a device that registers meanwhile is told why it cannot" \
      has down.err "la base de datos del servidor no responde"
    sleep 2
    pg_ctlcluster $cluster_name start
    wait "$during"
    check "a session that streamed through the outage ends with success" status_is during 0
    check "and saved all its frames" is_jpeg "$work/during/fotograma-0040.jpg"
    for ((i = 0; i < 60; i++)); do
      VIEWER_SERVER=${addresses[2]} viewer after --lookup "$id"
      status_is after 0 && has after.out "encontrado $id: en línea" && break
      sleep 0.5
    done
    check "look-ups across nodes work again after the outage" \
      has after.out "encontrado $id: en línea"
  else
    echo "ok: (no PostgreSQL cluster of this run found; the outage is not checked)"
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

if ((nodes > 1)); then
  # Its node gone, the host registers through another one and keeps its ID.
  timeout 300 "$program" "${common[@]}" --server "${addresses[2]}" --test-pattern \
    --password 'Clave-1' --identity "$work/host.json" >"$work/again.out" 2>"$work/again.err" &
  started+=("$!")
  check "the host registers through another node" \
    wait_for "$work/again.out" 'esperando conexiones' 60
  check "with the same ID" grep -qx "  ID: *$id" "$work/again.out"
fi

if ((failures > 0)); then
  for f in "$work"/*.out "$work"/*.err; do
    echo "== $f"
    head -c 2000 "$f"
  done
  exit 1
fi
echo "all end-to-end checks passed"
