// The whole transcription chain of the backend program on the stand-in
// models: a recording part uploaded over loopback goes through the queue,
// sherpa-onnx diarization, whisper.cpp recognition and assembly into a saved
// transcript, which the exports then render. The speech model decodes a
// fixed script whatever the audio; the speaker models tell a low voice from a
// high one, so the lines must follow the recording's known turns.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include "engine/store/audio.h"
#include "running_backend.h"
#include "support/ggml_model.h"
#include "support/temp_dir.h"
#include "support/wav.h"

namespace velatone::testing {
namespace {

namespace fs = std::filesystem;

const std::vector<std::string> SCRIPT = {
    "Good morning everyone, let us start with the budget.", "The numbers look fine but the order was late.",
    "I can call the supplier this afternoon.",              "Please send a short summary to the team.",
    "The printer on the second floor is broken.",           "See you next week.",
};

struct Turn {
  double start, end;
  std::string voice;
};

// meeting-turns.txt: "start end voice" per line, "#" starts a comment.
std::vector<Turn> meeting_turns() {
  std::vector<Turn> out;
  std::ifstream in(shared_dir() / "fixtures" / "meeting-turns.txt");
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    Turn t;
    fields >> t.start >> t.end >> t.voice;
    out.push_back({t.start, t.end, t.voice.substr(0, 1)});
  }
  return out;
}

// Whether `text` is one or more whole sentences of `sentences`.
bool made_of(std::string text, const std::vector<std::string>& sentences) {
  while (!text.empty()) {
    if (text.front() == ' ') {
      text.erase(0, 1);
      continue;
    }
    bool found = false;
    for (const std::string& sentence : sentences)
      if (text.rfind(sentence, 0) == 0) {
        text.erase(0, sentence.size());
        found = true;
        break;
      }
    if (!found) return false;
  }
  return true;
}

bool made_of_script(const std::string& text) { return made_of(text, SCRIPT); }

// How far a line may reach into the other voice's turns, in seconds: a
// speaker change moves to the nearest sentence edge, up to two words away.
constexpr double SLACK = 1.5;

double overlap(double a0, double a1, double b0, double b1) { return std::max(0.0, std::min(a1, b1) - std::max(a0, b0)); }

// Checks the lines against the turns and returns which speaker id each voice
// was given: every line belongs to the voice whose turn it overlaps most and
// reaches into the other voice's turns by at most SLACK; each voice has one
// speaker id; every turn has a line.
std::map<std::string, std::string> check_lines(const Json& record, const std::vector<Turn>& turns, double total) {
  std::map<std::string, std::string> speaker_of;
  std::set<size_t> turns_with_lines;
  const Json& segments = record.at("segments");
  EXPECT_FALSE(segments.empty());
  std::string all_text;
  double last_start = -1;
  for (const Json& line : segments) {
    const double start = line.at("start"), end = line.at("end");
    const std::string speaker = line.at("speaker"), text = line.at("text");
    SCOPED_TRACE(std::to_string(start) + "-" + std::to_string(end) + " " + speaker + ": " + text);
    EXPECT_GE(start, last_start) << "lines out of time order";
    EXPECT_LT(start, end);
    EXPECT_GE(start, 0.0);
    EXPECT_LE(end, total);
    last_start = start;
    all_text += (all_text.empty() ? "" : " ") + text;
    EXPECT_TRUE(record.at("speakers").contains(speaker)) << "speaker without a name";
    size_t best = 0;
    for (size_t i = 1; i < turns.size(); ++i)
      if (overlap(start, end, turns[i].start, turns[i].end) > overlap(start, end, turns[best].start, turns[best].end))
        best = i;
    if (overlap(start, end, turns[best].start, turns[best].end) <= 0) {
      ADD_FAILURE() << "the line lies in no turn";
      continue;
    }
    double other = 0;
    for (const Turn& t : turns)
      if (t.voice != turns[best].voice) other += overlap(start, end, t.start, t.end);
    EXPECT_LE(other, SLACK) << "the line reaches " << other << " s into the other voice's turns";
    turns_with_lines.insert(best);
    auto [it, added] = speaker_of.emplace(turns[best].voice, speaker);
    EXPECT_EQ(it->second, speaker) << "voice " << turns[best].voice << " has two speaker ids";
  }
  EXPECT_EQ(turns_with_lines.size(), turns.size()) << "a turn has no line: " << segments.dump();
  // The lines read the script's sentences whole, though a speaker change
  // may fall inside one.
  EXPECT_TRUE(made_of_script(all_text)) << all_text;
  return speaker_of;
}

// The order in which a job goes through its stages.
const std::vector<std::string> STAGES = {"Waiting", "Loading audio", "Finding speech and speakers", "Transcribing",
                                         "Checking who said each line"};

using MeetingChain = StandInBackendTest;

TEST_F(MeetingChain, TwoVoicesBecomeTwoSpeakersWhoseLinesFollowTheTurns) {
  const std::vector<Turn> turns = meeting_turns();
  ASSERT_EQ(turns.size(), 10u);
  const std::string wav = read_bytes(meeting_wav());
  const double total = 64.6;

  const std::string sid = backend().upload(wav, "meeting", 1, 0.0);
  ASSERT_FALSE(sid.empty());
  std::vector<std::string> stages;
  Json s = backend().wait_settled(sid, std::chrono::seconds(240), [&](const Json& p) {
    const std::string stage = p.value("stage", "");
    if (stages.empty() || stages.back() != stage) stages.push_back(stage);
  });
  ASSERT_TRUE(s.is_object());
  ASSERT_EQ(s["status"], "done") << s.dump();
  EXPECT_EQ(s["duration"], 64.6);
  ASSERT_EQ(s["speakers"].size(), 2u) << s["speakers"].dump();
  EXPECT_EQ(s["speakers"], Json::parse(R"({"S0": "Speaker 1", "S1": "Speaker 2"})"));
  const auto voices = check_lines(s, turns, total);
  ASSERT_EQ(voices.size(), 2u);
  EXPECT_NE(voices.at("A"), voices.at("B"));
  EXPECT_EQ(voices.at("A"), "S0") << "the first voice to speak is the first speaker";
  expect_lines(backend().progress_lines(sid), SPEECH_JOB_LINES);
  // Stages seen while polling come in the job's order.
  size_t at = 0;
  for (const std::string& stage : stages) {
    while (at < STAGES.size() && STAGES[at] != stage) ++at;
    EXPECT_LT(at, STAGES.size()) << "stage " << stage << " out of order";
  }

  // Every export answers with its type, as a download named after the title.
  struct Export {
    const char* fmt;
    const char* type;
    const char* magic;
    const char* extension;
  };
  for (const Export& e : {Export{"txt", "text/plain", "", ".txt"},
                          Export{"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document",
                                 "PK", ".docx"},
                          Export{"pdf", "application/pdf", "%PDF", ".pdf"},
                          Export{"professional", "application/pdf", "%PDF", ".pdf"}}) {
    SCOPED_TRACE(e.fmt);
    auto r = backend().client().Get("/api/sessions/" + sid + "/export/" + e.fmt);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->get_header_value("Content-Type").rfind(e.type, 0), 0u) << r->get_header_value("Content-Type");
    const std::string disposition = r->get_header_value("Content-Disposition");
    EXPECT_EQ(disposition.rfind("attachment", 0), 0u) << disposition;
    EXPECT_NE(disposition.find(e.extension), std::string::npos) << disposition;
    EXPECT_EQ(r->body.rfind(e.magic, 0), 0u);
    EXPECT_GT(r->body.size(), 200u);
    if (std::string(e.fmt) == "txt") {
      EXPECT_NE(r->body.find(s["segments"][0]["text"].get<std::string>()), std::string::npos) << r->body;
    }
  }

