#!/usr/bin/env bash
# Start-up cost of the client: wall time and peak RSS of `kxt version` and
# `kxt list-teams` (one enrolled team, no network) over N runs each, beside
# `ssh -G localhost` (kxt starts once or twice per OpenSSH connection).
#   tools/kxtbench/bench.sh <kxt> [runs]
set -euo pipefail
KXT=$1 N=${2:-100}
tmp=$(mktemp -d /tmp/kxtbench-XXXXXX)
trap 'rm -rf "$tmp"' EXIT
export KXSIM_ROOT=$tmp/host LOCALAPPDATA=$tmp/appdata
mkdir -p "$LOCALAPPDATA/kxt"
cat >"$LOCALAPPDATA/kxt/state.json" <<'JSON'
{"version": "v1", "default_team": "t1", "teams": [{"id": "t1", "name": "team", "user": "alice",
 "url": "https://127.0.0.1:9/v1", "token": "", "last_used": 0, "client_token": "",
 "client_token_expires": "0001-01-01T00:00:00Z", "token_refresh_after": "0001-01-01T00:00:00Z"}]}
JSON
chmod 600 "$LOCALAPPDATA/kxt/state.json"
measure() {  # label, command...
  local label=$1; shift
  "$@" >/dev/null 2>&1 || { echo "$label: the command failed" >&2; "$@"; exit 1; }
  local start end
  start=$(date +%s%N)
  for _ in $(seq "$N"); do /usr/bin/time -f "%M" -a -o "$tmp/$label.rss" "$@" >/dev/null 2>&1; done
  end=$(date +%s%N)
  local peak
  peak=$(sort -n "$tmp/$label.rss" | tail -1)
  printf "%-22s %4d runs  %7.2f ms/run  peak RSS %6d KiB\n" "$label" "$N" \
    "$(echo "($end - $start) / $N / 1000000" | bc -l)" "$peak"
}
measure "kxt version" "$KXT" version
measure "kxt list-teams" "$KXT" list-teams
measure "ssh -G localhost" ssh -G localhost
