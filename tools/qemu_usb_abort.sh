#!/usr/bin/env bash
# QEMU alone, no client: the USB read guest reads its usb-storage stick, on the first port of the xHCI
# controller, on and on; the machine is stopped while it reads, and moves to a second QEMU started paused for
# it, which is then let run. Cases:
#   unplugged  the stick is unplugged while the machine is stopped, and the second QEMU has a stick on that
#              port: QEMU aborts there at the resume (hw/usb/core.c:427 usb_handle_packet: Assertion
#              `dev->state == USB_STATE_DEFAULT' failed), as a client's last target does when a guest paused
#              while it read moves twice with a redirected stick (the first target takes the stick away as it
#              loads the machine, the last one has it plugged in again)
#   kept       the stick stays plugged through the move: the guest reads on
#
#   tools/qemu_usb_abort.sh [BUILD_DIR] [RUNS] [CASE]
#
# BUILD_DIR (default build) holds the read guest's boot sector (tools/usb_read_guest.img). Each run prints
# whether the second QEMU aborted. Both QEMUs listen on 127.0.0.1 only and are stopped by their pids.
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-build}
runs=${2:-3}
case=${3:-unplugged}
[ "${build:0:1}" = / ] || build="$repo/$build"
boot="$build/tools/usb_read_guest.img"
[ -f "$boot" ] || { echo "no $boot: build the tree first" >&2; exit 2; }
[ "$case" = unplugged ] || [ "$case" = kept ] || { echo "case: unplugged or kept" >&2; exit 2; }

work=$(mktemp -d)
pids=()
cleanup() {
    for pid in "${pids[@]}"; do
        kill "$pid" 2>/dev/null || true
    done
    wait 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

# The guest's disk: its boot sector reading on and on (passes 0xFFFF at 508), then 1 MiB whose dword n is n.
head -c 508 "$boot" >"$work/disk.img"
printf '\xff\xff\x55\xaa' >>"$work/disk.img"
perl -e 'print pack("V*", 128 .. (512 + 1048576) / 4 - 1)' >>"$work/disk.img"

# start NAME [QEMU arguments...]: QEMU with the disk, its monitor on NAME.in and NAME.out (what it answers
# goes to NAME.log), its serial output in NAME.serial and its own output in NAME.err; the monitor's input
# stays open on a descriptor kept in monitor_NAME.
start() {
    local name=$1
    shift
    mkfifo "$work/$name.in" "$work/$name.out"
    cat "$work/$name.out" >"$work/$name.log" &
    pids+=($!)
    qemu-system-x86_64 -machine pc,accel=tcg -m 96 -nodefaults -no-user-config -vga std -display none \
        -device qemu-xhci,id=xhci \
        -blockdev "driver=file,filename=$work/disk.img,node-name=file,read-only=on" \
        -blockdev driver=raw,file=file,node-name=stick,read-only=on \
        -chardev "pipe,id=monitor,path=$work/$name" -mon chardev=monitor,mode=readline \
        -serial "file:$work/$name.serial" "$@" 2>"$work/$name.err" &
    pids+=($!)
    eval "qemu_$name=$!"
    exec {fd}>"$work/$name.in"
    eval "monitor_$name=$fd"
}

# monitor NAME COMMAND: one monitor command.
monitor() {
    local fd
    eval "fd=\$monitor_$1"
    echo "$2" >&"$fd"
}

# wait_for FILE TEXT SECONDS: true once the file holds the text.
wait_for() {
    local deadline=$((SECONDS + $3))
    while [ "$SECONDS" -lt "$deadline" ]; do
        grep -q "$2" "$1" 2>/dev/null && return 0
        sleep 0.1
    done
    return 1
}

stick="usb-storage,id=stick0,drive=stick,bus=xhci.0,port=1"
for run in $(seq "$runs"); do
    rm -f "$work"/source.* "$work"/target.*
    port=$((20000 + RANDOM % 40000))
    start source -device "$stick,bootindex=1"
    wait_for "$work/source.serial" "KTW-USB-READ-OK" 60 || { echo "run $run: the guest never read"; exit 1; }
    monitor source stop
    if [ "$case" = unplugged ]; then
        monitor source "device_del stick0"
    fi
    start target -device "$stick" -incoming "tcp:127.0.0.1:$port" -S
    sleep 1
    monitor source "migrate -d tcp:127.0.0.1:$port"
    for _ in $(seq 600); do
        monitor source "info migrate"
        grep -q "Migration status: completed" "$work/source.log" && break
        sleep 0.1
    done
    monitor target cont
    sleep 3
    if grep -q "core.c:427" "$work/target.err"; then
        echo "run $run ($case): the target aborted: $(grep -m1 'core.c:427' "$work/target.err")"
    else
        echo "run $run ($case): the target runs"
    fi
    for pid in "${pids[@]}"; do
        kill "$pid" 2>/dev/null || true
    done
    wait 2>/dev/null || true
    pids=()
done
