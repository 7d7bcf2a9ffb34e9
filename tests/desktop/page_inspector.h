// The pages of a running process, through WebKit's remote inspector: the
// process is started with WEBKIT_INSPECTOR_HTTP_SERVER=127.0.0.1:<port>,
// and a script expression is evaluated in one of its pages. For the desktop
// tests and the benchmarks, which look at the real executable from outside.
#pragma once

#include <libsoup/soup.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace inspector {

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;
inline constexpr auto kInspectorPatience = std::chrono::seconds(60);

// Waits for `done` with a bound; true when it came.
inline bool eventually(const std::function<bool()>& done, std::chrono::seconds bound = kInspectorPatience) {
  const auto deadline = Clock::now() + bound;
  while (!done()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// A loopback port that nobody listens on now.
inline int free_port() {
  const int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(s, reinterpret_cast<sockaddr*>(&address), sizeof(address));
  socklen_t length = sizeof(address);
  getsockname(s, reinterpret_cast<sockaddr*>(&address), &length);
  close(s);
  return ntohs(address.sin_port);
}

// Starts `program` with this process's environment and, when `port` is not
// 0, its pages open to the inspector on that port; its process id, or -1.
inline pid_t spawn_inspectable(const std::string& program, int port) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  if (port != 0) env.push_back("WEBKIT_INSPECTOR_HTTP_SERVER=127.0.0.1:" + std::to_string(port));
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string arg0 = program;
  char* argv[] = {arg0.data(), nullptr};
  pid_t pid = -1;
  if (posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, envp.data()) != 0) return -1;
  return pid;
}

class PageInspector {
 public:
  explicit PageInspector(int port) : port_(port), session_(soup_session_new()) {}
  ~PageInspector() {
    if (socket_ != nullptr) g_object_unref(socket_);
    g_object_unref(session_);
  }

  // Connects to the page at `url` ("quorraveline://localhost/index.html").
  bool connect(const std::string& url) {
    std::string socket_path;
    eventually([&] {
      socket_path = socket_of(url);
      return !socket_path.empty();
    });
    if (socket_path.empty()) {
      std::fprintf(stderr, "no inspectable target shows %s\n", url.c_str());
      return false;
    }
    SoupMessage* message = soup_message_new("GET", ("ws://127.0.0.1:" + std::to_string(port_) + socket_path).c_str());
    soup_session_websocket_connect_async(
        session_, message, nullptr, nullptr, G_PRIORITY_DEFAULT, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          auto* self = static_cast<PageInspector*>(data);
          GError* failure = nullptr;
          self->socket_ = soup_session_websocket_connect_finish(SOUP_SESSION(source), result, &failure);
          if (failure != nullptr) {
            std::fprintf(stderr, "inspector socket: %s\n", failure->message);
            g_error_free(failure);
          }
          self->connecting_done_ = true;
        },
        this);
    spin([&] { return connecting_done_; });
    g_object_unref(message);
    if (socket_ == nullptr) return false;
    soup_websocket_connection_set_max_incoming_payload_size(socket_, 0);
    g_signal_connect(socket_, "message", G_CALLBACK(+[](SoupWebsocketConnection*, gint, GBytes* bytes, gpointer data) {
                       gsize size = 0;
                       const char* text = static_cast<const char*>(g_bytes_get_data(bytes, &size));
                       static_cast<PageInspector*>(data)->inbox_.push_back(
                           json::parse(std::string(text, size), nullptr, false));
                     }),
                     this);
    // A page target announces the target to send its messages to.
    spin([&] {
      for (const json& m : inbox_) {
        if (m.value("method", "") == "Target.targetCreated") {
          target_ = m["params"]["targetInfo"]["targetId"].get<std::string>();
          return true;
        }
      }
      return false;
    }, std::chrono::seconds(10));
    return true;
  }

  // The value of a script expression in the page; null when it failed.
  json evaluate(const std::string& expression) {
    const int id = ++next_id_;
    json inner = {{"id", id},
                  {"method", "Runtime.evaluate"},
                  {"params", {{"expression", expression}, {"returnByValue", true}}}};
    json outer = inner;
    if (!target_.empty()) {
      outer = {{"id", ++next_id_},
               {"method", "Target.sendMessageToTarget"},
               {"params", {{"targetId", target_}, {"message", inner.dump()}}}};
    }
    soup_websocket_connection_send_text(socket_, outer.dump().c_str());
    json answer;
    spin([&] {
      for (const json& m : inbox_) {
        json reply = m;
        if (m.value("method", "") == "Target.dispatchMessageFromTarget") {
          reply = json::parse(m["params"]["message"].get<std::string>(), nullptr, false);
        }
        if (reply.is_object() && reply.value("id", -1) == id) {
          answer = reply;
          return true;
        }
      }
      return false;
    });
    if (!answer.contains("result") || !answer["result"].contains("result")) return nullptr;
    return answer["result"]["result"].value("value", json(nullptr));
  }

  // Waits until the expression is true in the page.
  bool until(const std::string& expression) {
    return eventually([&] { return evaluate(expression) == true; });
  }

 private:
  void spin(const std::function<bool()>& done, std::chrono::seconds bound = kInspectorPatience) {
    const auto deadline = Clock::now() + bound;
    while (!done() && Clock::now() < deadline) {
      if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }

  // The socket path of the inspectable target showing `url`, from the
  // server's list of targets.
  std::string socket_of(const std::string& url) {
    // The list is a small HTML page; curl fetches it.
    std::string page;
    if (FILE* out = popen(("curl -s --max-time 5 http://127.0.0.1:" + std::to_string(port_) + "/").c_str(), "r")) {
      char buffer[4096];
      for (std::size_t n; (n = fread(buffer, 1, sizeof(buffer), out)) > 0;) page.append(buffer, n);
      pclose(out);
    }
    const auto at = page.find(">" + url + "<");
    if (at == std::string::npos) return {};
    const auto socket = page.find("/socket/", at);
    if (socket == std::string::npos) return {};
    return page.substr(socket, page.find('\'', socket) - socket);
  }

  int port_;
  SoupSession* session_;
  SoupWebsocketConnection* socket_ = nullptr;
  bool connecting_done_ = false;
  std::vector<json> inbox_;
  std::string target_;
  int next_id_ = 0;
};

}  // namespace inspector
