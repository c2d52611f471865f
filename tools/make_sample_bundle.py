#!/usr/bin/python3
"""Writes a complete small avatar bundle: a drawn face as driver video, identity members consistent
with it, an idle drive track, a director model whose output follows the keypoints, and what the
whole-stream runner reads (model_render.onnx, the rest face as xs_target.bin, fca_stream.onnx).

    make_sample_bundle.py OUT_DIR [--tiny] [--nt N] [--opq FILE]

The default bundle is 640 x 480 with a 256 crop; --tiny makes a 64 x 48 canvas with a 16 crop for unit
tests, whose director makes every output depend on every input. --nt sets the number of identity
source frames (50, or 4 when tiny). --opq also packs the bundle into a ".opq" container. Deterministic: the same arguments give the same bytes (the JPEG and MP4 encoders
included, as long as ffmpeg is the same).
"""
import argparse
import json
import os
import struct
import subprocess

import numpy as np
from onnx import TensorProto, helper, numpy_helper

from onnx_model import checked_model
import tessera_members as tm
from sample_fca import fca_model

KP_ROWS = 21

# Keypoints of the drawn face in crop coordinates (-1..1, x right, y down), z = 0. The mouth sits on
# rows 6, 12, 14, 17, 19 and 20, the rows that the audio-to-motion stream drives.
FACE_KP = np.array([
    [-0.62, 0.05], [-0.45, 0.50], [0.0, 0.68], [0.45, 0.50], [0.62, 0.05],  # 0-4 outline
    [-0.38, -0.22],                                                         # 5 left eye, outer
    [0.0, 0.27],                                                            # 6 upper lip, middle
    [0.14, -0.22], [0.38, -0.22],                                           # 7-8 right eye
    [-0.27, -0.40], [0.27, -0.40],                                          # 9-10 brows
    [0.0, 0.05],                                                            # 11 nose
    [-0.26, 0.33],                                                          # 12 left mouth corner
    [-0.14, -0.22],                                                         # 13 left eye, inner
    [0.26, 0.33],                                                           # 14 right mouth corner
    [-0.13, 0.28], [0.13, 0.28],                                            # 15-16 upper lip, sides
    [-0.13, 0.38],                                                          # 17 lower lip, left
    [0.0, -0.62],                                                           # 18 forehead
    [0.13, 0.38], [0.0, 0.39],                                              # 19-20 lower lip, right, middle
], np.float32)
UPPER_LIP = [15, 6, 16]
LOWER_LIP = [17, 20, 19]
MOUTH_CORNERS = [12, 14]


def keypoints(open_amount):
    """Keypoint frame (21 x 3) of the face with the mouth opened by open_amount (0..1)."""
    kp = np.zeros((KP_ROWS, 3), np.float32)
    kp[:, :2] = FACE_KP
    kp[UPPER_LIP, 1] -= 0.04 * open_amount
    kp[LOWER_LIP, 1] += 0.14 * open_amount
    kp[MOUTH_CORNERS, 1] += 0.03 * open_amount
    return kp


def draw_frame(w, h, cx, cy, radius):
    """One driver frame: a face (head, eyes, brows, nose, closed mouth) centred at (cx, cy)."""
    yy, xx = np.mgrid[0:h, 0:w].astype(np.float32)
    img = np.empty((h, w, 3), np.float32)
    img[...] = (0.25 + 0.3 * yy / h)[..., None] * np.array([0.6, 0.7, 1.0], np.float32)

    def at(kx, ky):
        return cx + kx * radius, cy + ky * radius

    def ellipse(px, py, rx, ry, color, ring=0.0):
        d = ((xx - px) / rx) ** 2 + ((yy - py) / ry) ** 2
        inside = d <= 1.0 if ring == 0 else np.abs(np.sqrt(d) - 1.0) <= ring
        img[inside] = color

    ellipse(cx, cy, 0.70 * radius, 0.88 * radius, (0.93, 0.76, 0.62))
    for kx in (-0.26, 0.26):
        ellipse(*at(kx, -0.22), 0.10 * radius, 0.06 * radius, (1.0, 1.0, 1.0))
        ellipse(*at(kx, -0.22), 0.045 * radius, 0.045 * radius, (0.15, 0.2, 0.35))
        ellipse(*at(kx, -0.40), 0.13 * radius, 0.025 * radius, (0.35, 0.22, 0.12))
    ellipse(*at(0.0, 0.05), 0.05 * radius, 0.09 * radius, (0.85, 0.62, 0.5))
    ellipse(*at(0.0, 0.33), 0.27 * radius, 0.07 * radius, (0.62, 0.16, 0.2))
    ellipse(*at(0.0, 0.33), 0.2 * radius, 0.018 * radius, (0.18, 0.02, 0.05))
    return (np.clip(img, 0, 1) * 255 + 0.5).astype(np.uint8)


