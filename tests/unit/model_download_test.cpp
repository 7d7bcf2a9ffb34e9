// Downloads from real HTTP(S) servers on the loopback interface.
#include "model/download.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <regex>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "fakes/fake_shell.h"
#include "fakes/test_models.h"
#include "model/catalog.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::StartsWith;

// Loopback requests must not go to a proxy of the machine running the tests.
[[maybe_unused]] const bool kNoProxy = [] {
  // This runs during static initialization, so the variables are gone before any test sends a
  // request. Both lower-case and upper-case spellings are removed.
  for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) unsetenv(name);
  return true;
}();

// An HTTP or HTTPS server on 127.0.0.1 and an ephemeral port, serving the
// routes a test registers before `start`.
class TestServer {
 public:
  // A plain HTTP server; tests add routes through routes() before calling start.
  TestServer() : server_(std::make_unique<httplib::Server>()) { configure(); }
  TestServer(const fs::path& cert, const fs::path& key)
      : server_(std::make_unique<httplib::SSLServer>(cert.c_str(), key.c_str())), scheme_("https") {
    configure();
  }
  ~TestServer() {
    // Setting stopping_ first makes any hold_until inside a handler return false, so blocked
    // handlers let go and the server thread can be joined.
    stopping_ = true;
    // A stop that comes before the server loop runs would be missed.
    for (int i = 0; thread_.joinable() && !server_->is_running() && i < 5000; ++i) std::this_thread::sleep_for(1ms);
    server_->stop();
    if (thread_.joinable()) thread_.join();
  }

  httplib::Server& routes() { return *server_; }

  void start() {
    // Binding to any port lets the system pick a free one; a returned port of 0 or less fails the
    // test.
    port_ = server_->bind_to_any_port("127.0.0.1");
    ASSERT_GT(port_, 0);
    // Listening runs on its own thread, so the test thread can make requests.
    thread_ = std::thread([this] { server_->listen_after_bind(); });
  }

  // The base URL under which the server's /m/ route serves model files.
  std::string base(const std::string& prefix = "/m") const {
    return scheme_ + "://127.0.0.1:" + std::to_string(port_) + prefix;
  }
  // Counts every request that reached routing, redirects included.
  int requests() const { return requests_; }

  // Blocks a handler until `ready` holds; false when the server stops or ten
  // seconds pass first.
  bool hold_until(const std::function<bool()>& ready) const {
    // Polls every millisecond; the ten-second limit keeps a test from hanging when its condition
    // never comes.
    for (auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end;) {
      if (ready()) return true;
      if (stopping_) return false;
      std::this_thread::sleep_for(1ms);
    }
    return false;
  }

 private:
  void configure() {
    // Nagle's algorithm is off, so small pieces are sent without delay.
    server_->set_tcp_nodelay(true);
    server_->set_keep_alive_timeout(1);
    // This handler runs before routing for each request and returns Unhandled, so the count grows
    // and the matching route still answers.
    server_->set_pre_routing_handler([this](const httplib::Request&, httplib::Response&) {
      ++requests_;
      return httplib::Server::HandlerResponse::Unhandled;
    });
  }

  std::unique_ptr<httplib::Server> server_;
  std::string scheme_ = "http";
  std::thread thread_;
  int port_ = 0;
  std::atomic<int> requests_{0};
  std::atomic<bool> stopping_{false};
};

