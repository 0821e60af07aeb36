#!/usr/bin/env bash
# Builds each program of examples/ as a project of its own, against the
# installed MCP library found by find_package alone, and runs it; first it
# configures the library on its own and inside another project, and compiles
# every public header from the installed library.
#   scripts/examples-test.sh [BUILD_DIR]  installs the library of BUILD_DIR
#                                         (default build/, brought up to date
#                                         first) into a scratch prefix
#   scripts/examples-test.sh --installed  the library installed on this
#                                         machine (scripts/package-test.sh)
# The HTTP example serves on a free port of 127.0.0.1 and is stopped after.
# CXX chooses the compiler, e.g. CXX=clang++-16 against a library built with
# clang.
set -euo pipefail
cd "$(dirname "$0")/.."

scratch=$(mktemp -d)
server_pid=
cleanup() {
  if [[ -n $server_pid ]]; then kill "$server_pid" 2>/dev/null || true; fi
  rm -rf "$scratch"
}
trap cleanup EXIT

fail() {
  echo "examples test failed: $1" >&2
  exit 1
}

# Warnings fail the build, as in the library's own: the public headers must
# compile cleanly in a program's build too.
configure_args=(-G Ninja -DCMAKE_BUILD_TYPE=Release "-DCMAKE_CXX_FLAGS=-Wall -Wextra -Wpedantic -Werror")
if [[ "${1:-}" != "--installed" ]]; then
  build_dir=${1:-build}
  cmake --build "$build_dir" --target mcp_transport >/dev/null
  # The library alone: the program's files name their installed paths.
  cmake --install "$build_dir" --prefix "$scratch/prefix" --component Development >/dev/null
  configure_args+=("-DCMAKE_PREFIX_PATH=$scratch/prefix")
fi

# Builds examples/NAME and prints the path of its program.
build_example() {
  local name=$1
  local log=$scratch/$name.log
  if ! { cmake -S "examples/$name" -B "$scratch/$name" "${configure_args[@]}" &&
    cmake --build "$scratch/$name"; } >"$log" 2>&1; then
    cat "$log" >&2
    fail "examples/$name does not build"
  fi
  echo "$scratch/$name/$name"
}

# The reply of line NUMBER of REPLIES must be EXPECTED.
expect_line() {
  local name=$1 replies=$2 number=$3 expected=$4 actual
  actual=$(sed -n "${number}p" <<<"$replies")
  [[ "$actual" == "$expected" ]] || fail "$name, reply $number: $actual (all: $replies)"
}

initialize='{"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"examples-test","version":"1"}}}'
initialized='{"jsonrpc":"2.0","method":"notifications/initialized"}'

# Every public header of the source tree, included as a program includes it,
# from the installed library alone, compiles in one program with warnings as
# errors: none is left out of the installation or needs a private header.
test_installed_headers() {
  local project=$scratch/headers
  mkdir -p "$project"
  (cd pkg/mcp/include && find quillmar -name '*.h' | sort | sed 's|.*|#include <&>|') >"$project/all_headers.cc"
  cat >"$project/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.25)
project(installed_headers LANGUAGES CXX)
find_package(QuillmarMcp 1.0 CONFIG REQUIRED)
add_library(all_headers OBJECT all_headers.cc)
target_link_libraries(all_headers PRIVATE quillmar::mcp)
CMAKE
  if ! { cmake -S "$project" -B "$project/build" "${configure_args[@]}" &&
    cmake --build "$project/build"; } >"$scratch/headers.log" 2>&1; then
    cat "$scratch/headers.log" >&2
    fail "the installed headers do not compile together"
  fi
  echo "installed headers: all $(wc -l <"$project/all_headers.cc") compile in a program"
}

test_stdio_server() {
  local program replies
  program=$(build_example stdio_server)
  replies=$(printf '%s\n' "$initialize" "$initialized" \
    '{"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"greet","arguments":{"name":"Ada"}}}' \
    '{"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"greet","arguments":{}}}' |
    timeout 10 "$program") || fail "stdio_server exited with status $?"
  [[ $(wc -l <<<"$replies") -eq 3 ]] || fail "stdio_server: not three replies: $replies"
  [[ $(sed -n 1p <<<"$replies") == *'"serverInfo":{"name":"greeter","version":"1.0.0"}'* ]] ||
    fail "stdio_server, initialize: $replies"
  expect_line stdio_server "$replies" 2 \
    '{"jsonrpc":"2.0","id":2,"result":{"content":[{"text":"Hello, Ada!","type":"text"}]}}'
  # Arguments that fail the tool's input schema never reach its handler.
  [[ $(sed -n 3p <<<"$replies") == '{"jsonrpc":"2.0","id":3,"result":{"content":[{"text":"Invalid arguments: '*'"isError":true}}' ]] ||
    fail "stdio_server, a call without the name: $replies"
  echo "examples/stdio_server: greets over standard input and output"
}

