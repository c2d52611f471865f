// The model bytes' own wire-format reader and writers: slices into a serialised ONNX ModelProto, a
// field-at-a-time reader, the few ONNX readers the load-time rewrites need, and writers that append
// exactly the fields those rewrites emit. Internal to the renderer's rewrites; nothing here links a
// protobuf or ONNX library.
//
//   GsReader r{gsGraphOf(model)};                  // walk the graph's fields
//   for (GsField f; r.next(f);)                    // throws on malformed bytes
//     if (f.field == 1 && f.wire == 2) ...         // a node: GsSlice{f.data, f.len}
//
// Malformed bytes throw std::runtime_error with "onnx: bad varint", "onnx: truncated" or
// "onnx: bad wire type"; nothing else is checked (a missing name reads as "", and so on).
#ifndef QV_ONNX_WIRE_H
#define QV_ONNX_WIRE_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_set>
#include <vector>

namespace qv {

// Borrowed bytes; valid while the buffer it points into is neither changed nor freed.
struct GsSlice {
  const uint8_t* p = nullptr;
  uint64_t n = 0;
};

// One decoded field. varint is set only for wire type 0, data/len only for wire type 2; the value
// of a wire-type-5 (1) field is the last 4 (8) bytes of raw.
struct GsField {
  uint32_t field = 0;
  uint32_t wire = 0;
  uint64_t varint = 0;
  const uint8_t* data = nullptr;
  uint64_t len = 0;
  const uint8_t* raw = nullptr;
  uint64_t rawLen = 0;
};

struct GsReader {
  const uint8_t* pos = nullptr;
  const uint8_t* end = nullptr;

  GsReader() = default;
  explicit GsReader(GsSlice s) : pos(s.p), end(s.p + s.n) {}

  // Decodes the field at pos and moves past it; false, with f and pos unchanged, at the end.
  bool next(GsField& f);
};

// One graph node: raw is the whole stored graph field (tag, length, payload).
struct GsNodeInfo {
  GsSlice raw;
  std::string op;
  std::vector<std::string> inputs;
  std::vector<std::string> outputs;
};

// The edit gsRebuild applies to a graph; it borrows everything it points to for the call.
struct GsGraphEdit {
  const std::vector<char>* dropNodes = nullptr;  // nonzero byte per node index: dropped
  bool dropPrgbInput = false;                    // drop the graph input "P_rgb"
  bool keepOnlyPrgbInput = false;                // drop every graph input but "P_rgb"
  bool dropOutputs = false;                      // drop every graph output
  const std::string* addName = nullptr;          // value-info appended (and value_info of that name dropped)
  const int64_t* addDims = nullptr;              // its dims; null or < 1 is symbolic
  uint64_t addRank = 0;
  uint32_t addField = 0;                         // 11 input, 12 output, 13 value_info; 0 appends nothing
  bool dropUnused = false;                       // drop initializers and Constant nodes nothing kept reads
};

// Readers: every slice they return points into the bytes they were given.
GsSlice gsGraphOf(const std::vector<uint8_t>& model);
std::string gsFirstStr(GsSlice msg, uint32_t field);
// The last occurrence of a singular string field: the one the runtime's parser keeps.
std::string gsLastStr(GsSlice msg, uint32_t field);
void gsAllStr(GsSlice msg, uint32_t field, std::vector<std::string>& out);
GsSlice hcPayload(GsSlice s);
GsSlice hcConstValue(GsSlice node);
bool hcTensorFloats(GsSlice tensor, std::vector<float>& out);
void hcTensorDims(GsSlice tensor, std::vector<int64_t>& out);
// The tensor's data_type (its last field 2), 0 when absent.
int64_t hcTensorType(GsSlice tensor);
void gsReadGraph(GsSlice graph, std::vector<GsNodeInfo>& nodes, std::unordered_set<std::string>& initNames,
                 std::unordered_set<std::string>& inputNames);
// Adds every value name the node (payload) reads, inside the graphs of its attributes too: an If or
// Loop body may read the outer graph's values.
void gsNodeReads(GsSlice node, std::unordered_set<std::string>& reads);
void ldInputDims(GsSlice graph, const std::string& name, int64_t* first, int64_t* last, size_t* rank);
// The rank an initializer, graph input or value_info of the graph declares for name; -1 when none does.
int64_t gsKnownRank(GsSlice graph, const std::string& name);

// Writers: append to a caller's buffer; they fail only when memory runs out.
void gsPutVarint(std::vector<uint8_t>& out, uint64_t v);
void gsPutBytes(std::vector<uint8_t>& out, uint32_t field, const void* p, size_t n);
void gsPutRaw(std::vector<uint8_t>& out, GsSlice s);
void hcAttrI(std::vector<uint8_t>& attrs, const char* name, int64_t v);
void hcAttrIs(std::vector<uint8_t>& attrs, const char* name, const int64_t* v, size_t n);
void hcAttrS(std::vector<uint8_t>& attrs, const char* name, const char* s);
void hcNode(std::vector<uint8_t>& graph, const char* op, const std::vector<std::string>& inputs,
            const std::string& output, const std::string& name, const std::vector<uint8_t>& attrs);
void hcInit(std::vector<uint8_t>& graph, const std::string& name, int64_t dataType, const std::vector<int64_t>& dims,
            const void* raw, size_t n);
void gsPutTensorValueInfo(std::vector<uint8_t>& out, uint32_t field, const std::string& name, const int64_t* dims,
                          size_t rank);
// out (cleared first, not model) receives model with edit applied to its graph.
void gsRebuild(const std::vector<uint8_t>& model, const GsGraphEdit& edit, std::vector<uint8_t>& out);

}  // namespace qv

#endif
