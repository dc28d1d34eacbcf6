#!/usr/bin/env bash
# Checks the Prometheus rules in deploy/prometheus/: that they load
# (promtool check rules) and that each alert fires on the series of its
# test and not on those beside them (promtool test rules). promtool comes
# with the Debian package prometheus (scripts/install-deps.sh); without it
# this exits 77, which CTest reports as skipped.
set -euo pipefail
cd "$(dirname "$0")/../deploy/prometheus"
promtool=${PROMTOOL:-promtool}
if ! command -v "$promtool" >/dev/null; then
  echo "check-prometheus-rules: promtool not found (package prometheus): skipped"
  exit 77
fi
"$promtool" check rules zelvar-rules.yml
"$promtool" test rules zelvar-rules.test.yml
