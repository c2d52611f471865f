#!/usr/bin/python3
"""Writes models and references for the engine's own operators:

    make_op_models.py OUT_DIR [SIZE] [--bench]

gs_std.onnx / gs_fast.onnx: a standard GridSample (bilinear, border, align_corners 0) and the same
node as com.corvatel::GridSampleFast, open shapes. warp_block_SIZE.onnx / warp_node_SIZE.onnx: the
director's warp block (a source cone of second differences of P_rgb ending at one Concat, GridSample
of the cone, recombination with the Catmull-Rom corrections) and the same warp as one
com.corvatel::WarpDirector node, on a SIZE x SIZE image. warp_ref.bin: a Catmull-Rom reference.
int8_<case>.onnx with int8_<case>.bin: Int8ConvVNNI nodes, and per case the sizes and attributes
(15 int32: N C H W M kH kW sH sW padT padL padB padR dH dW), the float32 input, the int8 weights, the
float32 scale and bias and the exact integer reference computed in the kernel's order; int8_cases.txt
lists the cases; with --bench, int8_bench_C_M_sS_{vnni,fp32}.onnx: the benchmark's table of 3 x 3
convolutions as Int8ConvVNNI and as fp32 Conv, and int8_bench_64_64_s1_qconv.onnx the first of them
as DynamicQuantizeLinear + ConvInteger.
"""
import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

from onnx_model import checked_model

F = TensorProto.FLOAT


def custom_model(graph, domain):
    model = helper.make_model(graph, producer_name="qv",
                              opset_imports=[helper.make_opsetid("", 17), helper.make_opsetid(domain, 1)])
    model.ir_version = 8
    onnx.checker.check_model(model)
    return model


def gridsample_models(out_dir):
    inputs = [helper.make_tensor_value_info("X", F, ["N", "C", "H", "W"]),
              helper.make_tensor_value_info("grid", F, ["N", "Ho", "Wo", 2])]
    outputs = [helper.make_tensor_value_info("Y", F, ["N", "C", "Ho", "Wo"])]
    std = helper.make_node("GridSample", ["X", "grid"], ["Y"], mode="bilinear", padding_mode="border",
                           align_corners=0)
    onnx.save(checked_model(helper.make_graph([std], "gs_std", inputs, outputs)), os.path.join(out_dir, "gs_std.onnx"))
    fast = helper.make_node("GridSampleFast", ["X", "grid"], ["Y"], domain="com.corvatel")
    onnx.save(custom_model(helper.make_graph([fast], "gs_fast", inputs, outputs), "com.corvatel"),
              os.path.join(out_dir, "gs_fast.onnx"))
    warp = helper.make_node("WarpDirector", ["X", "grid"], ["Y"], domain="com.corvatel")
    onnx.save(custom_model(helper.make_graph([warp], "warp_open", inputs, outputs), "com.corvatel"),
              os.path.join(out_dir, "warp_open.onnx"))
    # The operator project's own border-padding case, as raw shapes and floats.
    case = "/usr/share/libonnx-testdata/data/node/test_gridsample_border_padding/test_data_set_0"
    with open(os.path.join(out_dir, "gs_border.bin"), "wb") as f:
        for name in ("input_0", "input_1", "output_0"):
            t = onnx.TensorProto()
            with open(os.path.join(case, name + ".pb"), "rb") as pb:
                t.ParseFromString(pb.read())
            a = numpy_helper.to_array(t).astype(np.float32)
            f.write(np.array([a.ndim, *a.shape], np.int32).tobytes() + a.tobytes())


