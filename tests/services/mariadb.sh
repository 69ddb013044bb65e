#!/usr/bin/env bash
# mariadb.sh start|stop|purge|status DIR: a private MariaDB 10.11 on loopback for tests.
# start: initialises a data directory as user mysql, listens on a
#        free 127.0.0.1 port and a socket, and lays out two
#        databases: "qvhealthy" and "qvdamaged", whose MyISAM table's data
#        file is cut short on purpose. User "qvcheck" (any host) may check both
#        and logs in with a password; root logs in over the socket only.
#        Prints "port=N pid=N dir=DIR socket=SOCKET".
#        Without the package it prints "skip: ..." and starts nothing.
#        Test clients that hold connections without logging in (their
#        handshakes time out) never get the loopback address blocked.
# stop:  ends the server by its own pid (never by name) and waits for it.
# purge: stop, then remove DIR and its working directory (a fixture's cleanup).
set -euo pipefail
. "$(dirname "$0")/common.sh"

cmd=${1:?usage: mariadb.sh start|stop|purge|status DIR}
dir=${2:?usage: mariadb.sh start|stop|purge|status DIR}
user=mysql
pick_work "$cmd"
data=$work/data
sock=$work/mysqld.sock
pidfile=$work/mariadb.pid

alive() { [ -s "$pidfile" ] && kill -0 "$(cat "$pidfile")" 2>/dev/null; }
client() { mariadb --no-defaults -uroot -S "$sock" "$@"; }

case $cmd in
start)
  server=$(command -v mariadbd || echo /usr/sbin/mariadbd)
  if [ ! -x "$server" ]; then echo "skip: mariadb-server is not installed"; exit 0; fi
  if alive; then
    echo "port=$(cat "$dir/port") pid=$(cat "$pidfile") dir=$dir socket=$sock"; exit 0
  fi
  echo "$sock" >"$dir/socket"
  port=$(cat "$dir/port" 2>/dev/null || free_port)
  echo "$port" >"$dir/port"
  fresh=0
  if [ ! -d "$data/mysql" ]; then
    mariadb-install-db --no-defaults --user="$user" --datadir="$data" \
      --auth-root-authentication-method=socket --skip-test-db >"$work/install.log" 2>&1
    fresh=1
  fi
  "$server" --no-defaults --user="$user" --datadir="$data" --socket="$sock" --port="$port" \
    --bind-address=127.0.0.1 --pid-file="$pidfile" --log-error="$work/server.log" \
    --skip-name-resolve --innodb-buffer-pool-size=32M \
    --max-connect-errors=100000000 >/dev/null 2>&1 &
  for _ in $(seq 1 300); do
    if alive && client -e 'SELECT 1' >/dev/null 2>&1; then break; fi
    sleep 0.1
  done
  if ! client -e 'SELECT 1' >/dev/null 2>&1; then
    echo "mariadb did not become ready; log:" >&2
    cat "$work/server.log" >&2 || true
    exit 1
  fi
  if [ "$fresh" = 1 ]; then
    client <<'SQL'
CREATE USER 'qvcheck'@'%' IDENTIFIED BY 'initial';
CREATE DATABASE qvhealthy;
CREATE DATABASE qvdamaged;
GRANT SELECT, INSERT ON qvhealthy.* TO 'qvcheck'@'%';
GRANT SELECT, INSERT ON qvdamaged.* TO 'qvcheck'@'%';
CREATE TABLE qvhealthy.items (id INT PRIMARY KEY, label VARCHAR(64) NOT NULL) ENGINE=InnoDB;
CREATE TABLE qvdamaged.items (id INT PRIMARY KEY, label VARCHAR(64) NOT NULL) ENGINE=MyISAM;
USE qvhealthy;
INSERT INTO qvhealthy.items SELECT seq, CONCAT('item ', seq) FROM seq_1_to_2000;
INSERT INTO qvdamaged.items SELECT seq, CONCAT('item ', seq) FROM seq_1_to_2000;
FLUSH TABLES;
SQL
    truncate -s 100 "$data/qvdamaged/items.MYD"
  fi
  echo "port=$port pid=$(cat "$pidfile") dir=$dir socket=$sock"
  ;;
stop) stop_server TERM 200 ;;
purge)
  stop_server TERM 200
  purge_work
  ;;
status) server_status ;;
*)
  echo "usage: mariadb.sh start|stop|purge|status DIR" >&2
  exit 2
  ;;
esac
