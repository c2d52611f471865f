// Walking a bundle directory for entries that would leave it or block a reader.
#include "bundle/qv_bundle_entries.h"

#include <algorithm>
#include <filesystem>
#include <stdexcept>
#include <system_error>

namespace qv {
namespace {

namespace fs = std::filesystem;

const char* const kRefusing = " \xE2\x80\x94 refusing";

bool within(const fs::path& root, const fs::path& p) {
  return std::mismatch(root.begin(), root.end(), p.begin(), p.end()).first == root.end();
}

}  // namespace

void refuseUnsafeEntries(const std::string& dir) {
  std::error_code ec;
  const fs::path root = fs::canonical(dir, ec);
  if (ec || !fs::is_directory(root, ec)) return;  // the caller's own open reports it
  // Links are not followed into: each is resolved on its own, so a cycle cannot trap the walk.
  fs::recursive_directory_iterator it(root, fs::directory_options::none, ec);
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    const fs::path rel = it->path().lexically_relative(root);
    fs::file_status st = it->symlink_status(ec);
    if (ec) break;
    if (fs::is_symlink(st)) {
      std::error_code unresolved;
      const fs::path target = fs::canonical(it->path(), unresolved);
      // A link into /proc/self/fd may lead to a pipe, a socket or a deleted file: none resolves to a
      // path, yet each opens. A dangling link is of no use to a bundle either.
      if (unresolved)
        throw std::runtime_error(dir + ": " + rel.string() +
                                 " is a link that does not resolve inside the bundle directory" + kRefusing);
      if (!within(root, target))
        throw std::runtime_error(dir + ": " + rel.string() + " links to " + target.string() +
                                 ", outside the bundle directory" + kRefusing);
      st = fs::status(target, ec);
      if (ec) break;
    }
    if (!fs::is_regular_file(st) && !fs::is_directory(st))
      throw std::runtime_error(dir + ": " + rel.string() + " is neither a regular file nor a directory" + kRefusing);
  }
  if (ec) throw std::runtime_error(dir + ": the bundle directory cannot be walked (" + ec.message() + ")" + kRefusing);
}

}  // namespace qv
