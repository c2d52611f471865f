"""Independent numpy model of the teeth pass over a tiny bank and clip, written for the engine's
golden test. Binary16 goes through np.float16, every fixed-order sum through np.add.accumulate.

usage: make_teeth_golden.py OUT_DIR

Writes raw little-endian files: stamp.i32 (12), cfg.i32 (kshort, cut, K, hysteresis, lookahead),
cfg.f64 (aperture_tol), bank.u8, cent.f64, canon.f64, aperture.f64, head.f32 (cand0 w, b, cand2 w, b,
cand4 w, b) with the same head as the members head.pt and head.json, rgb.u8, pi.u8 (frames of the canvas), and the expected donors.i32 (frames x K, -1 for a
frame without a shift), chosen.i32 (frames x hysteresis, -1 padded), flags.i32, windows.u8.
"""
import json
import os
import sys

import numpy as np

import tessera_members

F = np.float32
H16 = np.float16

CANVAS = 32
# canvas_w, canvas_h, window_x0, window_y0, window_w, window_h, pad, band_r0, band_r1, band_c0, band_c1, margin
STAMP = [CANVAS, CANVAS, 7, 12, 18, 10, 3, 3, 8, 2, 16, 2]
KSHORT, TOL, CUT, K, HYST, LOOK = 4, 0.3, 4, 3, 2, 2
LUMA_MIN, GR_MAX, MIN_TEETH, DECAY = 100.0, 25.0, 32, 0.6
N = 6
FRAMES = 8
EMPTY_FRAME = 4  # its mask is empty: skipped, and the next frame carries nothing
DARK_FRAME = 7  # a half-open mouth: too few teeth-like pixels, so retrieval weighs the whole mask


def h(x):
    """Round float32 values to binary16 and read them back."""
    return np.asarray(x, F).astype(H16).astype(F)


def fsum(v):
    """Single-precision sum in index order."""
    v = np.asarray(v, F).ravel()
    return F(0) if v.size == 0 else F(np.add.accumulate(v, dtype=F)[-1])


def avg_pool(src, k):
    c, hh, ww = src.shape
    oh, ow = hh // k, ww // k
    out = np.zeros((c, oh, ow), F)
    for ky in range(k):
        for kx in range(k):
            out += src[:, ky:oh * k:k, kx:ow * k:k]
    return (out * F(1.0 / (k * k))).astype(F)


def stable_argsort(v):
    return list(np.argsort(np.asarray(v, F), kind="stable"))


