#!/usr/bin/env bash
# A throwaway PostgreSQL server for the tests: CTest's fixture starts one for
# the whole run, and tests that must stop a server mid-work start their own
# through this script (pg_support.cpp). Run by one caller at a time for a
# given STATE file.
#
#   pg_server.sh start  STATE   a new cluster in a new directory under /tmp,
#                               started; STATE tells where it is
#   pg_server.sh halt   STATE   stops it at once (pg_ctl -m immediate), as a
#                               crash would; its files stay
#   pg_server.sh resume STATE   starts the halted server again on the same
#                               data directory, socket and port
#   pg_server.sh stop   STATE   stops it at once and removes its directory
#                               and STATE; nothing to do when STATE is missing
#
# POS_PG_SHARED_BUFFERS (a size: 512MB, 2GB) sets the cluster's shared
# buffers; 32MB unless it is given.
#
# STATE lines, key=value: socket (the socket directory), port, user (the
# superuser, no password: the cluster trusts local connections), dir (the
# temporary directory), bin (the server's programs), runas (the account the
# server runs as when the caller is root, else empty).
#
# The server reads nothing from the checkout or the build directory, which
# its account may not reach (a checkout under a mode-0700 /root): its data,
# socket and log live in the temporary directory, owned by that account and
# closed to everyone else, since a trusting server must not be reachable by
# other users of the machine.
set -euo pipefail

usage() {
  echo "usage: $0 start|halt|resume|stop STATE" >&2
  exit 2
}
[ $# -eq 2 ] || usage
command="$1"
state="$2"

# The newest installed server's programs.
server_bin() {
  local newest
  newest="$(find /usr/lib/postgresql -mindepth 3 -maxdepth 3 -path '*/bin/initdb' 2>/dev/null | sort -V | tail -n 1)"
  if [ -z "$newest" ]; then
    echo "no PostgreSQL server under /usr/lib/postgresql: run scripts/deps.sh test" >&2
    exit 1
  fi
  dirname "$newest"
}

# Runs a server program as `runas` (the server refuses to run as root), from
# the temporary directory: the caller's working directory may be closed to it.
as_server() {
  if [ -n "$runas" ]; then
    (cd "$dir" && runuser -u "$runas" -- "$@")
  else
    (cd "$dir" && "$@")
  fi
}

read_state() {
  local key value
  while IFS='=' read -r key value; do
    case "$key" in
      socket | port | user | dir | bin | runas) printf -v "$key" '%s' "$value" ;;
    esac
  done <"$state"
}

write_state() {
  printf 'socket=%s\nport=%s\nuser=%s\ndir=%s\nbin=%s\nrunas=%s\n' \
    "$dir" "$port" "$user" "$dir" "$bin" "$runas" >"$state.new"
  mv "$state.new" "$state"
}

run_server() {
  if ! as_server "$bin/pg_ctl" -D "$dir/data" -l "$dir/server.log" -w -t 60 start >/dev/null; then
    echo "the test server did not start; its log:" >&2
    cat "$dir/server.log" >&2 || true
    exit 1
  fi
}

halt_server() {
  as_server "$bin/pg_ctl" -D "$dir/data" -m immediate -w stop >/dev/null 2>&1 || true
}

start() {
  # The cluster's buffers are small unless POS_PG_SHARED_BUFFERS asks for
  # more (a chain's server in the bench, sized for a day of its rows).
  local buffers="${POS_PG_SHARED_BUFFERS:-32MB}"
  if ! [[ "$buffers" =~ ^[1-9][0-9]*[MG]B$ ]]; then
    echo "POS_PG_SHARED_BUFFERS must be a size such as 512MB or 2GB, not $buffers" >&2
    exit 2
  fi
  # A server left behind by a run that was interrupted goes first.
  [ -f "$state" ] && stop
  bin="$(server_bin)"
  runas=""
  if [ "$(id -u)" -eq 0 ]; then
    runas=postgres
    id -u "$runas" >/dev/null 2>&1 || { echo "no '$runas' account to run the server as" >&2; exit 1; }
  fi
  user=postgres
  dir="$(mktemp -d /tmp/pos-pg-XXXXXX)"
  trap 'halt_server; rm -rf "$dir"' EXIT
  [ -z "$runas" ] || chown "$runas:" "$dir"
  # The socket and its lock file live in this directory alone, and the
  # shared memory is keyed by the data directory, so runs on one machine
  # never meet whatever the port; a port of its own still keeps a log line
  # or a stray PGPORT from pointing at the wrong server.
  port=$((20000 + RANDOM % 40000))
  if ! as_server "$bin/initdb" -D "$dir/data" -U "$user" --auth=trust -E UTF8 --locale=C --no-sync \
    >"$dir/initdb.log" 2>&1; then
    echo "initdb failed:" >&2
    cat "$dir/initdb.log" >&2
    exit 1
  fi
  # Speed over durability: the cluster is thrown away after the run.
  cat >>"$dir/data/postgresql.conf" <<EOF
listen_addresses = ''
unix_socket_directories = '$dir'
unix_socket_permissions = 0700
port = $port
fsync = off
synchronous_commit = off
full_page_writes = off
shared_buffers = $buffers
max_connections = 200
EOF
  run_server
  write_state
  trap - EXIT
}

stop() {
  [ -f "$state" ] || return 0
  read_state
  halt_server
  case "$dir" in
    /tmp/pos-pg-*) rm -rf "$dir" ;;
  esac
  rm -f "$state"
}

case "$command" in
  start) start ;;
  halt) read_state && halt_server ;;
  resume) read_state && run_server ;;
  stop) stop ;;
  *) usage ;;
esac
