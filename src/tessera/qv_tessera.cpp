// The blend-head weights reader: the central directory of an uncompressed zip, the pickle subset a
// saved state dictionary uses, and the tensors of the head's two architectures.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "qv/qv_tessera_records.h"

namespace qv::tessera {
namespace {

using Bytes = std::vector<uint8_t>;

// Assembles up to eight little-endian bytes, starting from the highest, so 50 4b 05 06 reads as
// 0x06054b50. It does no bounds check; callers establish the range first.
uint64_t le(const uint8_t* p, int n) {
  uint64_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

[[noreturn]] void refuse(const std::string& text) { throw std::runtime_error("teeth: " + text); }

// The offset points at the member's first data byte, past its local header, and both numbers are
// in bytes from the start of the archive.
struct ZipEntry {
  std::string name;
  uint64_t offset = 0;
  uint64_t size = 0;
};

// Finds the end record, then walks the central directory and resolves each member to a byte range.
// Every returned range has been checked against the archive size, which lets the pickle and tensor
// readers index it directly.
std::vector<ZipEntry> readDirectory(const Bytes& z) {
  const uint64_t size = z.size();
  if (size < 22) refuse("head .pt is not a zip");
  // The end record is at least 22 bytes but may be followed by a comment, so the search starts at
  // the last possible position and moves back. A 1000-byte archive starts at 978. Testing for zero
  // before the decrement stops the unsigned position from wrapping.
  uint64_t eocd = size - 22;
  while (le(&z[eocd], 4) != 0x06054b50) {
    if (eocd == 0) refuse("head .pt has no zip EOCD");
    --eocd;
  }
  const uint64_t count = le(&z[eocd + 10], 2);
  uint64_t p = le(&z[eocd + 16], 4);
  if (count == 0) refuse("head .pt has no data.pkl");
  std::vector<ZipEntry> entries;
  for (uint64_t e = 0; e < count; ++e) {
    if (p + 46 > size || le(&z[p], 4) != 0x02014b50) refuse("head .pt central directory is malformed");
    const uint64_t flags = le(&z[p + 8], 2), method = le(&z[p + 10], 2), csize = le(&z[p + 20], 4),
                   usize = le(&z[p + 24], 4);
    const uint64_t nameLen = le(&z[p + 28], 2), extraLen = le(&z[p + 30], 2), commentLen = le(&z[p + 32], 2);
    const uint64_t local = le(&z[p + 42], 4);
    // The name must lie inside the archive too.
    if (p + 46 + nameLen > size) refuse("head .pt central directory is malformed");
    // Members are read in place from the archive bytes, which works only when they are stored
    // uncompressed.
    if (method != 0)
      refuse("head .pt entry is DEFLATEd; torch writes ZIP_STORED — refusing to guess at a compressed member");
    ZipEntry entry;
    entry.name.assign(reinterpret_cast<const char*>(&z[p + 46]), nameLen);
    if (flags & 1)
      refuse("head .pt entry " + entry.name +
             " is encrypted; torch writes plain entries — refusing to read ciphertext as weights");
    if (local + 30 > size) refuse("head .pt local header out of range");
    // The name and extra lengths come from the local header because its extra field can differ
    // from the directory's copy. A header at 1000 with a 20-byte name and 14 extra bytes puts the
    // data at 1064.
    entry.offset = local + 30 + le(&z[local + 26], 2) + le(&z[local + 28], 2);
    // For a stored member both fields describe the same bytes, so the compressed size can stand in
    // when the other is zero.
    entry.size = usize ? usize : csize;
    if (entry.offset + entry.size > size) refuse("head .pt entry out of range");
    entries.push_back(std::move(entry));
    p += 46 + nameLen + extraLen + commentLen;
  }
  return entries;
}

// The length test comes first because the subtraction is unsigned and would wrap for a short
// string.
bool endsWith(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

struct PVal;
// Values never change once pushed, so the memo and the stack share them: a memo read costs one
// reference, never a copy.
using Val = std::shared_ptr<const PVal>;

// One record serves every kind, and the kind decides which fields carry meaning. A Global keeps
// "module name" in text, a Storage keeps its key there, and a Dict holds no entries because pairs
// are collected separately. Unused fields keep their defaults, so reading integer from a string
// yields 0.
struct PVal {
  enum Kind { None, Int, Bool, String, Tuple, Global, Storage, Tensor, Dict };
  Kind kind = None;
  int64_t integer = 0;
  std::string text;
  std::vector<Val> items;
  std::string storageKey;
  // Counted in elements, not bytes; fetch multiplies by 4.
  int64_t storageOffset = 0;
  std::vector<int64_t> shape;
  std::vector<int64_t> strides;
  bool stridesRead = false;  // the rebuild call's strides were a tuple
  int32_t depth = 0;         // tuple nesting (set when pushed)
};

// Tuples nest no deeper than this in a state dictionary; deeper ones would recurse when released.
constexpr int32_t kMaxNesting = 64;

// What the machine allocates is charged in bytes against this many times the archive's size, plus a
// floor that a state dictionary of a hundred tensors stays below.
constexpr uint64_t kBudgetPerArchiveByte = 16;
constexpr uint64_t kBudgetFloor = 1u << 20;
// A value's own block: the record and the shared pointer's control block around it.
constexpr uint64_t kValueBytes = sizeof(PVal) + 2 * sizeof(void*);

struct NamedTensor {
  std::string name;
  Val tensor;
};

// Unchecked access: callers compare the item count with the highest index they use first.
const PVal& item(const PVal& v, size_t i) { return *v.items[i]; }

// A small stack machine that interprets the pickle without running anything it names: globals stay
// text, and only two calls are modelled. Tensors stored under string keys are gathered into one
// flat list, whichever dictionary they belong to. An instance is good for one run, since the list
// is moved out at the end.
class Unpickler {
 public:
  // The pickle bytes are borrowed and must outlive the run.
  Unpickler(const uint8_t* data, uint64_t size, uint64_t budget)
      : p_(data), end_(data + size), size_(size), budget_(budget) {}

  std::vector<NamedTensor> run() {
    while (p_ < end_) {
      const uint8_t op = *p_++;
      // STOP ends the program, and any bytes after it are ignored.
      if (op == 0x2e) break;
      step(op);
    }
    return std::move(tensors_);
  }

 private:
  const uint8_t* arg(uint64_t n) {
    // Comparing the remaining count, rather than advancing the pointer first, keeps a huge length
    // from forming a pointer beyond the buffer.
    if (static_cast<uint64_t>(end_ - p_) < n) refuse("pickle truncated");
    const uint8_t* a = p_;
    p_ += n;
    return a;
  }

  // Charged before or as the bytes are taken and never given back, so the total bounds the peak.
  void charge(uint64_t bytes) {
    made_ += bytes;
    if (made_ > budget_) refuse("pickle builds values far beyond its own size — refusing");
  }

  void push(PVal v) {
    v.depth = 0;
    // A value without items has depth 0 and a tuple is one deeper than its deepest item, so
    // ((1,),) has depth 2. The items were measured when they were pushed, so no recursion is
    // needed.
    for (const Val& it : v.items) v.depth = std::max(v.depth, it->depth + 1);
    if (v.depth > kMaxNesting) refuse("pickle nests tuples deeper than " + std::to_string(kMaxNesting));
    charge(kValueBytes + sizeof(Val) + v.text.size() + v.storageKey.size() + sizeof(Val) * v.items.size() +
           sizeof(int64_t) * (v.shape.size() + v.strides.size()));
    stack_.push_back(std::make_shared<const PVal>(std::move(v)));
  }

  Val pop() {
    if (stack_.size() <= floor()) refuse("pickle pops more values than it pushed");
    Val v = std::move(stack_.back());
    stack_.pop_back();
    return v;
  }

  // The stack may not shrink below an open MARK.
  uint64_t floor() const { return marks_.empty() ? 0 : marks_.back(); }

  // Returns the stack height recorded by the matching MARK; everything from there up belongs to
  // the opcode. Because pops stop at the open mark, that height never exceeds the current stack
  // size.
  uint64_t popMark(const char* op) {
    if (marks_.empty()) refuse(std::string("pickle ") + op + " without MARK");
    const uint64_t m = marks_.back();
    marks_.pop_back();
    return m;
  }

  // Consumes the newline but leaves it out of the result. Without one, the rest of the pickle is
  // the line.
  std::string line() {
    const uint8_t* nl = static_cast<const uint8_t*>(std::memchr(p_, '\n', static_cast<size_t>(end_ - p_)));
    const uint8_t* stop = nl ? nl : end_;
    std::string s(reinterpret_cast<const char*>(p_), static_cast<size_t>(stop - p_));
    p_ = nl ? nl + 1 : end_;
    return s;
  }

  void get(uint64_t index, const char* op) {
    if (index >= memo_.size()) refuse(std::string("pickle ") + op + " out of range");
    charge(sizeof(Val));
    stack_.push_back(memo_[index]);
  }

  // Stores a reference to the top value and leaves it on the stack.
  void put(uint64_t index) {
    if (stack_.empty()) return;
    // No pickle of n bytes stores more than n memo entries; refuse before allocating.
    if (index >= size_) refuse("pickle memo index " + std::to_string(index) + " beyond the pickle's size");
    if (memo_.size() <= index) {
      charge(sizeof(Val) * (index + 1 - memo_.size()));
      // Skipped slots share one None value, so a later read of an index that was never stored
      // finds a value rather than a null pointer. Growing from 3 entries to reach index 5 charges
      // 3 slots.
      memo_.resize(index + 1, std::make_shared<const PVal>());
    }
    memo_[index] = stack_.back();
  }

  void addPair(const Val& key, const Val& value) {
    // Pairs of other kinds are dropped without an error.
    if (key->kind != PVal::String || value->kind != PVal::Tensor) return;
    charge(sizeof(NamedTensor) + key->text.size());
    tensors_.push_back({key->text, value});
  }

  PVal tupleOf(uint64_t from) {
    PVal t;
    t.kind = PVal::Tuple;
    t.items.assign(std::make_move_iterator(stack_.begin() + static_cast<std::ptrdiff_t>(from)),
                   std::make_move_iterator(stack_.end()));
    // The moved-from slots are null pointers now and must leave the stack before anything reads
    // it.
    stack_.resize(from);
    return t;
  }

  PVal scalar(PVal::Kind kind, int64_t v) {
    PVal r;
    r.kind = kind;
    r.integer = v;
    return r;
  }

  // The arguments lie above the function, so they are popped first. An unknown function stops the
  // load instead of yielding a placeholder.
  void reduce() {
    const Val args = pop();
    const Val fn = pop();
    if (fn->text == "collections OrderedDict") {
      push(scalar(PVal::Dict, 0));
    } else if (fn->text == "torch._utils _rebuild_tensor_v2") {
      // The arguments used are storage, offset, sizes and strides; further ones are ignored. A
      // value that is not a tuple has no items and fails here too.
      if (args->items.size() < 4) refuse("malformed _rebuild_tensor_v2");
      // Copies out of shared values are charged before they are made.
      const PVal &storage = item(*args, 0), &sizes = item(*args, 2), &strides = item(*args, 3);
      charge(storage.text.size() + sizeof(int64_t) * (sizes.items.size() + strides.items.size()));
      PVal t;
      t.kind = PVal::Tensor;
      t.storageKey = storage.text;
      t.storageOffset = item(*args, 1).integer;
      for (const Val& s : sizes.items) t.shape.push_back(s->integer);
      // An empty strides tuple and a missing one both leave the list empty, so this flag tells
      // them apart for fetch.
      t.stridesRead = strides.kind == PVal::Tuple;
      for (const Val& s : strides.items) t.strides.push_back(s->integer);
      push(std::move(t));
    } else {
      refuse("head .pt calls " + fn->text + " — this reader refuses code it does not model");
    }
  }

  // Resolves a storage reference to its key alone; no weights are read here. The element type is
  // checked because fetch copies the data as 4-byte floats.
  void persistentLoad() {
    const Val pid = pop();
    if (pid->kind != PVal::Tuple || pid->items.size() < 5 || item(*pid, 0).text != "storage")
      refuse("unexpected persistent id in head .pt");
    if (item(*pid, 1).text != "torch FloatStorage")
      refuse("head .pt storage is " + item(*pid, 1).text + ", not torch FloatStorage — refusing to reinterpret it");
    charge(item(*pid, 2).text.size());
    PVal s;
    s.kind = PVal::Storage;
    s.text = item(*pid, 2).text;
    push(std::move(s));
  }

  void step(uint8_t op) {
    switch (op) {
      case 0x28:
        charge(sizeof(uint64_t));
        marks_.push_back(stack_.size());
        break;
      case 0x29: push(scalar(PVal::Tuple, 0)); break;
      // The 32-bit cast restores the sign, so ff ff ff ff becomes -1; the one- and two-byte forms
      // below are unsigned.
      case 0x4a: push(scalar(PVal::Int, static_cast<int32_t>(le(arg(4), 4)))); break;
      case 0x4b: push(scalar(PVal::Int, static_cast<int64_t>(le(arg(1), 1)))); break;
      case 0x4d: push(scalar(PVal::Int, static_cast<int64_t>(le(arg(2), 2)))); break;
      case 0x4e: push(PVal{}); break;
      case 0x51: persistentLoad(); break;
      case 0x52: reduce(); break;
      case 0x58: {
        // The length comes from the pickle, and arg confirms that many bytes remain before the
        // string is allocated.
        const uint64_t n = le(arg(4), 4);
        const uint8_t* s = arg(n);
        PVal v;
        v.kind = PVal::String;
        v.text.assign(reinterpret_cast<const char*>(s), n);
        push(std::move(v));
        break;
      }
      case 0x62: break;
      case 0x63: {
        PVal g;
        g.kind = PVal::Global;
        // Module and name sit on separate lines and are joined with a space, the form that reduce
        // and persistentLoad compare against.
        g.text = line();
        g.text += " " + line();
        push(std::move(g));
        break;
      }
      case 0x68: get(le(arg(1), 1), "BINGET"); break;
      case 0x6a: get(le(arg(4), 4), "LONG_BINGET"); break;
      case 0x71: put(le(arg(1), 1)); break;
      case 0x72: put(le(arg(4), 4)); break;
      case 0x73: {
        // The value was pushed last, so it comes off first.
        const Val value = pop();
        const Val key = pop();
        addPair(key, value);
        break;
      }
      case 0x74: {
        push(tupleOf(popMark("TUPLE")));
        break;
      }
      case 0x75: {
        const uint64_t m = popMark("SETITEMS");
        // Keys and values alternate from the mark: a mark of 3 with 7 values on the stack gives
        // pairs (3, 4) and (5, 6). The dictionary below the mark stays.
        for (uint64_t i = m; i + 1 < stack_.size(); i += 2) addPair(stack_[i], stack_[i + 1]);
        stack_.resize(m);
        break;
      }
      case 0x7d: push(scalar(PVal::Dict, 0)); break;
      case 0x80: arg(1); break;
      case 0x85:
      case 0x86:
      case 0x87: {
        // The three opcodes are consecutive, so 0x85 gives 1 item and 0x87 gives 3. The test below
        // adds to the floor instead of subtracting from the size, which could wrap.
        const uint64_t n = op - 0x84u;
        if (stack_.size() < floor() + n) refuse("pickle pops more values than it pushed");
        push(tupleOf(stack_.size() - n));
        break;
      }
      case 0x88: push(scalar(PVal::Bool, 1)); break;
      case 0x89: push(scalar(PVal::Bool, 0)); break;
      default: {
        char hex[3];
        std::snprintf(hex, sizeof hex, "%02x", op);
        refuse(std::string("unsupported pickle opcode 0x") + hex + " in head .pt");
      }
    }
  }

  const uint8_t* p_;
  const uint8_t* end_;
  uint64_t size_;
  uint64_t budget_;
  uint64_t made_ = 0;
  std::vector<Val> stack_;
  std::vector<Val> memo_;
  // Stack heights at the open MARKs, innermost last.
  std::vector<uint64_t> marks_;
  // Kept in pickle order with duplicates, so that fetch can detect a repeated name.
  std::vector<NamedTensor> tensors_;
};

std::string sizesText(const std::vector<int64_t>& v) {
  std::string s;
  for (int64_t x : v) s += std::to_string(x) + ",";
  return s;
}

// Follows a tensor name to its record, then to its storage member and bytes. It holds references
// only, so the archive, directory and tensor list must outlive it.
struct Fetcher {
  const Bytes& z;
  const std::vector<ZipEntry>& entries;
  const std::vector<NamedTensor>& tensors;

  bool has(const std::string& name) const {
    for (const NamedTensor& t : tensors)
      if (t.name == name) return true;
    return false;
  }

  // Copies one tensor into out after checking name, shape, layout and storage range. Any mismatch
  // throws; the finiteness check comes after the copy, so out may already be filled when it fails.
  void fetch(const std::string& name, const std::vector<int64_t>& shape, std::vector<float>& out) const {
    const PVal* found = nullptr;
    int64_t count = 0;
    for (const NamedTensor& t : tensors)
      if (t.name == name) {
        if (!found) found = t.tensor.get();
        ++count;
      }
    if (count > 1) refuse("head .pt names '" + name + "' " + std::to_string(count) + " times — ambiguous");
    if (!found) refuse("head .pt lacks '" + name + "'");
    if (found->shape != shape)
      refuse("head '" + name + "' has shape [" + sizesText(found->shape) + "] — not the BlendHead(16) arch");
    // A non-contiguous layout (channels-last, a view) read as contiguous would permute the weights.
    bool contiguous = found->stridesRead && found->strides.size() == shape.size();
    // Walks from the last dimension, where the expected stride is 1. For {16, 7, 3, 3} the strides
    // must be 1, 3, 9 and 63 from the back, and step ends as the element count, 1008. A dimension
    // of size 1 is never stepped over, so its stride is not compared.
    int64_t step = 1;
    for (size_t i = shape.size(); contiguous && i-- > 0;) {
      if (shape[i] > 1 && found->strides[i] != step) contiguous = false;
      step *= shape[i];
    }
    if (!contiguous)
      refuse("head '" + name + "' is stored with strides [" + sizesText(found->strides) +
             "], not contiguously — refusing to read it permuted");
    const uint64_t n = static_cast<uint64_t>(step);
    const ZipEntry* storage = nullptr;
    int64_t copies = 0;
    // The leading slash makes the whole key match: key 0 finds "/data/0" but not "/data/10".
    for (const ZipEntry& e : entries)
      if (endsWith(e.name, "/data/" + found->storageKey)) {
        if (!storage) storage = &e;
        ++copies;
      }
    if (!storage) refuse("head storage " + found->storageKey + " missing");
    if (copies > 1)
      refuse("head .pt holds " + std::to_string(copies) + " entries for storage " + found->storageKey +
             " — ambiguous, refusing to pick one");
    // A negative offset would read before the storage.
    if (found->storageOffset < 0)
      refuse("head '" + name + "' starts at storage offset " + std::to_string(found->storageOffset));
    const uint64_t elements = storage->size / 4, offset = static_cast<uint64_t>(found->storageOffset);
    // Written as a subtraction after the offset test, so a large offset cannot overflow a sum.
    if (offset > elements || n > elements - offset) refuse("head storage " + found->storageKey + " too small");
    out.resize(n);
    // A member can start at any byte, so the floats are copied rather than read through a cast
    // pointer.
    std::memcpy(out.data(), z.data() + storage->offset + 4 * offset, 4 * n);
    for (float v : out)
      if (!std::isfinite(v)) refuse("head '" + name + "' holds a non-finite weight");
  }
};

}  // namespace

// Arrays that were not loaded are empty and add nothing, so the total tells which architecture was
// read.
int32_t HeadWeights::params() const {
  const std::vector<float>* all[] = {&cand0_weight, &cand0_bias, &cand2_weight, &cand2_bias, &cand4_weight,
                                     &cand4_bias,   &syn0_weight, &syn0_bias,   &syn2_weight, &syn2_bias};
  size_t n = 0;
  for (const auto* a : all) n += a->size();
  return static_cast<int32_t>(n);
}

HeadWeights::~HeadWeights() = default;

// Runs in dependency order: directory, pickle, then the named tensors. Any failure throws, so a
// caller never receives a partly filled head.
HeadWeights loadHeadPt(const std::vector<uint8_t>& bytes) {
  const std::vector<ZipEntry> entries = readDirectory(bytes);
  const ZipEntry* pkl = nullptr;
  for (const ZipEntry& e : entries)
    if (e.name.size() >= 9 && endsWith(e.name, "/data.pkl")) pkl = &e;
  if (!pkl) refuse("head .pt has no data.pkl");
  // For a 20,000-byte archive the budget is 320,000 + 1,048,576 = 1,368,576 bytes.
  const std::vector<NamedTensor> tensors =
      Unpickler(bytes.data() + pkl->offset, pkl->size, kBudgetPerArchiveByte * bytes.size() + kBudgetFloor).run();
  if (tensors.empty()) refuse("head .pt state_dict is empty");

  const Fetcher f{bytes, entries, tensors};
  HeadWeights h;
  f.fetch("cand.0.weight", {16, 7, 3, 3}, h.cand0_weight);
  f.fetch("cand.0.bias", {16}, h.cand0_bias);
  f.fetch("cand.2.weight", {16, 16, 3, 3}, h.cand2_weight);
  f.fetch("cand.2.bias", {16}, h.cand2_bias);
  f.fetch("cand.4.weight", {1, 16, 3, 3}, h.cand4_weight);
  f.fetch("cand.4.bias", {1}, h.cand4_bias);
  // One syn tensor is enough to require all four, so an incomplete branch is refused instead of
  // passing as the smaller head.
  if (f.has("syn.0.weight") || f.has("syn.0.bias") || f.has("syn.2.weight") || f.has("syn.2.bias")) {
    f.fetch("syn.0.weight", {16, 3, 3, 3}, h.syn0_weight);
    f.fetch("syn.0.bias", {16}, h.syn0_bias);
    f.fetch("syn.2.weight", {1, 16, 3, 3}, h.syn2_weight);
    f.fetch("syn.2.bias", {1}, h.syn2_bias);
  }
  // The cand layers give 1024 + 2320 + 145 = 3489, and the syn layers add 448 + 145 = 593 to reach
  // 4082.
  const int32_t params = h.params();
  if (params != 4082 && params != 3489)
    refuse("head has " + std::to_string(params) +
           " params, not the 4,082 of BlendHead(16) nor the 3,489 of BlendHead8(16)");
  h.envelope = 12.0f / 255.0f;
  return h;
}

}  // namespace qv::tessera
