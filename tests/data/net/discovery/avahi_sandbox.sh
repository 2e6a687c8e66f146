#!/bin/sh
# A private mDNS responder for the discovery smoke test: a network namespace of its own holding a
# veth pair, a private system bus, the responder inside the namespace (with its own /run), and one
# announced unit. Nothing leaves the namespace.
#   up DIR NAMESPACE INSTANCE PORT   returns once the unit is announced; exit codes:
#                                    10 no namespace, 11 no link, 12 no bus, 13 no responder,
#                                    14 no announcement
#   unpublish DIR                    withdraws the announcement
#   down DIR NAMESPACE               stops everything and removes the namespace
set -u
command=$1
dir=$2

wait_for_line() { # file text
  i=0
  while [ $i -lt 100 ]; do
    grep -q "$2" "$1" 2>/dev/null && return 0
    sleep 0.1
    i=$((i + 1))
  done
  return 1
}

stop_pid_file() {
  [ -f "$1" ] && kill "$(cat "$1")" 2>/dev/null
  rm -f "$1"
}

case $command in
up)
  ns=$3 instance=$4 port=$5
  ip netns add "$ns" 2>"$dir/setup.log" || exit 10
  { ip -n "$ns" link add vsmoke0 type veth peer name vsmoke1 &&
    ip -n "$ns" link set lo up &&
    ip -n "$ns" link set vsmoke0 multicast on up &&
    ip -n "$ns" link set vsmoke1 up &&
    ip -n "$ns" addr add 10.251.0.1/24 dev vsmoke0; } 2>>"$dir/setup.log" || exit 11

  cat >"$dir/bus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=$dir/bus</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_type="method_call"/>
    <allow send_type="signal"/>
    <allow send_type="method_return"/>
    <allow send_type="error"/>
    <allow receive_type="method_call"/>
    <allow receive_type="signal"/>
    <allow receive_type="method_return"/>
    <allow receive_type="error"/>
  </policy>
</busconfig>
CONF
  cat >"$dir/responder.conf" <<CONF
[server]
host-name=veltra-smoke
use-ipv4=yes
use-ipv6=no
allow-interfaces=vsmoke0
enable-dbus=yes
[wide-area]
enable-wide-area=no
[publish]
publish-hinfo=no
publish-workstation=no
CONF
  dbus-daemon --config-file="$dir/bus.conf" --fork --nopidfile --print-pid=3 3>"$dir/bus.pid" \
    2>>"$dir/setup.log" || exit 12
  DBUS_SYSTEM_BUS_ADDRESS="unix:path=$dir/bus"
  export DBUS_SYSTEM_BUS_ADDRESS

  ip netns exec "$ns" sh -c 'mount -t tmpfs tmpfs /run && mkdir -p /run/avahi-daemon &&
    exec avahi-daemon -f "$1" --no-drop-root --no-chroot --no-rlimits' sh \
    "$dir/responder.conf" >"$dir/responder.log" 2>&1 </dev/null &
  echo $! >"$dir/responder.pid"
  wait_for_line "$dir/responder.log" "Server startup complete" || exit 13

  avahi-publish -s "$instance" _kavrelmocap._tcp "$port" >"$dir/publish.log" 2>&1 </dev/null &
  echo $! >"$dir/publish.pid"
  wait_for_line "$dir/publish.log" "Established" || exit 14
  ;;
unpublish)
  stop_pid_file "$dir/publish.pid"
  ;;
down)
  ns=$3
  stop_pid_file "$dir/publish.pid"
  stop_pid_file "$dir/responder.pid"
  stop_pid_file "$dir/bus.pid"
  ip netns del "$ns" 2>/dev/null
  exit 0
  ;;
esac
