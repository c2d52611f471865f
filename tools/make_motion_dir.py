#!/usr/bin/python3
"""Writes the sample avatar's audio-to-motion directory: speech energy opens the mouth.

    make_motion_dir.py OUT_DIR [--nt N]

The student reduces each short-time spectrum to its mean log band energy, the motion model turns that
energy into a mouth opening (lower lip and mouth corners down, upper lip up) and the stitch passes the
driven keypoints through, so the driven keypoints are the rest face plus the opening. The pose of every
source frame is frontal at scale 1. N (default 50) must equal the bundle's NT. Deterministic.
"""
import argparse
import json
import os

import numpy as np
from onnx import TensorProto, helper, numpy_helper

from onnx_model import checked_model

ROW, INFO, COND, KP = 265, 328, 1103, 63
EXPR = 202  # first expression value of a motion row

# Quietest and loudest mean log band energy of the sample's speech: silence is ln(1e-8).
QUIET, LOUD = -5.0, 2.0


def model(name, nodes, inputs, outputs, inits):
    f = TensorProto.FLOAT
    graph = helper.make_graph(
        nodes, name, [helper.make_tensor_value_info(n, f, s) for n, s in inputs],
        [helper.make_tensor_value_info(n, f, s) for n, s in outputs],
        [numpy_helper.from_array(np.asarray(v), k) for k, v in inits.items()])
    return checked_model(graph, "qv-motion")


def write_motion_dir(out_dir, meta, tables, models):
    """meta: dict for meta.json; tables: file name -> float32 array; models: file name -> ModelProto."""
    os.makedirs(out_dir, exist_ok=True)
    with open(os.path.join(out_dir, "meta.json"), "w") as f:
        json.dump(meta, f, indent=1)
    for name, values in tables.items():
        with open(os.path.join(out_dir, name), "wb") as f:
            f.write(np.ascontiguousarray(values, np.float32).tobytes())
    for name, m in models.items():
        with open(os.path.join(out_dir, name), "wb") as f:
            f.write(m.SerializeToString())


def hann_window():
    return (0.5 - 0.5 * np.cos(2 * np.pi * np.arange(512) / 512)).astype(np.float32)


def flat_logits():
    """Equal logits: the angle is 0 degrees."""
    return np.zeros(66, np.float32)


def info_row(unrotated, scale=1.0):
    row = np.zeros(INFO, np.float32)
    row[63:126] = unrotated.reshape(-1)
    row[126:192] = flat_logits()
    row[192:258] = flat_logits()
    row[258] = scale
    row[262:328] = flat_logits()
    return row


def energy_student():
    """[1, 80, 21] log band energies -> [1, 20, 1024]: every feature of frame r is frame r's mean energy."""
    inits = {"starts": np.array([0], np.int64), "ends": np.array([20], np.int64), "axis": np.array([1], np.int64),
             "shape": np.array([1, 20, 1024], np.int64)}
    n = helper.make_node
    nodes = [
        n("ReduceMean", ["bands"], ["mean"], axes=[1], keepdims=1),   # [1, 1, 21]
        n("Transpose", ["mean"], ["per_frame"], perm=[0, 2, 1]),       # [1, 21, 1]
        n("Slice", ["per_frame", "starts", "ends", "axis"], ["first20"]),
        n("Expand", ["first20", "shape"], ["features"]),
    ]
    return model("student", nodes, [("bands", [1, 80, 21])], [("features", [1, 20, 1024])], inits)


def mouth_direction(rest_kp, open_kp):
    """How one unit of opening moves the driven expression (the mouth rows of the sample face)."""
    d = np.zeros(ROW, np.float32)
    delta = (open_kp - rest_kp).reshape(-1)
    lip_rows = [6, 12, 14, 17, 19, 20]  # the rows the stream drives: the mouth of the sample face
    for r in lip_rows:
        d[EXPR + 3 * r:EXPR + 3 * r + 3] = delta[3 * r:3 * r + 3]
    return d


def energy_lmdm(direction):
    """Opening = clip((energy - QUIET) / (LOUD - QUIET), 0, 1); motion row = condition + opening x direction."""
    inits = {"starts": np.array([0], np.int64), "ends": np.array([1], np.int64), "axis": np.array([2], np.int64),
             "quiet": np.array(QUIET, np.float32), "span": np.array(LOUD - QUIET, np.float32),
             "zero": np.array(0.0, np.float32), "one": np.array(1.0, np.float32),
             "direction": direction.reshape(1, 1, ROW), "axis1": np.array([1], np.int64)}
    n = helper.make_node
    nodes = [
        n("Slice", ["aud", "starts", "ends", "axis"], ["energy"]),   # [1, 80, 1]
        n("Sub", ["energy", "quiet"], ["above"]),
        n("Div", ["above", "span"], ["scaled"]),
        n("Clip", ["scaled", "zero", "one"], ["opening"]),
        n("Mul", ["opening", "direction"], ["moved"]),               # [1, 80, 265]
        n("Unsqueeze", ["kp_cond", "axis1"], ["cond3"]),             # [1, 1, 265]
        n("Add", ["moved", "cond3"], ["motion"]),
    ]
    return model("lmdm", nodes, [("kp_cond", [1, ROW]), ("aud", [1, 80, COND])], [("motion", [1, 80, ROW])],
                 inits)


def passthrough_stitch():
    n = helper.make_node
    nodes = [n("Mul", ["xs", "zero"], ["none"]), n("Add", ["xd", "none"], ["out"])]
    return model("stitch", nodes, [("xs", [1, 21, 3]), ("xd", [1, 21, 3])], [("out", [1, 21, 3])],
                 {"zero": np.array(0.0, np.float32)})


def make_motion_dir(out_dir, nt, rest_kp, open_kp):
    """rest_kp, open_kp: the face's keypoint frames (21 x 3) with the mouth closed and fully open; every
    source frame rests at rest_kp."""
    bins = np.zeros((257, 80), np.float32)
    for k in range(1, 257):
        bins[k, min((k - 1) * 80 // 256, 79)] = 1.0
    cond_info = info_row(rest_kp)
    v_range = np.concatenate([np.full(ROW, -1e4, np.float32), np.full(ROW, 1e4, np.float32)])
    tables = {
        "hubert_stft_window.bin": hann_window(),
        "hubert_stft_binmat.bin": bins,
        "hubert_fmean.bin": np.zeros(1024, np.float32),
        "hubert_fstd.bin": np.ones(1024, np.float32),
        "emo.bin": np.zeros(8, np.float32),
        "ch_xs_info.bin": cond_info,
        "ch_sc.bin": np.zeros(KP, np.float32),
        "ch_eye_open.bin": np.zeros(2, np.float32),
        "ch_eye_ball.bin": np.zeros(6, np.float32),
        "v_min_max.bin": v_range,
        "src_xs_info.bin": np.tile(cond_info, (nt, 1)),
        "xs_target.bin": np.tile(rest_kp.reshape(1, KP), (nt, 1)),
    }
    models = {"hubert_student.onnx": energy_student(), "lmdm.onnx": energy_lmdm(mouth_direction(rest_kp, open_kp)),
              "stitch.onnx": passthrough_stitch()}
    write_motion_dir(out_dir, {"nt": nt, "n_src": nt, "n_emo": 1, "s_bridge": 1.0}, tables, models)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("out_dir")
    ap.add_argument("--nt", type=int, default=50)
    args = ap.parse_args()
    from make_sample_bundle import keypoints
    make_motion_dir(args.out_dir, args.nt, keypoints(0.0), keypoints(1.0))


if __name__ == "__main__":
    main()