def director(batch, crop, tiny):
    """Warps the source crop by a displacement field that moves each source keypoint onto its driven
    position (Gaussian weights around the driven keypoints), then adds a small per-item term of the
    pooled features, so every input reaches the output.

    Built the way warp renderers are: the field is computed on a coarse grid (a quarter of the crop
    per side), upsampled twice (the cubic 2x that the load-time head rewrite turns into a depthwise
    convolution, then linear) and sampled once at full resolution. What is sampled is the source
    cone's tip, the source with its fine detail stacked on it: the cone depends on P_rgb alone, so it
    can run once per source frame. The detail is folded back with a small gain."""
    sigma = 0.5 if tiny else 0.15
    coarse = crop // 4
    lin = lambda n: (np.arange(n, dtype=np.float32) * 2 + 1) / n - 1
    cy, cx = np.meshgrid(lin(coarse), lin(coarse), indexing="ij")
    coarse_grid = np.stack([cx, cy], -1).reshape(1, coarse * coarse, 1, 2).astype(np.float32)
    gy, gx = np.meshgrid(lin(crop), lin(crop), indexing="ij")
    grid4 = np.stack([gx, gy], -1).reshape(1, crop, crop, 2).astype(np.float32)
    blur = np.array([[1, 2, 1], [2, 4, 2], [1, 2, 1]], np.float32) / 16
    c = lambda name, value: numpy_helper.from_array(np.asarray(value), name)
    inits = [
        c("coarse_grid", coarse_grid), c("grid4", grid4),
        c("xy_start", np.array([0], np.int64)), c("xy_end", np.array([2], np.int64)),
        c("axis2", np.array([2], np.int64)), c("axis1", np.array([1], np.int64)),
        c("axis_last", np.array([-1], np.int64)),
        c("neg_inv_2s2", np.array(-1.0 / (2 * sigma * sigma), np.float32)),
        c("field_shape", np.array([-1, 2, coarse, coarse], np.int64)),
        c("x2", np.array([1, 1, 2, 2], np.float32)),
        c("flow_head", np.eye(2, dtype=np.float32).reshape(2, 2, 1, 1)),
        c("blur_w", np.tile(blur, (3, 1, 1, 1))),
        c("rgb_start", np.array([0], np.int64)), c("rgb_end", np.array([3], np.int64)),
        c("detail_end", np.array([6], np.int64)),
        c("detail_gain", np.array(0.15, np.float32)),
        c("pool_gain", np.array(0.05 if tiny else 0.002, np.float32)),
        c("kp_gain", np.array(0.01 if tiny else 0.0, np.float32)),
    ]
    n = helper.make_node
    nodes = [
        # Source cone: the prior and its detail (the prior minus a 3x3 blur of it).
        n("Conv", ["P_rgb", "blur_w"], ["blurred"], group=3, pads=[1, 1, 1, 1]),
        n("Sub", ["P_rgb", "blurred"], ["detail"]),
        n("Concat", ["P_rgb", "detail"], ["source_planes"], axis=1),         # [B,6,S,S]
        # Displacement field on the coarse grid.
        n("Slice", ["kp_driving", "xy_start", "xy_end", "axis_last"], ["kd_xy"]),
        n("Slice", ["kp_source", "xy_start", "xy_end", "axis_last"], ["ks_xy"]),
        n("Unsqueeze", ["kd_xy", "axis1"], ["kd_b"]),                         # [B,1,21,2]
        n("Sub", ["coarse_grid", "kd_b"], ["diff"]),                         # [B,hw,21,2]
        n("Mul", ["diff", "diff"], ["diff2"]),
        n("ReduceSum", ["diff2", "axis_last"], ["d2"], keepdims=0),          # [B,hw,21]
        n("Mul", ["d2", "neg_inv_2s2"], ["logw"]),
        n("Exp", ["logw"], ["w"]),
        n("Sub", ["ks_xy", "kd_xy"], ["delta"]),                             # [B,21,2]
        n("MatMul", ["w", "delta"], ["flow"]),                               # [B,hw,2]
        n("Transpose", ["flow"], ["flow_t"], perm=[0, 2, 1]),
        n("Reshape", ["flow_t", "field_shape"], ["field"]),                  # [B,2,h,w]
        # Up to the crop: cubic 2x into the 1x1 flow head, then linear 2x.
        n("Resize", ["field", "", "x2"], ["field2"], mode="cubic", coordinate_transformation_mode="half_pixel"),
        n("Conv", ["field2", "flow_head"], ["flow_half"]),
        n("Resize", ["flow_half", "", "x2"], ["flow_full"], mode="linear",
          coordinate_transformation_mode="half_pixel"),                     # [B,2,S,S]
        n("Transpose", ["flow_full"], ["flow_nhwc"], perm=[0, 2, 3, 1]),
        n("Add", ["grid4", "flow_nhwc"], ["sample_at"]),
        # One full-resolution sample of the source planes, folded back into RGB.
        n("GridSample", ["source_planes", "sample_at"], ["warped_planes"], align_corners=0, mode="bilinear",
          padding_mode="border"),
        n("Slice", ["warped_planes", "rgb_start", "rgb_end", "axis1"], ["warped_rgb"]),
        n("Slice", ["warped_planes", "rgb_end", "detail_end", "axis1"], ["warped_detail"]),
        n("Mul", ["warped_detail", "detail_gain"], ["sharpen"]),
        n("Add", ["warped_rgb", "sharpen"], ["warped"]),
        # Small terms of the pooled features and keypoints.
        n("ReduceMean", ["pooled64"], ["pool_mean"], axes=[1, 2, 3], keepdims=1),  # [B,1,1,1]
        n("Mul", ["pool_mean", "pool_gain"], ["pool_term"]),
        n("ReduceSum", ["kp_driving", "axis1"], ["kd_sum3"], keepdims=0),   # [B,3]
        n("ReduceSum", ["kd_sum3", "axis_last"], ["kd_sum"], keepdims=1),   # [B,1]
        n("ReduceSum", ["kp_source", "axis1"], ["ks_sum3"], keepdims=0),
        n("ReduceSum", ["ks_sum3", "axis_last"], ["ks_sum"], keepdims=1),
        n("Sub", ["kd_sum", "ks_sum"], ["kp_diff"]),
        n("Mul", ["kp_diff", "kp_gain"], ["kp_term2"]),
        n("Unsqueeze", ["kp_term2", "axis2"], ["kp_term3"]),
        n("Unsqueeze", ["kp_term3", "axis2"], ["kp_term"]),                 # [B,1,1,1]
        n("Sum", ["warped", "pool_term", "kp_term"], ["rgb"]),
    ]
    f = TensorProto.FLOAT
    graph = helper.make_graph(
        nodes, "director",
        [helper.make_tensor_value_info("pooled64", f, [batch, 64, 32, 32]),
         helper.make_tensor_value_info("P_rgb", f, [batch, 3, crop, crop]),
         helper.make_tensor_value_info("kp_driving", f, [batch, KP_ROWS, 3]),
         helper.make_tensor_value_info("kp_source", f, [batch, KP_ROWS, 3])],
        [helper.make_tensor_value_info("rgb", f, [batch, 3, crop, crop])], inits)
    return checked_model(graph, "qv-sample")