// Answers every request with the same bytes and closes the connection: for
// answers cpp-httplib does not give, such as a body whose only end is the
// connection closing.
class RawServer {
 public:
  explicit RawServer(std::string answer) : answer_(std::move(answer)) {
    // Port 0 in the zeroed address lets the system pick a port; getsockname then reads back the
    // one chosen.
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd_, 8) != 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      // On failure port_ stays 0 and no thread starts; the destructor closes the socket only if
      // one was made.
      ADD_FAILURE() << "the raw server cannot listen";
      return;
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  ~RawServer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_) + "/m"; }

 private:
  void run() {
    while (!stop_) {
      pollfd ready{fd_, POLLIN, 0};
      // The 50 ms poll bounds how long the destructor waits for stop_ to be seen.
      if (::poll(&ready, 1, 50) <= 0) continue;
      const int connection = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (connection < 0) continue;
      std::string request;
      char buffer[4096];
      // Reads until the blank line that ends the headers, or until the peer closes; the request
      // itself is never inspected.
      while (request.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::recv(connection, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        request.append(buffer, static_cast<size_t>(n));
      }
      for (size_t sent = 0; sent < answer_.size();) {
        // With MSG_NOSIGNAL, a peer that has gone away produces an error return instead of SIGPIPE
        // ending the process.
        const ssize_t n = ::send(connection, answer_.data() + sent, answer_.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<size_t>(n);
      }
      ::close(connection);
    }
  }

  std::string answer_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Serves `body` with a Content-Length in pieces of the given sizes; each
// piece waits until `ready(i)` holds for its index i.
void serve_in_pieces(httplib::Response& res, std::string body, std::vector<size_t> pieces,
                     std::function<bool(size_t)> ready) {
  // The full size is always announced as Content-Length, even when the pieces add up to less; that
  // is how tests cut a body short.
  const size_t size = body.size();
  res.set_content_provider(
      size, "application/octet-stream",
      [body = std::move(body), pieces = std::move(pieces), ready = std::move(ready), index = size_t{0}](
          size_t offset, size_t, httplib::DataSink& sink) mutable {
        // Returning false makes the server abort the response, which happens once the pieces run
        // out or ready refuses.
        if (index >= pieces.size()) return false;
        if (!ready(index)) return false;
        // offset is how much has been sent so far, so each piece starts where the previous ones
        // ended; for example, {10, 980} writes bytes 0–9 and then 10–989.
        const bool sent = sink.write(body.data() + offset, pieces[index]);
        ++index;
        return sent;
      });
}

std::string pattern(size_t size, char seed = 'a') {
  std::string text(size, '\0');
  // The bytes cycle through 23 values starting at seed, so seed 'a' gives 'a' through 'w' and then
  // repeats.
  for (size_t i = 0; i < size; ++i) text[i] = static_cast<char>(seed + i % 23);
  return text;
}

std::vector<int> percents(const fakes::FakeShell& shell, const std::string& id = "tiny.en") {
  std::vector<int> out;
  for (const auto& event : shell.events_named("model-download-progress")) {
    // The expected payload is rebuilt from the id and this event's own pct, and the two dumps are
    // compared, so a different id or any extra key fails.
    EXPECT_EQ(event.payload.dump(), platform::Payload({{"id", id}, {"pct", event.payload["pct"]}}).dump());
    out.push_back(event.payload["pct"].get<int>());
  }
  return out;
}

class Download : public testing::Test {
 protected:
  fs::path models() const { return *app.shell->data_dir / "models"; }
  fs::path model_file(const std::string& id = "tiny.en") const { return models() / ("ggml-" + id + ".bin"); }
  fs::path partial_file(const std::string& id = "tiny.en") const { return models() / ("ggml-" + id + ".part"); }
  size_t progress_events() const { return app.shell->events_named("model-download-progress").size(); }

  // download_model_now runs the whole download on the calling thread and returns its result.
  util::Result<void> download(const std::string& id = "tiny.en", const std::string& prefix = "/m") {
    return model::download_model_now(app.app, id, http(prefix));
  }
  model::DownloadOptions http(const std::string& prefix = "/m") const {
    model::DownloadOptions options;
    options.base_url = server.base(prefix);
    // The test servers speak plain HTTP, which the download accepts only when allow_http is set
    // (see SecureDownload).
    options.allow_http = true;
    return options;
  }

  fakes::FakeApp app;
  TestServer server;
};

TEST(ProgressPercent, DividesFirstRoundsHalvesUpAndCapsAt255) {
  struct Case {
    std::uint64_t received, total;
    int pct;
  };
  for (const Case& c : {Case{0, 200, 0}, Case{1, 200, 1}, Case{99, 200, 50}, Case{199, 200, 100},
                        Case{200, 200, 100}, Case{300, 200, 150}, Case{3, 1, 255}, Case{1, 3, 33},
                        Case{UINT64_MAX, 1, 255}, Case{3'000'000'000ull, 3'000'000'001ull, 100}}) {
    // The result rounds half up: 99 of 200 is 49.5 → 50, 1 of 200 is 0.5 → 1, and 1 of 3 → 33. 3
    // of 1 would be 300 but is capped at 255, UINT64_MAX of 1 also gives 255, and 3e9 of 3e9+1
    // rounds to 100.
    EXPECT_EQ(model::progress_percent(c.received, c.total), c.pct) << c.received << " of " << c.total;
  }
}

TEST_F(Download, ReportsEachChunkOfAnAnnouncedBodyRoundedThenAFinal100) {
  // 10, 990, 1990 and 2000 of 2000 bytes; each piece waits for the event of the one before.
  const std::string body = fakes::model_bytes(2000);
  server.routes().Get("/m/ggml-tiny.en.bin", [&](const httplib::Request&, httplib::Response& res) {
    // Piece i waits until i progress events exist, so each chunk is reported on its own: 10, 990,
    // 1990 and 2000 bytes give 0.5, 49.5, 99.5 and 100. These round to 1, 50, 100 and 100, and the
    // final 100 follows.
    serve_in_pieces(res, body, {10, 980, 1000, 10},
                    [&](size_t i) { return server.hold_until([&] { return progress_events() >= i; }); });
  });
  server.start();

  auto result = download();
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_THAT(percents(*app.shell), ElementsAre(1, 50, 100, 100, 100));
  EXPECT_EQ(fakes::read_file(model_file()), body);
  EXPECT_FALSE(fs::exists(partial_file()));
}

TEST_F(Download, WithoutAnnouncedLengthSendsOnlyTheFinal100) {
  const std::string body = fakes::model_bytes(3 * 70'000);
  server.routes().Get("/m/ggml-tiny.en.bin", [&](const httplib::Request&, httplib::Response& res) {
    // Chunked encoding sends no length, so no percentage can be computed; three 70 000-byte chunks
    // make up the 210 000-byte body.
    res.set_chunked_content_provider("application/octet-stream", [&](size_t offset, httplib::DataSink& sink) {
      if (offset >= body.size()) {
        sink.done();
        return true;
      }
      return sink.write(body.data() + offset, 70'000);
    });
  });
  server.start();

  auto result = download();
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_THAT(percents(*app.shell), ElementsAre(100));
  EXPECT_EQ(fakes::read_file(model_file()), body);
  EXPECT_FALSE(fs::exists(partial_file()));
}

// Answers that are not a whole model never take the model's name, and the
// next attempt asks the server again.
TEST_F(Download, WhatIsNotAModelNeverBecomesOne) {
  const std::string model = fakes::model_bytes(4000);
  server.routes().Get("/empty/ggml-tiny.en.bin", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("", "application/octet-stream");
  });
  server.routes().Get("/nothing/ggml-tiny.en.bin", [](const httplib::Request&, httplib::Response& res) {
    res.status = 204;
  });
  server.routes().Get("/page/ggml-tiny.en.bin", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("<!DOCTYPE html><html><body>Welcome</body></html>", "text/html");
  });
  server.routes().Get("/m/ggml-tiny.en.bin", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(model, "application/octet-stream");
  });
  server.start();
  // No length, no chunks: the connection closes half-way through the tensors.
  RawServer cut("HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nConnection: close\r\n\r\n" +
                model.substr(0, model.size() - 600));

  struct Case {
    const char* what;
    std::string base;
    std::string error;
  };
  const Case cases[] = {
      {"200 with an empty body", server.base("/empty"), "Download error: the server sent no data"},
      {"204", server.base("/nothing"), "Download error: the server sent no data"},
      {"an HTML page",
       server.base("/page"),
       "Download error: the file is not a whisper.cpp model (it does not begin with the model magic number)"},
      {"a body without a length cut off", cut.base(), "Download error: the model file ends inside "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto options = http();
    options.base_url = c.base;
    auto result = model::download_model_now(app.app, "tiny.en", options);
    // A rejected answer must never leave a file under the model's name.
    EXPECT_FALSE(fs::exists(model_file()));
    if (result.ok()) {
      ADD_FAILURE() << "became the model";
      fs::remove(model_file());  // so that the next case asks the server again
      continue;
    }
    // Only the start of the text is checked, because the cut case adds details after "ends inside
    // ".
    EXPECT_THAT(result.error(), StartsWith(c.error));
  }

  const int requests = server.requests();
  auto result = download();
  ASSERT_TRUE(result.ok()) << result.error();
  // Exactly one more request shows that no earlier case left a model behind, since a model that is
  // already present is never requested.
  EXPECT_EQ(server.requests(), requests + 1);
  EXPECT_EQ(fakes::read_file(model_file()), model);
}

// The output and status of a download of `id` in another process.
std::pair<int, std::string> download_elsewhere(const fs::path& data_dir, const std::string& base, const std::string& id) {
  // Each argument is wrapped in single quotes, and stderr is merged into the output read back.
  const std::string command = std::string("'") + QV_DOWNLOAD_HELPER + "' '" + data_dir.string() + "' '" + base +
                              "' '" + id + "' 2>&1";
  std::string output;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return {-1, "cannot start the helper"};
  char buffer[512];
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) output += buffer;
  const int status = ::pclose(pipe);
  // The status is the exit code when the helper exited normally, and -1 otherwise.
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
}

TEST_F(Download, AModelDownloadingInOneProcessIsRefusedInAnother) {
  const std::string body = fakes::model_bytes(1300);
  std::atomic<bool> release{false};
  server.routes().Get("/m/ggml-tiny.en.bin", [&](const httplib::Request&, httplib::Response& res) {
    serve_in_pieces(res, body, {650, 650}, [&](size_t i) {
      // The first 650 bytes go out at once and the rest waits for release, so the download is
      // still running while the other process tries.
      return i == 0 || server.hold_until([&] { return release.load(); });
    });
  });
  server.start();

  std::promise<util::Result<void>> first_done;
  model::download_model(
      app.app, "tiny.en", [&](util::Result<void> result) { first_done.set_value(std::move(result)); }, http());
  // The first progress event shows that the download is under way and has written part of the
  // file.
  ASSERT_TRUE(server.hold_until([&] { return progress_events() >= 1; }));

  // The other process is refused with exit code 1 and this message, rather than starting a second
  // transfer.
  EXPECT_EQ(download_elsewhere(*app.shell->data_dir, server.base(), "tiny.en"),
            (std::pair<int, std::string>{1, "This model is already downloading.\n"}));

  release = true;
  auto first = first_done.get_future().get();
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_EQ(fakes::read_file(model_file()), body);
  EXPECT_FALSE(fs::exists(partial_file()));
  // Only one transfer took place.
  EXPECT_EQ(server.requests(), 1);
  // Once it has ended the other process finds the model in place.
  EXPECT_EQ(download_elsewhere(*app.shell->data_dir, server.base(), "tiny.en"),
            (std::pair<int, std::string>{0, "ok\n"}));
  // The helper finds the finished model and makes no request of its own.
  EXPECT_EQ(server.requests(), 1);
}

TEST_F(Download, PagesThatCannotBeToldDoNotStopIt) {
  const std::string body = fakes::model_bytes(1300);
  server.routes().Get("/m/ggml-tiny.en.bin", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(body, "application/octet-stream");
  });
  server.start();
  // Every emit now fails; the download must still finish and write the model.
  app.shell->fail_emit = true;

  auto result = download();
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(fakes::read_file(model_file()), body);
}

