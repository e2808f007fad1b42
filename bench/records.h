// Session records for benchmarks: a meeting transcript of a given length.
#pragma once

#include <iterator>
#include <random>
#include <string>

#include "common/json.h"

namespace velatone::bench {

// A "done" record of `lines` lines of 14 words, 2.4 s apart, four speakers;
// the same words for the same arguments.
inline Json transcript_record(const std::string& id, const std::string& created, int lines) {
  static const char* const words[] = {"so", "the", "budget", "for", "next", "quarter", "is", "what", "we",
                                      "agreed", "on", "and", "I", "think", "deadline", "release", "customer"};
  std::mt19937 rng(7);
  Json segments = Json::array();
  for (int i = 0; i < lines; ++i) {
    std::string text;
    for (int w = 0; w < 14; ++w) text += std::string(w ? " " : "") + words[rng() % std::size(words)];
    segments.push_back({{"start", i * 2.4}, {"end", i * 2.4 + 2.31}, {"speaker", "S" + std::to_string(i % 4)},
                        {"text", text + "."}});
  }
  return {{"id", id}, {"title", "Weekly planning " + id}, {"created", created}, {"duration", lines * 2.4},
          {"status", "done"}, {"speakers", {{"S0", "Ana"}, {"S1", "Bo"}, {"S2", "Cy"}, {"S3", "Speaker 4"}}},
          {"segments", segments}, {"error", nullptr}, {"glossary", {"Kubernetes"}}, {"attendees", {"Ana", "Bo"}}};
}

}  // namespace velatone::bench
