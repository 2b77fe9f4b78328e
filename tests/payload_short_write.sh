#!/bin/sh
# A file-size limit makes Wine's WriteFile succeed having written only part of a chunk: the
# extraction must write the rest, and report the failure when that makes no progress, rather
# than end with exit code 0 and a shorter file. Usage: payload_short_write.sh WINE_RUN PROBE
set -eu
wine_run=$1 probe=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The limit lies inside the last chunk of the entry, well above what Wine itself writes.
limit_blocks=32776                   # 512-byte blocks: 16 MiB + 4096 bytes
limit_bytes=$((limit_blocks * 512))
entry_bytes=16797216                 # 16 MiB + 20000 bytes, 0x01004E20
{
    printf 'QJX'
    printf 'b\000i\000g\000.\000b\000i\000n\000\000\000'
    printf '\040\116\000\001\000\000\000\000'
    head -c "$entry_bytes" /dev/zero | tr '\000' 'x'
    printf '\000\000'
} >"$work/p.payload"

windows_work="Z:$(printf '%s' "$work" | tr / '\\')"
status=0
(
    trap '' XFSZ
    ulimit -f "$limit_blocks"
    exec "$wine_run" "$probe" "$windows_work\\T" "parent:$windows_work\\p.payload"
) >"$work/out" 2>"$work/err" || status=$?

failed=0
check() {
    if [ "$2" != "$3" ]; then
        printf "FAILED: %s: got '%s', expected '%s'\n" "$1" "$2" "$3"
        failed=1
    fi
}
check "exit code" "$status" 2
check "standard output" "$(cat "$work/out")" ""
check "standard error" "$(cut -c1-46 "$work/err")" "Error, couldn't unpack file to target path. (["
check "bytes on disk" "$(wc -c <"$work/T/big.bin" | tr -d ' ')" "$limit_bytes"
[ "$failed" -eq 0 ] && echo "short write mended"
exit "$failed"