def warp_block(size, src="P_rgb", grid="grid", out="warped"):
    """Nodes and initializers of the warp block on a size x size source; the cone's tip is 'wb_tip'."""
    nodes, inits = [], []

    def const(name, value, dtype=np.int64):
        inits.append(numpy_helper.from_array(np.array(value, dtype), name))
        return name

    def n(op, ins, name, **attrs):
        nodes.append(helper.make_node(op, ins, [name], **attrs))
        return name

    # In a director the grid is computed; here it passes through one node.
    grid = n("Identity", [grid], "wb_grid")
    const("wb_pads", [0, 0, 1, 1, 0, 0, 1, 1])
    const("wb_axes_hw", [2, 3])
    padded = n("Pad", [src, "wb_pads"], "wb_padded", mode="edge")

    def m(i, j):
        if (i, j) == (1, 1):
            return src
        if f"wb_m{i}{j}" in [o for node in nodes for o in node.output]:
            return f"wb_m{i}{j}"
        s, e = const(f"wb_s{i}{j}", [i, j]), const(f"wb_e{i}{j}", [i + size, j + size])
        return n("Slice", [padded, s, e, "wb_axes_hw"], f"wb_m{i}{j}")

    two = n("Add", [src, src], "wb_2c")
    dx = n("Add", [n("Sub", [m(1, 0), two], "wb_dx0"), m(1, 2)], "wb_dx")
    dy = n("Add", [n("Sub", [m(0, 1), two], "wb_dy0"), m(2, 1)], "wb_dy")
    left = n("Add", [n("Sub", [m(0, 0), n("Add", [m(1, 0), m(1, 0)], "wb_2l")], "wb_l0"), m(2, 0)], "wb_l")
    right = n("Add", [n("Sub", [m(0, 2), n("Add", [m(1, 2), m(1, 2)], "wb_2r")], "wb_r0"), m(2, 2)], "wb_r")
    dxy = n("Add", [n("Sub", [left, n("Add", [dy, dy], "wb_2dy")], "wb_dxy0"), right], "wb_dxy")
    tip = n("Concat", [src, dx, dy, dxy], "wb_tip", axis=1)
    sample = n("GridSample", [tip, grid], "wb_sample", mode="bilinear", padding_mode="border", align_corners=0)
    const("wb_axis1", [1])
    planes = [n("Slice", [sample, const(f"wb_ps{k}", [3 * k]), const(f"wb_pe{k}", [3 * k + 3]), "wb_axis1"],
                f"wb_p{k}") for k in range(4)]

    # Corrections t(1 - t)/2 of the unclamped coordinate ((g + 1) size - 1) / 2, per axis.
    inits.append(numpy_helper.from_array(np.array(1.0, np.float32), "wb_one"))
    inits.append(numpy_helper.from_array(np.array(0.5, np.float32), "wb_half"))
    inits.append(numpy_helper.from_array(np.array(float(size), np.float32), "wb_size"))
    corr = []
    for axis, name in ((0, "x"), (1, "y")):
        g = n("Slice", [grid, const(f"wb_g{name}s", [axis]), const(f"wb_g{name}e", [axis + 1]),
                        const(f"wb_g{name}a", [3])], f"wb_g{name}")
        g = n("Transpose", [g], f"wb_g{name}t", perm=[0, 3, 1, 2])
        i = n("Mul", [n("Sub", [n("Mul", [n("Add", [g, "wb_one"], f"wb_{name}1"), "wb_size"], f"wb_{name}2"),
                                "wb_one"], f"wb_{name}3"), "wb_half"], f"wb_i{name}")
        f = n("Sub", [i, n("Floor", [i], f"wb_fl{name}")], f"wb_f{name}")
        corr.append(n("Mul", [n("Mul", [n("Sub", ["wb_one", f], f"wb_1m{name}"), f], f"wb_t{name}"), "wb_half"],
                      f"wb_k{name}"))
    kx, ky = corr
    r = n("Sub", [planes[0], n("Mul", [kx, planes[1]], "wb_kdx")], "wb_r1")
    r = n("Sub", [r, n("Mul", [ky, planes[2]], "wb_kdy")], "wb_r2")
    n("Add", [r, n("Mul", [n("Mul", [kx, ky], "wb_kxky"), planes[3]], "wb_kdxy")], out)
    return nodes, inits


def warp_models(out_dir, size):
    inputs = [helper.make_tensor_value_info("P_rgb", F, [1, 3, size, size]),
              helper.make_tensor_value_info("grid", F, [1, size, size, 2])]
    outputs = [helper.make_tensor_value_info("warped", F, [1, 3, size, size])]
    nodes, inits = warp_block(size)
    onnx.save(checked_model(helper.make_graph(nodes, "warp_block", inputs, outputs, inits)),
              os.path.join(out_dir, f"warp_block_{size}.onnx"))
    node = helper.make_node("WarpDirector", ["P_rgb", "grid"], ["warped"], domain="com.corvatel")
    onnx.save(custom_model(helper.make_graph([node], "warp_node", inputs, outputs), "com.corvatel"),
              os.path.join(out_dir, f"warp_node_{size}.onnx"))


