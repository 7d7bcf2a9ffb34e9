#!/usr/bin/env bash
# Runs one command on a desktop of its own: Xvfb on a free display, openbox,
# a D-Bus session, and HOME and the XDG folders in a fresh temporary folder.
# Stops what it started by process id and removes the folder.
#
#   with-desktop.sh [--status N] [--stderr TEXT] [--stdout TEXT] -- command [args...]
#
# Succeeds when the command ends with status N (default 0) and, when given,
# its standard error / output contain TEXT.
set -uo pipefail

want_status=0
want_stderr=""
want_stdout=""
while [ $# -gt 0 ]; do
  case "$1" in
    --status) want_status=$2; shift 2 ;;
    --stderr) want_stderr=$2; shift 2 ;;
    --stdout) want_stdout=$2; shift 2 ;;
    --) shift; break ;;
    *) echo "with-desktop: unknown option $1" >&2; exit 2 ;;
  esac
done

tmp=$(mktemp -d /tmp/qv-desktop-XXXXXX)
xvfb_pid=""
wm_pid=""
cleanup() {
  [ -n "$wm_pid" ] && kill "$wm_pid" 2>/dev/null && wait "$wm_pid" 2>/dev/null
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null && wait "$xvfb_pid" 2>/dev/null
  rm -rf "$tmp"
}
trap cleanup EXIT

export HOME=$tmp/home XDG_CONFIG_HOME=$tmp/config XDG_DATA_HOME=$tmp/data XDG_CACHE_HOME=$tmp/cache \
  XDG_RUNTIME_DIR=$tmp/run XDG_STATE_HOME=$tmp/state
mkdir -p "$HOME" "$XDG_CONFIG_HOME" "$XDG_DATA_HOME" "$XDG_CACHE_HOME" "$XDG_RUNTIME_DIR" "$XDG_STATE_HOME"
chmod 700 "$XDG_RUNTIME_DIR"

# Xvfb picks a free display and writes its number to the given descriptor.
# On a busy machine it can take many seconds: wait while it runs (at most
# 120 s). Started beside other desktops, it can find the display it picked
# taken between its check and its listening socket ("server already
# running") and end: start it again.
until_time=$((SECONDS + 120))
for _ in 1 2 3 4 5; do
  Xvfb -displayfd 3 -noreset -nolisten tcp -screen 0 1920x1080x24 3>"$tmp/display" 2>"$tmp/xvfb.log" &
  xvfb_pid=$!
  while ! [ -s "$tmp/display" ] && kill -0 "$xvfb_pid" 2>/dev/null && [ "$SECONDS" -lt "$until_time" ]; do
    sleep 0.05
  done
  [ -s "$tmp/display" ] && break
  kill "$xvfb_pid" 2>/dev/null
  wait "$xvfb_pid" 2>/dev/null
  xvfb_pid=""
done
if ! [ -s "$tmp/display" ]; then
  echo "with-desktop: Xvfb did not start" >&2
  cat "$tmp/xvfb.log" >&2
  exit 1
fi
export DISPLAY=":$(head -n1 "$tmp/display")"

openbox --sm-disable >"$tmp/openbox.log" 2>&1 &
wm_pid=$!
until_time=$((SECONDS + 120))
until xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q "window id"; do
  if ! kill -0 "$wm_pid" 2>/dev/null || [ "$SECONDS" -ge "$until_time" ]; then
    echo "with-desktop: openbox did not start" >&2
    cat "$tmp/openbox.log" >&2
    exit 1
  fi
  sleep 0.05
done

# The command's output goes on as it comes, so that a run that is killed
# (a test's time limit) still shows how far it got, and into files for the
# checks below.
exec {out}> >(exec tee "$tmp/stdout")
out_pid=$!
exec {err}> >(exec tee "$tmp/stderr" >&2)
err_pid=$!
dbus-run-session -- "$@" >&"$out" 2>&"$err"
status=$?
exec {out}>&- {err}>&-
# A service the session bus started may outlive it and hold the pipes open.
until_time=$((SECONDS + 5))
while [ "$SECONDS" -lt "$until_time" ]; do
  kill -0 "$out_pid" 2>/dev/null || kill -0 "$err_pid" 2>/dev/null || break
  sleep 0.05
done
kill "$out_pid" "$err_pid" 2>/dev/null

ok=1
if [ "$status" != "$want_status" ]; then
  echo "with-desktop: the command ended with status $status, expected $want_status" >&2
  ok=0
fi
if [ -n "$want_stderr" ] && ! grep -qF -- "$want_stderr" "$tmp/stderr"; then
  echo "with-desktop: standard error lacks: $want_stderr" >&2
  ok=0
fi
if [ -n "$want_stdout" ] && ! grep -qF -- "$want_stdout" "$tmp/stdout"; then
  echo "with-desktop: standard output lacks: $want_stdout" >&2
  ok=0
fi
[ "$ok" = 1 ]
