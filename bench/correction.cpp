// Correcting a three-hour transcript: 1,800 lines of 15 words (27,000
// words) against 40 glossary terms and 12 attendees.
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "accuracy/correct.h"

namespace {

using velatone::Json;

// Ordinary words that make up nearly all of the transcript. Some overlap with the glossary, such
// as "cluster" with "Redis Cluster", so not every resemblance comes from a mishearing.
const char* const WORDS[] = {
    "the", "we", "and", "so", "that", "is", "it", "to", "of", "a", "in", "you", "for", "on", "this",
    "with", "have", "be", "are", "not", "but", "what", "all", "were", "when", "there", "can", "an",
    "your", "which", "their", "said", "if", "do", "will", "each", "about", "how", "up", "out", "them",
    "then", "she", "many", "some", "would", "other", "into", "has", "more", "two", "like", "time",
    "see", "way", "could", "people", "than", "first", "been", "call", "who", "now", "find", "long",
    "down", "day", "did", "get", "come", "made", "may", "part", "over", "new", "sound", "take",
    "only", "little", "work", "know", "place", "year", "live", "back", "give", "most", "very",
    "after", "thing", "just", "name", "good", "sentence", "think", "great", "where", "help",
    "through", "much", "before", "line", "right", "too", "mean", "old", "any", "same", "tell",
    "boy", "follow", "came", "want", "show", "also", "around", "form", "three", "small", "set",
    "put", "end", "does", "another", "well", "large", "must", "big", "even", "such", "because",
    "turn", "here", "why", "ask", "went", "men", "read", "need", "land", "different", "home",
    "us", "move", "try", "kind", "hand", "picture", "again", "change", "off", "play", "spell",
    "air", "away", "animal", "house", "point", "page", "letter", "mother", "answer", "found",
    "study", "still", "learn", "should", "budget", "quarter", "release", "customer", "roadmap",
    "deadline", "meeting", "project", "schedule", "deploy", "server", "cluster", "database",
    "feature", "testing", "migration", "contract", "invoice", "marketing", "hiring", "review",
};

// The adjacent literals join with nothing between them, so the comma and blank closing each one
// are needed: without them "RabbitMQ" and "GraphQL" would become one term.
const char* const GLOSSARY =
    "Kubernetes, PostgreSQL, Terraform, Grafana, Prometheus, Elasticsearch, Kafka, RabbitMQ, "
    "GraphQL, TypeScript, DataLake, Snowflake, Databricks, Airflow, Jenkins, Ansible, "
    "OpenTelemetry, Istio, Envoy, Redis Cluster, MongoDB Atlas, Google BigQuery, Amazon Redshift, "
    "Azure Synapse, Power BI, Tableau, Looker Studio, dbt Cloud, Fivetran, Segment, Amplitude, "
    "Mixpanel, Salesforce, HubSpot, Zendesk, Confluence, Jira Service, Okta Workforce, "
    "Cloudflare Workers, Vercel Edge";

// Full names of two or three words, separated by commas. The mishearings contain some of them
// whole and others by first name alone.
const char* const ATTENDEES =
    "Siobhan O'Sullivan, Nguyen Van Anh, Priyanka Raghunathan, Bartholomew Fitzgerald, "
    "Magdalena Kowalczyk, Oluwaseun Adeyemi, Joaquin Castellanos, Ingrid Johansson, "
    "Dmitri Volkov, Xiomara Delacroix, Thandiwe Mokoena, Kenji Watanabe";

// Mishearings that the transcript contains now and then.
const char* const MISHEARD[] = {
    "kubernetis", "post gress", "terra form", "graphana", "prometheus", "elastic search", "kafka",
    "rabbit mq", "data lake", "snow flake", "data bricks", "air flow", "shivon", "priyanka",
    "bartholomew fitzgerald", "magdalena kowalchik", "joaquin castellanos", "ingrid johanson",
    "dmitri volkov", "kenji watanabe", "big query", "red shift", "tablo", "hub spot",
};

Json transcript() {
  // The fixed seed gives the same transcript on every run, so timings and the correction count can
  // be compared. Adding, removing or reordering a draw below changes all the text after it.
  std::mt19937 rng(12345);
  Json segments = Json::array();
  for (int line = 0; line < 1800; ++line) {
    std::string text;
    int words = 0;
    while (words < 15) {
      if (!text.empty()) text += ' ';
      // About one pick in 40 is a mishearing. It counts as two words whatever its length, so a
      // line that stands at 14 can end with a count of 16.
      if (rng() % 40 == 0) {
        text += MISHEARD[rng() % std::size(MISHEARD)];
        words += 2;
      } else {
        text += WORDS[rng() % std::size(WORDS)];
        ++words;
      }
      // About one pick in nine gets a mark, a comma twice as often as a full stop, so words also
      // meet the corrector with punctuation attached.
      if (rng() % 9 == 0) text += (rng() % 3 == 0) ? "." : ",";
    }
    segments.push_back({{"start", line * 6.0}, {"end", line * 6.0 + 5.5}, {"speaker", "S" + std::to_string(line % 5)},
                        {"text", text}});
  }
  return segments;
}

void BM_CorrectThreeHourTranscript(benchmark::State& state) {
  const Json original = transcript();
  size_t corrections = 0;
  for (auto _ : state) {
    // Each pass gets its own copy of the transcript, so nothing the call does to its argument can
    // reach the next pass. The copy is made while the timer is stopped and stays out of the
    // result.
    state.PauseTiming();
    Json segments = original;
    state.ResumeTiming();
    // Building the two Json texts is part of the timed work, and so is freeing records and
    // segments at the end of the pass.
    Json records = velatone::accuracy::correct_segments(segments, Json(GLOSSARY), Json(ATTENDEES));
    corrections = records.size();
    benchmark::DoNotOptimize(records);
  }
  // Shows the count of the last pass, which tells whether a change in speed came with a change in
  // the corrections found.
  state.counters["corrections"] = static_cast<double>(corrections);
}
BENCHMARK(BM_CorrectThreeHourTranscript)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