TEST_F(Download, PresentModelNeedsNoRequestAndSendsNoEvent) {
  server.routes().Get("/m/ggml-tiny.en.bin",
                      [](const httplib::Request&, httplib::Response& res) { res.set_content("new", "text/plain"); });
  server.start();
  // Any file under the model's name counts as downloaded, whatever it contains.
  fakes::write_file(model_file(), "already here");

  auto result = download();
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(server.requests(), 0);
  EXPECT_THAT(app.shell->events(), IsEmpty());
  EXPECT_EQ(fakes::read_file(model_file()), "already here");
}

TEST_F(Download, UnknownModelCreatesNothing) {
  // Ids are matched exactly, so "Tiny.en" is an unknown model.
  auto result = model::download_model_now(app.app, "Tiny.en", http());
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "Unknown model");
  // The failure comes before anything is created, not even the data directory.
  EXPECT_FALSE(fs::exists(*app.shell->data_dir));
  EXPECT_THAT(app.shell->events(), IsEmpty());
}

TEST_F(Download, BrokenOffBodyLeavesThePartialFileAndTheNextAttemptStartsOver) {
  const std::string first = pattern(1000, 'a');
  const std::string second = fakes::model_bytes(1500, 'A');
  int attempt = 0;
  server.routes().Get("/m/ggml-tiny.en.bin", [&](const httplib::Request&, httplib::Response& res) {
    if (++attempt == 1) {
      // 400 of the 1000 announced bytes, then the connection closes.
      serve_in_pieces(res, first, {400, 600}, [](size_t i) { return i == 0; });
    } else {
      res.set_content(second, "application/octet-stream");
    }
  });
  server.start();

  auto broken = download();
  ASSERT_FALSE(broken.ok());
  EXPECT_THAT(broken.error(), StartsWith("Download error: "));
  // The partial file keeps the 400 bytes that arrived.
  EXPECT_EQ(fakes::read_file(partial_file()), first.substr(0, 400));
  EXPECT_FALSE(fs::exists(model_file()));
  // 400 of 1000 bytes gives 40 percent.
  EXPECT_THAT(percents(*app.shell), ElementsAre(40));

  auto again = download();
  ASSERT_TRUE(again.ok()) << again.error();
  // The second attempt starts from scratch: the model equals the new 1500-byte body exactly, with
  // none of the old 400 bytes in front.
  EXPECT_EQ(fakes::read_file(model_file()), second);
  EXPECT_FALSE(fs::exists(partial_file()));
  // The retry adds one 100 for its single chunk with a known length and then the final 100, after
  // the earlier 40.
  EXPECT_THAT(percents(*app.shell), ElementsAre(40, 100, 100));
}

