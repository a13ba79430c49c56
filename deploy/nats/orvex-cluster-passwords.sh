#!/bin/sh
# Makes the engine passwords of an orvex_server cluster: one per server, each
# from `openssl rand -base64 32`, for the servers named (their "name" in
# config.json, and their user in orvex-users.conf). Into DIR, which it makes
# (mode 0700), it writes
#   orvex-passwords.conf  the engine's: beside orvex-users.conf on every node
#   NAME.password         each server's "password_file", one line
# It never replaces a password: DIR must not hold these files yet.
#
#   sh orvex-cluster-passwords.sh DIR NAME...
set -eu
export LC_ALL=C

me=orvex-cluster-passwords

fail() {
  echo "$me: $1" >&2
  exit "${2:-1}"
}

[ $# -ge 2 ] || fail "usage: sh $me.sh DIR NAME... (each NAME a server's \"name\", as in orvex-users.conf)" 2
dir=$1
shift

# The names the service takes: 1 to 32 letters, digits, '-' or '_', each once.
for name in "$@"; do
  case $name in
    "" | *[!A-Za-z0-9_-]*) fail "a server name is 1 to 32 letters, digits, '-' or '_': \"$name\" is not" 2 ;;
  esac
  [ ${#name} -le 32 ] || fail "a server name is 1 to 32 characters long: \"$name\" is not" 2
done
repeated=$(printf '%s\n' "$@" | sort | uniq -d | head -n 1)
[ -z "$repeated" ] || fail "\"$repeated\" is named twice: give every server its own name" 2
command -v openssl >/dev/null 2>&1 || fail "openssl is needed (apt-get install openssl)"

conf=$dir/orvex-passwords.conf
[ ! -e "$conf" ] || fail "$conf is there already: choose a new DIR, passwords are never replaced here"
for name in "$@"; do
  [ ! -e "$dir/$name.password" ] || fail "$dir/$name.password is there already: choose a new DIR"
done

umask 077
mkdir -p "$dir"
echo "# The engine's passwords of the orvex_server cluster, made by $me.sh:" >"$conf"
echo "# beside orvex-users.conf on every node, readable by root and the engine only." >>"$conf"
for name in "$@"; do
  password=$(openssl rand -base64 32)
  [ ${#password} -ge 16 ] || fail "openssl made no password; remove $dir and run again"
  printf '%s\n' "$password" >"$dir/$name.password"
  printf '%s_password: "%s"\n' "$name" "$password" >>"$conf"
done

cat <<EOF
Made $conf and a password file for each of: $*.
On every engine node (orvex-users.conf there must have exactly these users):
  sudo install -m 0640 -o root -g nats $conf /etc/nats-server/
  sudo systemctl restart nats-server
On each server NAME, with "password_file": "/etc/orvex_server/cluster.password" in "cluster":
  sudo install -m 0640 -o root -g orvex $dir/NAME.password /etc/orvex_server/cluster.password
  sudo systemctl restart orvex_server
Then remove $dir: the passwords belong only on the machines that use them.
EOF
