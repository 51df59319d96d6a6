#!/usr/bin/env bash
# npm-quiet.sh <npm> <arguments...>: runs npm as the set-up and the build use it. It prints
# nothing while it works and when it succeeds. When it fails it prints what npm said and the
# end of npm's own log, where the cause is (a refused certificate, say) when npm's own words
# are only "Exit handler never called".
# A Node.js built without the system's CA store (the pinned runtime) gets the system bundle as
# extra roots, so that a registry reached through a TLS-inspecting proxy whose CA is in that
# store is trusted, as Debian's own Node.js trusts it. A NODE_EXTRA_CA_CERTS already set wins.
set -uo pipefail
npm=$1
shift
system_ca=/etc/ssl/certs/ca-certificates.crt
if [ -z "${NODE_EXTRA_CA_CERTS:-}" ] && [ -r "$system_ca" ]; then export NODE_EXTRA_CA_CERTS=$system_ca; fi

logs=$(mktemp -d "${TMPDIR:-/tmp}/npm-logs.XXXXXX")
"$npm" "$@" --loglevel=error --progress=false --logs-dir="$logs" >"$logs/output" 2>&1 </dev/null
rc=$?
# npm can end this way with status 0 while the install is incomplete.
if [ "$rc" -eq 0 ] && grep -q 'Exit handler never called' "$logs/output"; then rc=1; fi
if [ "$rc" -ne 0 ]; then
  tail -n 40 "$logs/output" >&2
  log=$(ls -t "$logs"/*debug*.log 2>/dev/null | head -n 1)
  if [ -n "$log" ]; then
    echo "npm failed (exit $rc); the end of its log ($log):" >&2
    grep -v -E ' (silly|timing) ' "$log" | tail -n 25 >&2
  else
    echo "npm failed (exit $rc)" >&2
  fi
  exit "$rc"
fi
rm -rf "$logs"