// A body without a length that never ends is stopped at the model's bound,
// before it fills the disk; the partial file keeps what was written.
TEST_F(Download, AnEndlessBodyStopsAtTheBoundOfTheModelsSize) {
  constexpr size_t kChunk = 64 * 1024;
  constexpr size_t kGiveUp = 64u << 20;  // so that a download without a bound still ends
  server.routes().Get("/m/ggml-tiny.en.bin", [](const httplib::Request&, httplib::Response& res) {
    // It owns its bytes: the server may ask it once more after the test has returned.
    auto endless = [junk = pattern(kChunk)](size_t offset, httplib::DataSink& sink) {
      if (offset >= kGiveUp) {
        sink.done();
        return true;
      }
      return sink.write(junk.data(), junk.size());
    };
    res.set_chunked_content_provider("application/octet-stream", std::move(endless));
  });
  server.start();
  auto options = http();
  // The bound is lowered to 1 MB while the server sends 64 KiB chunks.
  options.max_body_mb = 1;

  auto result = model::download_model_now(app.app, "tiny.en", options);
  ASSERT_FALSE(result.ok());
  // The message names both the bound and the catalogue size of tiny.en, 74 MB.
  EXPECT_EQ(result.error(), "Download error: the server sent more than 1 MB for a model of about 74 MB");
  ASSERT_TRUE(fs::exists(partial_file()));
  EXPECT_GT(fs::file_size(partial_file()), 0u);
  // No more than 1 MiB was written to the partial file.
  EXPECT_LE(fs::file_size(partial_file()), 1u << 20);
  EXPECT_FALSE(fs::exists(model_file()));
  // Without a length there are no percentages, and a failure sends no final event.
  EXPECT_THAT(percents(*app.shell), IsEmpty());

  // The bound stays far above the real files: the published tiny.en and
  // large-v3 pass under it.
  for (const auto& [id, bytes] : {std::pair<std::string, std::uint64_t>{"tiny.en", 77'704'715},
                                  std::pair<std::string, std::uint64_t>{"large-v3", 3'095'033'483}}) {
    // max_body_mb is in MiB, so shifting by 20 gives bytes, and the result must exceed 1.5 times
    // the published size; for tiny.en that is 77 704 715 × 1.5 = 116 557 072 bytes.
    EXPECT_GT(model::max_body_mb(*model::find_model(id)) << 20, 3 * bytes / 2) << id;
  }
}

TEST_F(Download, StalledTransferFails) {
  server.routes().Get("/m/ggml-tiny.en.bin", [&](const httplib::Request&, httplib::Response& res) {
    // Ten bytes, then nothing until the server stops.
    serve_in_pieces(res, pattern(1000), {10, 990},
                    [&](size_t i) { return i == 0 || server.hold_until([] { return false; }); });
  });
  server.start();
  auto options = http();
  // A transfer that stalls for one second is ended.
  options.stall_seconds = 1;

  auto result = model::download_model_now(app.app, "tiny.en", options);
  ASSERT_FALSE(result.ok());
  EXPECT_THAT(result.error(), StartsWith("Download error: Operation too slow."));
  // The partial file keeps the 10 bytes that arrived before the stall.
  EXPECT_EQ(fs::file_size(partial_file()), 10u);
  EXPECT_FALSE(fs::exists(model_file()));
}

TEST_F(Download, UnsuccessfulStatusLeavesNoModelFileAndAnEarlierPartialAsItWas) {
  server.routes().Get("/missing/ggml-tiny.en.bin", [](const httplib::Request&, httplib::Response& res) {
    res.status = 404;
    res.set_content("Entry not found", "text/plain");
  });
  server.routes().Get("/broken/ggml-tiny.en.bin", [](const httplib::Request&, httplib::Response& res) {
    res.status = 500;
  });
  server.routes().Get("/nowhere/ggml-tiny.en.bin", [](const httplib::Request&, httplib::Response& res) {
    res.status = 302;  // a redirect without a Location
    res.set_content("moved", "text/plain");
  });
  server.start();
  // An earlier attempt's partial file is in place before each request.
  fakes::write_file(partial_file(), "earlier attempt");

  for (const auto& [prefix, text] : {std::pair{"/missing", "Download failed: HTTP 404"},
                                     std::pair{"/broken", "Download failed: HTTP 500"},
                                     std::pair{"/nowhere", "Download failed: HTTP 302"}}) {
    auto result = download("tiny.en", prefix);
    ASSERT_FALSE(result.ok()) << prefix;
    EXPECT_EQ(result.error(), text);
    EXPECT_FALSE(fs::exists(model_file()));
    // An unsuccessful status leaves the earlier partial file exactly as it was.
    EXPECT_EQ(fakes::read_file(partial_file()), "earlier attempt");
  }
  // None of the three statuses produces a progress event.
  EXPECT_THAT(app.shell->events(), IsEmpty());
}

TEST_F(Download, UnreachableServerFailsWithTheClientsText) {
  // A port held by a socket that does not listen: connecting is refused.
  const int sock = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(sock, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // The socket is bound but never listens, so connecting to its port is refused, and no other
  // process can take the port meanwhile.
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::getsockname(sock, reinterpret_cast<sockaddr*>(&address), &length), 0);
  struct Closer {
    int fd;
    // Closes the socket at the end of the test, whichever assertion returns first.
    ~Closer() { ::close(fd); }
  } closer{sock};
  const std::string closed_base = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/m";

  fakes::write_file(partial_file(), "earlier attempt");
  auto options = http();
  options.base_url = closed_base;

  auto result = model::download_model_now(app.app, "tiny.en", options);
  ASSERT_FALSE(result.ok());
  EXPECT_THAT(result.error(), StartsWith("Download failed: Failed to connect to 127.0.0.1 port"));
  // A failed connection leaves the earlier partial file untouched.
  EXPECT_EQ(fakes::read_file(partial_file()), "earlier attempt");
  EXPECT_FALSE(fs::exists(model_file()));
}

TEST_F(Download, FollowsRedirectsUpToTen) {
  // /hops/N/<file> redirects to /hops/N-1/<file>; /hops/0/<file> serves the
  // body without a length. Each redirect announces a length of its own.
  const std::string body = fakes::model_bytes(5000);
  server.routes().Get(R"(/hops/(\d+)/(.+))", [&](const httplib::Request& req, httplib::Response& res) {
    // The first regex group is the number of redirects left, and the second is the file name.
    const int left = std::stoi(req.matches[1]);
    if (left > 0) {
      res.status = 302;
      res.set_header("Location", "/hops/" + std::to_string(left - 1) + "/" + std::string(req.matches[2]));
      res.set_content("moved", "text/plain");
      return;
    }
    res.set_chunked_content_provider("application/octet-stream", [&](size_t offset, httplib::DataSink& sink) {
      // The first call sends the whole body as one chunk; the next call ends the stream with done.
      if (offset < body.size()) return sink.write(body.data(), body.size());
      sink.done();
      return true;
    });
  });
  server.start();

  auto one = download("tiny.en", "/hops/1");
  ASSERT_TRUE(one.ok()) << one.error();
  EXPECT_EQ(fakes::read_file(model_file()), body);
  // The redirect answers have lengths, but the final body has none, so only the final 100 is sent.
  EXPECT_THAT(percents(*app.shell), ElementsAre(100));

  // Each hop count uses a different model, so an earlier success cannot turn the next request into
  // an already-present model.
  auto ten = download("base.en", "/hops/10");
  ASSERT_TRUE(ten.ok()) << ten.error();
  EXPECT_EQ(fakes::read_file(model_file("base.en")), body);

  auto eleven = download("small.en", "/hops/11");
  ASSERT_FALSE(eleven.ok());
  // Eleven redirects exceed the limit of ten.
  EXPECT_EQ(eleven.error(), "Download failed: Maximum (10) redirects followed");
  EXPECT_FALSE(fs::exists(model_file("small.en")));
  // A failure on redirects creates neither the model file nor the partial file.
  EXPECT_FALSE(fs::exists(partial_file("small.en")));
}

// A second request for a model that is downloading (Download pressed twice)
// waits for the running download and answers with its outcome, whichever it
// is: one transfer, one partial file. Other models download meanwhile.
TEST(DownloadTwice, ASecondDownloadOfARunningModelGetsItsOutcome) {
  const std::string body = fakes::model_bytes(1300);
  const std::string base = fakes::model_bytes(1214, 'b');
  for (const bool completes : {true, false}) {
    SCOPED_TRACE(completes ? "the body completes" : "the body breaks off");
    fakes::FakeApp app;
    const fs::path models = *app.shell->data_dir / "models";
    TestServer server;
    std::atomic<bool> release{false};
    std::atomic<int> tiny_requests{0};
    server.routes().Get("/m/ggml-tiny.en.bin", [&](const httplib::Request&, httplib::Response& res) {
      ++tiny_requests;
      serve_in_pieces(res, body, {650, 650}, [&](size_t i) {
        // When completes is false, the second piece is refused after release, so the body breaks
        // off at 650 bytes.
        return i == 0 || (server.hold_until([&] { return release.load(); }) && completes);
      });
    });
    server.routes().Get("/m/ggml-base.en.bin", [&](const httplib::Request&, httplib::Response& res) {
      res.set_content(base, "application/octet-stream");
    });
    server.start();
    model::DownloadOptions options;
    options.base_url = server.base();
    options.allow_http = true;

    std::promise<util::Result<void>> first_done, second_done;
    model::download_model(
        app.app, "tiny.en", [&](util::Result<void> result) { first_done.set_value(std::move(result)); }, options);
    ASSERT_TRUE(server.hold_until([&] { return !app.shell->events_named("model-download-progress").empty(); }));
    model::download_model(
        app.app, "tiny.en", [&](util::Result<void> result) { second_done.set_value(std::move(result)); }, options);
    // downloads_waited_for counts calls waiting on a running download; a value of 1 shows that the
    // second call joined the first instead of starting its own.
    ASSERT_TRUE(server.hold_until([] { return model::downloads_waited_for() == 1; }));

    // A different model downloads to completion while tiny.en is held.
    auto other = model::download_model_now(app.app, "base.en", options);
    ASSERT_TRUE(other.ok()) << other.error();
    EXPECT_EQ(fakes::read_file(models / "ggml-base.en.bin"), base);

    auto second_future = second_done.get_future();
    // The second call has not been answered while the first download is held.
    EXPECT_EQ(second_future.wait_for(0s), std::future_status::timeout);
    release = true;
    const auto first = first_done.get_future().get();
    const auto second = second_future.get();
    EXPECT_EQ(first.ok(), completes) << (first.ok() ? "" : first.error());
    EXPECT_EQ(second.ok(), first.ok());
    // The two calls get the same error text as well as the same outcome.
    EXPECT_EQ(second.ok() ? "" : second.error(), first.ok() ? "" : first.error());
    // One transfer served both calls.
    EXPECT_EQ(tiny_requests, 1);
    // The waiting count returns to 0 once the shared download ends.
    EXPECT_EQ(model::downloads_waited_for(), 0u);
    if (completes) {
      EXPECT_EQ(fakes::read_file(models / "ggml-tiny.en.bin"), body);
      EXPECT_FALSE(fs::exists(models / "ggml-tiny.en.part"));
    } else {
      EXPECT_THAT(first.error(), StartsWith("Download error: "));
      // After the break, the partial file holds the first 650 bytes.
      EXPECT_EQ(fakes::read_file(models / "ggml-tiny.en.part"), body.substr(0, 650));
      EXPECT_FALSE(fs::exists(models / "ggml-tiny.en.bin"));
    }
  }
}

TEST_F(Download, AsyncDownloadReportsItsFailureToo) {
  server.start();
  std::promise<util::Result<void>> done;
  // An unknown id is reported through the callback too.
  model::download_model(app.app, "nope", [&](util::Result<void> result) { done.set_value(std::move(result)); },
                        http());
  auto result = done.get_future().get();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "Unknown model");
}

// Local failures: each case prepares the models folder, and the server's
// body is sent in two halves with `between` run in the middle.
TEST_F(Download, LocalFailuresGiveTheirTextsAndLeaveWhatTheyShould) {
  const std::string body = fakes::model_bytes(1300);
  std::function<void()> between = [] {};
  std::atomic<bool> between_done{false};
  server.routes().Get("/m/ggml-tiny.en.bin", [&](const httplib::Request&, httplib::Response& res) {
    // The first half goes out at once; the second half waits until between_done is set.
    serve_in_pieces(res, body, {650, 650}, [&](size_t i) {
      return i == 0 || server.hold_until([&] { return between_done.load(); });
    });
  });
  server.start();

  struct Case {
    const char* name;
    std::function<void()> prepare;
    std::function<void()> between;
    std::string error;
    std::function<void()> check;
    std::vector<int> events;  // progress during the body; never a final one
  };
  const Case cases[] = {
      {"the partial path is a folder", [&] { fs::create_directories(partial_file() / "inside"); }, [] {},
       "Cannot create model file: Is a directory (os error 21)",
       [&] {
         // The folder at the partial path and its contents are left in place.
         EXPECT_TRUE(fs::is_directory(partial_file() / "inside"));
         EXPECT_FALSE(fs::exists(model_file()));
       },
       {}},
      {"the partial path is a symbolic link to nowhere", [&] { fs::create_symlink("nowhere", partial_file()); }, [] {},
       "Cannot create model file: No such file or directory (os error 2)",
       [&] {
         EXPECT_TRUE(fs::is_symlink(partial_file()));
         // The dangling link is not followed to create "nowhere".
         EXPECT_FALSE(fs::exists(models() / "nowhere"));
         EXPECT_FALSE(fs::exists(model_file()));
       },
       {}},
      {"the disk is full", [&] { fs::create_symlink("/dev/full", partial_file()); }, [] {},
       "No space left on device (os error 28)",
       [&] {
         // The link stays in place; writes through it to /dev/full fail with ENOSPC (28), the
         // error this case expects.
         EXPECT_TRUE(fs::is_symlink(partial_file()));
         EXPECT_FALSE(fs::exists(model_file()));
       },
       {}},
      {"a folder took the model's name meanwhile", [] {},
       [&] { fs::create_directories(model_file() / "inside"); },
       "Cannot finalize model file: Is a directory (os error 21)",
       [&] { EXPECT_EQ(fakes::read_file(partial_file()), body); },
       {50, 100}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an empty models folder.
    fs::remove_all(models());
    fs::create_directories(models());
    c.prepare();
    between_done = false;
    std::atomic<bool> finished{false};
    const size_t events_before = progress_events();
    // The middle thread waits for this case's first progress event, runs between, and then
    // releases the second half; if the download ends first, between is skipped.
    std::thread middle([&] {
      server.hold_until([&] { return progress_events() > events_before || finished; });
      if (!finished) c.between();
      between_done = true;
    });
    auto result = download();
    // This is set after the download returns, which wakes the middle thread in cases that fail
    // before any progress.
    finished = true;
    middle.join();
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), c.error);
    c.check();
    const auto all = percents(*app.shell);
    // Only the events this case produced, those after events_before, are compared.
    EXPECT_EQ(std::vector<int>(all.begin() + static_cast<long>(events_before), all.end()), c.events);
  }
}

