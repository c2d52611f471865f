// The flat functions of the tessera slot, carriage and members families: argument checks, the call,
// and the caller's error buffer.
#include <climits>
#include <exception>
#include <new>
#include <string>

#include "qv/qv_tessera.h"
#include "qv/qv_tessera_members.h"
#include "tessera/qv_err_buffer.h"

// Lends the C++ carriage probe and members loader to C callers through two opaque handles. An open
// call does the file work once and stores the result in the handle; the getters then read that
// stored record, and pointers into it stay usable until the matching close. A null handle is
// answered with 0, null or an empty string. Exceptions from the wrapped calls are caught here: the
// carriage side turns them into plain answers, the members side into text in the caller's buffer
// plus a null handle or a 1.
struct qv_tessera_carriage {
  qv::TesseraCarriage carriage;
  // Backs the pointer returned by qv_tessera_carriage_path: path() returns a temporary that would
  // be gone before the caller read it. There is one per handle, so the next path call on that
  // handle replaces the text.
  std::string pathText;
};

struct qv_tessera_members {
  qv::TesseraAttachInputs in;
};

namespace {

using qv::tessera::writeError;

// A carriage that carries none of the four members.
qv::TesseraCarriage nothingCarried() {
  qv::TesseraCarriage c;
  for (int32_t s = 0; s < 4; ++s) c.missing.push_back(qv::tesseraSlotKeys()[s]);
  return c;
}

const char* text(const qv_tessera_members* m, std::string qv::TesseraAttachInputs::*field) {
  return m ? (m->in.*field).c_str() : "";
}

}  // namespace

