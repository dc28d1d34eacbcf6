#!/usr/bin/env bash
# Tests the Debian package on this machine (root, Debian 12): builds it,
# checks it with lintian, installs it with apt-get, has systemd-analyze
# verify and rate the unit, runs the service as the unit would with a
# definition in /etc/zelvar/config/, relays a datagram through it to the
# installed zelvar-peer on loopback, stops it through its watch file,
# reinstalls, then removes and purges the package and checks what each step
# leaves. The package is purged at the end whatever happens, so the machine
# is left as it was found.
#
# Where systemd does not run (containers), the unit cannot be started: the
# test says so and runs the unit's command line itself, as user zelvar with
# the unit's environment file and open-file limit, but without the sandbox.
set -euo pipefail
cd "$(dirname "$0")/.."

fail() { echo "test-package: FAIL: $*" >&2; exit 1; }
step() { printf '\n-- %s\n' "$*"; }
installed() { [[ $(dpkg-query -W -f='${Status}' zelvar 2>/dev/null) == "install ok installed" ]]; }
known() { dpkg-query -W zelvar >/dev/null 2>&1; }

[[ $(id -u) -eq 0 ]] || fail "run as root: the test installs and purges the package"
# Leaving the machine as it was found means starting from a machine
# without any of it.
if known || getent passwd zelvar >/dev/null || getent group zelvar >/dev/null ||
   [[ -e /etc/zelvar || -e /etc/default/zelvar || -e /var/lib/zelvar ]]; then
  fail "zelvar (package, user or files) is already on this machine; purge it first"
fi