def catmull_rom_reference(out_dir):
    """A 3 x 20 x 24 image, a grid that stays two pixels inside, and the Catmull-Rom samples in float64."""
    rng = np.random.default_rng(7)
    h, w = 20, 24
    img = rng.random((3, h, w), dtype=np.float32)
    ix = rng.uniform(2.0, w - 3.0, (h, w))
    iy = rng.uniform(2.0, h - 3.0, (h, w))
    grid = np.stack([(2 * ix + 1) / w - 1, (2 * iy + 1) / h - 1], axis=-1).astype(np.float32)
    gx, gy = grid[..., 0].astype(np.float64), grid[..., 1].astype(np.float64)
    ix, iy = ((gx + 1) * w - 1) / 2, ((gy + 1) * h - 1) / 2

    def weights(t):
        a = -0.5
        d = np.stack([1 + t, t, 1 - t, 2 - t])
        near = ((a + 2) * d - (a + 3)) * d * d + 1
        far = ((a * d - 5 * a) * d + 8 * a) * d - 4 * a
        return np.where(d <= 1, near, far)

    x0, y0 = np.floor(ix).astype(int), np.floor(iy).astype(int)
    wx, wy = weights(ix - x0), weights(iy - y0)
    ref = np.zeros((3, h, w))
    for i in range(4):
        for j in range(4):
            ref += wy[i] * wx[j] * img[:, y0 - 1 + i, x0 - 1 + j]
    with open(os.path.join(out_dir, "warp_ref.bin"), "wb") as f:
        f.write(np.array([h, w], np.int32).tobytes() + img.tobytes() + grid.tobytes() + ref.astype(np.float32).tobytes())


def int8_reference(x, k, scale, bias, strides, pads, dilations):
    """The kernel's arithmetic: one scale and zero point, integer sums, float steps in its order."""
    f32 = np.float32
    lo, hi = min(f32(0), x.min()), max(f32(0), x.max())
    xscale = f32((hi - lo) / f32(255))
    if xscale <= 0:
        xscale = f32(1)
    zp = int(np.clip(np.rint(f32(-lo) / xscale), 0, 255))
    q = np.clip(np.rint(x / xscale) + zp, 0, 255).astype(np.int64) - zp
    n, c, h, w = x.shape
    m, _, kh, kw = k.shape
    (sh, sw), (pt, pl, pb, pr), (dh, dw) = strides, pads, dilations
    qp = np.zeros((n, c, h + pt + pb, w + pl + pr), np.int64)
    qp[:, :, pt:pt + h, pl:pl + w] = q
    oh = (pt + h + pb - (kh - 1) * dh - 1) // sh + 1
    ow = (pl + w + pr - (kw - 1) * dw - 1) // sw + 1
    acc = np.zeros((n, m, oh, ow), np.int64)
    for i in range(kh):
        for j in range(kw):
            win = qp[:, :, i * dh:i * dh + (oh - 1) * sh + 1:sh, j * dw:j * dw + (ow - 1) * sw + 1:sw]
            acc += np.einsum("nchw,mc->nmhw", win, k[:, :, i, j].astype(np.int64))
    assert np.abs(acc).max() < 2**31
    return (acc.astype(np.int32).astype(f32) * (xscale * scale).reshape(1, m, 1, 1).astype(f32)
            + bias.reshape(1, m, 1, 1)).astype(f32)


def int8_model(name, xshape, k, scale, bias, attrs):
    m = k.shape[0]
    inits = [numpy_helper.from_array(k, "K"), numpy_helper.from_array(scale, "scale"),
             numpy_helper.from_array(bias, "bias")]
    node = helper.make_node("Int8ConvVNNI", ["X", "K", "scale", "bias"], ["Y"], domain="com.corvatel.int8", **attrs)
    graph = helper.make_graph([node], name, [helper.make_tensor_value_info("X", F, list(xshape))],
                              [helper.make_tensor_value_info("Y", F, [xshape[0], m, "OH", "OW"])], inits)
    return custom_model(graph, "com.corvatel.int8")


