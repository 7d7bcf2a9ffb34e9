/*
 * Starts named detached threads whose bodies run inside catch-all handlers, so an escaping
 * exception prints one line to standard error instead of terminating the process.
 */
#include "util/thread.h"

#include <cstdio>
#include <exception>
#include <string>
#include <thread>
#include <utility>

namespace util {

Result<void> spawn_detached(std::string_view what, std::function<void()> body) {
  try {
    std::thread([name = std::string(what), body = std::move(body)] {
      try {
        body();
      } catch (const std::exception& e) {
        std::fprintf(stderr, "%s thread ended by a failure: %s\n", name.c_str(), e.what());
      } catch (...) {
        std::fprintf(stderr, "%s thread ended by a failure\n", name.c_str());
      }
    }).detach();
  } catch (const std::exception& e) {
    // std::thread signals that it could not create a thread by throwing, and this turns that into
    // an error text.
    return err(std::string("Could not start a thread: ") + e.what());
  }
  return {};
}

}  // namespace util
