// Export speed on the route benchmark's three-hour session: the same record
// of 4,500 lines, as the export route reads it from its file.
#include <benchmark/benchmark.h>

#include "common/json.h"
#include "exporters/docx.h"
#include "exporters/pdf.h"
#include "exporters/professional.h"
#include "exporters/text.h"
#include "records.h"

namespace {

using velatone::Json;

// The function-local static reads and parses the record on the first call only, so all four
// benchmarks share one session and none of them times the parsing.
const Json& three_hours() {
  static const Json session = velatone::parse_json(
      velatone::json_file_text(velatone::bench::three_hour_record()));
  return session;
}

// The exporter is a template argument, so each instantiation is a benchmark function of its own;
// an exporter fits only with the signature std::string(const Json&).
template <std::string (*Export)(const Json&)>
void export_three_hours(benchmark::State& state) {
  const Json& s = three_hours();
  size_t bytes = 0;
  for (auto _ : state) {
    std::string out = Export(s);
    bytes = out.size();
    // Without this the compiler could drop work whose result is never read.
    benchmark::DoNotOptimize(out);
  }
  // A plain counter: the size of the last export, not a sum over iterations.
  state.counters["bytes"] = static_cast<double>(bytes);
}

BENCHMARK(export_three_hours<velatone::exporters::to_txt>)->Name("to_txt/4500_lines")->Unit(benchmark::kMillisecond);
BENCHMARK(export_three_hours<velatone::exporters::to_docx>)->Name("to_docx/4500_lines")->Unit(benchmark::kMillisecond);
BENCHMARK(export_three_hours<velatone::exporters::to_pdf>)->Name("to_pdf/4500_lines")->Unit(benchmark::kMillisecond);
BENCHMARK(export_three_hours<velatone::exporters::to_professional_pdf>)
    ->Name("to_professional_pdf/4500_lines")
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
