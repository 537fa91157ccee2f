#!/usr/bin/env bash
# Builds the suites that run threads (database and timer: db_test; model-layer
# handles and transactions: model_test) under TSan and runs them, two shards at a
# time. The single-threaded fault and crash sweeps of those suites (every read,
# allocation, write and sync failing in turn; a hundred thousand rows reopened)
# are left out: TSan has nothing to find in them, they took most of its time, and
# the release and ASan+UBSan runs cover them.
set -euo pipefail
cd "$(dirname "$0")/.."
VEXA_BUILD_TARGETS="db_test model_test" bash scripts/build.sh tsan
skip='AtomicChangeTest.*:*ChangeCrashTest.*:TxnCrashTest.*:NewFileTest.*:DBPrimaryTest.*'
pids=()
for shard in 0 1; do
  (for t in db_test model_test; do
     GTEST_TOTAL_SHARDS=2 GTEST_SHARD_INDEX=$shard \
       "build-tsan/tests/$t" --gtest_brief=1 --gtest_filter="-$skip" || exit 1
   done) >"build-tsan/shard$shard.log" 2>&1 &
  pids+=($!)
done
status=0
for i in 0 1; do
  if ! wait "${pids[$i]}"; then
    status=1
    tail -60 "build-tsan/shard$i.log"
  fi
done
exit $status
