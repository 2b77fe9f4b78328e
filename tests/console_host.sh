#!/bin/sh
# Host-side helpers for the console tests, started by a test under Wine as a native program:
#   run RESULT WINE_RUN PROGRAM ARGS...  run PROGRAM under Wine from this shell, as a user at a
#       terminal starts it: its Unix pid in RESULT.pid, its output in RESULT.out and RESULT.err
#       while it runs, its exit code in RESULT.code once it has ended; one still running after
#       RUN_LIMIT seconds is killed, its code then 137 and RESULT.killed written
#   signal PID CHILD_MARK DONE   send SIGINT, as a terminal's Ctrl-C does, to the Wine process
#       PID and, unless CHILD_MARK is "-", to the other Wine process (one whose program ends in
#       .exe) whose command line holds CHILD_MARK; then write the pids signalled (or "missing")
#       into the file DONE
# Result files are written under a temporary name and moved, so a file that exists is complete.
PATH=/usr/bin:/bin
# Under CTest's 300 s for a test, so that a program that never ends never outlives its test.
RUN_LIMIT=240
verb=$1
shift
case $verb in
run)
    result=$1 wine_run=$2
    shift 2
    # wine-run execs Wine, so the pid of this job is the Wine process's.
    sh "$wine_run" "$@" </dev/null >"$result.out" 2>"$result.err" &
    pid=$!
    echo $pid >"$result.pid.tmp"
    mv "$result.pid.tmp" "$result.pid"
    # The limit's watch holds none of this shell's streams (the test's, which its runner reads
    # to their end), and its sleep ends with it.
    (
        trap 'kill $sleeper 2>/dev/null; exit 0' TERM
        sleep $RUN_LIMIT &
        sleeper=$!
        wait $sleeper
        kill -KILL $pid 2>/dev/null && echo "killed after $RUN_LIMIT s" >"$result.killed"
    ) </dev/null >/dev/null 2>&1 &
    limit=$!
    wait $pid
    code=$?
    kill $limit 2>/dev/null
    echo $code >"$result.code.tmp"
    mv "$result.code.tmp" "$result.code"
    ;;
signal)
    parent=$1 child_mark=$2 done_file=$3
    child=''
    if [ "$child_mark" != - ]; then
        for cmdline in /proc/[0-9]*/cmdline; do
            pid=${cmdline#/proc/}
            pid=${pid%/cmdline}
            [ "$pid" = "$parent" ] && continue  # the parent holds the mark as well
            # Only a Wine process: the shells that started the parent hold the mark too.
            program=$(tr '\0' '\n' <"$cmdline" 2>/dev/null | head -n 1)
            case $program in *.exe) ;; *) continue ;; esac
            grep -q -a -F -e "$child_mark" "$cmdline" 2>/dev/null && child=$pid
        done
    fi
    if ! kill -0 "$parent" 2>/dev/null || { [ "$child_mark" != - ] && [ -z "$child" ]; }; then
        echo missing >"$done_file.tmp"
    else
        kill -INT "$parent" $child
        echo "$parent $child" >"$done_file.tmp"
    fi
    mv "$done_file.tmp" "$done_file"
    ;;
esac
