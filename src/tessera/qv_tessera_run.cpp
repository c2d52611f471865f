// Batch teeth runner: one teeth pass over a whole clip, results collected one push late.
#include <exception>
#include <stdexcept>
#include <string>

#include "qv/qv_teeth.h"
#include "qv/qv_tessera_run.h"
#include "tessera/qv_err_buffer.h"
#include "tessera/qv_tessera_alloc.h"

namespace {

// Runs a whole clip through one TeethPass and gathers its windows into caller buffers. runClip
// checks the inputs, copies them into a bank and a head, then pushes the frames in order and
// flushes once at the end. Results can lag behind the pushes, so they are stored by a separate
// output counter. The exported functions wrap it, turning exceptions into error text and a return
// of 1. This constant, as the first value of a frame's shift pair, means that no shift is given
// for that frame.
constexpr int32_t kDeriveShift = -10000;

int runClip(const uint8_t* bankBytes, int n, const double* cent, const double* c_canon, const double* aperture,
            const int32_t* stampValues, const uint8_t* head_pt, int head_pt_len, const char* head_json,
            const uint8_t* rgb, const uint8_t* pi, const int32_t* shift, int frames, uint8_t* out,
            int32_t* out_flags, char* err, int err_len) {
  using namespace qv::tessera;
  const GeometryStamp stamp = GeometryStamp::fromArray(stampValues);
  stamp.validate();
  // Must come before the casts to size_t, where -1 would become an enormous count.
  if (n < 0) throw std::runtime_error("teeth: donor count " + std::to_string(n) + " is negative");
  BankData bank;
  const size_t patchBytes = static_cast<size_t>(n) * stamp.storedH() * stamp.storedW() * 3;
  // An empty bank skips the copy, so bankBytes is not read when n is 0.
  if (patchBytes)
    detail::allocating("the bank patches", patchBytes, [&] { bank.patches.assign(bankBytes, bankBytes + patchBytes); });
  bank.cent.assign(cent, cent + 2 * static_cast<size_t>(n));
  bank.aperture.assign(aperture, aperture + n);
  bank.c_canon[0] = c_canon[0];
  bank.c_canon[1] = c_canon[1];
  bank.stamp = stamp;
  bank.n = n;
  if (!head_json) throw std::runtime_error("teeth: the head configuration text is null");
  const ServeConfig cfg = ServeConfig::fromHeadMemberJson(head_json);
  if (head_pt_len < 0)
    throw std::runtime_error("teeth: head weights length " + std::to_string(head_pt_len) + " is negative");
  const HeadWeights head = loadHeadPt(std::vector<uint8_t>(head_pt, head_pt + head_pt_len));
  TeethPass pass(bank, head, cfg);

  // Counted in pixels: pi advances by one byte per pixel and rgb by three, while window below
  // already includes the factor of 3.
  const size_t canvas = static_cast<size_t>(stamp.canvas_w) * stamp.canvas_h;
  const size_t window = static_cast<size_t>(stamp.window_w) * stamp.window_h * 3;
  FrameResult r;
  int k = 0;
  // Stores r at position k, not at the index of the frame just pushed. A skipped frame sets its
  // flag to 1 and leaves its window in out untouched, so callers must check out_flags before using
  // the pixels.
  auto collect = [&] {
    if (!r.skipped) std::copy(r.window.begin(), r.window.end(), out + static_cast<size_t>(k) * window);
    out_flags[k] = r.skipped ? 1 : 0;
    ++k;
  };
  for (int i = 0; i < frames; ++i) {
    const int32_t* given = shift ? shift + 2 * static_cast<size_t>(i) : nullptr;
    if (given && given[0] == kDeriveShift) given = nullptr;
    if (pass.push(i, rgb + static_cast<size_t>(i) * canvas * 3, pi + static_cast<size_t>(i) * canvas, given, &r))
      collect();
  }
  if (pass.flush(&r)) collect();
  // For 3 frames with results one push late, the pushes emit 0, 1 and 1 results and the flush
  // emits the last, giving k = 3. Any other total is a failure, though windows already collected
  // remain in out.
  if (k == frames) return 0;
  writeError(err, err_len, "teeth: emitted " + std::to_string(k) + " of " + std::to_string(frames) + " frames");
  return 1;
}

}  // namespace

extern "C" int qv_tessera_run_shift(const uint8_t* bank, int n, const double* cent, const double* c_canon,
                                    const double* aperture, const int32_t* stamp, const uint8_t* head_pt,
                                    int head_pt_len, const char* head_json, const uint8_t* rgb, const uint8_t* pi,
                                    const int32_t* shift, int frames, uint8_t* out, int32_t* out_flags, char* err,
                                    int err_len) {
  try {
    return runClip(bank, n, cent, c_canon, aperture, stamp, head_pt, head_pt_len, head_json, rgb, pi, shift, frames,
                   out, out_flags, err, err_len);
  } catch (const std::exception& e) {
    qv::tessera::writeError(err, err_len, e.what());
  } catch (...) {
    qv::tessera::writeError(err, err_len, "teeth: unknown failure");
  }
  return 1;
}

extern "C" int qv_tessera_run(const uint8_t* bank, int n, const double* cent, const double* c_canon,
                              const double* aperture, const int32_t* stamp, const uint8_t* head_pt, int head_pt_len,
                              const char* head_json, const uint8_t* rgb, const uint8_t* pi, int frames, uint8_t* out,
                              int32_t* out_flags, char* err, int err_len) {
  // The null shift makes runClip pass a null shift for each frame, the same as a clip filled with
  // kDeriveShift.
  return qv_tessera_run_shift(bank, n, cent, c_canon, aperture, stamp, head_pt, head_pt_len, head_json, rgb, pi,
                              nullptr, frames, out, out_flags, err, err_len);
}
