#!/usr/bin/env bash
# Tests the container image: builds it (scripts/build-image.sh), checks the
# archive (digests, configuration, no shell, no set-user-ID file), then runs
# it with a definition directory and a watch file mounted read-only, relays
# a datagram through it to zelvar-peer (from the same image) on loopback, and
# reads the API's /healthcheck, /metrics and the probes. Without a drain
# and as PID 1 of its PID namespace, the relay must end at once on SIGTERM.
#
# Where podman is installed and can start a container, the image runs under
# podman: read-only root, no capability, no new privileges. Where it cannot
# (no podman, or a runtime that is refused what it needs, as podman 4.3 with
# crun is where setrlimit is withheld), the test says so and runs the
# image's root file system itself: in new mount, PID and network namespaces,
# the layer's root mounted read-only, chrooted, with the image's user,
# entrypoint, command, environment and working directory, no capability and
# no new privileges. Either way the binary, its libraries and the image's
# defaults are what run. Needs root.
set -euo pipefail
cd "$(dirname "$0")/.."

fail() { echo "test-image: FAIL: $*" >&2; exit 1; }
step() { printf '\n-- %s\n' "$*"; }

# The ports inside the container (or the namespace): the image's API port,
# the test proxy's and the peer's.
API_PORT=8080
BIND_PORT=7777
PEER_PORT=7000
DRAIN_SECONDS=2

# Sends one datagram to HOST:PORT until the answer comes back (bounded).
say() {
  python3 - "$1" "$2" <<'PY'
import socket, sys
host, port = sys.argv[1], int(sys.argv[2])
payload = b"through the image"
with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
    s.settimeout(0.5)
    for _ in range(20):
        s.sendto(payload, (host, port))
        try:
            data, sender = s.recvfrom(65535)
        except socket.timeout:
            continue
        if data != payload:
            sys.exit(f"wrong answer {data!r} from {sender}")
        print(f"answer from {sender[0]}:{sender[1]}: {data.decode()}")
        sys.exit(0)
sys.exit("no answer")
PY
}

# Reads the API at BASE: /healthcheck and /metrics must answer 200, the
# metrics must count the relayed answer; /live and /ready are read when the
# relay serves them. Prints "probes" when it does.
read_api() {
  python3 - "$1" "$BIND_PORT" <<'PY'
import sys, time, urllib.request, urllib.error
base, port = sys.argv[1], sys.argv[2]
def get(path):
    for _ in range(50):
        try:
            with urllib.request.urlopen(base + path, timeout=2) as r:
                return r.status, r.read().decode()
        except urllib.error.HTTPError as e:
            return e.code, e.read().decode()
        except OSError:
            time.sleep(0.1)
    sys.exit(f"no answer from {base}{path}")
status, body = get("/healthcheck")
assert status == 200, (status, body)
status, body = get("/metrics")
assert status == 200, (status, body)
want = f'zelvar_proxy_client_answers_sent_total{{bind_port="{port}",name="test-image"}} '
line = next((l for l in body.splitlines() if l.startswith(want)), None)
assert line and int(line.split()[-1]) >= 1, f"no answer counted in /metrics: {line}"
assert "\nprocess_max_fds " in body, "no process metrics"
print(f"/healthcheck 200, /metrics 200: {line}")
status, body = get("/live")
assert status == 200, ("/live", status, body)
status, body = get("/ready")
assert status == 200, ("/ready", status, body)
print("/live 200, /ready 200")
print("probes")
PY
}

# Checks the relay's log: JSON lines, the proxy and the API started, nothing
# at warn or above but the warning that the API (on 0.0.0.0, without a
# token: the image's default) is open to the network.
check_log() {
  python3 - "$1" <<'PY'
import json, sys
lines = [json.loads(l) for l in open(sys.argv[1]) if l.strip()]
msgs = [l["msg"] for l in lines]
assert "UDP Proxy started!" in msgs, msgs
assert "api started!" in msgs, msgs
bad = [l for l in lines if l["level"] in ("warn", "error", "fatal")
       and l["msg"] != "api open to the network without credentials"]
assert not bad, bad
print(f"{len(lines)} JSON log lines, nothing at warn or above")
PY
}

