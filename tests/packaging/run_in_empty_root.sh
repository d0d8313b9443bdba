#!/usr/bin/env bash
# Runs a packed file in an empty root (see empty_root.sh) with the arguments given, and ends
# with its exit status; 77 when not root.
# Usage: run_in_empty_root.sh PACKED [ARGS...]
set -euo pipefail
source "$(dirname "$0")/empty_root.sh"
need_root
start_root
put_in_root "$1"
shift
status=0
in_root "$@" || status=$?
no_unpack_left_behind
exit $status
