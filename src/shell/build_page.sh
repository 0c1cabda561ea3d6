#!/usr/bin/env bash
# build_page.sh OUT_DIR STAMP — builds the front end (run in frontend/) into OUT_DIR for embedding.
set -euo pipefail
out=$1
stamp=$2
if [ ! -x node_modules/.bin/vite ]; then
  echo "the front end's packages are missing: run 'make deps' (npm ci in frontend/) before building velto" >&2
  exit 1
fi
VELTO_PAGE_OUT="$out" node_modules/.bin/vite build --logLevel warn
touch "$stamp"
