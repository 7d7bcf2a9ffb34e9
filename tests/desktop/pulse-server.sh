# Sourced by the desktop tests that need sound.
#
# begin_work PREFIX: makes the scratch folder $work (/tmp/PREFIX-XXXXXX) and
# arranges that, when the script exits, the processes whose ids the array
# `pids` holds are stopped and the folder removed.
begin_work() {
  work=$(mktemp -d "/tmp/$1-XXXXXX")
  pids=()
  trap end_work EXIT
}
end_work() {
  for pid in "${pids[@]}"; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$work"
}

# start_pulse_server DIR: starts a PulseAudio server of its own, with its
# socket and log in the folder DIR, and exports PULSE_SERVER for the clients.
# Appends the server's process id to the array `pids`; the caller stops what
# that array holds. Returns non-zero, with the server's log on standard
# error, when the server does not answer.
start_pulse_server() {
  local work=$1
  export PULSE_SERVER=unix:$work/pulse.sock
  # A server without its default script: no hardware, no suspend-on-idle.
  pulseaudio --daemonize=no -n --use-pid-file=no --exit-idle-time=-1 --disallow-exit \
    --log-target=file:"$work/pulse.log" \
    --load="module-native-protocol-unix socket=$work/pulse.sock auth-anonymous=1" &
  pids+=($!)
  for _ in $(seq 100); do
    pactl info >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  echo "PulseAudio did not start:" >&2
  cat "$work/pulse.log" >&2
  return 1
}
