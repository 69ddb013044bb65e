#!/usr/bin/env bash
# mariadb.sh start|stop|status DIR: a private MariaDB 10.11 on loopback for tests.
# start: initialises a data directory as user mysql, listens on a
#        free 127.0.0.1 port and a socket, and lays out two
#        databases: "qvhealthy" and "qvdamaged", whose MyISAM table's data
#        file is cut short on purpose. User "qvcheck" (any host) may check both
#        and logs in with a password; root logs in over the socket only.
#        Prints "port=N pid=N dir=DIR socket=SOCKET".
#        Without the package it prints "skip: ..." and starts nothing.
# stop:  ends the server by its own pid (never by name) and waits for it.
set -euo pipefail

cmd=${1:?usage: mariadb.sh start|stop|status DIR}
dir=${2:?usage: mariadb.sh start|stop|status DIR}
user=mysql
# The server's own files live where its user can reach them: DIR itself, or a
# directory under /tmp (named in DIR/work) when a parent of DIR is closed to that
# user or the path is too long for a socket. Port and socket are noted in DIR.
pick_work() {
  if [ -s "$dir/work" ]; then work=$(cat "$dir/work"); return; fi
  work=$dir
  if [ "$1" = start ]; then
    mkdir -p "$dir"
    chown "$user:" "$dir"
    if ! runuser -u "$user" -- test -w "$dir" || [ ${#dir} -gt 80 ]; then
      work=$(mktemp -d "/tmp/qv-$user.XXXXXX")
      chown "$user:" "$work"
    fi
    chmod 0700 "$work"
    echo "$work" >"$dir/work"
  fi
}
pick_work "$cmd"
data=$work/data
sock=$work/mysqld.sock
pidfile=$work/mariadb.pid

free_port() {
  local p
  for _ in $(seq 1 50); do
    p=$((20000 + RANDOM % 20000))
    if ! (exec 3<>/dev/tcp/127.0.0.1/$p) 2>/dev/null; then echo "$p"; return 0; fi
  done
  return 1
}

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
    --skip-name-resolve --innodb-buffer-pool-size=32M >/dev/null 2>&1 &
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
stop)
  if alive; then
    pid=$(cat "$pidfile")
    kill -TERM "$pid"
    for _ in $(seq 1 200); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    if kill -0 "$pid" 2>/dev/null; then kill -KILL "$pid"; fi
  fi
  rm -f "$pidfile"
  echo "stopped"
  ;;
status)
  if alive; then echo "running pid=$(cat "$pidfile")"; else echo "stopped"; exit 3; fi
  ;;
*)
  echo "usage: mariadb.sh start|stop|status DIR" >&2
  exit 2
  ;;
esac