TEST_F(Download, WithoutADataDirectoryFailsWithTheShellsText) {
  fakes::FakeApp homeless(std::nullopt);
  auto result = model::download_model_now(homeless.app, "tiny.en", http());
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "Could not determine the home directory.");
}

// HTTPS against a certificate authority made for this run.
class SecureDownload : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    // keys_ is created once for the whole suite and deleted in TearDownTestSuite; its directory
    // holds the test certificate authority (CA), the server key and the server certificate.
    keys_ = new fakes::TempDir;
    const fs::path dir = keys_->path();
    fakes::write_file(dir / "server.ext",
                      "basicConstraints=CA:FALSE\n"
                      "subjectAltName=IP:127.0.0.1,DNS:localhost\n"
                      "extendedKeyUsage=serverAuth\n");
    const std::string d = "'" + dir.string() + "'";
    const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    // set -e stops the script at the first failing command, and stderr goes to openssl.log, which
    // is printed if the script fails. The CA signs the server's request with a validity of two
    // days.
    const std::string script =
        "set -e; cd " + d + "; exec 2>openssl.log;" +
        "openssl req -x509" + ec + " -keyout ca.key -out ca.pem -days 2 -subj '/CN=Quorraveline Test CA';" +
        "openssl req" + ec + " -keyout server.key -out server.csr -subj '/CN=127.0.0.1';" +
        "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 " +
        "-extfile server.ext -out server.pem";
    ASSERT_EQ(std::system(script.c_str()), 0) << fakes::read_file(dir / "openssl.log");
  }
  static void TearDownTestSuite() {
    delete keys_;
    keys_ = nullptr;
  }

  void SetUp() override {
    ASSERT_NE(keys_, nullptr);
    server = std::make_unique<TestServer>(keys_->path() / "server.pem", keys_->path() / "server.key");
    server->routes().Get("/m/ggml-tiny.en.bin", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(fakes::model_bytes(1300, 's'), "application/octet-stream");
    });
    server->routes().Get("/down/ggml-tiny.en.bin", [this](const httplib::Request&, httplib::Response& res) {
      // plain is read only when a request arrives, after SetUp has created it below.
      res.set_redirect(plain->base() + "/ggml-tiny.en.bin");
    });
    server->start();
    plain = std::make_unique<TestServer>();
    plain->routes().Get("/m/ggml-tiny.en.bin", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("plain model", "application/octet-stream");
    });
    plain->start();
  }

  // allow_http stays unset, so only HTTPS is accepted, and the test CA is trusted.
  model::DownloadOptions trusting_test_ca() const {
    model::DownloadOptions options;
    options.base_url = server->base();
    options.ca_file = (keys_->path() / "ca.pem").string();
    return options;
  }
  fs::path model_file() const { return *app.shell->data_dir / "models" / "ggml-tiny.en.bin"; }

  static fakes::TempDir* keys_;
  fakes::FakeApp app;
  std::unique_ptr<TestServer> plain;
  std::unique_ptr<TestServer> server;
};
// Holds the suite's keys between SetUpTestSuite and TearDownTestSuite.
fakes::TempDir* SecureDownload::keys_ = nullptr;

