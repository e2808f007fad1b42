// Export speed on a three-hour transcript of 1,800 lines.
#include <benchmark/benchmark.h>

#include "exporters/docx.h"
#include "exporters/pdf.h"
#include "exporters/professional.h"
#include "exporters/sessions.h"
#include "exporters/text.h"

namespace {

using velatone::Json;

const Json& three_hours() {
  static const Json session = velatone::testing::long_session(1800);
  return session;
}

template <std::string (*Export)(const Json&)>
void export_three_hours(benchmark::State& state) {
  const Json& s = three_hours();
  size_t bytes = 0;
  for (auto _ : state) {
    std::string out = Export(s);
    bytes = out.size();
    benchmark::DoNotOptimize(out);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}

BENCHMARK(export_three_hours<velatone::exporters::to_txt>)->Name("to_txt/1800_lines")->Unit(benchmark::kMillisecond);
BENCHMARK(export_three_hours<velatone::exporters::to_docx>)->Name("to_docx/1800_lines")->Unit(benchmark::kMillisecond);
BENCHMARK(export_three_hours<velatone::exporters::to_pdf>)->Name("to_pdf/1800_lines")->Unit(benchmark::kMillisecond);
BENCHMARK(export_three_hours<velatone::exporters::to_professional_pdf>)
    ->Name("to_professional_pdf/1800_lines")
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