class Pass:
    def __init__(self, bank, cent, canon, aperture, head):
        s = STAMP
        self.cw, self.ch, self.wx0, self.wy0, self.W, self.H, self.pad = s[:7]
        self.r0, self.r1, self.c0, self.c1, self.m = s[7:]
        self.sh = self.r1 - self.r0 + 2 * self.m
        self.sw = self.c1 - self.c0 + 2 * self.m
        self.R0 = self.r0 + self.pad - self.m
        self.C0 = self.c0 + self.pad - self.m
        self.bank = bank.reshape(N, self.sh, self.sw, 3)
        self.canon = canon
        self.aperture = aperture
        self.head = head
        self.shift_x = [int(np.rint(cent[2 * i] - canon[0])) for i in range(N)]
        self.shift_y = [int(np.rint(cent[2 * i + 1] - canon[1])) for i in range(N)]
        self.band = np.zeros((self.H, self.W), np.uint8)
        self.band[self.r0:self.r1, self.c0:self.c1] = 1
        self.index = [h(avg_pool(self.canonical(d), 4)) for d in range(N)]
        self.prev_w = None
        self.prev_chosen = []
        self.prev_idx = -2
        self.pending = None

    def offsets(self, d, dy, dx):
        p = self.pad
        return (min(max(p + self.shift_y[d] - dy, 0), 2 * p), min(max(p + self.shift_x[d] - dx, 0), 2 * p))

    def donor_bytes(self, d, dy, dx):
        """Donor d's bytes on the window grid at frame shift (dy, dx), and which pixels it covers."""
        oy, ox = self.offsets(d, dy, dx)
        out = np.zeros((self.H, self.W, 3), np.uint8)
        cov = np.zeros((self.H, self.W), bool)
        for y in range(self.H):
            sr = oy + y - self.R0
            for x in range(self.W):
                sc = ox + x - self.C0
                if 0 <= sr < self.sh and 0 <= sc < self.sw:
                    out[y, x] = self.bank[d, sr, sc]
                    cov[y, x] = True
        return out, cov

    def canonical(self, d):
        b, _ = self.donor_bytes(d, 0, 0)
        return h(b.transpose(2, 0, 1).astype(F) / F(255.0))

    def shift(self, pi):
        ys, xs = np.nonzero(pi >= 128)
        if ys.size == 0:
            return None, "empty-pi"
        dy = int(np.rint(ys.astype(np.float64).mean() - self.canon[1]))
        dx = int(np.rint(xs.astype(np.float64).mean() - self.canon[0]))
        if abs(dy) > self.pad or abs(dx) > self.pad:
            return None, "shift-out-of-range"
        return (dy, dx), ""

    def retrieve(self, rgb, pi, dy, dx):
        wy, wx = self.wy0 + dy, self.wx0 + dx
        win = rgb[wy:wy + self.H, wx:wx + self.W].astype(F)
        p = pi[wy:wy + self.H, wx:wx + self.W].astype(F)
        R, G, B = win[..., 0], win[..., 1], win[..., 2]
        in_mask = (p / F(255.0)) > F(0.5)
        luma = (F(0.299) * R + F(0.587) * G) + F(0.114) * B
        w = (in_mask & (luma >= F(LUMA_MIN)) & (np.abs(G - R) < F(GR_MAX))).astype(F)
        if fsum(w) < F(MIN_TEETH):
            w = in_mask.astype(F)
        if self.prev_w is not None:
            w = np.maximum(F(DECAY) * self.prev_w, w).astype(F)
        self.prev_w = w
        wsum = max(F(1.0), fsum(w))
        rows = np.nonzero(w.any(axis=1))[0]
        lo, hi = (int(rows[0]), int(rows[-1]) + 1) if rows.size else (0, self.H)
        planes = (win / F(255.0)).transpose(2, 0, 1).astype(F)
        pooled_win = h(avg_pool(planes, 4))
        pooled_w = h(avg_pool(w[None], 4))[0]
        pooled_wsum = max(F(0.0001), fsum(pooled_w))

        coarse = []
        for d in range(N):
            diff = np.abs(h(self.index[d] - pooled_win))
            m = h((diff[0] + diff[1] + diff[2]) / F(3.0))
            coarse.append(h(fsum(h(m * pooled_w))) / pooled_wsum)
        order = stable_argsort(coarse)
        S = min(N, KSHORT)
        exact = [F(0)] * N
        fb = h(win / F(255.0))
        for j in range(S):
            d = order[j]
            don, _ = self.donor_bytes(d, 0, 0)
            db = h(don.astype(F) / F(255.0))
            t = np.abs(h(db - fb))
            term = ((t[..., 0] + t[..., 1]) + t[..., 2]) / F(3.0)
            prod = h(term) * w
            sel = prod[lo:hi][w[lo:hi] != 0]
            exact[d] = fsum(sel) / wsum
        return self.select(coarse, exact)

    def select(self, coarse, exact):
        order = stable_argsort(coarse)
        S = min(KSHORT, N)
        rank = stable_argsort([exact[order[j]] for j in range(S)])
        best = order[rank[0]]
        a0 = self.aperture[best]
        tol = max(1e-6, a0) * TOL
        out = []
        for j in range(min(CUT, S)):
            if len(out) >= K:
                break
            d = order[rank[j]]
            if abs(self.aperture[d] - a0) <= tol:
                out.append(d)
        if not out:
            out.append(best)
        while len(out) < K:
            out.append(out[-1])
        return out

    def conv(self, x, w, b, cout):
        n, cin, hh, ww = x.shape
        w = np.asarray(w, F).reshape(cout, cin, 3, 3)
        xp = np.zeros((n, cin, hh + 2, ww + 2), F)
        xp[:, :, 1:-1, 1:-1] = x
        out = np.zeros((n, cout, hh, ww), np.float64)
        for ky in range(3):
            for kx in range(3):
                out += np.einsum("oi,nihw->nohw", w[:, :, ky, kx].astype(np.float64),
                                 xp[:, :, ky:ky + hh, kx:kx + ww].astype(np.float64))
        return (out + np.asarray(b, np.float64)[None, :, None, None]).astype(F)

    def head_forward(self, cand, frame, valid):
        nc = cand.shape[0]
        fh = avg_pool(frame, 2)
        x = []
        for k in range(nc):
            ch = avg_pool(cand[k], 2)
            d = ((F(0) + np.abs(ch[0] - fh[0])) + np.abs(ch[1] - fh[1])) + np.abs(ch[2] - fh[2])
            x.append(np.concatenate([ch, fh, (d / F(3.0))[None]]))
        x = np.stack(x).astype(F)
        hd = self.head
        a = np.maximum(self.conv(x, hd[0], hd[1], 16), F(0))
        a = np.maximum(self.conv(a, hd[2], hd[3], 16), F(0))
        score = self.conv(a, hd[4], hd[5], 1)[:, 0]
        Hh, Wh = self.H // 2, self.W // 2

        def taps(n):
            out = []
            for o in range(2 * n):
                s = max((F(o) + F(0.5)) * F(0.5) - F(0.5), F(0))
                i0 = int(np.floor(s))
                out.append((i0, min(i0 + 1, n - 1), F(s - F(i0))))
            return out

        ty, tx = taps(Hh), taps(Wh)
        up = np.zeros((nc, self.H, self.W), F)
        for k in range(nc):
            s = score[k]
            for y, (y0, y1, fy) in enumerate(ty):
                for xx, (x0, x1, fx) in enumerate(tx):
                    top = (s[y0, x1] - s[y0, x0]) * fx + s[y0, x0]
                    bot = (s[y1, x1] - s[y1, x0]) * fx + s[y1, x0]
                    up[k, y, xx] = (bot - top) * fy + top
        m = np.maximum(up.max(axis=0), F(-1e30))
        e = np.exp(up - m).astype(F)
        tot = np.add.accumulate(e, axis=0, dtype=F)[-1]
        wts = (e / tot).astype(F)
        acc = np.zeros((3, self.H, self.W), F)
        for k in range(nc):
            acc = (acc + wts[k][None] * cand[k]).astype(F)
        img = np.where(valid[None] != 0, acc, frame).astype(F)
        return img, wts

    def emit(self, fr, nxt):
        if fr["shift"] is None:
            return None
        dy, dx = fr["shift"]
        cur = fr["donors"][:K]
        look = nxt[:LOOK] if nxt is not None else []
        own = [d for d in cur if d not in look]
        if not self.prev_chosen or self.prev_idx != fr["idx"] - 1:
            cands = look + own
        else:
            cands = self.prev_chosen + [d for d in look if d not in self.prev_chosen] + \
                    [d for d in own if d not in self.prev_chosen]
        cands = cands[:K]
        gathered = [self.donor_bytes(d, dy, dx) for d in cands]
        cand = np.stack([g[0].transpose(2, 0, 1).astype(F) / F(255.0) for g in gathered])
        valid = self.band.copy()
        pi, rgb = fr["pi"], fr["rgb"]
        for y in range(self.r0):
            for x in range(self.c0, self.c1):
                if pi[self.wy0 + y, self.wx0 + x] != 0 and all(g[1][y, x] for g in gathered):
                    valid[y, x] = 1
        win = rgb[self.wy0:self.wy0 + self.H, self.wx0:self.wx0 + self.W]
        frame = (win.astype(F) / F(255.0)).transpose(2, 0, 1)
        img, wts = self.head_forward(cand, frame, valid)
        score = [-fsum(wts[k]) for k in range(len(cands))]
        order = stable_argsort(score)
        self.prev_chosen = [cands[order[j]] for j in range(min(HYST, len(cands)))]
        self.prev_idx = fr["idx"]
        a = pi[self.wy0:self.wy0 + self.H, self.wx0:self.wx0 + self.W].astype(F) / F(255.0)
        v = (F(1.0) - a)[None] * frame + a[None] * img
        out = np.where(v < 0, F(0), np.rint(np.minimum(v, F(1.0)) * F(255.0)))
        return out.transpose(1, 2, 0).astype(np.uint8)

    def push(self, idx, rgb, pi):
        shift, _ = self.shift(pi)
        fr = {"idx": idx, "rgb": rgb, "pi": pi, "shift": shift, "donors": None}
        if shift is not None:
            fr["donors"] = self.retrieve(rgb, pi, *shift)
        res = None
        had = self.pending is not None
        if had:
            res = (self.pending, self.emit(self.pending, fr["donors"]), list(self.prev_chosen))
        self.pending = fr
        return res

    def flush(self):
        fr = self.pending
        self.pending = None
        return fr, self.emit(fr, None), list(self.prev_chosen)


