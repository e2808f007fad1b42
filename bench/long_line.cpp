// One transcript line of many words (a monologue with no pause of two
// seconds): pattern scans and the correction of the line must grow linearly
// with its length. Run with 8,000 to 64,000 words and compare the times.
#include <benchmark/benchmark.h>

#include <string>

#include "accuracy/correct.h"
#include "common/regex.h"

namespace {

std::string line_of(size_t words) {
  const char* const pool[] = {"we", "shipped", "the", "caf\u00e9", "release", "on", "Kubernetis", "and",
                              "post", "gress", "then", "talked", "about", "\u00fcbermorgen"};
  std::string out;
  for (size_t i = 0; i < words; ++i) {
    if (i) out += ' ';
    out += pool[i % (sizeof pool / sizeof *pool)];
  }
  return out;
}

void BM_FindAllWords(benchmark::State& state) {
  const std::string text = line_of(static_cast<size_t>(state.range(0)));
  const velatone::Regex word(R"(\S+)");
  for (auto _ : state) benchmark::DoNotOptimize(word.find_all(text));
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_FindAllWords)->RangeMultiplier(2)->Range(8000, 64000)->Unit(benchmark::kMillisecond)->Complexity();

void BM_CorrectLongLine(benchmark::State& state) {
  const std::string text = line_of(static_cast<size_t>(state.range(0)));
  const std::vector<std::string> terms = {"Kubernetes", "PostgreSQL", "Terraform"};
  for (auto _ : state) benchmark::DoNotOptimize(velatone::accuracy::correct_text(text, terms));
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_CorrectLongLine)->RangeMultiplier(2)->Range(8000, 64000)->Unit(benchmark::kMillisecond)->Complexity();

}  // namespace

BENCHMARK_MAIN();
