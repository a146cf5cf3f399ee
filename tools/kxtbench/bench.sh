#!/usr/bin/env bash
# Start-up cost of the client beside `ssh -G localhost` (kxt starts once or
# twice per OpenSSH connection): median wall time and median peak RSS of
# `kxt version`, `kxt --help` and `kxt list-teams` (one enrolled team, no
# network) over N runs each, and each one's ratio to ssh.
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
median() { sort -n | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR+1)/2] : (a[NR/2] + a[NR/2+1]) / 2}'; }
# measure <label> <command...>: prints "<ms> <KiB>" and a line on stderr.
measure() {
  local label=$1; shift
  "$@" >/dev/null 2>&1 || { echo "$label: the command failed" >&2; "$@"; exit 1; }
  local ms
  if command -v hyperfine >/dev/null; then
    hyperfine -N -w 3 -r "$N" --export-json "$tmp/h.json" -- "$(printf '%q ' "$@")" >/dev/null 2>&1
    ms=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["results"][0]["median"]*1000)' "$tmp/h.json")
  else
    : >"$tmp/t"
    for _ in $(seq "$N"); do
      local s e; s=$(date +%s%N); "$@" >/dev/null 2>&1; e=$(date +%s%N)
      echo $(( (e - s) / 1000 )) >>"$tmp/t"
    done
    ms=$(median <"$tmp/t" | awk '{print $1 / 1000}')
  fi
  : >"$tmp/rss"
  for _ in $(seq "$N"); do /usr/bin/time -f "%M" -a -o "$tmp/rss" "$@" >/dev/null 2>&1; done
  echo "$ms $(median <"$tmp/rss")"
}
read -r ssh_ms ssh_kib < <(measure "ssh -G localhost" ssh -G localhost)
printf "%-18s %4d runs  median %7.2f ms  peak RSS %6d KiB\n" "ssh -G localhost" "$N" "$ssh_ms" "$ssh_kib"
for cmd in version --help list-teams; do
  read -r ms kib < <(measure "kxt $cmd" "$KXT" $cmd)
  printf "%-18s %4d runs  median %7.2f ms  peak RSS %6d KiB   ratio to ssh: time %.2fx  memory %.2fx\n" \
    "kxt $cmd" "$N" "$ms" "$kib" "$(echo "$ms / $ssh_ms" | bc -l)" "$(echo "$kib / $ssh_kib" | bc -l)"
done
