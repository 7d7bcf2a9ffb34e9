/*
 * Implements the audio host on PulseAudio's threaded main loop. One shared Connection owns the
 * client library's event thread and a context that is made on demand and made again once it has
 * failed. Each public call holds the loop lock through LoopLock, sends a request, and sleeps in
 * Connection::wait until a callback on the event thread calls Connection::signal. Source queries
 * gather their answers in a SourceQuery. A PulseStream connects a corked record stream under that
 * lock, play uncorks it, and from then on the event thread hands each arrived fragment to the data
 * callback as a span of floats or 16-bit integers.
 */
#include "platform/linux/pulse_audio_host.h"

#include <pulse/pulseaudio.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "util/utf8.h"

namespace platform {

namespace {

constexpr const char* CLIENT_NAME = "Quorraveline";
constexpr const char* STREAM_NAME = "Dictation";
// The size of the blocks the server sends: small enough for a live level and
// for losing little at the end of a take.
constexpr pa_usec_t BLOCK_USEC = 10'000;

// What the host reads of one source.
struct SourceInfo {
  std::string name;
  std::optional<std::string> description;
  // True when the source is the monitor of a sink; supports_input then answers false.
  bool monitor = false;
  pa_sample_spec spec{};
  pa_channel_map map{};
};

// Copies the server's record into owned strings and plain structs, so it can be used after the
// query callback returns; a null name becomes an empty string and a null description stays unset.
SourceInfo source_info_of(const pa_source_info& info) {
  SourceInfo out;
  out.name = info.name != nullptr ? info.name : "";
  if (info.description != nullptr) out.description = info.description;
  out.monitor = info.monitor_of_sink != PA_INVALID_INDEX;
  out.spec = info.sample_spec;
  out.map = info.channel_map;
  return out;
}

// Each case changes only the fields it names from DeviceFormat's defaults; a format with no case
// is reported as not linear PCM, with its bit depth left at the default. For example, S24_32LE at
// 48000 Hz in stereo gives signed 24-bit samples, unpacked, little endian, 2 channels, 48000.
DeviceFormat device_format_of(const pa_sample_spec& spec) {
  DeviceFormat format;
  format.channels = spec.channels;
  format.sample_rate = spec.rate;
  switch (spec.format) {
    case PA_SAMPLE_U8:
      format.bits_per_channel = 8;
      break;
    case PA_SAMPLE_ALAW:
    case PA_SAMPLE_ULAW:
      format.linear_pcm = false;
      format.bits_per_channel = 8;
      break;
    case PA_SAMPLE_S16LE:
    case PA_SAMPLE_S16BE:
      format.is_signed_integer = true;
      format.bits_per_channel = 16;
      break;
    case PA_SAMPLE_FLOAT32LE:
    case PA_SAMPLE_FLOAT32BE:
      format.is_float = true;
      format.bits_per_channel = 32;
      break;
    case PA_SAMPLE_S32LE:
    case PA_SAMPLE_S32BE:
      format.is_signed_integer = true;
      format.bits_per_channel = 32;
      break;
    case PA_SAMPLE_S24LE:
    case PA_SAMPLE_S24BE:
      format.is_signed_integer = true;
      format.bits_per_channel = 24;
      break;
    case PA_SAMPLE_S24_32LE:
    case PA_SAMPLE_S24_32BE:
      format.is_signed_integer = true;
      // Each 24-bit sample sits in a 4-byte slot, so the samples are not packed.
      format.is_packed = false;
      format.bits_per_channel = 24;
      break;
    default:
      format.linear_pcm = false;
      break;
  }
  // pa_sample_format_is_be gives 1 for big endian, 0 for little endian and a negative value where
  // byte order does not apply, as with U8; comparing with 1 reads both of the latter as little
  // endian.
  format.is_big_endian = pa_sample_format_is_be(spec.format) == 1;
  return format;
}

// The format a stream on the source captures in: the source's own when the
// recorder takes it, otherwise 32-bit float at the source's rate and channel
// count, which the server converts to on request (24- and 32-bit integer
// microphones, 8-bit and companded ones).
DeviceFormat capture_format_of(const pa_sample_spec& spec) {
  // For example, a 2-channel 48000 Hz source whose format input_config_from refuses is reported as
  // 2-channel 48000 Hz 32-bit float.
  DeviceFormat native = device_format_of(spec);
  if (input_config_from(native)) return native;
  DeviceFormat converted;
  converted.is_float = true;
  converted.bits_per_channel = 32;
  converted.channels = native.channels;
  converted.sample_rate = native.sample_rate;
  return converted;
}

// The client library's event thread with its lock, and the connection to
// the server. Every member is used with the loop locked.
class Connection {
 public:
  // If the loop cannot be made or started, loop_ stays null; context() then returns an error,
  // LoopLock locks nothing and the destructor does nothing.
  Connection() : loop_(pa_threaded_mainloop_new()) {
    if (loop_ != nullptr && pa_threaded_mainloop_start(loop_) < 0) {
      pa_threaded_mainloop_free(loop_);
      loop_ = nullptr;
    }
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // The context is torn down under the lock while the event thread still runs. The lock is then
  // released before stopping, because the library requires that the loop is not stopped while its
  // lock is held.
  ~Connection() {
    if (loop_ == nullptr) return;
    pa_threaded_mainloop_lock(loop_);
    drop_context();
    pa_threaded_mainloop_unlock(loop_);
    pa_threaded_mainloop_stop(loop_);
    pa_threaded_mainloop_free(loop_);
  }

  pa_threaded_mainloop* loop() const { return loop_; }
  // Wakes every thread sleeping in wait(); wait() must be called with the lock held, releases it
  // while asleep and takes it back before returning.
  void signal() { pa_threaded_mainloop_signal(loop_, 0); }
  void wait() { pa_threaded_mainloop_wait(loop_); }

  // A context in the ready state, connecting first when there is none or the
  // last one broke; the client library's text when the server cannot be
  // reached.
  util::Result<pa_context*> context() {
    if (loop_ == nullptr) return util::err("the PulseAudio event loop could not be started");
    // A failed or terminated context is dropped here, which is how the host connects again after
    // the server went away.
    if (context_ != nullptr && !PA_CONTEXT_IS_GOOD(pa_context_get_state(context_))) drop_context();
    if (context_ == nullptr) {
      context_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), CLIENT_NAME);
      if (context_ == nullptr) return util::err("the PulseAudio context could not be created");
      // The callback only signals; the loop below reads the new state itself.
      pa_context_set_state_callback(
          context_, [](pa_context*, void* self) { static_cast<Connection*>(self)->signal(); }, this);
      if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOFLAGS, nullptr) < 0) {
        std::string text = pa_strerror(pa_context_errno(context_));
        drop_context();
        return util::err(text);
      }
    }
    // Connecting, authorizing and setting the name are good states, so the loop keeps waiting;
    // failed or terminated ends it with the library's error text.
    for (;;) {
      const pa_context_state_t state = pa_context_get_state(context_);
      if (state == PA_CONTEXT_READY) return context_;
      if (!PA_CONTEXT_IS_GOOD(state)) {
        std::string text = pa_strerror(pa_context_errno(context_));
        drop_context();
        return util::err(text);
      }
      wait();
    }
  }

  // Waits until the operation is done or cancelled (the context broke).
  void finish(pa_operation* operation) {
    // A null operation means the request was never sent. A context that breaks cancels the
    // operation and signals through its state callback, which ends the wait.
    if (operation == nullptr) return;
    while (pa_operation_get_state(operation) == PA_OPERATION_RUNNING) wait();
    pa_operation_unref(operation);
  }

  std::string last_error() const {
    return context_ != nullptr ? pa_strerror(pa_context_errno(context_)) : "not connected";
  }

 private:
  // The callback is cleared first so that the disconnect cannot signal through this object.
  void drop_context() {
    if (context_ == nullptr) return;
    pa_context_set_state_callback(context_, nullptr, nullptr);
    pa_context_disconnect(context_);
    pa_context_unref(context_);
    context_ = nullptr;
  }

  pa_threaded_mainloop* loop_;
  pa_context* context_ = nullptr;
};

