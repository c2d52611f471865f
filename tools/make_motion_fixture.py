#!/usr/bin/python3
"""Audio-to-motion fixtures for the tests and the benchmarks.

    make_motion_fixture.py exact OUT_DIR    small exact models, tables that show mistakes, expectations
    make_motion_fixture.py bench OUT_DIR    mid-size random-weight models for timing

exact writes OUT_DIR/motion (the motion directory), OUT_DIR/audio.f32 (8 s of speech-like noise), the
expected values computed here with numpy in float64: mel0.f32 (window 0's log band energies), cond.f32
(every frame's conditioning row), xsc.f32 (each source frame's computed source keypoints), xdc_pitch10.f32
(the same with 10 degrees more pitch), and models that replace the directory's to show refusals:
bad_student.onnx (one STFT frame short), bad_lmdm.onnx (one input), fail_stitch.onnx (fails on source 2).
Deterministic (fixed seeds).
"""
import argparse
import os

import numpy as np
from onnx import helper

from make_motion_dir import COND, INFO, KP, ROW, hann_window, model, write_motion_dir

NT, N_EMO = 4, 3
SAMPLES = 127700          # 200 frames, the last one partial
PITCH_BINS = [40, 30, 35, 28]
YAW_BINS = [36, 27, 33, 38]
ROLL_BINS = [31, 35, 29, 34]


def peaked(b):
    logits = np.zeros(66, np.float32)
    logits[b] = 100.0
    return logits


def band_matrix():
    """Three bins per band with unequal weights, so bin or band mix-ups show."""
    m = np.zeros((257, 80), np.float32)
    for b in range(80):
        m[3 * b:3 * b + 3, b] = [1.0, 0.5, 0.25]
    return m


def source_info(rng):
    rows = np.zeros((NT, INFO), np.float32)
    for s in range(NT):
        rows[s, 0:63] = 0.01 * (np.arange(63) % 7 - 3) * (s + 1)
        rows[s, 63:126] = rng.standard_normal(63) * 0.3
        rows[s, 126:192] = peaked(PITCH_BINS[s])
        rows[s, 192:258] = peaked(ROLL_BINS[s])
        rows[s, 258] = 1.25 + 0.1 * s
        rows[s, 259:262] = [0.5 if s == 2 else 0.02 * s, -0.03 * s, 0.7]
        rows[s, 262:328] = peaked(YAW_BINS[s])
    return rows


def rotation(pitch, yaw, roll):
    """Transpose of Rz(roll) Ry(yaw) Rx(pitch), angles in degrees."""
    p, y, r = np.radians([pitch, yaw, roll])
    rx = np.array([[1, 0, 0], [0, np.cos(p), -np.sin(p)], [0, np.sin(p), np.cos(p)]])
    ry = np.array([[np.cos(y), 0, np.sin(y)], [0, 1, 0], [-np.sin(y), 0, np.cos(y)]])
    rz = np.array([[np.cos(r), -np.sin(r), 0], [np.sin(r), np.cos(r), 0], [0, 0, 1]])
    return (rz @ ry @ rx).T


def computed_keypoints(info, delta_pitch):
    out = np.zeros((NT, KP))
    for s in range(NT):
        row = info[s].astype(np.float64)
        R = rotation(3 * PITCH_BINS[s] - 97.5 + delta_pitch, 3 * YAW_BINS[s] - 97.5, 3 * ROLL_BINS[s] - 97.5)
        p = row[63:126].reshape(21, 3)
        kp = row[258] * (p @ R + row[0:63].reshape(21, 3)) + np.array([row[259], row[260], 0.0])
        out[s] = kp.reshape(-1)
    return out


def speech(rng):
    t = np.arange(SAMPLES) / 16000.0
    envelope = 0.05 + 0.3 * np.abs(np.sin(2 * np.pi * 1.5 * t))
    return (rng.standard_normal(SAMPLES) * envelope).astype(np.float32)


def band_energies(audio, w, window, bins):
    start = w * 640 - 2000
    seg = np.zeros(6480)
    for i in range(6480):
        if 0 <= start + i < len(audio):
            seg[i] = audio[start + i]
    padded = np.pad(seg, 256, mode="reflect")
    out = np.zeros((80, 21))
    for f in range(21):
        mag = np.abs(np.fft.rfft(padded[f * 320:f * 320 + 512] * window))
        out[:, f] = np.log(mag @ bins + 1e-8)
    return out