# Waits (bounded) until the watch file's supervisor has read roomId, which
# it logs at debug level.
wait_watching() {
  for _ in $(seq 100); do
    grep -q '"msg":"envfile item test-image"' "$1" 2>/dev/null && return 0
    sleep 0.1
  done
  fail "the relay did not read its watch file: $(cat "$1")"
}

# A new roomId in the mounted watch file, written in place (a bind mount
# of one file follows its inode).
end_room() {
  printf '%s\n' 'agones.dev/container="game"' 'roomId="test-image-ended"' >"$WORK/watch/vexlorun.env"
}

# The relay's last line says why it ended: the watch file's new roomId.
check_room_ended() {
  local status=$1 log=$2
  ((status == 0)) || fail "the relay ended with status $status when roomId changed"
  python3 - "$log" <<'PY'
import json, sys
last = json.loads([l for l in open(sys.argv[1]) if l.strip()][-1])
assert last["msg"] == "envfile item" and last["currentRoomId"] == "test-image-ended", last
print(f"a new roomId in the mounted watch file ended the relay, status 0: {json.dumps(last)}")
PY
}

# Waits (bounded) for a child to end and sets CODE to its status (in this
# shell: a child cannot be waited for from a subshell). Arguments: the
# process, the seconds to allow, what it is waiting for.
wait_exit() {
  for _ in $(seq $(($2 * 10))); do
    kill -0 "$1" 2>/dev/null || break
    sleep 0.1
  done
  if kill -0 "$1" 2>/dev/null; then
    kill -KILL "$1"
    fail "the relay did not end after $3 within $2 s"
  fi
  CODE=0
  wait "$1" || CODE=$?
}

# With probes, SIGTERM starts a drain that ends with status 0; without, the
# signal ends the process (143 as a container's status, or the signal).
check_stop_status() {
  local status=$1 probes=$2
  if [[ $probes == probes ]]; then
    ((status == 0)) || fail "the relay ended with status $status after SIGTERM (drain expected)"
    echo "SIGTERM: drained, status 0"
  else
    echo "SIGTERM: status $status (this relay has no drain)"
  fi
}

# Without a drain, SIGTERM ends the relay at once even as PID 1 (where the
# kernel ignores a signal that has no handler): status 143.
check_pid1_stop() {
  (($1 == 143)) || fail "the relay as PID 1 ended with status $1 after SIGTERM (143 expected)"
  echo "SIGTERM without a drain, as PID 1: status 143"
}

