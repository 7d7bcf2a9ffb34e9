#!/usr/bin/env bash
# Runs one command of the end-to-end tests on the desktop of with-desktop.sh:
# a PulseAudio server of its own whose default microphone is a pipe source
# ("Virtual Microphone", 32-bit float mono at 48 kHz) for the command to feed,
# an espeak-ng recording to feed it with, and F13-F19 on the keyboard.
#
#   with-desktop.sh -- e2e-session.sh command [args...]
#
# Exports QV_E2E_WORK (a scratch folder), QV_E2E_FIFO, QV_E2E_RATE and
# QV_E2E_SPEECH (16-bit mono raw at that rate). Stops the server by its id.
set -euo pipefail

. "$(dirname "$0")/../desktop/pulse-server.sh"
begin_work qv-e2e

start_pulse_server "$work"

rate=48000
pactl load-module module-null-sink sink_name=speakers sink_properties="device.description=Speakers" >/dev/null
pactl load-module module-pipe-source source_name=mic file="$work/mic.fifo" format=float32le rate=$rate channels=1 \
  "source_properties=\"device.description='Virtual Microphone'\"" >/dev/null
pactl set-default-source mic

espeak-ng -w "$work/speech.wav" "Hello world. This is a dictation test."
sox "$work/speech.wav" -t raw -e signed -b 16 -c 1 -r $rate "$work/speech.raw"

# Xvfb's keymap has no F13-F19.
xmodmap -e "keycode 191 = F13" -e "keycode 192 = F14" -e "keycode 193 = F15" -e "keycode 194 = F16" \
  -e "keycode 195 = F17" -e "keycode 196 = F18" -e "keycode 197 = F19"

export QV_E2E_WORK=$work QV_E2E_FIFO=$work/mic.fifo QV_E2E_RATE=$rate QV_E2E_SPEECH=$work/speech.raw
status=0
"$@" || status=$?
exit $status