# STFT frame behind student frame r: the frames the stream keeps (6..15) then include both mirrored ends.
STUDENT_FRAMES = [(r + 14) % 21 for r in range(20)]


def exact_student():
    """Band energies [1, 80, 21] -> [1, 20, 1024]: feature i of student frame r is band i mod 80 of STFT
    frame STUDENT_FRAMES[r]."""
    w = np.zeros((80, 1024), np.float32)
    w[np.arange(1024) % 80, np.arange(1024)] = 1.0
    inits = {"w": w, "frames_used": np.array(STUDENT_FRAMES, np.int64)}
    n = helper.make_node
    nodes = [n("Gather", ["bands", "frames_used"], ["picked"], axis=2),     # [1, 80, 20]
             n("Transpose", ["picked"], ["frames"], perm=[0, 2, 1]),
             n("MatMul", ["frames", "w"], ["features"])]
    return model("student", nodes, [("bands", [1, 80, 21])], [("features", [1, 20, 1024])], inits)


def short_student():
    n = helper.make_node
    nodes = [n("ReduceMean", ["bands"], ["m"], axes=[1, 2], keepdims=1),
             n("Expand", ["m", "shape"], ["features"])]
    return model("student", nodes, [("bands", [1, 80, 20])], [("features", [1, 20, 1024])],
                 {"shape": np.array([1, 20, 1024], np.int64)})


def exact_lmdm():
    """Motion row i = the first 265 values of conditioning row i + the condition + its scale offset."""
    inits = {"starts": np.array([0], np.int64), "ends": np.array([ROW], np.int64), "axis": np.array([2], np.int64),
             "c0s": np.array([0], np.int64), "c0e": np.array([1], np.int64), "axis_c": np.array([1], np.int64)}
    n = helper.make_node
    nodes = [n("Slice", ["aud", "starts", "ends", "axis"], ["block"]),
             n("Slice", ["kp_cond", "c0s", "c0e", "axis_c"], ["offset"]),   # [1, 1]
             n("Add", ["kp_cond", "offset"], ["shifted"]),                   # [1, 265]
             n("Unsqueeze", ["shifted", "axis_c"], ["shifted3"]),
             n("Add", ["block", "shifted3"], ["motion"])]
    return model("lmdm", nodes, [("kp_cond", [1, ROW]), ("aud", [1, 80, COND])], [("motion", [1, 80, ROW])],
                 inits)


def one_input_lmdm():
    n = helper.make_node
    nodes = [n("Slice", ["aud", "starts", "ends", "axis"], ["motion"])]
    return model("lmdm", nodes, [("aud", [1, 80, COND])], [("motion", [1, 80, ROW])],
                 {"starts": np.array([0], np.int64), "ends": np.array([ROW], np.int64),
                  "axis": np.array([2], np.int64)})


def stitch_nodes():
    n = helper.make_node
    return [n("Mul", ["xd", "two"], ["xd2"]), n("Sub", ["xd2", "xs"], ["out"])]


def exact_stitch():
    return model("stitch", stitch_nodes(), [("xs", [1, 21, 3]), ("xd", [1, 21, 3])], [("out", [1, 21, 3])],
                 {"two": np.array(2.0, np.float32)})


def failing_stitch(threshold):
    """2 xd - xs, but the output cannot be shaped when xs[0] exceeds threshold."""
    n = helper.make_node
    nodes = stitch_nodes() + [
        n("Slice", ["xs", "zeros3", "ones3"], ["first"]),                   # [1, 1, 1]
        n("Reshape", ["first", "one"], ["first1"]),                         # [1]
        n("Greater", ["first1", "threshold"], ["over"]),
        n("Cast", ["over"], ["over_i"], to=7),
        n("Concat", ["zeros2", "over_i"], ["extra"], axis=0),              # [0, 0, over]
        n("Add", ["base_shape", "extra"], ["shape"]),
        n("Reshape", ["out", "shape"], ["shaped"]),
    ]
    inits = {"two": np.array(2.0, np.float32), "zeros3": np.zeros(3, np.int64), "ones3": np.ones(3, np.int64),
             "one": np.array([1], np.int64), "threshold": np.array([threshold], np.float32),
             "zeros2": np.zeros(2, np.int64), "base_shape": np.array([1, 21, 3], np.int64)}
    return model("stitch", nodes, [("xs", [1, 21, 3]), ("xd", [1, 21, 3])], [("shaped", [1, 21, 3])], inits)


