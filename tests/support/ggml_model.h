// Bytes laid out like a ggml speech model, for tests that fetch, find, check
// or load one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

namespace velatone::testing {

// A small whole model (f16 weights unless `ftype` says otherwise, `n_mels`
// mel bands, widths of 32, one layer each side, whisper's contexts and
// vocabulary size): the header, a zero filter table, a vocabulary of the
// blank token and at most one filler token that brings the file to `size`
// bytes (or the fewest the other parts take), then every tensor whisper.cpp
// makes for it, zeros.
std::string ggml_model_bytes(size_t size = 0, int32_t ftype = 1, int32_t n_mels = 80);

// Where the first tensor's header begins in ggml_model_bytes(0, ftype,
// n_mels): its number of dimensions, name length and type as 32-bit values
// (it is "encoder.positional_embedding", f32 [32, 1500]).
size_t ggml_tensor_header_at(int32_t n_mels = 80);

// The model `prefix` (a ggml model's header, filters and vocabulary, and no
// tensors) with every tensor whisper.cpp makes for its header appended,
// zeros; `fill` (may be empty) is then given each tensor's name and data.
std::string with_zero_tensors(std::string prefix,
                              const std::function<void(const std::string& name, char* data)>& fill = {});

// whisper.cpp's own test model (../shared/models/for-tests-ggml-tiny.bin, a
// header, filters and vocabulary without tensors) made whole with tensors in
// 4-bit blocks, zeros but for three values that end every decoding at once:
// it loads and decodes nothing. Written once per process; "" when the shared folder is absent.
std::filesystem::path zero_tiny_model();

// A model made from the same test model (its vocabulary and filters, one
// f16 layer each side, zeros elsewhere) whose decoder writes the same
// tokens in every window whatever the audio: "<|0.00|> Hello.<|0.02|><|0.02|>"
// and the end, so every pass moves the window on by 20 ms. Written once per
// process; "" when the shared folder is absent.
std::filesystem::path step_model();

// The same with the first segment closed at 0.62 s, as whisper.cpp forces
// an early first timestamp where a model hears nothing (quiet or noise), and
// the rest of the window left open: "<|0.00|> Hello.<|0.62|><|0.62|> After
// the quiet." and the end, so every pass moves the window on by 0.62 s and
// what follows is heard only by a pass that decodes its window whole.
// Written once per process; "" when the shared folder is absent.
std::filesystem::path early_close_model();

// The shared script model (stand_in_models.h) changed to end its script
// after the second sentence without closing it: "<|0.00|> Good morning
// ... budget.<|4.00|><|4.00|> The numbers ... late." and the end, so every
// pass keeps one closed segment and moves on by 4 s, as a sound model does
// when a window ends inside a segment. Written once per process; "" when
// the shared folder is absent.
std::filesystem::path open_segment_model();

}  // namespace velatone::testing