# name: X shape, (M, kH, kW), attributes, input kind
INT8_CASES = {
    "zero": ((1, 5, 9, 11), (6, 3, 3), {"pads": [1, 1, 1, 1]}, "zero"),
    "positive": ((1, 8, 12, 14), (16, 3, 3), {"pads": [1, 1, 1, 1]}, "positive"),
    "negative": ((1, 8, 12, 14), (16, 3, 3), {"pads": [1, 1, 1, 1]}, "negative"),
    "pads": ((2, 4, 10, 12), (8, 3, 3), {"pads": [1, 1, 1, 1], "strides": [1, 1], "dilations": [1, 1]}, "mixed"),
    "odd_channels": ((1, 7, 11, 13), (3, 3, 3), {"pads": [1, 1, 1, 1]}, "mixed"),
    "stride2_asym": ((1, 6, 13, 15), (20, 3, 3), {"strides": [2, 2], "pads": [0, 1, 2, 0]}, "mixed"),
    "defaults": ((1, 4, 9, 10), (5, 3, 2), {"pads": [1, 1]}, "mixed"),
    "dilated": ((1, 5, 14, 16), (17, 3, 3), {"dilations": [2, 2], "pads": [2, 1, 2, 1]}, "mixed"),
    # A window taller than the image with a stride: no output row reads only inside it.
    "tall_window": ((2, 4, 4, 20), (16, 5, 1), {"strides": [2, 1], "pads": [0, 0, 2, 0]}, "mixed"),
    "wide_window": ((1, 4, 9, 3), (8, 1, 4), {"strides": [1, 2], "pads": [0, 0, 0, 2]}, "mixed"),
    # Pads that are not a multiple of the stride: the first output row and column that read only
    # inside the image come after the padded ones, and wide rows give the interior tiles work.
    "down_odd": ((1, 6, 15, 17), (20, 3, 3), {"strides": [2, 2], "pads": [1, 1, 1, 1]}, "mixed"),
    "down_even": ((2, 8, 16, 32), (16, 3, 3), {"strides": [2, 2], "pads": [1, 1, 1, 1]}, "mixed"),
    "stride3_pads": ((1, 5, 19, 23), (9, 3, 3), {"strides": [3, 3], "pads": [2, 1, 1, 2]}, "mixed"),
    "stride2_pad3": ((1, 4, 13, 29), (17, 5, 5), {"strides": [2, 2], "pads": [3, 3, 3, 1]}, "mixed"),
    "tall_stride": ((1, 3, 21, 19), (5, 3, 3), {"strides": [3, 1], "pads": [1, 2, 0, 2]}, "mixed"),
    # 1 x 1 windows over padding: the padded rows and columns give the bias alone.
    "point_padded": ((1, 7, 9, 22), (18, 1, 1), {"strides": [2, 2], "pads": [1, 1, 1, 1]}, "mixed"),
    "one_pixel": ((1, 3, 1, 1), (6, 3, 3), {"strides": [2, 2], "pads": [1, 1, 1, 1]}, "mixed"),
    "one_row": ((1, 4, 1, 21), (8, 3, 3), {"strides": [2, 2], "pads": [1, 1, 1, 1]}, "mixed"),
    "one_column": ((2, 5, 9, 1), (4, 1, 1), {}, "mixed"),
}


def int8_models(out_dir):
    rng = np.random.default_rng(13)
    for name, (xshape, (m, kh, kw), attrs, kind) in INT8_CASES.items():
        x = {"zero": lambda: np.zeros(xshape, np.float32),
             "positive": lambda: rng.uniform(0.1, 3.0, xshape).astype(np.float32),
             "negative": lambda: rng.uniform(-2.0, -0.05, xshape).astype(np.float32),
             "mixed": lambda: rng.normal(0, 1.5, xshape).astype(np.float32)}[kind]()
        k = rng.integers(-128, 128, (m, xshape[1], kh, kw), dtype=np.int8)
        scale = rng.uniform(0.001, 0.02, m).astype(np.float32)
        bias = rng.normal(0, 0.5, m).astype(np.float32)
        strides = attrs.get("strides", [1, 1])
        pads = attrs.get("pads", [0, 0, 0, 0]) if len(attrs.get("pads", [])) == 4 else [0, 0, 0, 0]
        ref = int8_reference(x, k, scale, bias, strides, pads, attrs.get("dilations", [1, 1]))
        onnx.save(int8_model(f"int8_{name}", xshape, k, scale, bias, attrs), os.path.join(out_dir, f"int8_{name}.onnx"))
        sizes = [*xshape, m, kh, kw, *strides, *pads, *attrs.get("dilations", [1, 1])]
        with open(os.path.join(out_dir, f"int8_{name}.bin"), "wb") as f:
            for a in (np.array(sizes, np.int32), x, k, scale, bias, ref):
                f.write(a.tobytes())
    with open(os.path.join(out_dir, "int8_cases.txt"), "w") as f:
        f.write("".join(name + "\n" for name in INT8_CASES))


