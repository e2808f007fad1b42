/*
 * Reassigns the lines of barely heard speakers to their neighbours and then merges adjacent lines
 * of one speaker. fold_ghosts first checks each line through read_line and adds up talk time per
 * speaker, then picks ghosts from the quietest upwards, relabels a copy of the lines and joins
 * them in a last pass. The lines and their parsed counterparts share one index throughout, until
 * the joining shortens the list.
 */
#include "engine/speakers/ghosts.h"

#include <algorithm>
#include <cmath>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/ordered_map.hpp>

#include "common/text.h"

namespace velatone::engine::detail {

namespace {

// One line's fields as fold_ghosts reads them.
struct Line {
  double start, end;
  std::string speaker;
};

Line read_line(const Json& line) {
  auto field = [&line](const char* key) -> const Json& {
    auto it = line.is_object() ? line.find(key) : line.end();
    if (it == line.end()) throw std::invalid_argument(std::string("a transcript line has no ") + key);
    return *it;
  };
  // The text is checked although Line does not keep it, because the joining step later reads it as
  // a string.
  const Json &start = field("start"), &end = field("end"), &speaker = field("speaker"), &text = field("text");
  if (!start.is_number() || !end.is_number() || !speaker.is_string() || !text.is_string())
    throw std::invalid_argument("a transcript line has a value of the wrong kind");
  return {start.get<double>(), end.get<double>(), speaker.get<std::string>()};
}

}  // namespace

Json fold_ghosts(const Json& segments, long max_speakers) {
  if (!segments.is_array()) throw std::invalid_argument("the transcript lines are not a list");
  std::vector<Line> lines;
  lines.reserve(segments.size());
  nlohmann::ordered_map<std::string, double> talk;  // in order of first line
  for (const Json& segment : segments) {
    lines.push_back(read_line(segment));
    const Line& l = lines.back();
    auto it = talk.find(l.speaker);
    if (it == talk.end())
      talk.emplace(l.speaker, l.end - l.start);
    else
      it->second += l.end - l.start;
  }

  std::vector<std::pair<std::string, double>> quietest(talk.begin(), talk.end());
  std::stable_sort(quietest.begin(), quietest.end(),
                   [](const auto& a, const auto& b) { return a.second < b.second; });
  std::set<std::string> ghosts;
  for (const auto& [speaker, seconds] : quietest) {
    // With 300, 200, 12 and 5 seconds and a maximum of 2, the speakers with 5 and 12 become ghosts
    // and the loop stops at two left. The order is ascending, so the first speaker at the limit
    // rules out the rest.
    if (static_cast<long>(quietest.size() - ghosts.size()) <= max_speakers || seconds >= GHOST_SECONDS) break;
    ghosts.insert(speaker);
  }
  // If everyone were a ghost, there would be no line left to take a speaker from; past this point
  // `kept` has at least one entry.
  if (ghosts.empty() || ghosts.size() == quietest.size()) return segments;

  std::vector<size_t> kept;
  for (size_t i = 0; i < lines.size(); ++i)
    if (!ghosts.contains(lines[i].speaker)) kept.push_back(i);

  Json relabelled = segments;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (!ghosts.contains(lines[i].speaker)) continue;
    size_t best = kept.front();
    double best_gap = INFINITY;
    for (size_t j : kept) {
      // For a ghost line from 10 to 11, a line ending at 9.5 has a gap of 0.5 and one starting at
      // 11.2 has 0.2, so the latter wins.
      const double gap = std::min(std::fabs(lines[i].end - lines[j].start), std::fabs(lines[j].end - lines[i].start));
      if (gap < best_gap) {
        best_gap = gap;
        best = j;
      }
    }
    relabelled[i]["speaker"] = lines[best].speaker;
  }

  Json out = Json::array();
  for (Json& line : relabelled) {
    if (!out.empty()) {
      Json& last = out.back();
      // The gap is measured from the end of the line as joined so far, so a run of lines can
      // collapse into one. After an end at 4.0, a start at 5.9 joins and one at 6.0 does not;
      // overlapping lines give a negative gap and join.
      if (last["speaker"] == line["speaker"] &&
          line["start"].get<double>() - last["end"].get<double>() < GHOST_JOIN_GAP) {
        last["text"] = text::strip(last["text"].get<std::string>() + " " + line["text"].get<std::string>());
        last["end"] = line["end"];
        continue;
      }
    }
    out.push_back(std::move(line));
  }
  return out;
}

}  // namespace velatone::engine::detail