def teeth_stamp(tiny):
    """The geometry stamp of the bank: a mouth window on the crop around the drawn mouth."""
    if tiny:
        v = [16, 16, 4, 8, 8, 6, 2, 1, 5, 1, 7, 1]
    else:
        v = [256, 256, 80, 138, 96, 64, 8, 22, 42, 16, 80, 4]
    return dict(zip(tm.STAMP_KEYS, v))


def teeth_patch(h, w, opening):
    """One stored donor patch (h x w RGB): the dark mouth with upper and lower teeth parted by opening
    (0..1), the teeth split by thin gaps and fading into the lips at the corners."""
    yy, xx = np.mgrid[0:h, 0:w].astype(np.float32)
    img = np.empty((h, w, 3), np.float32)
    img[...] = (45, 5, 12)
    cy, gap, tooth = h / 2, max(0.5, opening * h * 0.3), max(1.0, h * 0.22)
    across = np.abs(xx - (w - 1) / 2) / (w / 2)
    upper = (yy >= cy - gap - tooth) & (yy < cy - gap)
    lower = (yy >= cy + gap) & (yy < cy + gap + 0.8 * tooth)
    teeth = (upper | lower) & (across < 0.8) & ((xx.astype(int) % max(3, w // 8)) != 0)
    img[teeth] = (240, 236, 222)
    img[across >= 0.9] = (158, 41, 51)
    return np.clip(img + 0.5, 0, 255).astype(np.uint8)


# The compose geometry of the mouth (the manifest's "unified"."pi" block): every lip row, so the mask's
# centre moves less than the stamp's pad when the mouth opens; lip_geom_params are the "v1" corpus
# geometry the bank is placed against.
UNIFIED_PI = {"mode": "prop", "corner_recovery": False, "prop_gate_scale": 1.2,
              "lip_idx": sorted(UPPER_LIP + LOWER_LIP + MOUTH_CORNERS), "lip_geom_params": [0.05, 0.08, 0.015]}


def pi_centroid(kp, canvas):
    """Centroid (x, y, canvas pixels) of the pi mask bytes of 128 or more: the lip ellipse, lowered by
    down and padded, against the opening-gated teeth ellipse, each feathered over 10 / gain."""
    lips = kp[UNIFIED_PI["lip_idx"], :2].astype(np.float32)
    c = lips.mean(axis=0)
    sx, sy = np.abs(lips - c).max(axis=0)
    pad_x, pad_y, down = UNIFIED_PI["lip_geom_params"]
    g = np.linspace(-1, 1, canvas, dtype=np.float32)
    xx, yy = np.meshgrid(g, g)

    def ell(cx, cy, rx, ry):
        d = np.sqrt(((xx - cx) / rx) ** 2 + ((yy - cy) / ry) ** 2)
        t = np.clip((1 - d) * np.sqrt(rx * ry) * 256 / 10, 0, 1)
        return (3 - 2 * t) * t * t

    lip = ell(c[0], c[1] + down, max(0.1, sx + pad_x), max(0.1, sy + pad_y))
    scale = UNIFIED_PI["prop_gate_scale"]
    t = np.clip((sy - 0.02) / 0.01, 0, 1)
    gate = ell(c[0], c[1], max(0.004, sx) * scale, max(0.004, sy) * scale) * (3 - 2 * t) * t * t
    ys, xs = np.nonzero(np.rint(np.clip(np.maximum(lip, gate), 0, 1) * 255) >= 128)
    return np.array([xs.mean(), ys.mean()])


def tessera_members(crop, tiny):
    """The four tessera members (file name -> bytes) and the manifest's tessera block."""
    stamp = teeth_stamp(tiny)
    h, w = tm.stored_size(stamp)
    n = 4 if tiny else 12
    openings = np.linspace(0.1, 1.0, n)
    donors = [teeth_patch(h, w, o) for o in openings]
    order = np.random.default_rng(3).permutation(n)  # frame k of the bank video holds donor order[k]
    # The bank is centred where the rest face's mask is, so the session identifies its geometry.
    centre = pi_centroid(keypoints(0.0), crop)
    cent = [(centre[0], centre[1] + 0.02 * crop * o) for o in openings]
    aperture = [2 * max(0.5, o * h * 0.3) for o in openings]
    k = min(8, n)
    files = {
        "tessera_bank.v1.mp4": tm.encode_bank([donors[t] for t in order], w, h),
        "tessera_bank.v1.json": json.dumps(tm.sidecar(stamp, order, cent, aperture, centre), indent=1).encode(),
        "tessera_head.v1.json": json.dumps(tm.head_config(kshort=n, cut=n, K=k, hysteresis=k // 2, lookahead=k // 2),
                                           indent=1).encode(),
        "tessera_head.v1.pt": tm.head_pt(tm.head_tensors(3)),
    }
    return files, {"geometry": stamp}


def soft_ellipse_mask(crop):
    lin = (np.arange(crop, dtype=np.float32) + 0.5) / crop * 2 - 1
    yy, xx = np.meshgrid(lin, lin, indexing="ij")
    r = np.sqrt((xx / 0.8) ** 2 + (yy / 0.95) ** 2)
    return (np.clip((1.0 - r) / 0.15, 0, 1) * 255 + 0.5).astype(np.uint8)


def container(members):
    head = b"OPQ\0" + struct.pack("<HH", 2, len(members))
    offset = len(head) + sum(2 + len(name.encode()) + 16 for name, _ in members)
    toc, payload = b"", b""
    for name, data in members:
        raw = name.encode()
        toc += struct.pack("<H", len(raw)) + raw + struct.pack("<QQ", offset, len(data))
        offset += len(data)
        payload += data
    return head + toc + payload


def encode_video(frames, w, h, out_dir):
    raw = b"".join(f.tobytes() for f in frames)
    base = ["ffmpeg", "-v", "error", "-y", "-f", "rawvideo", "-pix_fmt", "rgb24", "-s", f"{w}x{h}",
            "-r", "25", "-i", "-"]
    os.makedirs(os.path.join(out_dir, "target_frames"), exist_ok=True)
    subprocess.run(base + ["-start_number", "0", "-q:v", "2",
                           os.path.join(out_dir, "target_frames", "frame_%06d.jpg")], input=raw, check=True)
    subprocess.run(base + ["-c:v", "libx264", "-pix_fmt", "yuv420p", "-preset", "veryfast", "-crf", "18",
                           "-threads", "1", "-bitexact", os.path.join(out_dir, "target_frames.mp4")],
                   input=raw, check=True)


def make_bundle(out_dir, tiny, nt=None):
    if tiny:
        w, h, crop, default_nt, frames, radius, batches = 64, 48, 16, 4, 6, 8.0, (1, 4)
    else:
        w, h, crop, default_nt, frames, radius, batches = 640, 480, 256, 50, 100, 118.0, (1,)
    nt = nt or default_nt
    rng = np.random.default_rng(7)
    os.makedirs(out_dir, exist_ok=True)

    # The head bobs a little: each driver frame has its own crop box and paste transform.
    t = np.arange(nt, dtype=np.float32)
    cx = w / 2 + (0.06 * w) * np.sin(2 * np.pi * t / nt)
    cy = h / 2 + (0.03 * h) * np.sin(4 * np.pi * t / nt)
    x0 = np.round(cx - crop / 2).astype(np.int32)
    y0 = np.round(cy - crop / 2).astype(np.int32)
    frames_rgb = [draw_frame(w, h, x0[i] + crop / 2, y0[i] + crop / 2, radius) for i in range(nt)]
    encode_video(frames_rgb, w, h, out_dir)

    prior = np.stack([f[y0[i]:y0[i] + crop, x0[i]:x0[i] + crop].transpose(2, 0, 1) / 255.0
                      for i, f in enumerate(frames_rgb)]).astype(np.float16)
    paste = np.stack([[1, 0, x0[i], 0, 1, y0[i]] for i in range(nt)]).astype(np.float32)
    pooled = (rng.standard_normal((nt, 64, 32, 32)) * 0.5).astype(np.float16)

    # Idle loop: the source walks forth and back over the frames, the mouth moves a little.
    walk = np.concatenate([np.arange(nt), np.arange(nt - 2, 0, -1)]) if nt > 1 else np.zeros(1, int)
    si = walk[np.arange(frames) % len(walk)].astype(np.int32)
    xs = np.stack([keypoints(0.0) for _ in range(frames)])
    xd = np.stack([keypoints(0.15 + 0.15 * np.sin(i / 3.0)) for i in range(frames)])

    manifest = {
        "format": "qv-bundle-v0", "agent": "sample-face", "NT": nt, "H": h, "W": w,
        "M_src_w": w, "M_src_h": h, "crop": crop,
        "unsharp": {"amount": 1.3, "sigma": 2.0, "ksize": 13}, "frames": frames,
    }
    teeth_files, manifest["tessera"] = tessera_members(crop, tiny)
    manifest["unified"] = {"pi": UNIFIED_PI}
    files = {
        "manifest.json": json.dumps(manifest, indent=1).encode(),
        "P.f16": prior.tobytes(),
        "pooled64.f16": pooled.tobytes(),
        "M.f32": paste.tobytes(),
        "mask_512.u8": soft_ellipse_mask(crop).tobytes(),
        "drive/si.i32": si.tobytes(),
        "drive/xs.f32": xs.astype(np.float32).tobytes(),
        "drive/xd.f32": xd.astype(np.float32).tobytes(),
        **teeth_files,
    }
    for b in batches:
        files[f"model_b{b}.onnx"] = director(b, crop, tiny).SerializeToString()
    # What the whole-stream runner reads: its director, the rest face per source frame, its fca model.
    files["model_render.onnx"] = files["model_b1.onnx"]
    files["xs_target.bin"] = np.tile(keypoints(0.0).reshape(1, 63), (nt, 1)).astype(np.float32).tobytes()
    files["fca_stream.onnx"] = fca_model((keypoints(1.0) - keypoints(0.0)).reshape(63)).SerializeToString()
    for name, data in files.items():
        path = os.path.join(out_dir, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)
    return files


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("out_dir")
    ap.add_argument("--tiny", action="store_true")
    ap.add_argument("--nt", type=int)
    ap.add_argument("--opq")
    args = ap.parse_args()
    files = make_bundle(args.out_dir, args.tiny, args.nt)
    if args.opq:
        members = sorted(files.items())
        frames_dir = os.path.join(args.out_dir, "target_frames")
        for name in sorted(os.listdir(frames_dir)):
            with open(os.path.join(frames_dir, name), "rb") as f:
                members.append(("target_frames/" + name, f.read()))
        with open(os.path.join(args.out_dir, "target_frames.mp4"), "rb") as f:
            members.append(("target_frames.mp4", f.read()))
        with open(args.opq, "wb") as f:
            f.write(container(members))


if __name__ == "__main__":
    main()
