#!/bin/sh
# A real session's end under Wine: `wineboot --end-session` sends WM_QUERYENDSESSION and
# WM_ENDSESSION to every top-level window and ends what remains. While a child runs, the
# launcher removes its directory and ends with its child; while it extracts, nothing of that
# run is left after the next start. Runs alone: the message reaches every program of the
# session. Usage: session_end.sh WIN_BIN_DIR WINE_RUN WINE_PREFIX WORK_DIR
set -u
bin=$1 wine=$2 prefix=$3 work=$4
temp=$prefix/drive_c/users/$(id -un)/Temp
fail() { printf "session_end: %s\n" "$*" >&2; exit 1; }
rm -rf "$work"
mkdir -p "$work"
# Own copies, named after this shell's pid, so that their processes are told apart from any
# other program's, those of another build's suite on this machine included.
app=session_app_$$.exe bulky=session_bulky_$$.exe
cp "$bin/launch_app.exe" "$work/$app"
cp "$bin/launch_bulky.exe" "$work/$bulky"

runs_of() { ls -d "$temp"/onefile_* 2>/dev/null | sort; }
new_run() { runs_of | comm -13 "$1" - | head -n 1; }
end_session() { timeout 30 "$wine" wineboot --end-session </dev/null >/dev/null 2>&1 || fail "wineboot did not end within 30 s"; }
# The desktop process ends with the session's last window: start it again, on /dev/null, as
# the test session did at its start.
restore_desktop() {
    "$wine" notepad.exe </dev/null >/dev/null 2>&1 &
    timeout 30 "$wine" rundll32.exe user32.dll,GetDesktopWindow </dev/null >/dev/null 2>&1
}
trap restore_desktop EXIT
# Waits up to $2 tenths of a second for the command $1 to succeed.
await() {
    tries=0
    until eval "$1"; do
        tries=$((tries + 1))
        [ $tries -ge "$2" ] && return 1
        sleep 0.1
    done
}

# The child running.
runs_of >"$work/before"
"$wine" "$work/$app" sleep 60000 7 </dev/null >"$work/app.out" 2>&1 &
launcher=$!
await '[ -n "$(new_run "$work/before")" ] && pgrep -f "$app" >/dev/null' 300 || fail "the run did not start"
sleep 1  # the child is loaded and sleeping; the launcher's window is up
run=$(new_run "$work/before")
end_session
await '! kill -0 $launcher 2>/dev/null' 100 || fail "the launcher still runs 10 s after the session's end"
wait $launcher  # it has ended: the await above saw it
[ -e "$run" ] && fail "the child's directory is left: $run"
await '! pgrep -f "$app" >/dev/null' 20 || fail "the child outlived the session's end by 2 s"
restore_desktop

# The launcher extracting.
runs_of >"$work/before"
"$wine" "$work/$bulky" </dev/null >"$work/bulky.out" 2>&1 &
launcher=$!
await '[ -n "$(new_run "$work/before")" ]' 300 || fail "the extraction did not start"
run=$(new_run "$work/before")
end_session
await '! kill -0 $launcher 2>/dev/null' 100 || fail "the extracting launcher still runs 10 s after the session's end"
wait $launcher
restore_desktop
timeout 60 "$wine" "$work/$app" </dev/null >/dev/null 2>&1  # the next start sweeps what is left
[ $? -eq 124 ] && fail "the next start did not end within 60 s; the temp directory holds: $(runs_of)"
[ -e "$run" ] && fail "the extracting run's directory is left after the next start: $run"
pgrep -f "$bulky" >/dev/null && fail "a child of the extracting run is running"
echo "session_end: directories removed with the child running and after an extraction"
