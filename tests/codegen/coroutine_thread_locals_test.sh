#!/usr/bin/env bash
# Fails when a coroutine compiled by clang reads thread-local storage.
#
# clang splits a coroutine into functions after it has optimised its body, so
# an address of a thread_local taken before a suspension point can be kept in
# the coroutine's frame and used after it, when the coroutine may have been
# resumed on another thread. Every such access in the program's resume
# functions (x86-64: an %fs-relative operand) is a variable that two threads
# can end up sharing, as Asio's per-thread frame cache once did.
#
#   tests/codegen/coroutine_thread_locals_test.sh CORE_SERVER
set -euo pipefail

binary=$1
[[ $(uname -m) == x86_64 ]] || { echo "skipped: the check reads x86-64 code"; exit 77; }
command -v objdump > /dev/null || { echo "skipped: no objdump"; exit 77; }

offenders=$(objdump -d --no-show-raw-insn -C "$binary" | awk '
  /^[0-9a-f]+ <.*>:$/ { function_name = $0; next }
  /%fs:/ && function_name ~ /\[clone \.resume\]>:$/ { print function_name }' | sort -u)
if [[ -n $offenders ]]; then
  echo "coroutines that read thread-local storage across threads:"
  echo "$offenders"
  exit 1
fi
echo "no coroutine reads thread-local storage"