# ---------------------------------------------------------------------------
# Inside the namespaces of the fallback: mount the image's root read-only
# with the runtime's mounts, start peer and relay as the image's user, check,
# stop. Arguments: the work directory.
if [[ ${1:-} == --inside ]]; then
  WORK=$2
  R=$WORK/rootfs
  # shellcheck source=/dev/null
  source "$WORK/image.env"
  mount --make-rprivate /
  ip link set lo up
  mount --bind "$R" "$R"
  mount -o remount,bind,ro "$R"
  mount -t proc proc "$R/proc"
  mount -t tmpfs -o mode=0755,nosuid dev "$R/dev"
  for d in null zero full random urandom; do
    touch "$R/dev/$d"
    mount --bind "/dev/$d" "$R/dev/$d"
  done
  mount -t tmpfs -o mode=1777,nosuid,nodev tmp "$R/tmp"
  for f in /etc/resolv.conf /etc/hosts; do
    mount --bind "$f" "$R$f"
  done
  mount --bind -o ro "$WORK/config" "$R/etc/zelvar/config"
  mount -o remount,bind,ro "$R/etc/zelvar/config"
  mount --bind "$WORK/watch/vexlorun.env" "$R/var/lib/zelvar/vexlorun.env"
  mount -o remount,bind,ro "$R/var/lib/zelvar/vexlorun.env"

  # Starts a command of the image the way a container runtime does: chroot
  # into the image's root and change to its working directory, empty the
  # capability bounding set, forbid new privileges, take the image's user
  # and groups (which clears every other capability), exec with the image's
  # environment; run it in the background (it takes the place of its
  # shell). With AS_PID1=1 the command is PID 1 of a PID namespace of its
  # own, as in a container without an init. Arguments: one more
  # environment entry (or ""), then the command.
  as_image() {
    local extra=$1
    shift
    local pid1=()
    [[ ${AS_PID1:-} == 1 ]] && pid1=(unshare --pid --fork --kill-child --)
    exec "${pid1[@]}" python3 - "$R" "$IMAGE_WORKDIR" "$IMAGE_UID" "$IMAGE_GID" "$extra" \
      "${IMAGE_ENV[@]}" -- "$@" <<'PY'
import ctypes, os, sys
root, wd, uid, gid, *rest = sys.argv[1:]
sep = rest.index("--")
env = dict(e.split("=", 1) for e in rest[:sep] if e)
argv = rest[sep + 1:]
libc = ctypes.CDLL(None, use_errno=True)
PR_CAPBSET_DROP, PR_SET_NO_NEW_PRIVS = 24, 38
last_cap = int(open("/proc/sys/kernel/cap_last_cap").read())
os.chroot(root)
os.chdir(wd)
for cap in range(last_cap + 1):
    if libc.prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0 and ctypes.get_errno() != 22:
        sys.exit(f"dropping capability {cap}: errno {ctypes.get_errno()}")
if libc.prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0:
    sys.exit("no_new_privs refused")
os.setgroups([])
os.setgid(int(gid))
os.setuid(int(uid))
os.execve(argv[0], argv, env)
PY
  }
  as_image "" "${PEER_ARGV[@]}" >"$WORK/peer.out" 2>"$WORK/peer.err" &
  peer=$!
  as_image ZELVAR_DRAIN_SECONDS=$DRAIN_SECONDS "${IMAGE_ARGV[@]}" \
    >"$WORK/relay.out" 2>"$WORK/relay.err" &
  relay=$!
  say 127.0.0.1 "$BIND_PORT" ||
    fail "no datagram came back; relay: $(cat "$WORK/relay.out" "$WORK/relay.err")"
  status=$(cat "/proc/$relay/status")
  grep -qE "^Uid:\s+$IMAGE_UID\s+$IMAGE_UID\s" <<<"$status" || fail "the relay does not run as $IMAGE_UID: $(grep -E "^(Name|Uid)" <<<"$status")"
  for cap in CapInh CapPrm CapEff CapBnd CapAmb; do
    grep -qE "^$cap:\s+0+$" <<<"$status" || fail "the relay has capabilities: $(grep "^$cap" <<<"$status")"
  done
  grep -qE '^NoNewPrivs:\s+1$' <<<"$status" || fail "the relay may gain privileges"
  [[ $(readlink "/proc/$relay/root") == "$R" ]] || fail "the relay is not in the image's root"
  echo "the relay runs as $IMAGE_UID:$IMAGE_GID, no capability, no new privileges, in the image's root"
  probes=$(read_api "http://127.0.0.1:$API_PORT") || fail "the API: $probes"
  echo "$probes"
  probes=$(tail -n 1 <<<"$probes")
  kill -TERM "$relay"
  wait_exit "$relay" $((DRAIN_SECONDS + 10)) SIGTERM
  check_log "$WORK/relay.out"
  check_stop_status "$CODE" "$probes"

  # Again without a drain, as PID 1 of its own PID namespace: the signal
  # must end it at once.
  AS_PID1=1 as_image "" "${IMAGE_ARGV[@]}" >"$WORK/relay3.out" 2>"$WORK/relay3.err" &
  unshared=$!
  say 127.0.0.1 "$BIND_PORT" ||
    fail "no datagram came back; relay: $(cat "$WORK/relay3.out" "$WORK/relay3.err")"
  relay=$(pgrep -P "$unshared") || fail "the relay under unshare was not found"
  kill -TERM "$relay"
  wait_exit "$unshared" 5 "SIGTERM without a drain, as PID 1"
  check_pid1_stop "$CODE"

  # Again, with --debug, stopped through the mounted watch file this time.
  as_image ZELVAR_DRAIN_SECONDS=$DRAIN_SECONDS "${IMAGE_ARGV[@]}" --debug \
    >"$WORK/relay2.out" 2>"$WORK/relay2.err" &
  relay=$!
  wait_watching "$WORK/relay2.out"
  end_room
  # The file is read every 3 s.
  wait_exit "$relay" 10 "roomId changed"
  check_room_ended "$CODE" "$WORK/relay2.out"
  kill "$peer"
  wait "$peer" || true
  exit 0
