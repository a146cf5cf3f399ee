#!/usr/bin/env bash
# SSH over the gateway transport (internal client -> stand-in gateway -> sshd)
# beside OpenSSH's ssh straight to the same sshd: MiB/s and CPU seconds.
#   tools/gwbench/run.sh [BUILD_DIR] [MiB]
set -euo pipefail
build=${1:-build}
export KX_GWBENCH_MIB=${2:-200} GRPC_VERBOSITY=NONE
exec "$build/src/gwclient_test" --gtest_also_run_disabled_tests --gtest_filter='*DISABLED_Throughput'