// Holds the loop lock for one scope; every call into the context or a stream below happens inside
// one.
class LoopLock {
 public:
  explicit LoopLock(Connection& connection) : loop_(connection.loop()) {
    if (loop_ != nullptr) pa_threaded_mainloop_lock(loop_);
  }
  ~LoopLock() {
    if (loop_ != nullptr) pa_threaded_mainloop_unlock(loop_);
  }
  LoopLock(const LoopLock&) = delete;
  LoopLock& operator=(const LoopLock&) = delete;

 private:
  pa_threaded_mainloop* loop_;
};

// Collects the answers of one source query.
struct SourceQuery {
  Connection* connection;
  std::vector<SourceInfo> sources;
  bool failed = false;

  // Called once for each source with eol 0, then once more with eol above 0 at the end or below 0
  // on failure, for example when no source has the asked name. The waiter is woken only then.
  static void on_source(pa_context*, const pa_source_info* info, int eol, void* userdata) {
    auto* self = static_cast<SourceQuery*>(userdata);
    if (eol < 0) self->failed = true;
    if (info != nullptr) self->sources.push_back(source_info_of(*info));
    if (eol != 0) self->connection->signal();
  }
};

class PulseStream : public InputStream {
 public:
  PulseStream(std::shared_ptr<Connection> connection, DataCallback data, ErrorCallback error)
      : connection_(std::move(connection)), data_(std::move(data)), error_(std::move(error)) {}