  // The same audio as the recording's second part: each voice keeps its id.
  const std::string sid2 = backend().upload(wav, "meeting", 2, total);
  ASSERT_FALSE(sid2.empty());
  ASSERT_NE(sid2, sid);
  Json s2 = backend().wait_settled(sid2);
  ASSERT_TRUE(s2.is_object());
  ASSERT_EQ(s2["status"], "done") << s2.dump();
  EXPECT_EQ(s2["speakers"].size(), 2u) << s2["speakers"].dump();
  EXPECT_EQ(check_lines(s2, turns, total), voices);

  // Transcribed again as one speaker: every line is that speaker's.
  auto r = backend().client().Post("/api/sessions/" + sid2 + "/retranscribe", R"({"num_speakers": 1})",
                                   "application/json");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  Json s3 = backend().wait_settled(sid2);
  ASSERT_TRUE(s3.is_object());
  ASSERT_EQ(s3["status"], "done") << s3.dump();
  ASSERT_EQ(s3["speakers"].size(), 1u) << s3["speakers"].dump();
  const std::string only = s3["speakers"].begin().key();
  double last = -1;
  std::string all_text;
  for (const Json& line : s3["segments"]) {
    EXPECT_EQ(line["speaker"], only) << line.dump();
    all_text += (all_text.empty() ? "" : " ") + line["text"].get<std::string>();
    EXPECT_GE(line["start"].get<double>(), last);
    EXPECT_LE(line["end"].get<double>(), total);
    last = line["start"];
  }
  EXPECT_FALSE(s3["segments"].empty());
  EXPECT_TRUE(made_of_script(all_text)) << all_text;
}

