#!/usr/bin/env bash
# A small simulated internet made of network namespaces, for the tests that run sessions across
# NAT routers. Needs root. Every name starts with the given prefix, so several runs never meet.
#
#   netsim.sh up PREFIX cone|symmetric   build it (namespaces PREFIX-inet, -ra, -rb, -ha, -hb)
#   netsim.sh shape PREFIX LOSS RATE     on router b: drop LOSS % of forwarded UDP, and limit what
#                                        goes to home b to RATE kbit/s (0: no limit)
#   netsim.sh down PREFIX                stop every process in them and remove them
#
# The internet is 172.31.0.0/24 on a bridge in PREFIX-inet, which holds the services at
# 172.31.0.1. Router a (172.31.0.11) hides home a (192.168.1.0/24) and router b (172.31.0.12)
# home b (192.168.2.0/24). cone: the routers keep a connection's port for every destination
# (endpoint-independent mapping), so addresses learnt through STUN reach the home once it has
# sent there itself. symmetric: every new destination gets a random port, so those addresses are
# useless to the peer and only a relay connects. Addresses exist only inside these namespaces.
set -euo pipefail

cmd=${1:?command}
prefix=${2:?prefix}

ns() { echo "$prefix-$1"; }
in_ns() { local n=$1; shift; ip netns exec "$(ns "$n")" "$@"; }

down() {
    local name pid
    for name in inet ra rb ha hb; do
        [ -e "/run/netns/$(ns "$name")" ] || continue
        for pid in $(ip netns pids "$(ns "$name")" 2>/dev/null); do
            kill -KILL "$pid" 2>/dev/null || true
        done
    done
    for name in inet ra rb ha hb; do
        [ -e "/run/netns/$(ns "$name")" ] || continue
        ip netns delete "$(ns "$name")" 2>/dev/null || true
    done
}

# Namespaces of earlier runs whose creator is gone (a test killed halfway): prefixes end in the
# creator's process id.
reap_stale() {
    local name owner
    for name in $(ip netns list 2>/dev/null | awk '{print $1}' | grep -E '^cvnet[0-9]+-' || true); do
        owner=${name#cvnet}
        owner=${owner%%-*}
        if ! kill -0 "$owner" 2>/dev/null; then
            ip netns delete "$name" 2>/dev/null || true
        fi
    done
}

up() {
    local kind=$1 side lan router home masq
    reap_stale
    down
    for side in inet ra rb ha hb; do
        ip netns add "$(ns "$side")"
        in_ns "$side" ip link set lo up
    done
    in_ns inet ip link add br0 type bridge
    in_ns inet ip addr add 172.31.0.1/24 dev br0
    in_ns inet ip link set br0 up
    # Everything outside the simulated internet (the homes' private addresses among it) goes
    # nowhere, silently, as it does on the real internet. Without a route the relay's sends to
    # such an address would fail outright, and coturn closes an allocation whose relayed socket
    # reports an error: the peer's later requests then meet a relay that no longer knows it.
    in_ns inet ip link add void type veth peer name void-end
    in_ns inet ip link set void arp off up
    in_ns inet ip link set void-end up
    in_ns inet ip route add default dev void
    masq=masquerade
    [ "$kind" = symmetric ] && masq="masquerade fully-random"
    for side in a b; do
        router=r$side
        home=h$side
        lan=1
        [ "$side" = b ] && lan=2
        # The router's internet side, plugged into the bridge.
        ip -n "$(ns "$router")" link add wan type veth peer name "up$side" netns "$(ns inet)"
        in_ns inet ip link set "up$side" master br0 up
        in_ns "$router" ip addr add "172.31.0.1$lan/24" dev wan
        in_ns "$router" ip link set wan up
        # The home network: one machine behind the router.
        ip -n "$(ns "$router")" link add lan type veth peer name eth0 netns "$(ns "$home")"
        in_ns "$router" ip addr add "192.168.$lan.1/24" dev lan
        in_ns "$router" ip link set lan up
        in_ns "$home" ip addr add "192.168.$lan.2/24" dev eth0
        in_ns "$home" ip link set eth0 up
        in_ns "$home" ip route add default via "192.168.$lan.1"
        in_ns "$router" sysctl -qw net.ipv4.ip_forward=1
        in_ns "$router" nft -f - <<NFT
table ip nat {
    chain postrouting {
        type nat hook postrouting priority srcnat;
        oifname "wan" $masq
    }
}
table ip filter {
    # Unsolicited packets die here, before their connection is recorded: a recorded one would
    # take the port a later outgoing mapping needs, and the mapping would change.
    chain input {
        type filter hook input priority filter; policy drop;
        ct state established,related accept
        iifname "lo" accept
    }
    chain forward {
        type filter hook forward priority filter; policy drop;
        ct state established,related accept
        iifname "lan" oifname "wan" accept
    }
}
NFT
    done
}

shape() {
    local loss=$1 rate=$2
    if [ "$loss" != 0 ]; then
        in_ns rb nft -f - <<NFT
table inet loss {
    chain forward {
        type filter hook forward priority -10;
        meta l4proto udp numgen random mod 100 < $loss drop
    }
}
NFT
    fi
    if [ "$rate" != 0 ]; then
        in_ns rb tc qdisc add dev lan root tbf rate "${rate}kbit" burst 32kb latency 300ms
    fi
}

case $cmd in
up) up "${3:?kind}" ;;
shape) shape "${3:?loss}" "${4:?rate}" ;;
down) down ;;
*)
    echo "netsim.sh: unknown command $cmd" >&2
    exit 2
    ;;
esac
