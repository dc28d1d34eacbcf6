#!/usr/bin/env bash
# Validates the manifests in deploy/ offline (no cluster): every document
# against the Kubernetes API schema, the PodMonitor against the Prometheus
# operator's, the GameServer against Agones' CRD schema, unknown fields
# included; then the rules the relay's pods keep (probes, drain within the
# grace period, restricted security context, the image's user, definitions
# and the API token from Secrets, a network policy that keeps the API port
# to named peers). See scripts/validate-deploy/validate.mjs. Last, the
# Prometheus rules in deploy/prometheus/ (scripts/check-prometheus-rules.sh).
#
# The schemas come from npm packages pinned in scripts/validate-deploy/
# package-lock.json, installed once into build-validate-deploy/ (again only
# when the lock file changes); Agones' schema is a file beside it. After
# that first install no network is used.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh --deploy

SRC=scripts/validate-deploy
DIR=build-validate-deploy
if [[ ! -d $DIR/node_modules ]] || ! cmp -s "$SRC/package-lock.json" "$DIR/package-lock.json"; then
  rm -rf "$DIR"
  mkdir -p "$DIR"
  cp "$SRC/package.json" "$SRC/package-lock.json" "$DIR/"
  (cd "$DIR" && npm ci --no-audit --no-fund --ignore-scripts --loglevel=error)
fi
# Modules resolve from the script's own directory.
cp "$SRC/validate.mjs" "$DIR/"
# The image's user, as scripts/build-image.sh fixes it.
uid=$(sed -n 's/^ID=\([0-9]*\)$/\1/p' scripts/build-image.sh)
[[ -n $uid ]] || { echo "validate-deploy: no ID= in scripts/build-image.sh" >&2; exit 1; }
mapfile -t manifests < <(find deploy -name '*.yaml' -not -path 'deploy/prometheus/*' | sort)
node "$DIR/validate.mjs" --self-test --uid "$uid" --agones-schema "$SRC/agones-gameserver-v1.56.0.json" \
  "${manifests[@]}"
# The Prometheus rules: they load and fire as their tests say.
bash scripts/check-prometheus-rules.sh
