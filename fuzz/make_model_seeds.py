#!/usr/bin/python3
"""Writes the model seeds of the fuzz corpora that cannot be written by hand:
whole ggml speech models and damaged ones (corpus/speech_model*/), and
speaker models whose graphs give other widths than they declare
(corpus/speaker_model*/). Needs Debian's python3-onnx and python3-numpy.
Run from the fuzz folder: ./make_model_seeds.py"""
import os
import struct

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

HERE = os.path.dirname(os.path.abspath(__file__))
CORPUS = os.path.join(HERE, "corpus")

# ggml types: f32, f16, q4_0 and their sizes (bytes per block, values per block).
F32, F16, Q4_0 = 0, 1, 2
TYPE_SIZE = {F32: (4, 1), F16: (2, 1), Q4_0: (18, 32)}
FTYPE_WEIGHTS = {1: F16, 2: Q4_0}


def whisper_tensors(h):
    """The tensors whisper.cpp makes for header h, as (name, shape, type)."""
    w, a, t = FTYPE_WEIGHTS[h["ftype"]], h["n_audio_state"], h["n_text_state"]
    out = [("encoder.positional_embedding", [a, h["n_audio_ctx"]], F32),
           ("encoder.conv1.weight", [3, h["n_mels"], a], F16), ("encoder.conv1.bias", [1, a], F32),
           ("encoder.conv2.weight", [3, a, a], F16), ("encoder.conv2.bias", [1, a], F32),
           ("encoder.ln_post.weight", [a], F32), ("encoder.ln_post.bias", [a], F32)]

    def mlp(p, s):
        out.extend([(p + "mlp_ln.weight", [s], F32), (p + "mlp_ln.bias", [s], F32),
                    (p + "mlp.0.weight", [s, 4 * s], w), (p + "mlp.0.bias", [4 * s], F32),
                    (p + "mlp.2.weight", [4 * s, s], w), (p + "mlp.2.bias", [s], F32)])

    def attention(p, ln, attn, s):
        out.extend([(p + ln + ".weight", [s], F32), (p + ln + ".bias", [s], F32),
                    (p + attn + ".query.weight", [s, s], w), (p + attn + ".query.bias", [s], F32),
                    (p + attn + ".key.weight", [s, s], w),
                    (p + attn + ".value.weight", [s, s], w), (p + attn + ".value.bias", [s], F32),
                    (p + attn + ".out.weight", [s, s], w), (p + attn + ".out.bias", [s], F32)])

    for i in range(h["n_audio_layer"]):
        mlp("encoder.blocks.%d." % i, a)
        attention("encoder.blocks.%d." % i, "attn_ln", "attn", a)
    out += [("decoder.positional_embedding", [t, h["n_text_ctx"]], F32),
            ("decoder.token_embedding.weight", [t, h["n_vocab"]], w),
            ("decoder.ln.weight", [t], F32), ("decoder.ln.bias", [t], F32)]
    for i in range(h["n_text_layer"]):
        p = "decoder.blocks.%d." % i
        mlp(p, t)
        attention(p, "attn_ln", "attn", t)
        attention(p, "cross_attn_ln", "cross_attn", t)
    return out


SMALL = dict(n_vocab=51865, n_audio_ctx=1500, n_audio_state=32, n_audio_head=1, n_audio_layer=1,
             n_text_ctx=448, n_text_state=32, n_text_head=1, n_text_layer=1, n_mels=80, ftype=2)
ORDER = ["n_vocab", "n_audio_ctx", "n_audio_state", "n_audio_head", "n_audio_layer", "n_text_ctx",
         "n_text_state", "n_text_head", "n_text_layer", "n_mels", "ftype"]