step "build the package"
bash scripts/package-deb.sh
debs=(build-deb/zelvar_*.deb)
((${#debs[@]} == 1)) || fail "expected one package in build-deb/, found ${#debs[@]}"
deb=$(realpath "${debs[0]}")

WORK=$(mktemp -d)
RELAY_PID=""
PEER_PID=""
DEFINITION=/etc/zelvar/config/test-package.json
cleanup() {
  local status=$?
  # Every step of the way out runs, whatever the one before it did.
  set +e
  for pid in "$RELAY_PID" "$PEER_PID"; do
    if [[ -n "$pid" ]]; then
      kill "$pid" 2>/dev/null
      wait "$pid" 2>/dev/null
    fi
  done
  if systemctl is-active --quiet zelvar 2>/dev/null; then systemctl stop zelvar || true; fi
  if known; then
    echo "test-package: purging the package" >&2
    DEBIAN_FRONTEND=noninteractive apt-get purge -y -q zelvar >/dev/null || status=1
  fi
  rm -rf "$WORK"
  exit "$status"
}
trap cleanup EXIT

step "package contents: the service and its files, no test or benchmark binary"
dpkg-deb -c "$deb" >"$WORK/listing"
awk '$1 !~ /^d/ {print $6}' "$WORK/listing" | sed 's|^\./|/|' | sort >"$WORK/contents"
cat >"$WORK/expected" <<'EOF'
/etc/default/zelvar
/etc/zelvar/proxy.json.example
/lib/systemd/system/zelvar.service
/usr/bin/zelvar
/usr/bin/zelvar-peer
/usr/share/doc/zelvar/changelog.gz
/usr/share/doc/zelvar/copyright
/usr/share/man/man1/zelvar-peer.1.gz
/usr/share/man/man1/zelvar.1.gz
EOF
diff -u "$WORK/expected" "$WORK/contents" || fail "unexpected package contents"
grep -q ' \./etc/zelvar/config/$' "$WORK/listing" || fail "no /etc/zelvar/config/ directory"
dpkg-deb -f "$deb" Depends | grep -q 'libssl3' || fail "library dependencies were not computed"

step "lintian (no errors allowed; warnings and notes are listed)"
# Lintian advises against running as root: it runs as nobody, in a
# directory of its own.
mkdir "$WORK/lintian"
cp "$deb" "$WORK/lintian/"
chown -R nobody:nogroup "$WORK/lintian"
chmod 0755 "$WORK"
(cd "$WORK/lintian" && setpriv --reuid=nobody --regid=nogroup --clear-groups \
   env HOME="$WORK/lintian" TMPDIR="$WORK/lintian" \
   lintian --fail-on error -I "$(basename "$deb")") || fail "lintian reported errors"

step "install with apt-get"
DEBIAN_FRONTEND=noninteractive apt-get install -y -q "$deb" >/dev/null
installed || fail "the package is not installed"
IFS=: read -r _ _ uid _ _ home shell < <(getent passwd zelvar) || fail "no user zelvar"
((uid < 1000)) || fail "zelvar is not a system user (uid $uid)"
[[ $home == /var/lib/zelvar && $shell == /usr/sbin/nologin ]] ||
  fail "user zelvar: home $home, shell $shell"
[[ ! -e /home/zelvar ]] || fail "a home directory was created in /home"
[[ $(stat -c '%U:%G %a' /etc/zelvar/config) == "root:zelvar 2750" ]] ||
  fail "/etc/zelvar/config is $(stat -c '%U:%G %a' /etc/zelvar/config)"
[[ -z $(ls -A /etc/zelvar/config) ]] || fail "/etc/zelvar/config is not empty"
[[ $(stat -c '%U:%G %a' /var/lib/zelvar) == "root:zelvar 750" ]] ||
  fail "/var/lib/zelvar is $(stat -c '%U:%G %a' /var/lib/zelvar)"
grep -qx 'roomId=zelvar' /var/lib/zelvar/vexlorun.env || fail "the watch file has no roomId"
[[ -L /etc/systemd/system/multi-user.target.wants/zelvar.service ]] ||
  fail "the unit is not enabled"
UNIT=/lib/systemd/system/zelvar.service

step "systemd-analyze verify"
systemd-analyze verify "$UNIT"

step "systemd-analyze security"
running=$(systemctl is-system-running 2>/dev/null || true)
if [[ $running == running || $running == degraded ]]; then
  systemctl daemon-reload
  systemd-analyze security --no-pager zelvar.service | tee "$WORK/security"
else
  echo "systemd is not running here ($running): rating the unit file offline"
  systemd-analyze security --no-pager --offline=true "$UNIT" | tee "$WORK/security"
fi
rating=$(sed -n 's/.*Overall exposure level for zelvar.service: \([0-9.]*\) \([A-Z]*\).*/\1 \2/p' \
  "$WORK/security")
echo "rating: $rating"
[[ $rating =~ \ (SAFE|OK)$ ]] || fail "the unit is rated '$rating', worse than OK"

step "relay a datagram through the installed service to the installed zelvar-peer"
# Two free loopback ports: the proxy's and the peer's.
read -r BIND_PORT PEER_PORT < <(python3 - <<'PY'
import socket
socks = [socket.socket(socket.AF_INET, socket.SOCK_DGRAM) for _ in range(2)]
for s in socks:
    s.bind(("127.0.0.1", 0))
print(*(s.getsockname()[1] for s in socks))
PY
)
KEY=$(head -c 32 /dev/urandom | base64)
IV=$(head -c 16 /dev/urandom | base64)
CRC_KEY=$(head -c 8 /dev/urandom | base64)
CRC_MAGIC=$(printf '\x5e\x11\xa7\x3c' | base64)
RAND_KEY=$(head -c 8 /dev/urandom | base64)
cat >"$DEFINITION" <<EOF
{"proxyConfigs": [{"name": "test-package", "bindPort": $BIND_PORT,
  "upstreamAddress": "127.0.0.1", "upstreamPort": $PEER_PORT,
  "aesKey": "$KEY", "aesIV": "$IV", "crcKey": "$CRC_KEY", "crcMagic": "$CRC_MAGIC",
  "udprandkey": "$RAND_KEY", "vexloHeartbeatInterval": 1000}]}
EOF
# Written by root with its umask; the directory gives it the zelvar group.
chmod 0640 "$DEFINITION"
[[ $(stat -c %G "$DEFINITION") == zelvar ]] || fail "a new definition did not join group zelvar"

/usr/bin/zelvar-peer --port "$PEER_PORT" --aesKey "$KEY" --aesIV "$IV" --crcKey "$CRC_KEY" \
  --crcMagic "$CRC_MAGIC" --udprandkey "$RAND_KEY" >"$WORK/peer.out" 2>"$WORK/peer.err" &
PEER_PID=$!
for _ in $(seq 100); do
  grep -q 'listening on' "$WORK/peer.out" && break
  kill -0 "$PEER_PID" 2>/dev/null || fail "zelvar-peer ended: $(cat "$WORK/peer.err")"
  sleep 0.1
done
grep -q 'listening on' "$WORK/peer.out" || fail "zelvar-peer did not start"

# Sends one datagram to the proxy until the answer comes back (bounded).
say() {
  python3 - "$BIND_PORT" <<'PY'
import socket, sys
port = int(sys.argv[1])
payload = b"through the packaged relay"
with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
    s.settimeout(0.5)
    for _ in range(20):
        s.sendto(payload, ("127.0.0.1", port))
        try:
            data, sender = s.recvfrom(65535)
        except socket.timeout:
            continue
        if data != payload or sender != ("127.0.0.1", port):
            sys.exit(f"wrong answer {data!r} from {sender}")
        print(f"answer from {sender[0]}:{sender[1]}: {data.decode()}")
        sys.exit(0)
sys.exit("no answer")
PY
}

# Stops the relay the way a launching process does: a new roomId in the watch
# file the unit names ends it with status 0, which Restart=on-failure
# leaves stopped.
NEW_ROOM_ID=test-package-stop
stop_by_watch_file() {
  sed -i "s/^roomId=.*/roomId=$NEW_ROOM_ID/" /var/lib/zelvar/vexlorun.env
}

if [[ $running == running || $running == degraded ]]; then
  echo "systemd is running ($running): starting zelvar.service"
  # The start at install time failed for want of a definition and may have
  # used up the start limit.
  systemctl reset-failed zelvar || true
  systemctl restart zelvar
  say || fail "no datagram came back through zelvar.service"
  pid=$(systemctl show -p MainPID --value zelvar)
  [[ $(stat -c %U "/proc/$pid") == zelvar ]] || fail "the service does not run as zelvar"
  invocation=$(systemctl show -p InvocationID --value zelvar)
  stop_by_watch_file
  for _ in $(seq 100); do
    [[ $(systemctl show -p ActiveState --value zelvar) == inactive ]] && break
    sleep 0.1
  done
  [[ $(systemctl show -p ActiveState --value zelvar) == inactive ]] ||
    fail "zelvar.service is $(systemctl show -p ActiveState --value zelvar) after roomId changed"
  [[ $(systemctl show -p Result --value zelvar) == success ]] ||
    fail "zelvar.service ended with result $(systemctl show -p Result --value zelvar)"
  # This run's lines, as the relay wrote them (the journal may lag a little).
  for _ in $(seq 50); do
    journalctl _SYSTEMD_INVOCATION_ID="$invocation" -o cat --no-pager >"$WORK/relay.out"
    grep -q '"envfile item"' "$WORK/relay.out" && break
    sleep 0.1
  done
else
  echo "systemd is not running here ($running): systemctl cannot start the unit, so" \
       "the test runs the unit's ExecStart itself, as the unit's user, with its" \
       "EnvironmentFile and LimitNOFILE (the sandbox is not applied)"
  unit_value() { sed -n "s/^$1=//p" "$UNIT" | tail -n 1; }
  exec_start=$(unit_value ExecStart)
  user=$(unit_value User)
  group=$(unit_value Group)
  env_file=$(unit_value EnvironmentFile)
  env_file=${env_file#-}
  nofile=$(unit_value LimitNOFILE)
  # systemd's rules: "$NAME" alone becomes the value split at white space,
  # "${NAME}" one word; the environment file holds NAME="value" lines.
  declare -A env=()
  while IFS= read -r line; do
    [[ $line =~ ^([A-Za-z_][A-Za-z0-9_]*)=\"?([^\"]*)\"?$ ]] && env[${BASH_REMATCH[1]}]=${BASH_REMATCH[2]}
  done < <(grep -v '^[[:space:]]*#' "$env_file")
  argv=()
  read -ra words <<<"$exec_start"
  for w in "${words[@]}"; do
    if [[ $w =~ ^\$([A-Za-z_][A-Za-z0-9_]*)$ ]]; then
      read -ra split <<<"${env[${BASH_REMATCH[1]}]:-}"
      argv+=("${split[@]}")
    elif [[ $w =~ ^\$\{([A-Za-z_][A-Za-z0-9_]*)\}$ ]]; then
      argv+=("${env[${BASH_REMATCH[1]}]:-}")
    else
      argv+=("$w")
    fi
  done
  env_args=()
  for k in "${!env[@]}"; do env_args+=("$k=${env[$k]}"); done
  # A container may withhold the right to raise the hard limit (systemd, as
  # process 1, has it): then the relay gets the hard limit there is.
  if ! (ulimit -n "$nofile") 2>/dev/null; then
    echo "this machine refuses an open-file limit of $nofile (hard limit $(ulimit -Hn)):" \
         "the relay runs with $(ulimit -Hn)"
    nofile=$(ulimit -Hn)
  fi
  echo "running as $user: ${argv[*]}"
  (cd / && ulimit -n "$nofile" &&
   exec setpriv --reuid="$user" --regid="$group" --init-groups --no-new-privs \
     --inh-caps=-all --bounding-set=-all \
     env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin "${env_args[@]}" "${argv[@]}") \
     >"$WORK/relay.out" 2>"$WORK/relay.err" &
  RELAY_PID=$!
  say || fail "no datagram came back; relay output: $(cat "$WORK/relay.out" "$WORK/relay.err")"
  [[ $(stat -c %U "/proc/$RELAY_PID") == zelvar ]] || fail "the relay does not run as zelvar"
  [[ $(awk '/^Max open files/ {print $4}' "/proc/$RELAY_PID/limits") == "$nofile" ]] ||
    fail "the relay's open-file limit is not $nofile"
  stop_by_watch_file
  for _ in $(seq 100); do
    kill -0 "$RELAY_PID" 2>/dev/null || break
    sleep 0.1
  done
  kill -0 "$RELAY_PID" 2>/dev/null && fail "the relay did not end when roomId changed"
  status=0
  wait "$RELAY_PID" || status=$?
  RELAY_PID=""
  ((status == 0)) || fail "the relay ended with status $status when roomId changed"
fi
# Every log line is one JSON object; the proxy started, nothing went wrong,
# and the last line says why the relay ended.
python3 - "$WORK/relay.out" "$NEW_ROOM_ID" <<'PY'
import json, sys
lines = [json.loads(l) for l in open(sys.argv[1]) if l.strip()]
assert any(l["msg"] == "UDP Proxy started!" for l in lines), lines
bad = [l for l in lines if l["level"] in ("warn", "error", "fatal")]
assert not bad, bad
assert lines[-1]["msg"] == "envfile item", lines[-1]
assert lines[-1]["currentRoomId"] == sys.argv[2], lines[-1]
print(f"{len(lines)} JSON log lines, the last: {json.dumps(lines[-1])}")
PY
kill "$PEER_PID"
wait "$PEER_PID" 2>/dev/null || true
PEER_PID=""

step "reinstall (the path of an upgrade): what the administrator set stays"
DEBIAN_FRONTEND=noninteractive apt-get install -y -q --reinstall "$deb" >/dev/null
grep -qx "roomId=$NEW_ROOM_ID" /var/lib/zelvar/vexlorun.env ||
  fail "the watch file was rewritten, which ends a running relay"
[[ -e $DEFINITION ]] || fail "the definition went with a reinstall"
[[ $(stat -c '%U:%G %a' /etc/zelvar/config) == "root:zelvar 2750" ]] ||
  fail "/etc/zelvar/config is $(stat -c '%U:%G %a' /etc/zelvar/config) after a reinstall"

step "remove: the service goes, the configuration stays"
DEBIAN_FRONTEND=noninteractive apt-get remove -y -q zelvar >/dev/null
[[ $(dpkg-query -W -f='${db:Status-Abbrev}' zelvar) == "rc " ]] || fail "not in state rc"
for f in /usr/bin/zelvar /usr/bin/zelvar-peer "$UNIT"; do
  [[ ! -e $f ]] || fail "$f is still there after remove"
done
for f in /etc/default/zelvar /etc/zelvar/proxy.json.example "$DEFINITION" \
         /var/lib/zelvar/vexlorun.env; do
  [[ -e $f ]] || fail "$f was removed with the package"
done
getent passwd zelvar >/dev/null || fail "the user went with remove"

step "purge: nothing is left"
DEBIAN_FRONTEND=noninteractive apt-get purge -y -q zelvar >/dev/null
! known || fail "dpkg still knows the package"
for f in /etc/zelvar /etc/default/zelvar /var/lib/zelvar \
         /etc/systemd/system/zelvar.service \
         /etc/systemd/system/multi-user.target.wants/zelvar.service; do
  [[ ! -e $f && ! -L $f ]] || fail "$f is still there after purge"
done
! getent passwd zelvar >/dev/null || fail "user zelvar is still there after purge"
! getent group zelvar >/dev/null || fail "group zelvar is still there after purge"
! dpkg-statoverride --list | grep -q zelvar || fail "a statoverride is still there after purge"
left=$(find /var/lib/systemd/deb-systemd-helper-enabled /var/lib/systemd/deb-systemd-helper-masked \
  -name '*zelvar*' 2>/dev/null || true)
[[ -z $left ]] || fail "deb-systemd-helper state is still there after purge: $left"

echo
echo "test-package: all checks passed (rating $rating)"