  ~PulseStream() override {
    if (stream_ == nullptr) return;
    LoopLock lock(*connection_);
    pa_stream_set_state_callback(stream_, nullptr, nullptr);
    pa_stream_set_read_callback(stream_, nullptr, nullptr);
    pa_stream_disconnect(stream_);
    pa_stream_unref(stream_);
  }

  // With the loop locked: connects a corked record stream to the source and
  // waits until it is ready.
  util::Result<void> connect(pa_context* context, const SourceInfo& source, const StreamConfig& config) {
    pa_sample_spec spec;
    // Only F32 and S16, both in native byte order; any other requested format is asked for as S16.
    spec.format = config.format == SampleFormat::F32 ? PA_SAMPLE_FLOAT32NE : PA_SAMPLE_S16NE;
    spec.rate = config.sample_rate;
    spec.channels = static_cast<std::uint8_t>(config.channels);
    // The count is checked before its narrowed copy is trusted: 300 channels narrows to 44 but is
    // still refused, since it is above PA_CHANNELS_MAX.
    if (config.channels > PA_CHANNELS_MAX || !pa_sample_spec_valid(&spec)) {
      return util::err(pa_strerror(PA_ERR_INVALID));
    }
    // The source's own channel map, so that the server neither remaps nor
    // remixes; a default one when the counts differ.
    pa_channel_map map = source.map;
    // For example, a stereo source captured as mono gets the default 1-channel map.
    if (map.channels != spec.channels) pa_channel_map_init_auto(&map, spec.channels, PA_CHANNEL_MAP_DEFAULT);

    stream_ = pa_stream_new(context, STREAM_NAME, &spec, &map);
    if (stream_ == nullptr) return util::err(pa_strerror(pa_context_errno(context)));
    pa_stream_set_state_callback(
        stream_, [](pa_stream*, void* self) { static_cast<PulseStream*>(self)->on_state(); }, this);
    pa_stream_set_read_callback(
        stream_, [](pa_stream*, std::size_t, void* self) { static_cast<PulseStream*>(self)->on_read(); }, this);

    pa_buffer_attr attr;
    // The value -1 leaves a field to the server; only fragsize is set. For 10 ms of 48000 Hz
    // stereo float it is 480 frames × 8 bytes = 3840 bytes.
    attr.maxlength = static_cast<std::uint32_t>(-1);
    attr.tlength = static_cast<std::uint32_t>(-1);
    attr.prebuf = static_cast<std::uint32_t>(-1);
    attr.minreq = static_cast<std::uint32_t>(-1);
    attr.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(BLOCK_USEC, &spec));
    // The stream stays on its device: when the device goes away the stream
    // fails (and says so) instead of moving to another device whose format
    // the server would have to convert.
    const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_START_CORKED | PA_STREAM_ADJUST_LATENCY |
                                                      PA_STREAM_NO_REMIX_CHANNELS | PA_STREAM_DONT_MOVE);
    // Starting corked means no data flows until play uncorks the stream; ADJUST_LATENCY makes the
    // server size its buffering to fragsize.
    if (pa_stream_connect_record(stream_, source.name.c_str(), &attr, flags) < 0) {
      return util::err(pa_strerror(pa_context_errno(context)));
    }
    // on_state signals on each change. ready_ is still false here, so a failure while connecting
    // is returned, not reported through the error callback.
    for (;;) {
      const pa_stream_state_t state = pa_stream_get_state(stream_);
      if (state == PA_STREAM_READY) break;
      if (!PA_STREAM_IS_GOOD(state)) return util::err(pa_strerror(pa_context_errno(context)));
      connection_->wait();
    }
    ready_ = true;
    return {};
  }

  // Fails when the stream has failed since it connected. Outcome can live on the stack because
  // finish does not return until the operation is over; a cancelled operation leaves success
  // false.
  util::Result<void> play() override {
    LoopLock lock(*connection_);
    if (pa_stream_get_state(stream_) != PA_STREAM_READY) {
      return util::err(pa_strerror(pa_context_errno(pa_stream_get_context(stream_))));
    }
    struct Outcome {
      Connection* connection;
      bool success = false;
    } outcome{connection_.get(), false};
    pa_operation* operation = pa_stream_cork(
        stream_, 0,
        [](pa_stream*, int success, void* userdata) {
          auto* out = static_cast<Outcome*>(userdata);
          out->success = success != 0;
          out->connection->signal();
        },
        &outcome);
    if (operation == nullptr) return util::err(pa_strerror(pa_context_errno(pa_stream_get_context(stream_))));
    connection_->finish(operation);
    if (!outcome.success) return util::err(pa_strerror(pa_context_errno(pa_stream_get_context(stream_))));
    return {};
  }

 private:
  // On the event thread.
  void on_state() {
    const pa_stream_state_t state = pa_stream_get_state(stream_);
    // Reports only failures after connect succeeded, so the error callback is called once connect
    // has returned.
    if (ready_ && state == PA_STREAM_FAILED && error_) {
      error_(pa_strerror(pa_context_errno(pa_stream_get_context(stream_))));
    }
    connection_->signal();
  }

  // On the event thread: hands every fragment that has arrived to the data
  // callback, skipping holes.
  void on_read() {
    // Peek gives a null pointer with a nonzero size for a hole; it is skipped but still dropped so
    // the read position moves past it. A size of 0 means nothing is left.
    while (pa_stream_readable_size(stream_) > 0) {
      const void* data = nullptr;
      std::size_t bytes = 0;
      if (pa_stream_peek(stream_, &data, &bytes) < 0 || bytes == 0) return;
      if (data != nullptr) deliver(data, bytes);
      pa_stream_drop(stream_);
    }
  }

  // The server's memory blocks are aligned and hold whole frames; a trailing
  // part of a sample, which cannot occur, would be left out.
  void deliver(const void* data, std::size_t bytes) {
    // The count is in samples, not frames: 3840 bytes of stereo float make 960 floats, that is 480
    // frames.
    if (const auto* f32 = std::get_if<F32Callback>(&data_)) {
      (*f32)(std::span<const float>(static_cast<const float*>(data), bytes / sizeof(float)));
    } else if (const auto* i16 = std::get_if<I16Callback>(&data_)) {
      (*i16)(std::span<const std::int16_t>(static_cast<const std::int16_t*>(data), bytes / sizeof(std::int16_t)));
    }
  }

  std::shared_ptr<Connection> connection_;
  DataCallback data_;
  ErrorCallback error_;
  pa_stream* stream_ = nullptr;
  bool ready_ = false;
};