def ggml(h, tensors=True, size=None, tokens=1):
    out = struct.pack("<I", 0x67676D6C) + b"".join(struct.pack("<i", h[k]) for k in ORDER)
    # The vocabulary: the blank token, which whisper.cpp looks up, and as
    # many one-letter tokens after it as asked for.
    out += struct.pack("<ii", h["n_mels"], 201) + bytes(4 * h["n_mels"] * 201) + struct.pack("<i", tokens)
    out += struct.pack("<i", 1) + b" " + (struct.pack("<i", 1) + b"a") * (tokens - 1)
    if tensors:
        for name, shape, typ in whisper_tensors(h):
            out += struct.pack("<iii", len(shape), len(name), typ) + b"".join(struct.pack("<i", d) for d in shape)
            size_, block = TYPE_SIZE[typ]
            out += name.encode() + bytes(int(np.prod(shape)) // block * size_)
    if size:
        out = (out + bytes(size))[:size]
    return out


def write(folder, name, data):
    for f in (folder if isinstance(folder, list) else [folder]):
        os.makedirs(os.path.join(CORPUS, f), exist_ok=True)
        with open(os.path.join(CORPUS, f, name), "wb") as out:
            out.write(data)


def changed(**values):
    h = dict(SMALL)
    h.update(values)
    return h


SPEECH = ["speech_model", "speech_model_load"]
write(SPEECH, "whole-small-q4-model.bin", ggml(SMALL))
write(SPEECH, "no-tensors.bin", ggml(SMALL, tensors=False))
# 64 kB files whose headers once made whisper.cpp allocate what no machine has.
for name, values in [("audio-layers-2e7.bin", dict(n_audio_layer=20000000)),
                     ("text-layers-2e7.bin", dict(n_text_layer=20000000)),
                     ("both-layer-counts-2e9.bin", dict(n_audio_layer=2000000000, n_text_layer=2000000000)),
                     ("audio-context-2e9.bin", dict(n_audio_ctx=2000000000)),
                     ("widths-2-30-one-head.bin", dict(n_audio_state=1 << 30, n_text_state=1 << 30)),
                     ("widths-and-heads-1e9.bin", dict(n_audio_state=10**9, n_text_state=10**9,
                                                      n_audio_head=10**9, n_text_head=10**9))]:
    write(SPEECH, name, ggml(changed(**values), tensors=False, size=64 * 1024))
# The audio context of 2e9 with one real tensor after the header.
one = ggml(SMALL)
first = len(ggml(SMALL, tensors=False))
write(SPEECH, "audio-context-2e9-one-tensor.bin",
      ggml(changed(n_audio_ctx=2000000000), tensors=False) + one[first:first + 20 + 28 + 32 * 1500 * 4])

# Models that pass the checks of the header's bounds and hold every tensor
# their header asks for, yet stop whisper.cpp while it runs: a text context
# too small for the decoder's batch, a vocabulary longer than n_vocab, more
# language tokens than whisper.cpp has languages, word alignment (4 audio
# layers) on an audio context of 10, and 64 text layers. Only the checks'
# corpus takes them: the loader's fuzz target would load what passes.
for name, values, tokens in [("text-context-2.bin", dict(n_text_ctx=2), 1),
                             ("vocabulary-of-51866-on-n-vocab-51865.bin", {}, 51866),
                             ("language-tokens-134.bin", dict(n_vocab=51900), 1),
                             ("alignment-on-audio-context-10.bin", dict(n_audio_layer=4, n_audio_ctx=10), 1),
                             ("text-layers-64.bin", dict(n_text_layer=64), 1)]:
    write("speech_model", name, ggml(changed(**values), tokens=tokens))


def meta(model, items):
    del model.metadata_props[:]
    for k, v in items.items():
        p = model.metadata_props.add()
        p.key, p.value = k, str(v)


NEMO = {"framework": "nemo", "language": "English", "url": "seed", "comment": "seed", "sample_rate": 16000,
        "output_dim": 80, "window_size_ms": 25, "window_stride_ms": 10, "window_type": "hann", "feat_dim": 80}
PYANNOTE = {"model_type": "pyannote-segmentation-3.0", "version": "1", "model_author": "seed", "maintainer": "seed",
            "sample_rate": 16000, "window_size": 160000, "receptive_field_size": 991, "receptive_field_shift": 270,
            "num_speakers": 3, "powerset_max_classes": 2, "num_classes": 7}


def save(model, items, name, folders):
    model.ir_version = 7
    meta(model, items)
    path = os.path.join(CORPUS, folders[0], name)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    onnx.save(model, path)
    data = open(path, "rb").read()
    write(folders[1:], name, data)


def embedding(width_op, name):
    """A NeMo voice model declaring [N,80] whose voice really is other wide."""
    nodes = [helper.make_node("ReduceMean", ["audio_signal"], ["m"], axes=[2], keepdims=0)]
    inits = []
    if width_op == "tile":
        inits.append(numpy_helper.from_array(np.array([1, 100], dtype=np.int64), "reps"))
        nodes.append(helper.make_node("Tile", ["m", "reps"], ["embs"]))
    else:
        inits += [numpy_helper.from_array(np.array([0], dtype=np.int64), "s0"),
                  numpy_helper.from_array(np.array([40], dtype=np.int64), "s1"),
                  numpy_helper.from_array(np.array([1], dtype=np.int64), "ax")]
        nodes.append(helper.make_node("Slice", ["m", "s0", "s1", "ax"], ["embs"]))
    inits.append(numpy_helper.from_array(np.array(0.0, dtype=np.float32), "zero"))
    nodes += [helper.make_node("Cast", ["length"], ["lf"], to=TensorProto.FLOAT),
              helper.make_node("Mul", ["m", "zero"], ["z"]),
              helper.make_node("Unsqueeze", ["lf", "axu"], ["lf2"]),
              helper.make_node("Add", ["z", "lf2"], ["logits"])]
    inits.append(numpy_helper.from_array(np.array([1], dtype=np.int64), "axu"))
    graph = helper.make_graph(
        nodes, "embedding",
        [helper.make_tensor_value_info("audio_signal", TensorProto.FLOAT, ["N", 80, "T"]),
         helper.make_tensor_value_info("length", TensorProto.INT64, ["N"])],
        [helper.make_tensor_value_info("logits", TensorProto.FLOAT, ["N", 80]),
         helper.make_tensor_value_info("embs", TensorProto.FLOAT, ["N", 80])],
        inits)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)], producer_name="seed")
    save(model, NEMO, name, ["speaker_model_trial", "speaker_model"])


