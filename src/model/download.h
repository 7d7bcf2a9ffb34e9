// Download of a catalogue model into the models folder.
//
// The body is streamed into "<file>.part" and renamed to the model file once
// complete; each received chunk sends "model-download-progress" with the
// model's id and the share received in percent, and a final 100 follows the
// rename.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "model/catalog.h"
#include "platform/shell.h"
#include "util/result.h"

namespace model {

// Where the download goes and what it trusts. The application always uses
// the defaults: MODEL_BASE_URL, HTTPS only, the system's certificate store.
// The tests point it at their own servers on the loopback interface.
struct DownloadOptions {
  std::string base_url;   // in place of MODEL_BASE_URL when not empty
  std::string ca_file;    // trust only the authorities in this file when not empty
  bool allow_http = false;  // accept plain http, for the request and its redirects
  long stall_seconds = 60;  // a transfer under 1 KB/s for this long fails
  std::uint64_t max_body_mb = 0;  // in place of max_body_mb(model) when not 0
};

// How large a model's body may grow before the download stops it, in MiB:
// twice the catalogue's size plus 16. The catalogue's sizes are rounded (by
// under half a MiB) and a file republished upstream may have grown; twice is
// far above both, and still stops a body without length that never ends
// long before it fills a disk.
std::uint64_t max_body_mb(const ModelInfo& model);

// The share of `total` bytes that `received` bytes make, in whole percent:
// halves round away from zero, capped at 255. `total` must not be 0.
std::uint8_t progress_percent(std::uint64_t received, std::uint64_t total);

// Downloads the model with this catalogue id on the calling thread and
// returns when the file is in place or the download has failed. A model
// whose file exists already succeeds at once without a request; one that
// this process is downloading already gets that download's outcome once it
// ends, without a request of its own.
util::Result<void> download_model_now(const platform::AppHandle& app, const std::string& id,
                                      const DownloadOptions& options = {});

// How many calls are waiting for the outcome of a download that another
// call of this process runs.
std::size_t downloads_waited_for();

using DownloadDone = std::function<void(util::Result<void>)>;

// Starts the download on a thread of its own and returns at once; `done`
// runs on that thread with the outcome.
void download_model(platform::AppHandle app, std::string id, DownloadDone done, DownloadOptions options = {});

}  // namespace model
