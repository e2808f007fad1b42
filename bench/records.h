// Session records for benchmarks: a meeting transcript of a given length.
#pragma once

#include <cstdio>
#include <filesystem>
#include <iterator>
#include <random>
#include <string>

#include "common/files.h"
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

// The three-hour session that the route and export benchmarks both time:
// 4,500 lines.
inline constexpr const char* THREE_HOURS_ID = "0000abcdef";
inline Json three_hour_record() { return transcript_record(THREE_HOURS_ID, "2026-12-31T10:00:00", 4500); }

// Writes `count` records of `lines` lines into their session folders under
// `data` (ids and creation times differ); returns one record's size in bytes.
inline size_t write_sessions(const std::filesystem::path& data, int count, int lines) {
  const std::string text = json_file_text(transcript_record("ID________", "CREATED____________", lines));
  for (int i = 0; i < count; ++i) {
    char id[16], created[32];
    std::snprintf(id, sizeof id, "%010x", 0x1000000 + i * 7919);
    std::snprintf(created, sizeof created, "2026-%02d-%02dT%02d:%02d:00", 1 + i % 12, 1 + i % 28, i % 24, i % 60);
    std::string body = text;
    body.replace(body.find("ID________"), 10, id);
    body.replace(body.find("ID________"), 10, id);
    body.replace(body.find("CREATED____________"), 19, created);
    std::filesystem::create_directories(data / id);
    replace_file(data / id / "session.json", body);
  }
  return text.size();
}

}  // namespace velatone::bench
