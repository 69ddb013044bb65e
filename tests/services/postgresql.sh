#!/usr/bin/env bash
# postgresql.sh start|stop|purge|status DIR: a private PostgreSQL 15 on loopback for tests.
# start: initialises a cluster as user postgres, listens on a free
#        127.0.0.1 port and a socket in DIR, and lays out two databases with the
#        amcheck extension: "qvhealthy" and "qvdamaged", whose table's data file
#        is damaged on purpose while the server is down. Role "qvcheck" may run
#        the checks and logs in with a password over TCP (scram); the socket
#        trusts local users. Prints "port=N pid=N dir=DIR socket=SOCKETDIR".
#        Without the package it prints "skip: ..." and starts nothing.
# stop:  ends the server by its own pid (never by name) and waits for it.
# purge: stop, then remove DIR and its working directory (a fixture's cleanup).
set -euo pipefail
. "$(dirname "$0")/common.sh"

cmd=${1:?usage: postgresql.sh start|stop|purge|status DIR}
dir=${2:?usage: postgresql.sh start|stop|purge|status DIR}
user=postgres
bin=/usr/lib/postgresql/15/bin
pick_work "$cmd"
data=$work/data
pidfile=$data/postmaster.pid

server_pid() { [ -s "$pidfile" ] && head -1 "$pidfile"; }
alive() { local p; p=$(server_pid 2>/dev/null) && [ -n "$p" ] && kill -0 "$p" 2>/dev/null; }
as_pg() { runuser -u "$user" -- "$@"; }
psql_pg() { as_pg "$bin/psql" -X -q -v ON_ERROR_STOP=1 -h "$work" -p "$port" -U postgres "$@"; }

# Autovacuum stays off: it would reclaim the damaged line pointers and heal
# the database the checks must find broken.
start_server() {
  as_pg "$bin/pg_ctl" -D "$data" -l "$work/server.log" -w -t 60 \
    -o "-c listen_addresses=127.0.0.1 -c port=$port -c unix_socket_directories=$work -c autovacuum=off" start >/dev/null
}

case $cmd in
start)
  if [ ! -x "$bin/postgres" ]; then echo "skip: postgresql-15 is not installed"; exit 0; fi
  if alive; then
    echo "port=$(cat "$dir/port") pid=$(server_pid) dir=$dir socket=$work"; exit 0
  fi
  echo "$work" >"$dir/socket"
  port=$(cat "$dir/port" 2>/dev/null || free_port)
  echo "$port" >"$dir/port"
  if [ ! -s "$data/PG_VERSION" ]; then
    as_pg "$bin/initdb" -D "$data" -U postgres -A trust --no-sync >"$work/initdb.log"
    cat >"$data/pg_hba.conf" <<'HBA'
local all all trust
host all all 127.0.0.1/32 scram-sha-256
HBA
    start_server
    psql_pg -d postgres <<'SQL'
CREATE ROLE qvcheck LOGIN PASSWORD 'initial';
GRANT pg_read_all_data TO qvcheck;
CREATE DATABASE qvhealthy;
CREATE DATABASE qvdamaged;
SQL
    for db in qvhealthy qvdamaged; do
      psql_pg -d "$db" <<'SQL'
CREATE EXTENSION amcheck;
GRANT EXECUTE ON ALL FUNCTIONS IN SCHEMA public TO qvcheck;
CREATE TABLE items (id integer PRIMARY KEY, label text NOT NULL);
INSERT INTO items SELECT g, 'item ' || g FROM generate_series(1, 2000) g;
SQL
    done
    file=$(psql_pg -d qvdamaged -At -c "SELECT pg_relation_filepath('items')")
    psql_pg -d postgres -c CHECKPOINT
    as_pg "$bin/pg_ctl" -D "$data" -w -t 60 -m fast stop >/dev/null
    # Line pointers of the first heap page pointing far past its end.
    printf '\377\377\376\377%.0s' $(seq 1 16) | dd of="$data/$file" bs=1 seek=24 conv=notrunc status=none
  fi
  start_server
  echo "port=$port pid=$(server_pid) dir=$dir socket=$work"
  ;;
stop | purge)
  if alive; then
    pid=$(server_pid)
    stop_pid INT "$pid" 100
  fi
  if [ "$cmd" = purge ]; then purge_work; fi
  echo "stopped"
  ;;
status)
  if alive; then echo "running pid=$(server_pid)"; else echo "stopped"; exit 3; fi
  ;;
*)
  echo "usage: postgresql.sh start|stop|purge|status DIR" >&2
  exit 2
  ;;
esac