// A speech model that leaves the last segment of every pass open keeps one
// closed segment a pass and moves on by 4 s, as a sound model does where a
// window ends inside speech; one that closes its first segment at 0.62 s,
// as whisper.cpp makes a model do over quiet or noise, and leaves the rest
// open moves on by 0.62 s. Each pass starts where the one before it
// stopped, and a window's third pass decodes a whole window, the open
// segment too: no turn of the meeting is lost to the first, and the second's
// open text is kept (its three words are too few to cover every turn).
TEST_F(MeetingChain, AModelThatLeavesEveryPassOpenKeepsEveryTurn) {
  struct Case {
    const char* name;
    fs::path model;
    std::vector<std::string> sentences;  // what the lines are made of
    std::string kept;                    // text the lines must hold
    bool every_turn;                     // every turn has lines over half of it
    double whole_at;                     // where the first window's third pass starts
  } cases[] = {
      {"open at 4 s", open_segment_model(), SCRIPT, "The numbers look fine but the order was late.", true, 8.0},
      {"closed at 0.62 s", early_close_model(), {"Hello.", "After the quiet."}, "After the quiet.", false, 1.24},
  };
  const std::vector<Turn> turns = meeting_turns();
  ASSERT_EQ(turns.size(), 10u);
  const fs::path speech = dir_.path() / "models" / "whisper-large-v3-turbo" / "ggml-large-v3-turbo.bin";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.model.empty());
    fs::remove(speech);
    fs::copy_file(c.model, speech);
    const size_t told_before = backend().log_events("recogniser_crawling").size();
    const std::string sid = backend().upload(read_bytes(meeting_wav()), c.name);
    ASSERT_FALSE(sid.empty());
    const Json s = backend().wait_settled(sid);
    ASSERT_TRUE(s.is_object());
    ASSERT_EQ(s["status"], "done") << s.dump();
    std::string all_text;
    for (const Json& line : s["segments"]) all_text += (all_text.empty() ? "" : " ") + line["text"].get<std::string>();
    EXPECT_TRUE(made_of(all_text, c.sentences)) << all_text;
    EXPECT_NE(all_text.find(c.kept), std::string::npos) << all_text;
    for (const Turn& t : turns) {
      if (!c.every_turn) break;
      double heard = 0;
      for (const Json& line : s["segments"]) heard += overlap(line["start"], line["end"], t.start, t.end);
      EXPECT_GE(heard, (t.end - t.start) / 2)
          << "the turn " << t.start << "-" << t.end << " is lost: " << s["segments"].dump();
    }
    const std::vector<Json> told = backend().log_events("recogniser_crawling");
    ASSERT_EQ(told.size(), told_before + 1);
    EXPECT_EQ(told.back()["seconds"], c.whole_at) << "the first window's third pass";
  }
}

TEST_F(MeetingChain, EmptyAndSilentRecordingsEndWithoutSpeech) {
  struct Case {
    const char* name;
    std::vector<float> samples;
  };
  for (const Case& c : {Case{"empty", {}}, Case{"silent", std::vector<float>(3 * 16000, 0.0f)}}) {
    SCOPED_TRACE(c.name);
    const fs::path file = dir_.path() / (std::string(c.name) + ".wav");
    write_wav(file, c.samples);
    const std::string sid = backend().upload(read_bytes(file), c.name);
    ASSERT_FALSE(sid.empty());
    Json s = backend().wait_settled(sid);
    ASSERT_TRUE(s.is_object());
    EXPECT_EQ(s["status"], "done") << s.dump();
    EXPECT_EQ(s["segments"], Json::array());
    EXPECT_EQ(s["speakers"], Json::object());
    EXPECT_EQ(s["duration"], c.samples.size() / 16000.0);
    expect_lines(backend().progress_lines(sid), NO_SPEECH_JOB_LINES);
  }
}

}  // namespace
}  // namespace velatone::testing
