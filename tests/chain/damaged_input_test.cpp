// Damaged and hostile input on the real backend program and the stand-in
// models: audio whose header lies or whose samples are not numbers, and
// models whose sizes would overrun the libraries' buffers or stop them as
// they run. Each job ends with a clear error (or a sound transcript) and the
// backend serves on.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "engine/store/audio.h"
#include "running_backend.h"
#include "support/ggml_model.h"
#include "support/temp_dir.h"
#include "support/wav.h"

namespace velatone::testing {
namespace {

namespace fs = std::filesystem;

// The process's peak resident memory in bytes (VmHWM), 0 when unknown.
uint64_t peak_memory(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
  return 0;
}

// The job's error message, "" when there is none.
std::string error_of(const Json& record) {
  auto it = record.find("error");
  return it != record.end() && it->is_string() ? it->get<std::string>() : "";
}

class DamagedInput : public StandInBackendTest {
 protected:
  // The first `seconds` of the meeting recording, as samples.
  std::vector<float> meeting(double seconds) {
    std::vector<float> samples = engine::read_audio(meeting_wav());
    samples.resize(std::min(samples.size(), static_cast<size_t>(seconds * engine::SR)));
    return samples;
  }

  // Uploads `wav` as a recording of its own and waits for its job's record.
  Json transcribe(const std::string& wav, const std::string& group) {
    const std::string sid = backend().upload(wav, group);
    if (sid.empty()) return nullptr;
    return backend().wait_settled(sid);
  }
};

// Headers claiming 1 Hz, 4 Hz or 1,024 channels once made the backend take
// gigabytes for a few bytes; a header no recording has is refused, and a
// rare but real one (8 kHz telephone audio in 8 channels) is read.
TEST_F(DamagedInput, LyingAudioHeadersEndTheirJobsInBoundedMemory) {
  const fs::path telephone = dir_.path() / "telephone.wav";
  write_wav(telephone, std::vector<float>(8 * 8000 * 2, 0.0f), 8000, 8);
  Json kept = transcribe(read_bytes(telephone), "telephone");
  ASSERT_TRUE(kept.is_object());
  EXPECT_EQ(kept["status"], "done") << kept.dump();
  EXPECT_EQ(kept["duration"], 2.0);

  // Measured from here: the program with its speaker models loaded.
  const uint64_t before = peak_memory(backend().pid());
  ASSERT_GT(before, 0u);
  const std::pair<const char*, const char*> files[] = {
      {"wav-claiming-1-hz.wav", "a sample rate of 1 Hz"},
      {"flac-claiming-4-hz.flac", "a sample rate of 4 Hz"},
      {"wav-with-1024-channels.wav", "1024 channels"},
  };
  std::vector<std::string> sids;
  for (const auto& [name, why] : files) sids.push_back(backend().upload(read_bytes(fuzz_input("audio", name)), name));
  for (size_t i = 0; i < sids.size(); ++i) {
    SCOPED_TRACE(files[i].first);
    ASSERT_FALSE(sids[i].empty());
    Json s = backend().wait_settled(sids[i]);
    ASSERT_TRUE(s.is_object()) << "the backend stopped answering";
    EXPECT_EQ(s["status"], "error") << s.dump();
    const std::string error = error_of(s);
    EXPECT_EQ(error.rfind("Could not read the audio file ", 0), 0u) << error;
    EXPECT_NE(error.find(std::string("audio.wav (") + files[i].second), std::string::npos) << error;
  }
  const uint64_t after = peak_memory(backend().pid());
  RecordProperty("peak_memory_growth_kb", std::to_string((after - before) >> 10));
  EXPECT_LT(after - before, uint64_t{100} << 20) << "peak memory grew from " << (before >> 20) << " MB to "
                                                 << (after >> 20) << " MB";
}

// One NaN in a float recording once turned speech into a line of "!": it
// is read as silence, and the transcript is the one of the clean recording.
TEST_F(DamagedInput, ANaNSampleLeavesTheTranscriptAsItIs) {
  const std::vector<float> clean = meeting(20.0);
  std::vector<float> damaged = clean;
  damaged[8 * engine::SR + 123] = std::numeric_limits<float>::quiet_NaN();
  write_wav(dir_.path() / "clean.wav", clean, engine::SR, 1, WavSamples::float32);
  write_wav(dir_.path() / "damaged.wav", damaged, engine::SR, 1, WavSamples::float32);
  Json want = transcribe(read_bytes(dir_.path() / "clean.wav"), "clean");
  Json got = transcribe(read_bytes(dir_.path() / "damaged.wav"), "damaged");
  ASSERT_TRUE(want.is_object() && got.is_object());
  ASSERT_EQ(want["status"], "done") << want.dump();
  EXPECT_EQ(got["status"], "done") << got.dump();
  EXPECT_FALSE(want["segments"].empty());
  EXPECT_EQ(got["segments"], want["segments"]);
  EXPECT_EQ(got["speakers"], want["speakers"]);
}

// Models whose sizes would overrun a buffer of whisper.cpp or the speaker
// library, or whose header makes whisper.cpp take more memory than any
// machine has, or whose graphs give other widths than they declare: each
// ends the job with an error naming the file (and the key), and the backend
// serves the next request and transcribes the next recording.
TEST_F(DamagedInput, ADamagedModelEndsTheJobNamingItAndTheBackendServesOn) {
  const fs::path models = dir_.path() / "models";
  const fs::path speech = models / "whisper-large-v3-turbo" / "ggml-large-v3-turbo.bin";
  const fs::path voice = models / "nemo_en_titanet_small.onnx";
  const fs::path segmentation = models / "sherpa-onnx-pyannote-segmentation-3-0" / "model.onnx";
  const std::string speech_header = "Could not load the speech model " + speech.string() + ": its header gives ";
  const std::string beyond = ", more than twice the largest published model's ";
  // A speaker model is named with how to replace it.
  const std::string damaged = "The speaker model file \"";
  struct Case {
    fs::path slot;
    std::string corpus, file;
    std::string error;  // the start of the job's error
  } cases[] = {
      {speech, "speech_model", "one-mel-band.bin",
       "Could not load the speech model " + speech.string() + ": its 1 mel bands are not"},
      {speech, "speech_model", "tensor-of-nine-dimensions.bin",
       "Could not load the speech model " + speech.string() + ": its vocabulary lacks the blank token"},
      {speech, "speech_model", "audio-layers-2e7.bin", speech_header + "n_audio_layer 20000000" + beyond + "32"},
      {speech, "speech_model", "text-layers-2e7.bin", speech_header + "n_text_layer 20000000" + beyond + "32"},
      {speech, "speech_model", "both-layer-counts-2e9.bin", speech_header + "n_audio_layer 2000000000" + beyond + "32"},
      {speech, "speech_model", "audio-context-2e9-one-tensor.bin",
       speech_header + "n_audio_ctx 2000000000" + beyond + "1500"},
      {speech, "speech_model", "widths-2-30-one-head.bin", speech_header + "n_audio_state 1073741824" + beyond + "1280"},
      {speech, "speech_model", "widths-and-heads-1e9.bin", speech_header + "n_audio_state 1000000000" + beyond + "1280"},
      {speech, "speech_model", "no-tensors.bin",
       "Could not load the speech model " + speech.string() + ": it holds none of the "},
      // Within every bound of the header, yet fatal to whisper.cpp while it
      // decodes: refused where a check can tell, else its job process ends.
      {speech, "speech_model", "text-context-2.bin",
       "Could not load the speech model " + speech.string() + ": its text context (2 tokens) is too small to decode"},
      {speech, "speech_model", "vocabulary-of-51866-on-n-vocab-51865.bin",
       "Could not load the speech model " + speech.string() + ": its vocabulary lists 51866 tokens"},
      {speech, "speech_model", "language-tokens-134.bin",
       "Could not load the speech model " + speech.string() + ": its vocabulary (51900 tokens) has more language tokens"},
      {speech, "speech_model", "alignment-on-audio-context-10.bin",
       "Could not load the speech model " + speech.string() + ": its audio context (10) is too small for the word alignment"},
      {speech, "speech_model", "text-layers-64.bin",
       "The speech model " + speech.string() + " stopped the transcription (it ended with signal "},
      {voice, "speaker_model", "output-dim-1000-on-80-wide-model.onnx",
       damaged + voice.string() + "\" is damaged (it cannot be used: its metadata has \"output_dim\" \"1000\""},
      {voice, "speaker_model", "output-dim-100000000-on-80-wide-model.onnx",
       damaged + voice.string() + "\" is damaged (it cannot be used: its metadata has \"output_dim\" \"100000000\""},
      {voice, "speaker_model_trial", "embedding-8000-wide-declared-80.onnx",
       damaged + voice.string() +
           "\" is damaged (it cannot be used: its output \"embs\" is 8000 wide where its metadata has \"output_dim\" 80"},
      {voice, "speaker_model_trial", "embedding-40-wide-declared-80.onnx",
       damaged + voice.string() +
           "\" is damaged (it cannot be used: its output \"embs\" is 40 wide where its metadata has \"output_dim\" 80"},
      {segmentation, "speaker_model_trial", "segmentation-1-wide-declared-7.onnx",
       damaged + segmentation.string() +
           "\" is damaged (it cannot be used: its output \"y\" gives 1 classes a frame where its metadata has "
           "\"num_classes\" 7"},
      {segmentation, "speaker_model_trial", "segmentation-field-shift-1.onnx",
       damaged + segmentation.string() + "\" is damaged (it cannot be used: its output \"y\" gives 589 frames a window"},
      {segmentation, "speaker_model_trial", "segmentation-window-2147483647.onnx",
       damaged + segmentation.string() +
           "\" is damaged (it cannot be used: its metadata has \"window_size\" \"2147483647\" where the speaker "
           "library needs a whole number from 16000 to 320000"},
  };
  const fs::path speech_wav = dir_.path() / "speech.wav";
  write_wav(speech_wav, meeting(10.0));
  const std::string wav = read_bytes(speech_wav);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const fs::path good = fs::read_symlink(c.slot);
    fs::remove(c.slot);
    fs::copy_file(fuzz_input(c.corpus, c.file), c.slot);
    Json s = transcribe(wav, c.file);
    ASSERT_TRUE(s.is_object()) << "the backend stopped answering";
    EXPECT_EQ(s["status"], "error") << s.dump();
    const std::string error = error_of(s);
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
    fs::remove(c.slot);
    fs::create_symlink(good, c.slot);
  }
  Json list = backend().get_json("/api/sessions");
  EXPECT_TRUE(list.is_array() || list.is_object()) << "the backend stopped answering";
  // With the models whole again, the same recording is transcribed.
  Json s = transcribe(wav, "whole");
  ASSERT_TRUE(s.is_object());
  EXPECT_EQ(s["status"], "done") << s.dump();
}

// A speech model whose every pass ends 20 ms into its window cannot hold a
// job: the third pass of each window decodes a whole window and moves on by
// all of it, the activity log says so once, so the meeting takes at most
// three times the passes a sound model takes, and the job is done.
TEST_F(DamagedInput, AModelThatMovesTwentyMillisecondsAPassCannotHoldTheJob) {
  const fs::path step = step_model();
  if (step.empty()) GTEST_SKIP() << "the shared test model is absent";
  const fs::path speech = dir_.path() / "models" / "whisper-large-v3-turbo" / "ggml-large-v3-turbo.bin";
  fs::remove(speech);
  fs::copy_file(step, speech);
  Json s = transcribe(read_bytes(meeting_wav()), "step");
  ASSERT_TRUE(s.is_object());
  EXPECT_EQ(s["status"], "done") << s.dump();
  size_t hellos = 0;
  for (const Json& line : s["segments"]) {
    std::istringstream words(line["text"].get<std::string>());
    for (std::string w; words >> w; ++hellos) EXPECT_EQ(w, "Hello.") << line.dump();
  }
  // 64.6 s of meeting, some of it silence (three windows at most for a
  // sound model): three passes a window, one "Hello." each.
  EXPECT_GE(hellos, 1u);
  EXPECT_LE(hellos, 9u);
  const std::vector<Json> told = backend().log_events("recogniser_crawling");
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0]["reason"], "short passes");
  EXPECT_EQ(told[0]["passes"], 2);
  EXPECT_EQ(told[0]["seconds"], 0.04);
}

}  // namespace
}  // namespace velatone::testing
