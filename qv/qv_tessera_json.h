// Tessera JSON reader (C++): the small, tolerant reader of the teeth-refinement members.
//
//   #include <qv/qv_tessera_json.h>
//
//   bool hasPi(const std::string& path) {
//     std::string text = readFile(path);                             // keeps the zero byte after end
//     qv::tessera::json::JParser ps{text.data(), text.data() + text.size()};
//     qv::tessera::json::JVal root = ps.val();                       // throws std::runtime_error
//     return qv::tessera::json::member(root, "pi") != nullptr;       // the first "pi"
//   }
//
// The reader builds a tree and nothing else; callers apply their own key and type rules. It reads
// forms a strict reader refuses (unquoted keys lose their first byte, a missing colon is tolerated,
// literals are matched as prefixes, numbers are whatever C-locale strtod accepts, text after the root
// is ignored) and it refuses nesting deeper than kMaxDepth.
#ifndef QV_TESSERA_JSON_H
#define QV_TESSERA_JSON_H

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qv/qv_api.h"

namespace qv::tessera::json {

// One parsed value. Fields that do not belong to the kind keep their defaults.
struct QV_API JVal {
  enum : int32_t { Null = 0, Bool = 1, Number = 2, String = 3, Array = 4, Object = 5 };

  int32_t kind = Null;
  bool flag = false;                                   // Bool
  double number = 0.0;                                 // Number
  std::string text;                                    // String, bytes as decoded
  std::vector<JVal> items;                             // Array, in text order
  std::vector<std::pair<std::string, JVal>> members;   // Object, in text order, duplicates kept

  // Out of line: the member pair type is complete only after the class.
  JVal();
  JVal(const JVal&);
  JVal(JVal&&) noexcept;
  JVal& operator=(const JVal&);
  JVal& operator=(JVal&&) noexcept;
  ~JVal();
};

// Arrays and objects nested deeper than this are refused with "teeth: JSON nested too deeply".
inline constexpr int32_t kMaxDepth = 512;

// Cursor over [p, end). The text must be followed by a zero byte at end (a std::string's buffer);
// the reader itself never reads at or past end. After a parse p is just past the value read; after
// a failure it is where the failure was found.
struct QV_API JParser {
  const char* p = nullptr;
  const char* end = nullptr;
  int32_t depth = 0;  // open arrays and objects around p

  // Skips whitespace (space, tab, LF, CR) and reads one value of any kind.
  JVal val();
  // Read an object or an array; p must be on its opening byte.
  JVal objv();
  JVal arrv();
  // Reads a string; its first byte is stepped over unseen. An unterminated string ends at end.
  std::string strv();

  void skipWs();
};

// Skips whitespace and reads the root value of text (trailing text is ignored).
QV_API JVal parse(const std::string& text);

// The first member of obj whose key is key; null when there is none or obj is no object.
QV_API const JVal* member(const JVal& obj, std::string_view key);

}  // namespace qv::tessera::json

#endif