def exact(out_dir):
    rng = np.random.default_rng(11)
    window, bins = hann_window(), band_matrix()
    info = source_info(rng)
    cond_info = np.zeros(INFO, np.float32)
    cond_info[0:63] = np.linspace(-0.2, 0.2, 63)
    cond_info[126:192] = rng.standard_normal(66)
    cond_info[192:258] = rng.standard_normal(66)
    cond_info[258] = 1.5
    cond_info[259:262] = [0.01, 0.02, 0.03]
    cond_info[262:328] = rng.standard_normal(66)
    emo = (10 * np.arange(N_EMO)[:, None] + np.arange(8)[None, :]).astype(np.float32)
    eye_open = np.array([0.3, 0.4], np.float32)
    eye_ball = np.arange(6, dtype=np.float32) * 0.01
    sc = np.linspace(1, 2, 63).astype(np.float32)
    tables = {
        "hubert_stft_window.bin": window,
        "hubert_stft_binmat.bin": bins,
        "hubert_fmean.bin": np.ones(1024, np.float32),
        "hubert_fstd.bin": np.full(1024, 2.0, np.float32),
        "emo.bin": emo,
        "ch_xs_info.bin": cond_info,
        "ch_sc.bin": sc,
        "ch_eye_open.bin": eye_open,
        "ch_eye_ball.bin": eye_ball,
        "v_min_max.bin": np.concatenate([np.full(ROW, -1e3, np.float32), np.full(ROW, 1e3, np.float32)]),
        "src_xs_info.bin": info,
        "xs_target.bin": rng.standard_normal((NT, KP)).astype(np.float32) * 0.5,
    }
    models = {"hubert_student.onnx": exact_student(), "lmdm.onnx": exact_lmdm(), "stitch.onnx": exact_stitch()}
    write_motion_dir(os.path.join(out_dir, "motion"), {"nt": NT, "n_src": NT, "n_emo": N_EMO, "s_bridge": 0.5},
                     tables, models)

    audio = speech(rng)
    frames = (SAMPLES + 639) // 640
    cond = np.zeros((frames, COND))
    for w in range(0, frames, 5):
        bands = band_energies(audio, w, window.astype(np.float64), bins.astype(np.float64))
        if w == 0:
            mel0 = bands
        feat = bands[np.arange(1024) % 80][:, STUDENT_FRAMES].T * 2.0 + 1.0   # [20, 1024] de-normalised
        for j in range(5):
            t = w + j
            if t >= frames:
                break
            cond[t, :1024] = (feat[6 + 2 * j] + feat[7 + 2 * j]) * 0.5
            cond[t, 1024:1032] = emo[t % N_EMO]
            cond[t, 1032:1034] = eye_open
            cond[t, 1034:1040] = eye_ball
            cond[t, 1040:1103] = sc
    xsc = computed_keypoints(info, 0.0)
    order = sorted(xsc[:, 0])
    assert xsc[2, 0] == order[-1]
    expectations = {"audio.f32": audio, "mel0.f32": mel0, "cond.f32": cond, "xsc.f32": xsc,
                    "xdc_pitch10.f32": computed_keypoints(info, 10.0)}
    for name, values in expectations.items():
        with open(os.path.join(out_dir, name), "wb") as f:
            f.write(np.asarray(values, np.float32).tobytes())
    replacements = {"bad_student.onnx": short_student(), "bad_lmdm.onnx": one_input_lmdm(),
                    "fail_stitch.onnx": failing_stitch((order[-1] + order[-2]) / 2)}
    for name, m in replacements.items():
        with open(os.path.join(out_dir, name), "wb") as f:
            f.write(m.SerializeToString())


def dense(rng, name, x, fan_in, fan_out, inits, nodes, relu=True):
    inits[name + "_w"] = (rng.standard_normal((fan_in, fan_out)) / np.sqrt(fan_in)).astype(np.float32)
    inits[name + "_b"] = (rng.standard_normal(fan_out) * 0.01).astype(np.float32)
    n = helper.make_node
    nodes += [n("MatMul", [x, name + "_w"], [name + "_mm"]), n("Add", [name + "_mm", name + "_b"], [name + "_y"])]
    if not relu:
        return name + "_y"
    nodes.append(n("Relu", [name + "_y"], [name + "_r"]))
    return name + "_r"


