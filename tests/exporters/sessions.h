// Small session records for the export tests.
#pragma once

#include <string>

#include "common/json.h"

namespace velatone::testing {

inline Json segment(const std::string& speaker, double start, double end, const std::string& text) {
  Json s = Json::object();
  s["start"] = start;
  s["end"] = end;
  s["speaker"] = speaker;
  s["text"] = text;
  return s;
}

// A record with the fields every export reads and no segments.
inline Json empty_session(const std::string& title = "Standup", const std::string& created = "2026-03-05T14:07:59") {
  Json s = Json::object();
  s["id"] = "0123456789";
  s["title"] = title;
  s["created"] = created;
  s["duration"] = 97.0;
  s["status"] = "done";
  s["speakers"] = Json::object();
  s["segments"] = Json::array();
  return s;
}

// Two speakers, one pause of more than a minute between their lines.
inline Json standup() {
  Json s = empty_session();
  s["speakers"] = {{"S0", "Speaker 1"}, {"S1", "Speaker 2"}};
  s["segments"] = Json::array({segment("S0", 0.0, 4.2, "Hello."), segment("S1", 95.0, 97.0, "Back.")});
  return s;
}

// A long meeting: `lines` segments of ordinary speech among four speakers,
// with a long pause every fiftieth line.
inline Json long_session(int lines) {
  Json s = empty_session("Quarterly planning review");
  s["speakers"] = {{"S0", "Alice Martin"}, {"S1", "Bob Okafor"}, {"S2", "Chen Wei"}, {"S3", "Dana Ruiz"}};
  s["summary"] = {{"text", "We agreed on the roadmap.\nBudget review moves to Friday.\nHiring stays frozen."}};
  Json segs = Json::array();
  double t = 0.0;
  for (int i = 0; i < lines; ++i) {
    std::string text = "Line " + std::to_string(i) +
                       ": so the next thing on the list is the rollout plan for the new onboarding flow, and I think "
                       "we should check the numbers with finance before Friday.";
    segs.push_back(segment("S" + std::to_string(i % 4), t, t + 5.5, text));
    t += (i % 50 == 49) ? 120.0 : 6.0;
  }
  s["segments"] = segs;
  s["duration"] = t;
  return s;
}

}  // namespace velatone::testing