test_progress_server() {
  local program replies
  program=$(build_example progress_server)
  replies=$(printf '%s\n' "$initialize" "$initialized" \
    '{"jsonrpc":"2.0","id":2,"method":"logging/setLevel","params":{"level":"info"}}' \
    '{"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"count","arguments":{"to":2,"step_ms":10},"_meta":{"progressToken":"p"}}}' |
    timeout 10 "$program") || fail "progress_server exited with status $?"
  expect_line progress_server "$replies" 2 '{"jsonrpc":"2.0","id":2,"result":{}}'
  # Each step's progress comes before its log line, both before the result.
  local step
  for step in 1 2; do
    expect_line progress_server "$replies" $((step * 2 + 1)) \
      '{"jsonrpc":"2.0","method":"notifications/progress","params":{"message":"counted '$step' of 2","progress":'$step',"progressToken":"p","total":2}}'
    expect_line progress_server "$replies" $((step * 2 + 2)) \
      '{"jsonrpc":"2.0","method":"notifications/message","params":{"data":"step '$step'","level":"info","logger":"count"}}'
  done
  expect_line progress_server "$replies" 7 \
    '{"jsonrpc":"2.0","id":3,"result":{"content":[{"text":"counted to 2","type":"text"}]}}'

  # A call of 100 steps of 100 ms, cancelled at once, ends long before the
  # process's deadline, and a cancelled call is not answered.
  replies=$({
    printf '%s\n' "$initialize" "$initialized" \
      '{"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"count","arguments":{"to":100,"step_ms":100}}}'
    sleep 0.2
    printf '%s\n' '{"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":3}}' \
      '{"jsonrpc":"2.0","id":4,"method":"ping"}'
  } | timeout 5 "$program") || fail "progress_server, a cancelled call: exit status $?"
  [[ $(wc -l <<<"$replies") -eq 2 ]] || fail "progress_server, a cancelled call: $replies"
  expect_line progress_server "$replies" 2 '{"jsonrpc":"2.0","id":4,"result":{}}'
  echo "examples/progress_server: reports progress and logs, stops when cancelled"
}

free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

post() {
  curl -sS --max-time 5 -X POST "http://127.0.0.1:$1/mcp" -H 'Content-Type: application/json' \
    -H 'Accept: application/json, text/event-stream' -d "$2"
}

test_http_server() {
  local program port reply
  program=$(build_example http_server)
  port=$(free_port)
  MCP_PORT=$port "$program" 2>"$scratch/http_server.err" &
  server_pid=$!
  for _ in $(seq 50); do
    if curl -sf --max-time 1 "http://127.0.0.1:$port/health" >/dev/null; then break; fi
    sleep 0.1
  done
  reply=$(post "$port" "$initialize") || fail "http_server does not answer on port $port"
  [[ "$reply" == *'"serverInfo":{"name":"adder","version":"1.0.0"}'* ]] ||
    fail "http_server, initialize: $reply"
  reply=$(post "$port" '{"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"add","arguments":{"a":2,"b":3.5}}}')
  [[ "$reply" == '{"jsonrpc":"2.0","id":2,"result":{"content":[{"text":"5.5","type":"text"}]}}' ]] ||
    fail "http_server, tools/call: $reply"
  kill "$server_pid"
  wait "$server_pid" 2>/dev/null || true
  server_pid=
  echo "examples/http_server: adds over Streamable HTTP"
}

# The library configures on its own and inside another project, with no
# target of the core server's build, and checks its own layers there. Its
# sources build in every build of the server, so they are not built again.
test_library_alone() {
  local log=$scratch/library.log consumer=$scratch/consumer
  mkdir -p "$consumer"
  cat >"$consumer/CMakeLists.txt" <<CMAKE
cmake_minimum_required(VERSION 3.25)
project(consumer LANGUAGES CXX)
add_subdirectory("$PWD/pkg/mcp" mcp)
if(NOT TARGET quillmar::mcp)
  message(FATAL_ERROR "add_subdirectory gives no quillmar::mcp")
endif()
CMAKE
  if ! { cmake -S pkg/mcp -B "$scratch/library" -G Ninja &&
    cmake --build "$scratch/library" --target mcp_check_layers &&
    cmake -S "$consumer" -B "$consumer/build" -G Ninja &&
    cmake --build "$consumer/build" --target mcp_check_layers; } >"$log" 2>&1; then
    cat "$log" >&2
    fail "pkg/mcp does not configure on its own or inside another project"
  fi
  echo "pkg/mcp: configures on its own and inside another project"
}

test_library_alone
test_installed_headers
test_stdio_server
test_http_server
test_progress_server
echo "examples test passed"