def int8_refused_models(out_dir):
    """A grouped node and one whose weights are a graph input."""
    k = np.ones((4, 2, 3, 3), np.int8)
    onnx.save(int8_model("int8_group2", (1, 2, 6, 6), k, np.ones(4, np.float32), np.zeros(4, np.float32),
                         {"group": 2}), os.path.join(out_dir, "int8_group2.onnx"))
    node = helper.make_node("Int8ConvVNNI", ["X", "K", "scale", "bias"], ["Y"], domain="com.corvatel.int8")
    graph = helper.make_graph(
        [node], "int8_open_weights",
        [helper.make_tensor_value_info("X", F, [1, 2, 6, 6]), helper.make_tensor_value_info("K", TensorProto.INT8, [4, 2, 3, 3])],
        [helper.make_tensor_value_info("Y", F, [1, 4, 4, 4])],
        [numpy_helper.from_array(np.ones(4, np.float32), "scale"), numpy_helper.from_array(np.zeros(4, np.float32), "bias")])
    onnx.save(custom_model(graph, "com.corvatel.int8"), os.path.join(out_dir, "int8_open_weights.onnx"))


# The benchmark's table: input -> output channels of the 3 x 3 convolutions (pads 1), each at stride 1
# and 2, open spatial sizes.
INT8_BENCH_CHANNELS = [(64, 64), (96, 96), (96, 144), (144, 192), (336, 144), (240, 96), (96, 48)]


def int8_bench_table(out_dir):
    """int8_bench_C_M_sS_{vnni,fp32}.onnx: Int8ConvVNNI and the fp32 Conv it stands for, same weights."""
    rng = np.random.default_rng(7)
    for c, m in INT8_BENCH_CHANNELS:
        k = rng.integers(-127, 128, (m, c, 3, 3), dtype=np.int8)
        scale = rng.uniform(0.001, 0.01, m).astype(np.float32)
        bias = rng.normal(0, 0.1, m).astype(np.float32)
        w = (k.astype(np.float32) * scale.reshape(m, 1, 1, 1)).astype(np.float32)
        for s in (1, 2):
            attrs = {"pads": [1, 1, 1, 1], "strides": [s, s]}
            base = os.path.join(out_dir, f"int8_bench_{c}_{m}_s{s}")
            onnx.save(int8_model(f"int8_bench_{c}_{m}", [1, c, "H", "W"], k, scale, bias, attrs), base + "_vnni.onnx")
            conv = helper.make_node("Conv", ["X", "W", "B"], ["Y"], **attrs)
            graph = helper.make_graph([conv], "fp32conv", [helper.make_tensor_value_info("X", F, [1, c, "H", "W"])],
                                      [helper.make_tensor_value_info("Y", F, [1, m, "OH", "OW"])],
                                      [numpy_helper.from_array(w, "W"), numpy_helper.from_array(bias, "B")])
            onnx.save(checked_model(graph), base + "_fp32.onnx")
        if (c, m) == (64, 64):
            onnx.save(int8_qconv_model(k, scale, bias), os.path.join(out_dir, "int8_bench_64_64_s1_qconv.onnx"))


def int8_qconv_model(k, scale, bias):
    """The same convolution as DynamicQuantizeLinear + ConvInteger with the dequantising tail."""
    m, c = k.shape[:2]
    inits = [numpy_helper.from_array(k, "K"), numpy_helper.from_array(scale.reshape(1, m, 1, 1), "wscale"),
             numpy_helper.from_array(bias.reshape(1, m, 1, 1), "bias")]
    nodes = [helper.make_node("DynamicQuantizeLinear", ["X"], ["xq", "xs", "xz"]),
             helper.make_node("ConvInteger", ["xq", "K", "xz"], ["acc"], pads=[1, 1, 1, 1]),
             helper.make_node("Cast", ["acc"], ["accf"], to=F),
             helper.make_node("Mul", ["xs", "wscale"], ["s"]),
             helper.make_node("Mul", ["accf", "s"], ["y0"]),
             helper.make_node("Add", ["y0", "bias"], ["Y"])]
    return checked_model(helper.make_graph(nodes, "qconv", [helper.make_tensor_value_info("X", F, [1, c, "H", "W"])],
                                           [helper.make_tensor_value_info("Y", F, [1, m, "OH", "OW"])], inits))


def main(out_dir, size, bench):
    os.makedirs(out_dir, exist_ok=True)
    gridsample_models(out_dir)
    warp_models(out_dir, size)
    catmull_rom_reference(out_dir)
    int8_models(out_dir)
    int8_refused_models(out_dir)
    if bench:
        int8_bench_table(out_dir)


if __name__ == "__main__":
    args = [a for a in sys.argv[1:] if a != "--bench"]
    main(args[0], int(args[1]) if len(args) > 1 else 40, "--bench" in sys.argv[1:])