class PulseAudioHost : public AudioHost {
 public:
  PulseAudioHost() : connection_(std::make_shared<Connection>()) {}

  // Monitor sources are listed too; supports_input tells them apart.
  util::Result<std::vector<AudioDevice>> devices() override {
    LoopLock lock(*connection_);
    auto sources = list_sources();
    if (!sources) return util::err(sources.error());
    std::vector<AudioDevice> out;
    for (const auto& source : *sources) out.push_back({source.name});
    return out;
  }

  bool supports_input(const AudioDevice& device) override {
    LoopLock lock(*connection_);
    auto source = find_source(device.id);
    return source && !source->monitor;
  }

  util::Result<std::string> device_name(const AudioDevice& device) override {
    LoopLock lock(*connection_);
    auto source = find_source(device.id);
    if (!source) return util::err(source.error());
    // A device with no description, or one that is not valid UTF-8, has no name rather than an
    // empty or garbled one.
    if (!source->description) return util::err("the device has no description");
    if (!util::is_valid_utf8(*source->description)) return util::err("the device's description is not UTF-8");
    return *source->description;
  }

  // An unreachable server and an empty default source name both mean there is no default input
  // device, not an error.
  std::optional<AudioDevice> default_input_device() override {
    LoopLock lock(*connection_);
    auto context = connection_->context();
    if (!context) return std::nullopt;
    struct Answer {
      Connection* connection;
      std::optional<std::string> name;
    } answer{connection_.get(), std::nullopt};
    connection_->finish(pa_context_get_server_info(
        *context,
        [](pa_context*, const pa_server_info* info, void* userdata) {
          auto* out = static_cast<Answer*>(userdata);
          if (info != nullptr && info->default_source_name != nullptr && *info->default_source_name != '\0') {
            out->name = info->default_source_name;
          }
          out->connection->signal();
        },
        &answer));
    if (!answer.name) return std::nullopt;
    return AudioDevice{*answer.name};
  }

