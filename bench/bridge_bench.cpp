// Cost of reading what a page posts (processor time, median of several
// rounds), as ratios measured in one run:
// - read_page_message on one object of 10,000 and 80,000 keys, against the
//   library's own ordered reader (which looks every key up in the keys
//   before it) and against its sorted reader; growth from 10,000 to 80,000
//   keys shows how each scales (8 for a linear cost, 64 for a square one);
// - the largest message allowed, one text and small keys, against the
//   library's sorted reader.
#include <algorithm>
#include <cstdio>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/bridge.h"

namespace {

volatile std::size_t sink;

// The processor time of this process: on a shared, busy machine it tells
// the work apart from the waiting.
double cpu_ms() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) * 1e-6;
}

double median_ms(int rounds, const std::function<void()>& work) {
  std::vector<double> times;
  for (int r = 0; r < rounds; ++r) {
    const double start = cpu_ms();
    work();
    times.push_back(cpu_ms() - start);
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

std::string keys_message(int keys) {
  std::string text = R"({"cmd":"get_status","args":{)";
  for (int i = 0; i < keys; ++i) text += (i ? ",\"" : "\"") + std::to_string(i) + "\":0";
  return text + "}}";
}

struct Costs {
  double ours;
  double ordered;
  double sorted;
};

// `ordered_rounds` 0 leaves the ordered reader out.
Costs measure(const std::string& text, int rounds, int ordered_rounds) {
  Costs c{};
  c.ours = median_ms(rounds, [&] { sink = platform::read_page_message(text)->size(); });
  if (ordered_rounds > 0) {
    c.ordered = median_ms(ordered_rounds, [&] { sink = nlohmann::ordered_json::parse(text).size(); });
  }
  c.sorted = median_ms(rounds, [&] { sink = nlohmann::json::parse(text).size(); });
  return c;
}

}  // namespace

int main() {
  const Costs small = measure(keys_message(10'000), 9, 3);
  const Costs large = measure(keys_message(80'000), 9, 1);
  for (const auto& [keys, c] : {std::pair{10'000, small}, std::pair{80'000, large}}) {
    std::printf("%d keys: read_page_message %.1f ms; ordered reader %.1f ms (ratio %.2f); sorted reader %.1f ms "
                "(ratio %.2f)\n",
                keys, c.ours, c.ordered, c.ours / c.ordered, c.sorted, c.ours / c.sorted);
  }
  std::printf("growth from 10,000 to 80,000 keys: read_page_message %.1f, ordered reader %.1f, sorted reader %.1f\n",
              large.ours / small.ours, large.ordered / small.ordered, large.sorted / small.sorted);

  const std::string head = R"({"cmd":"greet","args":{"name":")";
  const std::string text_message = head + std::string(platform::kMaxMessageBytes - head.size() - 3, 'x') + "\"}}";
  const Costs text = measure(text_message, 9, 0);
  std::printf("largest message, one text (%zu bytes): read_page_message %.1f ms; sorted reader %.1f ms (ratio %.2f)\n",
              text_message.size(), text.ours, text.sorted, text.ours / text.sorted);
  std::string keys = keys_message(0);
  keys.resize(keys.size() - 2);
  for (int i = 0; keys.size() + 16 < platform::kMaxMessageBytes; ++i) {
    keys += (i ? ",\"" : "\"") + std::to_string(i) + "\":0";
  }
  keys += "}}";
  const Costs many = measure(keys, 9, 0);
  std::printf("largest message, small keys (%zu bytes): read_page_message %.1f ms; sorted reader %.1f ms "
              "(ratio %.2f)\n",
              keys.size(), many.ours, many.sorted, many.ours / many.sorted);
  return 0;
}
