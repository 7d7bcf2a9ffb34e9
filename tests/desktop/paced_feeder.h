// A virtual microphone's writer: feeds the FIFO of a PulseAudio pipe source
// in 10 ms pieces at the pace of the clock, as a microphone delivers audio.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

// A mono 16-bit raw file as samples in [-1, 1).
inline std::vector<float> read_s16_mono(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<float> out(bytes.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    std::int16_t s;
    std::memcpy(&s, bytes.data() + 2 * i, 2);
    out[i] = static_cast<float>(s) / 32768.0f;
  }
  return out;
}

class PacedFeeder {
 public:
  // Called on the feeder's thread for each frame: the sample of the first
  // channel.
  using Source = std::function<float()>;

  struct Format {
    bool f32 = false;  // 32-bit float
    bool s32 = false;  // signed 32-bit; signed 16-bit when neither is set
    unsigned channels = 1;
    unsigned rate = 16000;
  };

  // `small_pipe` shrinks the FIFO to one page: the server reads the FIFO only
  // while a stream records from it, and what the writer fed meanwhile would
  // start the next take (a full 64 KiB pipe holds seconds of audio).
  PacedFeeder(const std::string& fifo, Source source, Format format, bool small_pipe = false)
      : source_(std::move(source)), format_(format) {
    // Drop what an earlier writer left behind, or the take would start with it.
    if (int drain = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK); drain >= 0) {
      char scrap[4096];
      while (::read(drain, scrap, sizeof scrap) > 0) {
      }
      ::close(drain);
    }
    fd_ = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    // Kept for drain(); the server is the FIFO's reader otherwise.
    drain_fd_ = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    if (fd_ >= 0 && small_pipe) ::fcntl(fd_, F_SETPIPE_SZ, static_cast<int>(::sysconf(_SC_PAGESIZE)));
    if (fd_ >= 0) thread_ = std::thread([this] { run_caught(); });
  }
  ~PacedFeeder() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
    if (drain_fd_ >= 0) ::close(drain_fd_);
  }

  // Throws away what the FIFO holds, between two pieces on the feeder's
  // thread, so that everything read afterwards was fed afterwards. Only
  // while nobody records (the server would lose what is drained). Waits up
  // to 5 s for the feeder; false when it did not get to it.
  bool drain() {
    drain_.store(true);
    for (int i = 0; i < 500 && drain_.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return !drain_.load();
  }
  PacedFeeder(const PacedFeeder&) = delete;
  PacedFeeder& operator=(const PacedFeeder&) = delete;

  bool ok() const { return fd_ >= 0; }

 private:
  void run_caught() {
    try {
      run();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "feeder: stopped: %s\n", e.what());
    } catch (...) {
      std::fprintf(stderr, "feeder: stopped\n");
    }
  }

  void drain_if_asked() {
    if (!drain_.load()) return;
    char scrap[4096];
    while (drain_fd_ >= 0 && ::read(drain_fd_, scrap, sizeof scrap) > 0) {
    }
    drain_.store(false);
  }

  void run() {
    const unsigned frames = format_.rate / 100;
    std::vector<char> piece;
    auto next = std::chrono::steady_clock::now();
    while (!stop_.load()) {
      drain_if_asked();
      piece.clear();
      for (unsigned f = 0; f < frames; ++f) {
        const float first = source_();
        for (unsigned c = 0; c < format_.channels; ++c) {
          // The other channels carry a different signal, so that a mix of
          // the channels would not match the first.
          const float value = c == 0 ? first : -0.5f * first + 0.1f * static_cast<float>(c);
          if (format_.f32) {
            const char* p = reinterpret_cast<const char*>(&value);
            piece.insert(piece.end(), p, p + sizeof value);
          } else if (format_.s32) {
            const auto s = static_cast<std::int32_t>(
                std::llround(std::clamp(static_cast<double>(value), -1.0, 2147483647.0 / 2147483648.0) * 2147483648.0));
            const char* p = reinterpret_cast<const char*>(&s);
            piece.insert(piece.end(), p, p + sizeof s);
          } else {
            const auto s =
                static_cast<std::int16_t>(std::lround(std::clamp(value, -1.0f, 32767.0f / 32768.0f) * 32768.0f));
            const char* p = reinterpret_cast<const char*>(&s);
            piece.insert(piece.end(), p, p + sizeof s);
          }
        }
      }
      // The server stops reading when no stream records: never block on a
      // full FIFO, or the feeder could not be stopped.
      std::size_t done = 0;
      while (done < piece.size()) {
        const ssize_t n = ::write(fd_, piece.data() + done, piece.size() - done);
        if (n > 0) {
          done += static_cast<std::size_t>(n);
        } else if (n < 0 && errno == EAGAIN) {
          if (stop_.load()) return;
          drain_if_asked();
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        } else {
          return;
        }
      }
      next += std::chrono::milliseconds(10);
      // After a stall (a full pipe), go on from now instead of catching up
      // with a burst.
      const auto now = std::chrono::steady_clock::now();
      if (next < now) next = now;
      std::this_thread::sleep_until(next);
    }
  }

  Source source_;
  Format format_;
  int fd_ = -1;
  int drain_fd_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<bool> drain_{false};
  std::thread thread_;
};