 protected:
  util::Result<DeviceFormat> device_format(const AudioDevice& device) override {
    LoopLock lock(*connection_);
    auto source = find_source(device.id);
    if (!source) return util::err(source.error());
    return capture_format_of(source->spec);
  }

  util::Result<std::unique_ptr<InputStream>> open_input_stream(const AudioDevice& device, const StreamConfig& config,
                                                               DataCallback data, ErrorCallback error) override {
    // Built before the lock is taken, so on an early return the lock is released first and the
    // stream's destructor can then take it.
    auto stream = std::make_unique<PulseStream>(connection_, std::move(data), std::move(error));
    {
      LoopLock lock(*connection_);
      auto source = find_source(device.id);
      if (!source) return util::err(source.error());
      auto context = connection_->context();
      if (!context) return util::err(context.error());
      auto connected = stream->connect(*context, *source, config);
      if (!connected) return util::err(connected.error());
    }
    // Closing a stream that failed to connect takes the loop lock itself.
    return std::unique_ptr<InputStream>(std::move(stream));
  }

 private:
  // With the loop locked.
  util::Result<std::vector<SourceInfo>> list_sources() {
    auto context = connection_->context();
    if (!context) return util::err(context.error());
    SourceQuery query{connection_.get(), {}};
    // An eol below 0 in any answer fails the whole list, even when some sources have already
    // arrived.
    pa_operation* operation = pa_context_get_source_info_list(*context, SourceQuery::on_source, &query);
    if (operation == nullptr) return util::err(connection_->last_error());
    connection_->finish(operation);
    if (query.failed) return util::err(connection_->last_error());
    return std::move(query.sources);
  }

  // With the loop locked.
  util::Result<SourceInfo> find_source(const std::string& name) {
    auto context = connection_->context();
    if (!context) return util::err(context.error());
    SourceQuery query{connection_.get(), {}};
    pa_operation* operation = pa_context_get_source_info_by_name(*context, name.c_str(), SourceQuery::on_source, &query);
    if (operation == nullptr) return util::err(connection_->last_error());
    connection_->finish(operation);
    // An unknown name ends with an eol below 0 and no sources, so both checks give the library's
    // error text.
    if (query.failed || query.sources.empty()) return util::err(connection_->last_error());
    return std::move(query.sources.front());
  }

  std::shared_ptr<Connection> connection_;
};

}  // namespace

// Each host has its own connection and event thread, shared with the streams it opens, which keep
// it alive.
std::shared_ptr<AudioHost> make_pulse_audio_host() { return std::make_shared<PulseAudioHost>(); }

}  // namespace platform