fi

[[ $(id -u) -eq 0 ]] || fail "run as root: the image is built and run as root"

step "build the image"
bash scripts/build-image.sh
ARCHIVE=build-image/zelvar-oci.tar
[[ -f $ARCHIVE ]] || fail "no $ARCHIVE"

WORK=$(mktemp -d)
CONTAINERS=()
IMAGE=""
cleanup() {
  local status=$?
  set +e
  for c in "${CONTAINERS[@]}"; do podman rm -f -t 0 "$c" >/dev/null 2>&1; done
  # The image this test loaded goes again.
  [[ -n $IMAGE ]] && podman rmi -f "$IMAGE" >/dev/null 2>&1
  rm -rf "$WORK"
  exit "$status"
}
trap cleanup EXIT

step "the archive: digests, configuration, root file system"
mkdir "$WORK/layout" "$WORK/rootfs"
tar -xf "$ARCHIVE" -C "$WORK/layout"
# Checks every digest and size, writes the layer's path and the
# configuration as shell assignments (user, entrypoint, command, environment).
python3 - "$WORK/layout" >"$WORK/image.env" <<'PY'
import gzip, hashlib, json, os, shlex, sys
layout = sys.argv[1]
def blob(desc):
    path = os.path.join(layout, "blobs", *desc["digest"].split(":"))
    data = open(path, "rb").read()
    assert len(data) == desc["size"], f"size of {desc['digest']}"
    assert "sha256:" + hashlib.sha256(data).hexdigest() == desc["digest"], desc["digest"]
    return path, data
assert json.load(open(os.path.join(layout, "oci-layout")))["imageLayoutVersion"] == "1.0.0"
index = json.load(open(os.path.join(layout, "index.json")))
(entry,) = index["manifests"]
manifest = json.loads(blob(entry)[1])
config = json.loads(blob(manifest["config"])[1])
(layer,) = manifest["layers"]
layer_path, layer_data = blob(layer)
assert layer["mediaType"] == "application/vnd.oci.image.layer.v1.tar+gzip"
diff_id = "sha256:" + hashlib.sha256(gzip.decompress(layer_data)).hexdigest()
assert config["rootfs"]["diff_ids"] == [diff_id], "diff_id"
c = config["config"]
uid, gid = (int(x) for x in c["User"].split(":"))
assert uid != 0 and gid != 0, "the image runs as root"
assert c["Entrypoint"] == ["/usr/bin/zelvar"], c["Entrypoint"]
assert not c.get("Volumes"), "volumes are left to whoever runs it"
env = c.get("Env", [])
print(f"LAYER={shlex.quote(layer_path)}")
print(f"IMAGE_UID={uid} IMAGE_GID={gid}")
print(f"IMAGE_WORKDIR={shlex.quote(c.get('WorkingDir') or '/')}")
print("IMAGE_ARGV=(" + " ".join(shlex.quote(a) for a in c["Entrypoint"] + c["Cmd"]) + ")")
print("IMAGE_ENV=(" + " ".join(shlex.quote(e) for e in env) + ")")
PY
# shellcheck source=/dev/null
source "$WORK/image.env"
echo "user $IMAGE_UID:$IMAGE_GID, runs: ${IMAGE_ARGV[*]} (in $IMAGE_WORKDIR; ${IMAGE_ENV[*]})"
tar -xzf "$LAYER" -C "$WORK/rootfs" --same-owner --numeric-owner --same-permissions
R=$WORK/rootfs
for sh in sh bash dash; do
  [[ ! -e $R/bin/$sh && ! -e $R/usr/bin/$sh ]] || fail "the image holds a shell ($sh)"
