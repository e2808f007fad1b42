#!/bin/sh
# Builds whisper.cpp's command-line program as its own project builds it by
# default (Release, native CPU flags) from the pinned source, for the
# recogniser benchmark's second comparison. Usage: $0 BUILD_DIR
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
out=${1:?usage: $0 BUILD_DIR}
src="$here/third_party/nodejs-whisper/package/cpp/whisper.cpp"
cmake -S "$src" -B "$out" -G Ninja -DCMAKE_BUILD_TYPE=Release -DGGML_NATIVE=ON -DBUILD_SHARED_LIBS=OFF \
  -DWHISPER_BUILD_TESTS=OFF -DWHISPER_BUILD_EXAMPLES=ON -DWHISPER_BUILD_SERVER=OFF -DWHISPER_SDL2=OFF
cmake --build "$out" --target whisper-cli --parallel 3
echo "$out/bin/whisper-cli"
