#!/usr/bin/env bash
# run-suite.sh SUITE OUT_DIR — runs one front-end suite from the frontend folder.
#   typecheck  tsc --noEmit
#   unit       vitest run
#   browser    builds the page into OUT_DIR/page, then runs the playwright tests against it;
#              screenshots land in OUT_DIR/artifacts.
set -euo pipefail
suite=$1
out=$2
if [ ! -x node_modules/.bin/vite ]; then
  echo "the front end's packages are missing: run scripts/install-deps (npm ci in frontend/)" >&2
  exit 1
fi
case "$suite" in
  typecheck) exec node_modules/.bin/tsc --noEmit ;;
  unit) exec node_modules/.bin/vitest run ;;
  browser)
    mkdir -p "$out/artifacts"
    VELTO_PAGE_OUT="$out/page" node_modules/.bin/vite build --logLevel warn
    export VELTO_PAGE_DIR="$out/page" VELTO_ARTIFACTS_DIR="$out/artifacts"
    exec node --test --test-concurrency=1 tests/browser/*.test.mjs
    ;;
  *) echo "unknown suite $suite" >&2; exit 2 ;;
esac
