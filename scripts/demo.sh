#!/usr/bin/env bash
# Builds and runs the demo against the virtual token.
set -euo pipefail
echo "The demo is not there yet: only the lower layers of the library exist so far."
echo "Run scripts/test.sh to build and test what there is."
exit 0
