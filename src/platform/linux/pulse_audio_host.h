// The audio capture layer on PulseAudio's client library (PipeWire serves
// the same protocol).
//
// A source is an input device; the monitor source of an output counts as an
// output-only device. A device's `id` is the source's name, its name for the
// user the source's description. Streams capture at the source's own rate
// and channel count, in the source's own sample format when the recorder
// takes it (16-bit integer, 32-bit float) and as 32-bit float converted by
// the server otherwise, delivered in the machine's byte order, in blocks of
// about 10 ms (the server's default of about 2 s would starve the level
// meter), on the client library's event thread. A stream
// stays on its device; when the device goes away the stream fails.
//
// The connection to the server is made on first use and made again after it
// broke. With no server reachable the host has no devices and no default
// input device.
#pragma once

#include <memory>

#include "platform/audio_capture.h"

namespace platform {

std::shared_ptr<AudioHost> make_pulse_audio_host();

}  // namespace platform
