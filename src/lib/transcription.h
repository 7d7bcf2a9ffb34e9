// The speech model kept loaded in the background, and the thread that turns
// each finished take into text.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/shell.h"

// Texts of a transcription that cannot find its model.
inline constexpr const char* UNKNOWN_MODEL = "Unknown model";
inline constexpr const char* MODEL_NOT_DOWNLOADED = "Model not downloaded. Open Quorraveline and download it.";
inline constexpr const char* INVALID_MODEL_PATH = "Invalid model path";

// Loads the active model on a background thread when its file is present and
// it is not the loaded one already. Returns at once; never fails towards the
// caller.
void preload_active_model(const platform::AppHandle& app);

// The body of the preload thread: loads the model `id` from `path` into the
// engine slot unless it is loaded already.
void model_preload_thread(const platform::AppHandle& app, const std::string& id, const std::string& path);

// Starts the transcription thread for one take (mono, 16 kHz, at least one
// sample) and returns at once. The thread shows the transcribing state,
// loads the active model when needed, recognises the take, posts the text to
// the main thread for pasting and ends the cycle.
void stop_and_transcribe(const platform::AppHandle& app, std::vector<float> samples);

// The body of the transcription thread.
void transcription_thread(const platform::AppHandle& app, std::vector<float> samples);

// "transcribe: {id} {ms} ms for {seconds:.2}s audio ({speed:.2}x realtime)"
// for a take of `samples` samples at 16 kHz recognised in `ms` milliseconds.
std::string timing_line(const std::string& id, long long ms, std::size_t samples);