done
[[ -z $(find "$R" -xdev -type f -perm /6000) ]] || fail "the image holds set-user-ID files"
[[ $(stat -c '%u:%g %a' "$R/etc/zelvar/config") == "0:$IMAGE_GID 2750" ]] ||
  fail "/etc/zelvar/config is $(stat -c '%u:%g %a' "$R/etc/zelvar/config")"
[[ $(stat -c '%u:%g' "$R/var/lib/zelvar/vexlorun.env") == "0:$IMAGE_GID" ]] ||
  fail "the image's watch file is not readable by its group"
grep -q "^zelvar:x:$IMAGE_UID:$IMAGE_GID:" "$R/etc/passwd" || fail "user $IMAGE_UID is not zelvar"
# Every library the relay and the peer need resolves inside the image, through
# the image's own dynamic linker (run chrooted, so no shell is needed).
for bin in /usr/bin/zelvar /usr/bin/zelvar-peer; do
  deps=$(chroot "$R" /lib64/ld-linux-x86-64.so.2 --list "$bin") || fail "$bin: $deps"
  ! grep -q 'not found' <<<"$deps" || fail "$bin: $(grep 'not found' <<<"$deps")"
done
echo "no shell, no set-user-ID file; the relay's libraries all resolve inside the image"

step "a definition and a watch file to mount"
KEY=$(head -c 32 /dev/urandom | base64)
IV=$(head -c 16 /dev/urandom | base64)
CRC_KEY=$(head -c 8 /dev/urandom | base64)
CRC_MAGIC=$(printf '\x5e\x11\xa7\x3c' | base64)
RAND_KEY=$(head -c 8 /dev/urandom | base64)
mkdir -p "$WORK/config" "$WORK/watch"
cat >"$WORK/config/test-image.json" <<EOF
{"proxyConfigs": [{"name": "test-image", "bindPort": $BIND_PORT,
  "upstreamAddress": "127.0.0.1", "upstreamPort": $PEER_PORT,
  "aesKey": "$KEY", "aesIV": "$IV", "crcKey": "$CRC_KEY", "crcMagic": "$CRC_MAGIC",
  "udprandkey": "$RAND_KEY", "vexloHeartbeatInterval": 1000}]}
EOF
# In the form of a downward-API volume's annotations file, which is what
# deploy/agones/gameserver.yaml gives the relay as its watch file.
printf '%s\n' 'agones.dev/container="game"' 'prometheus.io/path="/metrics"' \
  'roomId="test-image"' >"$WORK/watch/vexlorun.env"
# Readable by the image's group only, as a Secret with fsGroup would be.
chown -R "0:$IMAGE_GID" "$WORK/config" "$WORK/watch"
chmod 0750 "$WORK/config" "$WORK/watch"
chmod 0640 "$WORK/config/test-image.json" "$WORK/watch/vexlorun.env"
chmod 0755 "$WORK"
PEER_ARGV=(/usr/bin/zelvar-peer --port "$PEER_PORT" --aesKey "$KEY" --aesIV "$IV"
  --crcKey "$CRC_KEY" --crcMagic "$CRC_MAGIC" --udprandkey "$RAND_KEY")
declare -p PEER_ARGV >>"$WORK/image.env"

step "can this machine run containers?"
runtime=""
if ! command -v podman >/dev/null; then
  reason="podman is not installed"
elif ! loaded=$(podman load -q -i "$ARCHIVE" 2>&1); then
  reason="podman load failed: $loaded"
else
  IMAGE=$(sed -n 's/^Loaded image[^:]*: *//p' <<<"$loaded" | tail -n 1)
  if probe=$(podman run --rm --read-only --cap-drop=all --entrypoint /usr/bin/zelvar \
               "$IMAGE" start --help 2>&1); then
    runtime=podman
  else
    reason="podman cannot start a container here: $(tail -n 3 <<<"$probe")"
  fi
fi