def segmentation(items, name, one_class=False):
    """pyannote-shaped: speaker 0 wherever the frame energy is above -40 dBFS;
    with one_class, the scores of one class only, still declared 7 wide."""
    k, s = 991, 270
    inits = [numpy_helper.from_array(np.full((1, 1, k), 1.0 / k, dtype=np.float32), "w")]
    nodes = [helper.make_node("Mul", ["x", "x"], ["x2"]),
             helper.make_node("Conv", ["x2", "w"], ["e"], kernel_shape=[k], strides=[s]),
             helper.make_node("Transpose", ["e"], ["et" if not one_class else "y"], perm=[0, 2, 1])]
    if not one_class:
        inits += [numpy_helper.from_array(np.array([[0, 1, 0, 0, 0, 0, 0]], dtype=np.float32), "wv"),
                  numpy_helper.from_array(np.array([1e-4, 0, -10, -10, -10, -10, -10], dtype=np.float32), "bv")]
        nodes += [helper.make_node("MatMul", ["et", "wv"], ["m"]), helper.make_node("Add", ["m", "bv"], ["y"])]
    graph = helper.make_graph(
        nodes, "segmentation", [helper.make_tensor_value_info("x", TensorProto.FLOAT, ["N", 1, "T"])],
        [helper.make_tensor_value_info("y", TensorProto.FLOAT, ["N", "F", 7])], inits)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)], producer_name="seed")
    save(model, items, name, ["speaker_model_trial", "speaker_model"])


embedding("tile", "embedding-8000-wide-declared-80.onnx")
embedding("slice", "embedding-40-wide-declared-80.onnx")
# The working stand-ins of the static checks' corpus, which the trial passes.
for good in ("embedding.onnx", "segmentation-one-voice.onnx"):
    write("speaker_model_trial", good, open(os.path.join(CORPUS, "speaker_model", good), "rb").read())
segmentation(PYANNOTE, "segmentation-1-wide-declared-7.onnx", one_class=True)
segmentation(dict(PYANNOTE, receptive_field_shift=1), "segmentation-field-shift-1.onnx")
segmentation(dict(PYANNOTE, window_size=2147483647), "segmentation-window-2147483647.onnx")
