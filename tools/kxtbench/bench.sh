#!/usr/bin/env bash
# Start-up cost of the client beside `ssh -G localhost` (kxt starts once or
# twice per OpenSSH connection): median wall time and median peak RSS of
# `kxt version`, `kxt --help` and `kxt list-teams` (one enrolled team, no
# network) over N interleaved rounds, and each one's ratio to ssh.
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
# The commands run in turn, N rounds, so a change in the machine's load
# reaches every side alike: wall times in one pass, peak RSS in another.
labels=("ssh -G localhost" "kxt version" "kxt --help" "kxt list-teams")
cmds=("ssh -G localhost" "$KXT version" "$KXT --help" "$KXT list-teams")
for j in "${!cmds[@]}"; do
  ${cmds[$j]} >/dev/null 2>&1 || { echo "${labels[$j]}: the command failed" >&2; ${cmds[$j]}; exit 1; }
  : >"$tmp/t$j"; : >"$tmp/m$j"
done
for _ in $(seq "$N"); do
  for j in "${!cmds[@]}"; do
    s=$(date +%s%N); ${cmds[$j]} >/dev/null 2>&1; e=$(date +%s%N)
    echo $(( (e - s) / 1000 )) >>"$tmp/t$j"
  done
done
for _ in $(seq "$N"); do
  for j in "${!cmds[@]}"; do /usr/bin/time -f "%M" -a -o "$tmp/m$j" ${cmds[$j]} >/dev/null 2>&1; done
done
ssh_ms=$(median <"$tmp/t0" | awk '{print $1 / 1000}') ssh_kib=$(median <"$tmp/m0")
printf "%-18s %4d runs  median %7.2f ms  peak RSS %6d KiB\n" "${labels[0]}" "$N" "$ssh_ms" "$ssh_kib"
for j in 1 2 3; do
  ms=$(median <"$tmp/t$j" | awk '{print $1 / 1000}') kib=$(median <"$tmp/m$j")
  printf "%-18s %4d runs  median %7.2f ms  peak RSS %6d KiB   ratio to ssh: time %.2fx  memory %.2fx\n" \
    "${labels[$j]}" "$N" "$ms" "$kib" "$(echo "$ms / $ssh_ms" | bc -l)" "$(echo "$kib / $ssh_kib" | bc -l)"
done