TEST_F(SecureDownload, TrustsAServerCertifiedByTheGivenAuthority) {
  auto result = model::download_model_now(app.app, "tiny.en", trusting_test_ca());
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(fakes::read_file(model_file()), fakes::model_bytes(1300, 's'));
  // Two 100s: one for the single chunk of a body with a known length, and the final one.
  EXPECT_THAT(percents(*app.shell), ElementsAre(100, 100));
}

TEST_F(SecureDownload, RefusesUntrustedCertificatesAndPlainHttp) {
  struct Case {
    const char* name;
    model::DownloadOptions options;
    std::string error_start;
  };
  auto untrusted = trusting_test_ca();
  // Without ca_file only the system trust store is used, and it does not know the test CA.
  untrusted.ca_file.clear();
  auto redirect_to_http = trusting_test_ca();
  // The HTTPS server answers this path with a redirect to the plain HTTP server.
  redirect_to_http.base_url = server->base("/down");
  auto plain_http = trusting_test_ca();
  plain_http.base_url = plain->base();

  for (const Case& c : {Case{"system trust store only", untrusted, "Download failed: SSL certificate problem"},
                        Case{"redirect to http", redirect_to_http, "Download failed: Protocol \"http\""},
                        Case{"http address", plain_http, "Download failed: Protocol \"http\""}}) {
    SCOPED_TRACE(c.name);
    auto result = model::download_model_now(app.app, "tiny.en", c.options);
    ASSERT_FALSE(result.ok());
    EXPECT_THAT(result.error(), StartsWith(c.error_start));
    EXPECT_FALSE(fs::exists(model_file()));
  }
  // The plain server was never asked, so the redirect to http was refused before it was followed.
  EXPECT_EQ(plain->requests(), 0);
  EXPECT_THAT(app.shell->events(), IsEmpty());
}

}  // namespace