def make_inputs(rng):
    s = STAMP
    sh = s[8] - s[7] + 2 * s[11]
    sw = s[10] - s[9] + 2 * s[11]
    bank = rng.integers(0, 256, size=(N, sh, sw, 3), dtype=np.uint8)
    # Teeth-like rows in the donors (bright, little green-red difference) so weights and terms vary.
    for d in range(N):
        lvl = 140 + 20 * d
        bank[d, 3:6, 2:sw - 2] = np.clip(lvl + rng.integers(-15, 16, size=(3, sw - 4, 1)), 0, 255)
    canon = np.array([15.5, 17.0])
    # Donor shifts -4..3: donor 0 beyond the pad, read at the clamped offset.
    offsets = [(-4, 1), (1, -1), (0, 0), (2, 2), (-1, 3), (0, -2)]
    cent = np.array([v for dx, dy in offsets for v in (canon[0] + dx, canon[1] + dy)], np.float64)
    aperture = np.array([0.50, 0.55, 0.60, 0.90, 0.52, 0.58])
    head = [rng.normal(0, s_, size=n_).astype(F) for n_, s_ in
            ((16 * 7 * 9, 0.3), (16, 0.1), (16 * 16 * 9, 0.15), (16, 0.1), (16 * 9, 0.4), (1, 0.1))]

    rgb = rng.integers(0, 256, size=(FRAMES, CANVAS, CANVAS, 3), dtype=np.uint8)
    pi = np.zeros((FRAMES, CANVAS, CANVAS), np.uint8)
    yy, xx = np.mgrid[0:CANVAS, 0:CANVAS]
    moves = [(0, 0), (1, 0), (1, 1), (0, -1), (0, 0), (-1, 0), (2, -2), (0, 1)]
    for f, (my, mx) in enumerate(moves):
        cy, cx = canon[1] + my, canon[0] + mx
        r = ((yy - cy) / 4.0) ** 2 + ((xx - cx) / 7.0) ** 2
        mask = np.clip((1.3 - r) * 255, 0, 255).astype(np.uint8)
        if f != EMPTY_FRAME:
            pi[f] = mask
        teeth = (r < 0.6)
        lvl = 140 + 20 * (f % 6) + rng.integers(-5, 6)
        rgb[f][teeth] = np.clip(lvl + rng.integers(-10, 11, size=(int(teeth.sum()), 1)), 0, 255)
        if f == DARK_FRAME:
            inside = r < 0.8  # dark inside, one short row of 10 teeth-like pixels
            rgb[f][inside] = rng.integers(10, 70, size=(int(inside.sum()), 3))
            row, col = int(round(cy)) - 1, int(round(cx))
            rgb[f][row, col - 5:col + 5] = np.clip(190 + rng.integers(-10, 11, size=(10, 1)), 0, 255)
    return bank, cent, canon, aperture, head, rgb, pi


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    rng = np.random.default_rng(1515)
    bank, cent, canon, aperture, head, rgb, pi = make_inputs(rng)
    ps = Pass(bank, cent, canon, aperture, head)
    donors = -np.ones((FRAMES, K), np.int32)
    chosen = -np.ones((FRAMES, HYST), np.int32)
    flags = np.zeros(FRAMES, np.int32)
    windows = np.zeros((FRAMES, STAMP[5], STAMP[4], 3), np.uint8)

    def take(res):
        fr, win, ch = res
        i = fr["idx"]
        if fr["donors"] is not None:
            donors[i] = fr["donors"]
        if win is None:
            flags[i] = 1
        else:
            windows[i] = win
            chosen[i, :len(ch)] = ch

    for i in range(FRAMES):
        res = ps.push(i, rgb[i], pi[i])
        if res is not None:
            take(res)
    take(ps.flush())

    def w(name, arr):
        np.ascontiguousarray(arr).tofile(os.path.join(out, name))

    w("stamp.i32", np.array(STAMP, np.int32))
    w("cfg.i32", np.array([KSHORT, CUT, K, HYST, LOOK], np.int32))
    w("cfg.f64", np.array([TOL], np.float64))
    w("bank.u8", bank)
    w("cent.f64", cent)
    w("canon.f64", canon)
    w("aperture.f64", aperture)
    w("head.f32", np.concatenate(head))
    names = [name for name, _ in tessera_members.CAND_SHAPES]
    shapes = [shape for _, shape in tessera_members.CAND_SHAPES]
    with open(os.path.join(out, "head.pt"), "wb") as f:
        f.write(tessera_members.head_pt([(nm, a.reshape(sh)) for nm, a, sh in zip(names, head, shapes)]))
    with open(os.path.join(out, "head.json"), "w") as f:
        json.dump(tessera_members.head_config(KSHORT, TOL, CUT, K, HYST, LOOK), f)
    w("rgb.u8", rgb)
    w("pi.u8", pi)
    w("donors.i32", donors)
    w("chosen.i32", chosen)
    w("flags.i32", flags)
    w("windows.u8", windows)


if __name__ == "__main__":
    main()
