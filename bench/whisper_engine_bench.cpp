// Two tables, with a model of tiny.en's dimensions and a take of three
// seconds:
//
// 1. WhisperEngine::transcribe against a bare whisper.cpp recognition (fresh
//    state, whisper_full_with_state, segment texts, state freed) with the
//    same parameters, model and audio, interleaved in one process.
//
// 2. The application's recognition (WhisperEngine::transcribe, its thread
//    rule) alone and beside one busy loop per processor online, the loops
//    in this program's session and in a session of their own (as a build
//    started from a terminal runs beside an application started from the
//    desktop; Linux shares the processors between sessions first), against
//    one thread on the same take. The recognising processes of this program
//    differ only in how whisper.cpp's OpenMP threads wait for each other: as
//    the application sets it up (nothing in the environment), and with the
//    environment fixing it (the application then leaves it alone): sleep at
//    once (OMP_WAIT_POLICY=passive), spin 10000 rounds (GOMP_SPINCOUNT=10000)
//    and the OpenMP runtime's own default, as the application ran before
//    (GOMP_SPINCOUNT=300000). They take turns, round after round.
//
//   whisper_engine_bench [pairs] [rounds]
//       (default 5 timed pairs per thread count in 1, 5 rounds in 2)
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "testmodel.h"
#include "whisper_engine/recognition.h"
#include "whisper_engine/whisper_engine.h"

namespace {

using Clock = std::chrono::steady_clock;
using whisper_engine::RecognitionCalls;
using whisper_engine::WhisperEngine;

long g_processors = 0;

std::vector<float> three_seconds() {
  std::vector<float> samples(3 * whisper_engine::kSampleRate);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const double t = static_cast<double>(i) / whisper_engine::kSampleRate;
    samples[i] = static_cast<float>(0.2 * std::sin(2 * M_PI * 220 * t) * std::sin(2 * M_PI * 3 * t) +
                                    0.05 * std::sin(2 * M_PI * 1375 * t));
  }
  return samples;
}

std::string bare(const WhisperEngine& engine, const std::vector<float>& samples, int threads) {
  const whisper_full_params params = whisper_engine::recognition_params(RecognitionCalls{}, engine, nullptr, threads);
  whisper_state* state = whisper_init_state(engine.context.get());
  std::string text;
  if (whisper_full_with_state(engine.context.get(), state, params, samples.data(), static_cast<int>(samples.size())) == 0) {
    for (int i = 0; i < whisper_full_n_segments_from_state(state); ++i) {
      text += whisper_full_get_segment_text_from_state(state, i);
    }
  }
  whisper_free_state(state);
  return text;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

testmodel::Spec tiny_spec() {
  testmodel::Spec spec;
  spec.dims = testmodel::kTiny;
  spec.phrase = {" The", " quick", " brown", " fox", " jumps", " over", " the", " lazy", " dog", "."};
  return spec;
}

// The model of tiny.en's dimensions, its file name in `name`; none (with the
// error on standard error) when it does not load.
std::optional<WhisperEngine> load_tiny(std::string& name) {
  const auto path = testmodel::ensure(tiny_spec(), testmodel::build_dir(), "tiny.en-shaped");
  name = path.filename().string();
  auto loaded = WhisperEngine::load(path.string());
  if (!loaded) {
    std::fprintf(stderr, "%s\n", loaded.error().c_str());
    return std::nullopt;
  }
  return std::move(loaded).value();
}

// --- table 2: the processes that recognise, and the busy loops -----------

constexpr const char* kServe = "--serve";

// Runs in a process of its own: loads the model, says "ready", then for each
// line read ("app" or "1") recognises the take with the application's thread
// rule or with one thread and answers "<ms> <text>".
int serve() {
  std::string name;
  const auto engine = load_tiny(name);
  if (!engine) return 1;
  const std::vector<float> samples = three_seconds();
  RecognitionCalls one_thread;
  one_thread.online_processors = [] { return 2L; };
  std::printf("ready\n");
  std::fflush(stdout);
  char line[64];
  while (std::fgets(line, sizeof line, stdin) != nullptr) {
    const bool app = std::strncmp(line, "app", 3) == 0;
    const auto start = Clock::now();
    auto text = app ? engine->transcribe(samples, std::nullopt)
                    : whisper_engine::transcribe_with(one_thread, *engine, samples, std::nullopt);
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    std::printf("%.1f %s\n", ms, text ? text->c_str() : ("error: " + text.error()).c_str());
    std::fflush(stdout);
  }
  return 0;
}

// This program again in the serving role, with OMP_WAIT_POLICY and
// GOMP_SPINCOUNT taken out of its environment and `extra` (if any) put in.
class Server {
 public:
  explicit Server(const char* extra) {
    int to[2], from[2];
    if (::pipe(to) != 0 || ::pipe(from) != 0) throw std::runtime_error("pipe failed");
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      if (std::strncmp(*e, "OMP_WAIT_POLICY=", 16) != 0 && std::strncmp(*e, "GOMP_SPINCOUNT=", 15) != 0) env.push_back(*e);
    }
    if (extra != nullptr) env.push_back(extra);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      ::dup2(to[0], 0);
      ::dup2(from[1], 1);
      ::close(to[0]), ::close(to[1]), ::close(from[0]), ::close(from[1]);
      char* argv[] = {const_cast<char*>("whisper_engine_bench"), const_cast<char*>(kServe), nullptr};
      ::execve("/proc/self/exe", argv, envp.data());
      ::_exit(127);
    }
    ::close(to[0]);
    ::close(from[1]);
    to_ = ::fdopen(to[1], "w");
    from_ = ::fdopen(from[0], "r");
    if (reply() != "ready") throw std::runtime_error("a recognising process did not start");
  }
  ~Server() {
    std::fclose(to_);  // the server ends at the end of its input
    std::fclose(from_);
    ::waitpid(pid_, nullptr, 0);
  }

  // Milliseconds of one recognition ("app": the application's thread rule,
  // "1": one thread); its text in `text`.
  double recognise(const char* threads, std::string& text) {
    std::fprintf(to_, "%s\n", threads);
    std::fflush(to_);
    const std::string answer = reply();
    const auto space = answer.find(' ');
    if (space == std::string::npos) throw std::runtime_error("a recognising process ended");
    text = answer.substr(space + 1);
    return std::stod(answer.substr(0, space));
  }

 private:
  std::string reply() {
    char line[512];
    if (std::fgets(line, sizeof line, from_) == nullptr) return "";
    std::string answer(line);
    if (!answer.empty() && answer.back() == '\n') answer.pop_back();
    return answer;
  }

  pid_t pid_ = -1;
  FILE* to_ = nullptr;
  FILE* from_ = nullptr;
};

