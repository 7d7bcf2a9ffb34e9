#!/usr/bin/env bash
# Records virtual microphones on a PulseAudio server of its own through the
# real capture backend. Usage: audio_capture_test.sh PATH-TO-audio_capture_check
set -euo pipefail
check=$1

. "$(dirname "$0")/pulse-server.sh"
begin_work qv-audio

# Nothing of the server or the clients lands in the real home.
export HOME=$work XDG_RUNTIME_DIR=$work/run XDG_CONFIG_HOME=$work/config XDG_DATA_HOME=$work/data
mkdir -m 700 "$work/run"
start_pulse_server "$work"

# An output, whose monitor must not count as a microphone, and virtual
# microphones fed through FIFOs: 16-bit stereo at 22050 Hz (the default
# source) and 32-bit float mono at 48000 Hz.
pactl load-module module-null-sink sink_name=speakers \
  sink_properties="device.description=Speakers" >/dev/null
pactl load-module module-pipe-source source_name=mic_s16 file="$work/s16.fifo" \
  format=s16le rate=22050 channels=2 "source_properties=\"device.description='Virtual Microphone'\"" >/dev/null
f32_module=$(pactl load-module module-pipe-source source_name=mic_f32 file="$work/f32.fifo" \
  format=float32le rate=48000 channels=1 "source_properties=\"device.description='Virtual Float Microphone'\"")
# Microphones whose own format the recorder does not take, which the server
# converts: 24-bit integer stereo at 44100 Hz and 32-bit integer mono at
# 16000 Hz. The pipe source aborts the server on 3-byte samples (it posts
# reads that split frames), so the 24-bit one is a source of that format
# remapped from a 16-bit mono pipe.
pactl load-module module-pipe-source source_name=studio_feed file="$work/s24.fifo" \
  format=s16le rate=44100 channels=1 "source_properties=\"device.description='Studio Feed'\"" >/dev/null
pactl load-module module-remap-source source_name=mic_s24 master=studio_feed \
  format=s24le rate=44100 channels=2 "source_properties=\"device.description='Studio Microphone'\"" >/dev/null
pactl load-module module-pipe-source source_name=mic_s32 file="$work/s32.fifo" \
  format=s32le rate=16000 channels=1 "source_properties=\"device.description='Wide Microphone'\"" >/dev/null
pactl set-default-source mic_s16
sources=$(pactl list short sources)
for expected in "mic_s24.*s24le 2ch 44100Hz" "mic_s32.*s32le 1ch 16000Hz"; do
  if ! grep -q "$expected" <<<"$sources"; then
    echo "FAILED: no source \"$expected\" among:" >&2
    echo "$sources" >&2
    exit 1
  fi
done

espeak-ng -w "$work/speech.wav" "Quorraveline turns speech into text on this machine."
sox "$work/speech.wav" -t raw -e signed -b 16 -c 1 -r 22050 "$work/speech22050.raw"
sox "$work/speech.wav" -t raw -e signed -b 16 -c 1 -r 48000 "$work/speech48000.raw"
sox "$work/speech.wav" -t raw -e signed -b 16 -c 1 -r 44100 "$work/speech44100.raw"
sox "$work/speech.wav" -t raw -e signed -b 16 -c 1 -r 16000 "$work/speech16000.raw"

status=0
echo "== the default device, 16-bit stereo" >&2
"$check" record "$work/s16.fifo" s16 2 22050 "$work/speech22050.raw" "Virtual Microphone" || status=1
echo "== a device chosen by name, 32-bit float mono" >&2
"$check" record "$work/f32.fifo" f32 1 48000 "$work/speech48000.raw" "Virtual Float Microphone" \
  "Virtual Float Microphone" || status=1
echo "== a 24-bit integer stereo device, captured as float" >&2
"$check" record "$work/s24.fifo" s16 1 44100 "$work/speech44100.raw" "Studio Microphone" "Studio Microphone" \
  || status=1
echo "== a 32-bit integer mono device, captured as float" >&2
"$check" record "$work/s32.fifo" s32 1 16000 "$work/speech16000.raw" "Wide Microphone" "Wide Microphone" \
  || status=1
echo "== a saved name that matches nothing falls back to the default device" >&2
"$check" record "$work/s16.fifo" s16 2 22050 "$work/speech22050.raw" "Virtual Microphone" "virtual microphone" \
  || status=1
echo "== the microphone goes away during a take" >&2
"$check" unplug "$work/f32.fifo" f32 1 48000 "$work/speech48000.raw" "Virtual Float Microphone" "$f32_module" \
  2>"$work/unplug.err" || status=1
cat "$work/unplug.err" >&2
if grep -q "^Audio stream error: " "$work/unplug.err"; then
  echo "ok: the stream reported its end on standard error" >&2
else
  echo "FAILED: no \"Audio stream error: \" line on standard error" >&2
  status=1
fi
echo "== no server" >&2
PULSE_SERVER=unix:$work/no-such.sock "$check" no-server || status=1
exit $status