if [[ $runtime == podman ]]; then
  step "run the image under podman ($IMAGE)"
  name=zelvar-test-image-$$
  CONTAINERS+=("$name" "$name-peer")
  podman run -d --name "$name" --read-only --cap-drop=all --security-opt=no-new-privileges \
    -e ZELVAR_DRAIN_SECONDS=$DRAIN_SECONDS \
    -v "$WORK/config:/etc/zelvar/config:ro" \
    -v "$WORK/watch/vexlorun.env:/var/lib/zelvar/vexlorun.env:ro" \
    -p "127.0.0.1::$API_PORT/tcp" -p "127.0.0.1::$BIND_PORT/udp" "$IMAGE" >/dev/null
  # The upstream shares the relay's network namespace: 127.0.0.1 there.
  podman run -d --name "$name-peer" --network "container:$name" --read-only --cap-drop=all \
    --security-opt=no-new-privileges --entrypoint "${PEER_ARGV[0]}" "$IMAGE" \
    "${PEER_ARGV[@]:1}" >/dev/null
  udp=$(podman port "$name" "$BIND_PORT/udp" | sed 's/.*://')
  api=$(podman port "$name" "$API_PORT/tcp" | sed 's/.*://')
  say 127.0.0.1 "$udp" || fail "no datagram came back; relay: $(podman logs "$name" 2>&1)"
  [[ $(podman inspect -f '{{.State.Pid}}' "$name" | xargs -I{} stat -c %u /proc/{}) == "$IMAGE_UID" ]] ||
    fail "the container does not run as $IMAGE_UID"
  probes=$(read_api "http://127.0.0.1:$api") || fail "the API: $probes"
  echo "$probes"
  probes=$(tail -n 1 <<<"$probes")
  podman stop -t $((DRAIN_SECONDS + 5)) "$name" >/dev/null
  code=$(podman inspect -f '{{.State.ExitCode}}' "$name")
  podman logs "$name" >"$WORK/relay.out" 2>/dev/null
  check_log "$WORK/relay.out"
  check_stop_status "$code" "$probes"
  podman rm -f -t 0 "$name-peer" >/dev/null
  podman rm -f -t 0 "$name" >/dev/null
  # Again without a drain: the relay is the container's PID 1, and SIGTERM
  # must end it well before podman's SIGKILL (which would give 137).
  podman run -d --name "$name" --read-only --cap-drop=all --security-opt=no-new-privileges \
    -v "$WORK/config:/etc/zelvar/config:ro" \
    -v "$WORK/watch/vexlorun.env:/var/lib/zelvar/vexlorun.env:ro" "$IMAGE" >/dev/null
  for _ in $(seq 100); do
    podman logs "$name" 2>/dev/null | grep -q '"msg":"UDP Proxy started!"' && break
    sleep 0.1
  done
  podman stop -t 5 "$name" >/dev/null
  check_pid1_stop "$(podman inspect -f '{{.State.ExitCode}}' "$name")"
  podman rm -f -t 0 "$name" >/dev/null
  # Again, with --debug, stopped through the mounted watch file this time.
  podman run -d --name "$name" --read-only --cap-drop=all --security-opt=no-new-privileges \
    -v "$WORK/config:/etc/zelvar/config:ro" \
    -v "$WORK/watch/vexlorun.env:/var/lib/zelvar/vexlorun.env:ro" "$IMAGE" \
    "${IMAGE_ARGV[@]:1}" --debug >/dev/null
  for _ in $(seq 100); do
    podman logs "$name" >"$WORK/relay2.out" 2>/dev/null
    grep -q '"msg":"envfile item test-image"' "$WORK/relay2.out" && break
    sleep 0.1
  done
  wait_watching "$WORK/relay2.out"
  end_room
  code=$(timeout 15 podman wait "$name") || fail "the container did not end when roomId changed"
  podman logs "$name" >"$WORK/relay2.out" 2>/dev/null
  check_room_ended "$code" "$WORK/relay2.out"
else
  step "containers cannot run here ($reason): running the image's root file system" \
       "chrooted, as its user, in namespaces of its own"
  unshare --mount --net --pid --fork --kill-child --mount-proc -- bash "$0" --inside "$WORK"
fi

echo
echo "test-image: all checks passed ($(du -h "$ARCHIVE" | cut -f1) archive, runtime: ${runtime:-chroot})"
