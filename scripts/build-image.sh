#!/usr/bin/env bash
# Builds the relay's container image, an OCI image archive in build-image/
# (zelvar-oci.tar: "podman load -i", "skopeo copy oci-archive:..."), from
# Debian packages only:
#  1. the Debian package, by scripts/package-deb.sh (incremental: an
#     up-to-date build-deb/ is reused as it is);
#  2. a Debian 12 root made by mmdebstrap with the package installed by
#     dpkg, its maintainer scripts run (user zelvar, directories, watch file);
#  3. the image's root: only the files of zelvar and of the packages it
#     needs at run time (its Depends, followed down), without documentation
#     beyond copyright files; no shell, no package manager, no coreutils;
#  4. one layer and the image configuration (scripts/oci-archive.py): the
#     entrypoint is the relay itself, run as user zelvar (uid and gid 999).
# Needs root (mmdebstrap in root mode, file owners kept) and the Debian
# mirror. Installs what it needs; safe to run again. MIRROR and
# SECURITY_MIRROR may name other Debian mirrors.
set -euo pipefail
cd "$(dirname "$0")/.."

fail() { echo "build-image: FAIL: $*" >&2; exit 1; }
[[ $(id -u) -eq 0 ]] || fail "run as root: the root file system keeps its owners"
bash scripts/install-deps.sh --image
bash scripts/package-deb.sh >/dev/null
debs=(build-deb/zelvar_*.deb)
((${#debs[@]} == 1)) || fail "expected one package in build-deb/, found ${#debs[@]}"
deb=$(realpath "${debs[0]}")
version=$(dpkg-deb -f "$deb" Version)
arch=$(dpkg-deb -f "$deb" Architecture)

OUT=build-image
STAGE=$OUT/stage
ROOT=$OUT/rootfs
ARCHIVE=$OUT/zelvar-oci.tar
# The user's numbers are fixed so that orchestrators can name them
# (runAsUser, fsGroup in deploy/); 999 is in Debian's range for system users.
ID=999
MIRROR=${MIRROR:-http://deb.debian.org/debian}
SECURITY_MIRROR=${SECURITY_MIRROR:-http://deb.debian.org/debian-security}
# File times in the layer: the commit's time, so the same tree packs the same.
CREATED=${SOURCE_DATE_EPOCH:-$(git log -1 --format=%ct 2>/dev/null || date +%s)}
export SOURCE_DATE_EPOCH=$CREATED

rm -rf "$STAGE" "$ROOT"
mkdir -p "$OUT"

echo "build-image: Debian root with $(basename "$deb") installed"
# The user exists before the package is installed, with fixed numbers; the
# package's postinst finds it and keeps it.
user_hook="printf '%s\n' 'zelvar:x:$ID:$ID:zelvar UDP relay:/var/lib/zelvar:/usr/sbin/nologin' >>\"\$1/etc/passwd\"
printf '%s\n' 'zelvar:x:$ID:' >>\"\$1/etc/group\"
printf '%s\n' 'zelvar:*:0:0:99999:7:::' >>\"\$1/etc/shadow\"
printf '%s\n' 'zelvar:*::' >>\"\$1/etc/gshadow\""
# The first hook makes the package file visible to dpkg inside the root;
# the second runs dpkg without fsync (a third less time), which a root
# that is thrown away does not need.
mmdebstrap --quiet --mode=root --variant=essential --format=directory \
  --hook-dir=/usr/share/mmdebstrap/hooks/file-mirror-automount \
  --hook-dir=/usr/share/mmdebstrap/hooks/eatmydata \
  --essential-hook="$user_hook" --include="$deb" \
  bookworm "$STAGE" "deb $MIRROR bookworm main" "deb $MIRROR bookworm-updates main" \
  "deb $SECURITY_MIRROR bookworm-security main" >"$OUT/mmdebstrap.log" 2>&1 ||
  { cat "$OUT/mmdebstrap.log" >&2; fail "mmdebstrap failed"; }

# What zelvar needs at run time: its Pre-Depends and Depends, followed down,
# taking the first installed alternative. adduser and init-system-helpers
# serve its maintainer scripts only.
admin=$STAGE/var/lib/dpkg
is_installed() {
  [[ $(dpkg-query --admindir="$admin" -W -f='${db:Status-Status}' "$1" 2>/dev/null) == installed ]]
}
declare -A keep=()
queue=(zelvar)
while ((${#queue[@]})); do
  p=${queue[0]}
  queue=("${queue[@]:1}")
  [[ -n ${keep[$p]:-} ]] && continue
  keep[$p]=1
  deps=$(dpkg-query --admindir="$admin" -W -f='${Pre-Depends},${Depends}' "$p")
  IFS=, read -ra groups <<<"$deps"
  for group in "${groups[@]}"; do
    [[ $group =~ [^[:space:]] ]] || continue
    chosen=""
    IFS='|' read -ra alternatives <<<"$group"
    for alt in "${alternatives[@]}"; do
      name=$(sed -E 's/\(.*\)//; s/:any//; s/[[:space:]]//g' <<<"$alt")
      if is_installed "$name"; then chosen=$name; break; fi
    done
    [[ -n $chosen ]] || fail "$p depends on '$group', which is not installed"
    case $chosen in adduser | init-system-helpers) continue ;; esac
    queue+=("$chosen")
  done
done
packages=$(printf '%s\n' "${!keep[@]}" | sort)
echo "build-image: run-time packages: $(tr '\n' ' ' <<<"$packages")"

# Their files, less documentation, manual pages, translations, character
# set converters and what only serves systemd or the package's service file.
for p in $packages; do
  dpkg-query --admindir="$admin" -L "$p"
done | sed 's|^/||' | grep -v -E '^(\.|)$' | grep -v -E \
  '^(usr/share/(doc/[^/]+/.+|man|info|lintian|locale|bug|gcc)|usr/lib/[^/]+/gconv|lib/systemd|usr/lib/systemd|etc/default/zelvar$)' \
  >"$OUT/files" || true
for p in $packages; do
  c=usr/share/doc/$p/copyright
  [[ -e $STAGE/$c ]] && echo "$c"
done >>"$OUT/files"
# Directories first, so that links and files land inside them.
sort -u "$OUT/files" -o "$OUT/files"
mkdir -p "$ROOT"
# The merged /usr links (/lib -> usr/lib, ...) as they are in the stage.
for link in bin sbin lib lib32 lib64 libx32; do
  if [[ -L $STAGE/$link ]]; then
    cp -a "$STAGE/$link" "$ROOT/"
    mkdir -p "$ROOT/$(readlink "$STAGE/$link")"
  fi
done
tar --create --file=- --directory="$STAGE" --no-recursion --files-from="$OUT/files" |
  tar --extract --file=- --directory="$ROOT" --keep-directory-symlink --same-owner \
    --same-permissions

# The state the package's postinst made: the definitions directory and the
# watch file (root:zelvar, the first 2750, the second readable by the group).
for d in etc/zelvar var/lib/zelvar; do
  tar --create --file=- --directory="$STAGE" "$d" |
    tar --extract --file=- --directory="$ROOT" --same-owner --same-permissions
done
rm -f "$ROOT/etc/default/zelvar"

# Accounts, name service and release files: only what the relay reads.
mkdir -p "$ROOT/etc" "$ROOT/usr/lib"
printf '%s\n' 'root:x:0:0:root:/root:/usr/sbin/nologin' \
  'nobody:x:65534:65534:nobody:/nonexistent:/usr/sbin/nologin' \
  "zelvar:x:$ID:$ID:zelvar UDP relay:/var/lib/zelvar:/usr/sbin/nologin" >"$ROOT/etc/passwd"
printf '%s\n' 'root:x:0:' 'nogroup:x:65534:' "zelvar:x:$ID:" >"$ROOT/etc/group"
printf '%s\n' 'passwd: files' 'group: files' 'hosts: files dns' >"$ROOT/etc/nsswitch.conf"
cp -a "$STAGE/usr/lib/os-release" "$ROOT/usr/lib/os-release"
ln -sf ../usr/lib/os-release "$ROOT/etc/os-release"
# Mount points the container runtime fills; /tmp writable for all, sticky.
touch "$ROOT/etc/hosts" "$ROOT/etc/resolv.conf" "$ROOT/etc/hostname"
mkdir -p "$ROOT/proc" "$ROOT/sys" "$ROOT/dev" "$ROOT/run" "$ROOT/tmp"
chmod 1777 "$ROOT/tmp"
# The dynamic linker's cache for the libraries that are there.
ldconfig -r "$ROOT"
# dpkg's record of the kept packages, for scanners that list what an image
# holds (dpkg itself is not in the image).
mkdir -p "$ROOT/var/lib/dpkg"
# shellcheck disable=SC2086
dpkg-query --admindir="$admin" -s $packages >"$ROOT/var/lib/dpkg/status"

# What must not be there.
for sh in bin/sh bin/bash bin/dash usr/bin/sh usr/bin/bash usr/bin/dash; do
  [[ ! -e $ROOT/$sh ]] || fail "the image holds a shell: /$sh"
done
for tool in usr/bin/dpkg usr/bin/apt-get usr/bin/perl; do
  [[ ! -e $ROOT/$tool ]] || fail "the image holds /$tool"
done
suid=$(find "$ROOT" -xdev -perm /6000 -type f)
[[ -z $suid ]] || fail "set-user-ID or set-group-ID files: $suid"
[[ -x $ROOT/usr/bin/zelvar ]] || fail "no /usr/bin/zelvar in the image"

# The image configuration: the relay in start mode with the API on (probes,
# metrics), definitions from /etc/zelvar/config and the package's watch
# file; both are where mounts go. A drain needs ZELVAR_DRAIN_SECONDS.
cat >"$OUT/config.json" <<EOF
{
  "User": "$ID:$ID",
  "Entrypoint": ["/usr/bin/zelvar"],
  "Cmd": ["start", "--configPath", "/etc/zelvar/config",
          "--watchfile", "/var/lib/zelvar/vexlorun.env", "--api"],
  "Env": ["PATH=/usr/bin"],
  "WorkingDir": "/var/lib/zelvar",
  "ExposedPorts": {"8080/tcp": {}},
  "StopSignal": "SIGTERM",
  "Labels": {
    "org.opencontainers.image.title": "zelvar",
    "org.opencontainers.image.description": "UDP relay that wraps datagrams for its upstream",
    "org.opencontainers.image.version": "$version"
  }
}
EOF
sizes=$(python3 scripts/oci-archive.py --root "$ROOT" --config "$OUT/config.json" \
  --ref "zelvar:$version" --created "$CREATED" --arch "$arch" \
  --annotation "org.opencontainers.image.version=$version" "$ARCHIVE")
rm -rf "$STAGE" "$OUT/files"

mib() { awk -v b="$1" 'BEGIN { printf "%.1f MiB", b / 1048576 }'; }
read -r layer layer_gz archive_bytes < <(python3 -c '
import json, sys
s = json.loads(sys.argv[1])
print(s["layer_bytes"], s["layer_gzip_bytes"], s["archive_bytes"])' "$sizes")
files=$(find "$ROOT" -xdev -not -type d | wc -l)
rm -rf "$ROOT"
echo "build-image: $ARCHIVE: $(mib "$archive_bytes") (layer $(mib "$layer_gz") compressed," \
     "$(mib "$layer") uncompressed, $files files)"