// `count` processes that spin until they are killed (as `sh -c 'while :; do
// :; done'` does), in this program's session or together in one of their
// own.
class BusyLoops {
 public:
  BusyLoops(long count, bool own_session) {
    if (own_session) {
      // The first loop leads the new session and starts the others in it.
      group_ = start_loop([count] {
        if (::setsid() < 0) ::_exit(1);
        for (long i = 1; i < count; ++i) start_loop([] {});
      });
    } else {
      for (long i = 0; i < count; ++i) pids_.push_back(start_loop([] {}));
    }
  }
  ~BusyLoops() {
    if (group_ > 0) {
      ::kill(-group_, SIGKILL);
      ::waitpid(group_, nullptr, 0);
    }
    for (pid_t pid : pids_) ::kill(pid, SIGKILL);
    for (pid_t pid : pids_) ::waitpid(pid, nullptr, 0);
  }

 private:
  // A child that ends with its parent, runs `first` and then spins.
  template <typename First>
  static pid_t start_loop(First first) {
    const pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      first();
      volatile unsigned long spins = 0;
      for (;;) spins = spins + 1;
    }
    return pid;
  }

  pid_t group_ = -1;
  std::vector<pid_t> pids_;
};

// Table 2. Returns false when a recognition said something unexpected.
bool wait_table(int rounds, long online, int rule, const std::string& expected) {
  Server app(nullptr);                          // as the application runs
  Server passive("OMP_WAIT_POLICY=passive");    // sleep at once
  Server short_spin("GOMP_SPINCOUNT=10000");    // spin 10000 rounds
  Server spinning("GOMP_SPINCOUNT=300000");     // the OpenMP runtime's default
  struct Job {
    const char* label;
    Server* server;
    const char* threads;
  };
  const Job jobs[] = {{"application", &app, "app"},
                      {"sleep at once", &passive, "app"},
                      {"spin 10000", &short_spin, "app"},
                      {"runtime default", &spinning, "app"},
                      {"one thread", &app, "1"}};
  constexpr int kJobs = 5, kApp = 0, kSpinning = 3, kOne = 4;
  constexpr int kAlone = 0, kLoops = 1, kLoopsElsewhere = 2;
  std::vector<double> times[3][kJobs];  // [alone, loops here, loops in a session of their own][job]
  bool agreed = true;
  std::string text;
  for (const Job& job : jobs) job.server->recognise(job.threads, text);  // warm-up
  for (int load = kAlone; load <= kLoopsElsewhere; ++load) {
    std::optional<BusyLoops> busy;
    if (load != kAlone) busy.emplace(online, load == kLoopsElsewhere);
    for (int round = 0; round < rounds; ++round) {
      for (int k = 0; k < kJobs; ++k) {
        // Each round starts one job later, and every other round runs them
        // backwards, so that no job always follows the same one.
        const int shifted = (k + round) % kJobs;
        const int j = round % 2 ? kJobs - 1 - shifted : shifted;
        times[load][j].push_back(jobs[j].server->recognise(jobs[j].threads, text));
        if (text != expected) {
          std::fprintf(stderr, "a recognition said \"%s\"\n", text.c_str());
          agreed = false;
        }
      }
    }
  }

  double m[3][kJobs];
  for (int load = kAlone; load <= kLoopsElsewhere; ++load)
    for (int j = 0; j < kJobs; ++j) m[load][j] = median(times[load][j]);
  std::printf("\nthe application's recognition (rule: %d threads) alone and beside %ld busy loops, in this session\n"
              "and in a session of their own, %d rounds, medians, ms; ratios against the runtime's default alone\n"
              "and against one thread beside the loops\n",
              rule, online, rounds);
  std::printf("%-16s %8s %8s %8s %9s %9s %9s\n", "waiting", "alone", "loops", "elsewhere", "alone/d", "loops/1",
              "else/1");
  for (int j = 0; j < kJobs; ++j) {
    std::printf("%-16s %8.0f %8.0f %8.0f %9.3f %9.2f %9.2f\n", jobs[j].label, m[kAlone][j], m[kLoops][j],
                m[kLoopsElsewhere][j], m[kAlone][j] / m[kAlone][kSpinning], m[kLoops][j] / m[kLoops][kOne],
                m[kLoopsElsewhere][j] / m[kLoopsElsewhere][kOne]);
  }
  std::printf("beside the loops: the application's threads take %.2fx (loops here) and %.2fx (elsewhere) the time\n"
              "of one thread (at most 1)\n",
              m[kLoops][kApp] / m[kLoops][kOne], m[kLoopsElsewhere][kApp] / m[kLoopsElsewhere][kOne]);
  std::printf("alone: %.3fx the time with the runtime's default (at most 1.05)\n",
              m[kAlone][kApp] / m[kAlone][kSpinning]);
  return agreed;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], kServe) == 0) return serve();
  const int pairs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;

  std::string model_name;
  const auto loaded = load_tiny(model_name);
  if (!loaded) return 1;
  const WhisperEngine& engine = *loaded;
  const std::vector<float> samples = three_seconds();

  const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
  const int rule = whisper_engine::thread_count(online);
  std::printf("model %s, 3 s take, %d timed pairs per row, %ld processors online (rule: %d threads)\n",
              model_name.c_str(), pairs, online, rule);
  std::printf("%-10s %12s %12s %8s\n", "threads", "wrapper ms", "bare ms", "ratio");

  struct Row {
    const char* label;
    int threads;
  };
  std::string last_text;
  const std::string rule_label = "rule " + std::to_string(rule);
  for (const Row& row : {Row{"1", 1}, Row{"2", 2}, Row{"4", 4}, Row{rule_label.c_str(), rule}}) {
    // The wrapper reaches `threads` through the thread rule: one processor more.
    g_processors = row.threads + 1;
    RecognitionCalls calls;
    calls.online_processors = [] { return g_processors; };

    std::vector<double> wrapped, plain;
    std::string wrapped_text, plain_text;
    for (int i = -1; i < pairs; ++i) {  // the first pair warms up
      for (int side = 0; side < 2; ++side) {
        const bool wrapper_first = (i + 2) % 2 == 0;
        const bool wrapper = (side == 0) == wrapper_first;
        const auto start = Clock::now();
        if (wrapper) {
          auto text = whisper_engine::transcribe_with(calls, engine, samples, std::nullopt);
          wrapped_text = text ? *text : "error: " + text.error();
        } else {
          plain_text = bare(engine, samples, row.threads);
        }
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        if (i >= 0) (wrapper ? wrapped : plain).push_back(ms);
      }
    }
    const double w = median(wrapped), p = median(plain);
    std::printf("%-10s %12.1f %12.1f %8.3f\n", row.label, w, p, w / p);
    if (wrapped_text.empty() || plain_text.find(wrapped_text) == std::string::npos) {
      std::fprintf(stderr, "the two recognitions disagree: \"%s\" and \"%s\"\n", wrapped_text.c_str(),
                   plain_text.c_str());
      return 1;
    }
    last_text = wrapped_text;
  }
  std::printf("both said: \"%s\"\n", last_text.c_str());
  try {
    return wait_table(rounds, online, rule, last_text) ? 0 : 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
}