extern "C" {

int32_t qv_tessera_slot_count(void) { return qv::tesseraSlotCount(); }

const char* qv_tessera_slot_key(int32_t i) {
  return i >= 0 && i < qv::tesseraSlotCount() ? qv::tesseraSlotKeys()[i] : nullptr;
}

// Null means a null bundle_dir or no memory for the handle. A probe that throws still yields a
// handle, one that lists all four members as missing, so the caller reads the failure through the
// ordinary getters.
qv_tessera_carriage* qv_tessera_carriage_open(const char* bundle_dir) {
  if (!bundle_dir) return nullptr;
  auto* h = new (std::nothrow) qv_tessera_carriage;
  if (!h) return nullptr;
  try {
    h->carriage = qv::tesseraCarriage(bundle_dir);
  } catch (...) {
    h->carriage = nothingCarried();
  }
  return h;
}

void qv_tessera_carriage_close(qv_tessera_carriage* c) { delete c; }

int32_t qv_tessera_carriage_complete(const qv_tessera_carriage* c) { return c && c->carriage.complete ? 1 : 0; }

int32_t qv_tessera_carriage_declared(const qv_tessera_carriage* c) { return c && c->carriage.declared ? 1 : 0; }

const char* qv_tessera_carriage_path(qv_tessera_carriage* c, const char* key) {
  if (!c || !key) return "";
  try {
    c->pathText = c->carriage.path(key);
  } catch (...) {
    c->pathText.clear();
  }
  return c->pathText.c_str();
}

int32_t qv_tessera_carriage_missing_count(const qv_tessera_carriage* c) {
  return c ? static_cast<int32_t>(c->carriage.missing.size()) : 0;
}

// With two members missing, i = 0 and 1 give their keys and i = 2 gives null, so a caller may loop
// to the count or stop at null.
const char* qv_tessera_carriage_missing(const qv_tessera_carriage* c, int32_t i) {
  if (!c || i < 0 || i >= qv_tessera_carriage_missing_count(c)) return nullptr;
  return c->carriage.missing[static_cast<size_t>(i)].c_str();
}

qv_tessera_members* qv_tessera_members_open(const char* bundle_dir, char* err, int32_t err_len) {
  if (!bundle_dir) {
    writeError(err, err_len, "qv_tessera_members_open: null bundle_dir");
    return nullptr;
  }
  auto* h = new (std::nothrow) qv_tessera_members;
  if (!h) {
    writeError(err, err_len, "qv_tessera_members_open: out of memory");
    return nullptr;
  }
  try {
    // Loading and the size check share one try block, so an oversized member is released and
    // reported by the same handler as a failed load.
    h->in = qv::loadTesseraMembers(bundle_dir);
    // The length getter is a 32-bit int: a longer member could not be reported whole.
    if (h->in.head_pt.size() > static_cast<size_t>(INT32_MAX))
      throw std::runtime_error("qv_tessera_members_open: the head weights member is over 2 GiB");
  } catch (const std::exception& e) {
    delete h;
    writeError(err, err_len, e.what());
    return nullptr;
  } catch (...) {
    delete h;
    writeError(err, err_len, "qv_tessera_members_open: unknown failure");
    return nullptr;
  }
  return h;
}

void qv_tessera_members_close(qv_tessera_members* m) { delete m; }

int32_t qv_tessera_members_n_donors(const qv_tessera_members* m) { return m ? m->in.n_donors : 0; }

const double* qv_tessera_members_cent(const qv_tessera_members* m) {
  return m && !m->in.cent.empty() ? m->in.cent.data() : nullptr;
}

const double* qv_tessera_members_c_canon(const qv_tessera_members* m) { return m ? m->in.c_canon.data() : nullptr; }

const double* qv_tessera_members_aperture(const qv_tessera_members* m) {
  return m && !m->in.aperture.empty() ? m->in.aperture.data() : nullptr;
}

const int32_t* qv_tessera_members_stamp(const qv_tessera_members* m) { return m ? m->in.stamp.data() : nullptr; }

const uint8_t* qv_tessera_members_head_pt(const qv_tessera_members* m) {
  return m && !m->in.head_pt.empty() ? m->in.head_pt.data() : nullptr;
}

// The cast loses nothing, because qv_tessera_members_open refuses a head_pt longer than INT32_MAX.
int32_t qv_tessera_members_head_pt_len(const qv_tessera_members* m) {
  return m ? static_cast<int32_t>(m->in.head_pt.size()) : 0;
}

const char* qv_tessera_members_head_json(const qv_tessera_members* m) {
  return text(m, &qv::TesseraAttachInputs::head_json);
}
const char* qv_tessera_members_manifest_json(const qv_tessera_members* m) {
  return text(m, &qv::TesseraAttachInputs::manifest_json);
}
const char* qv_tessera_members_bank_track_path(const qv_tessera_members* m) {
  return text(m, &qv::TesseraAttachInputs::bank_track_path);
}
const char* qv_tessera_members_bank_container(const qv_tessera_members* m) {
  return text(m, &qv::TesseraAttachInputs::bank_container);
}
const char* qv_tessera_members_bank_codec(const qv_tessera_members* m) {
  return text(m, &qv::TesseraAttachInputs::bank_codec);
}
const char* qv_tessera_members_bank_pix_fmt(const qv_tessera_members* m) {
  return text(m, &qv::TesseraAttachInputs::bank_pix_fmt);
}
const char* qv_tessera_members_bank_packing(const qv_tessera_members* m) {
  return text(m, &qv::TesseraAttachInputs::bank_packing);
}

int32_t qv_tessera_members_band_w(const qv_tessera_members* m) { return m ? m->in.band_w : 0; }

int32_t qv_tessera_members_band_h(const qv_tessera_members* m) { return m ? m->in.band_h : 0; }

// The size that both buffers of qv_tessera_members_reorder must have: 3 donors of 4 by 8 give 3 *
// 4 * 8 * 3 = 288. Widening the first factor keeps the product in 64 bits; 4000 donors of 512 by
// 512 need 3145728000, which a 32-bit int cannot hold.
int64_t qv_tessera_members_band_bytes(const qv_tessera_members* m) {
  return m ? int64_t{m->in.n_donors} * m->in.band_h * m->in.band_w * 3 : 0;
}

// Returns 0 on success and 1 on failure, with the reason in err. No buffer lengths are passed, so
// the caller must supply qv_tessera_members_band_bytes bytes at each pointer. reorderTrackToDonor
// makes its checks before the first copy, so a refused call leaves donor_patches as it was.
int32_t qv_tessera_members_reorder(const qv_tessera_members* m, const uint8_t* track_patches, uint8_t* donor_patches,
                                   char* err, int32_t err_len) {
  if (!m || !track_patches || !donor_patches) {
    writeError(err, err_len, "qv_tessera_members_reorder: null argument");
    return 1;
  }
  try {
    qv::reorderTrackToDonor(m->in, track_patches, donor_patches);
  } catch (const std::exception& e) {
    writeError(err, err_len, e.what());
    return 1;
  } catch (...) {
    writeError(err, err_len, "qv_tessera_members_reorder: unknown failure");
    return 1;
  }
  return 0;
}

}  // extern "C"