def bench(out_dir):
    rng = np.random.default_rng(5)
    n = helper.make_node
    inits, nodes = {"starts": np.array([0], np.int64), "ends": np.array([20], np.int64),
                    "axis": np.array([1], np.int64)}, []
    nodes += [n("Transpose", ["bands"], ["frames"], perm=[0, 2, 1]),
              n("Slice", ["frames", "starts", "ends", "axis"], ["first20"])]
    h = dense(rng, "s1", "first20", 80, 512, inits, nodes)
    h = dense(rng, "s2", h, 512, 512, inits, nodes)
    out = dense(rng, "s3", h, 512, 1024, inits, nodes, relu=False)
    nodes.append(n("Identity", [out], ["features"]))
    student = model("student", nodes, [("bands", [1, 80, 21])], [("features", [1, 20, 1024])], inits)

    inits, nodes = {"axis1": np.array([1], np.int64)}, []
    h = dense(rng, "l1", "aud", COND, 512, inits, nodes)
    h = dense(rng, "l2", h, 512, 512, inits, nodes)
    out = dense(rng, "l3", h, 512, ROW, inits, nodes, relu=False)
    nodes += [n("Unsqueeze", ["kp_cond", "axis1"], ["cond3"]), n("Add", [out, "cond3"], ["motion"])]
    lmdm = model("lmdm", nodes, [("kp_cond", [1, ROW]), ("aud", [1, 80, COND])], [("motion", [1, 80, ROW])], inits)

    inits, nodes = {"flat": np.array([1, 126], np.int64), "kp": np.array([1, 21, 3], np.int64)}, []
    nodes += [n("Concat", ["xs", "xd"], ["both"], axis=2), n("Reshape", ["both", "flat"], ["x"])]
    h = dense(rng, "t1", "x", 126, 256, inits, nodes)
    out = dense(rng, "t2", h, 256, KP, inits, nodes, relu=False)
    nodes += [n("Reshape", [out, "kp"], ["delta"]), n("Add", ["xd", "delta"], ["out"])]
    stitch = model("stitch", nodes, [("xs", [1, 21, 3]), ("xd", [1, 21, 3])], [("out", [1, 21, 3])], inits)

    nt = 50
    info = np.zeros((nt, INFO), np.float32)
    info[:, 0:126] = rng.standard_normal((nt, 126)) * 0.1
    info[:, 126:258] = rng.standard_normal((nt, 132))
    info[:, 258] = 1.0
    info[:, 262:328] = rng.standard_normal((nt, 66))
    bins = np.zeros((257, 80), np.float32)
    bins[np.arange(1, 257), np.minimum((np.arange(1, 257) - 1) * 80 // 256, 79)] = 1.0
    tables = {
        "hubert_stft_window.bin": hann_window(),
        "hubert_stft_binmat.bin": bins,
        "hubert_fmean.bin": np.zeros(1024, np.float32),
        "hubert_fstd.bin": np.ones(1024, np.float32),
        "emo.bin": rng.standard_normal((8, 8)).astype(np.float32),
        "ch_xs_info.bin": info[0],
        "ch_sc.bin": rng.standard_normal(KP).astype(np.float32),
        "ch_eye_open.bin": np.array([0.3, 0.3], np.float32),
        "ch_eye_ball.bin": np.zeros(6, np.float32),
        "v_min_max.bin": np.concatenate([np.full(ROW, -10, np.float32), np.full(ROW, 10, np.float32)]),
        "src_xs_info.bin": info,
        "xs_target.bin": rng.standard_normal((nt, KP)).astype(np.float32) * 0.5,
    }
    write_motion_dir(out_dir, {"nt": nt, "n_src": nt, "n_emo": 8, "s_bridge": 1.0}, tables,
                     {"hubert_student.onnx": student, "lmdm.onnx": lmdm, "stitch.onnx": stitch})


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("kind", choices=["exact", "bench"])
    ap.add_argument("out_dir")
    args = ap.parse_args()
    (exact if args.kind == "exact" else bench)(args.out_dir)


if __name__ == "__main__":
    main()
