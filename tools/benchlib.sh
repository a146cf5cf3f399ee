# Shared pieces of the benchmark scripts; source it, then set
# `trap bench_cleanup EXIT` after creating $bench_tmp (mktemp -d).

bench_standin_pid=""

bench_cleanup() {
  if [[ -n $bench_standin_pid ]]; then
    kill "$bench_standin_pid" 2>/dev/null || true
    wait "$bench_standin_pid" 2>/dev/null || true
  fi
  rm -rf "${bench_tmp:?}"
}

# bench_start_standin <build-dir> <scenario.json>: the stand-in platform on
# loopback; sets standin_url, standin_port and standin_ca.
bench_start_standin() {
  local build=$1 scenario=$2
  "$build/tests/standin/kxt-standin" --scenario "$scenario" --tls-dir "$bench_tmp/tls" \
    --ready-file "$bench_tmp/ready" >/dev/null 2>&1 &
  bench_standin_pid=$!
  for _ in $(seq 200); do [[ -s $bench_tmp/ready ]] && break; sleep 0.1; done
  standin_url=$(/usr/bin/python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["url"])' "$bench_tmp/ready")
  standin_port=$(/usr/bin/python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["port"])' "$bench_tmp/ready")
  standin_ca=$bench_tmp/tls/ca.pem
}

# bench_measure <label> <command...>: one run; prints wall seconds and peak
# RSS from /usr/bin/time -v; the command's standard output goes to
# $bench_tmp/out.
bench_measure() {
  local label=$1; shift
  /usr/bin/time -v -o "$bench_tmp/time" "$@" >"$bench_tmp/out"
  awk -v l="$label" '
    /Elapsed \(wall clock\)/ { n = split($NF, p, ":"); w = p[n] + (n > 1 ? p[n-1] * 60 : 0) }
    /Maximum resident set size/ { r = $NF }
    END { printf "%-28s %8.3f s  peak RSS %7.1f MiB\n", l, w, r / 1024 }' "$bench_tmp/time"
}
