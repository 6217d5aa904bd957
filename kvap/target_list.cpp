// The list target: makes nothing, and answers as the disk target would
// for what the archive itself made.
#define ZV_MODULE "../kvap"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#include "kvap/name_set.h"
#include "kvap/target.h"
#include "utils/internal/check.h"

namespace kvap {
namespace {

using LinkSet = NameSet;

class ListTarget final : public Target {
 public:
  explicit ListTarget(bool force) noexcept : force_(force) {}

  FileStart startFile(const char *path, uint32_t, FileSlot *s) noexcept override {
    *s = FileSlot{};
    if (linkInParents(path)) return FileStart::LinkInPath;
    // A name ending in "." is a directory, which is always there.
    const char *slash = strrchr(path, '/');
    if (strcmp(slash != nullptr ? slash + 1 : path, ".") == 0) return FileStart::AlreadyExists;
    if (isLink(path)) return FileStart::AlreadyExists;
    return FileStart::New;
  }
  int body(FileSlot *, const char *, int) noexcept override { return 0; }
  int finishFile(FileSlot *, unsigned) noexcept override { return 0; }
  void abortFile(FileSlot *) noexcept override {}

  LinkMade symlink(const char *, const char *path) noexcept override {
    if (linkInParents(path)) return LinkMade::LinkInPath;
    if (isLink(path) && !force_) {
      errno = EEXIST;
      return LinkMade::Failed;
    }
    return record(path, true);
  }

  LinkMade hardlink(const char *src, const char *path) noexcept override {
    if (linkInParents(src)) return LinkMade::LinkInSource;
    if (linkInParents(path)) return LinkMade::LinkInPath;
    if (isLink(path) && !force_) {
      errno = EEXIST;
      return LinkMade::Failed;
    }
    // A second name of a link is a link; one of anything else replaces
    // a link only where -f cleared the way.
    return record(path, isLink(src));
  }

 private:
  static Digest nameOf(const char *path, bool *any) {
    Digest d{0, 0};
    *any = false;
    eachPrefix(path, [&](const char *norm, size_t len, bool last) {
      if (last) {
        d = digest(norm, len);
        *any = true;
      }
      return false;
    });
    return d;
  }

  bool linkInParents(const char *path) const noexcept {
    if (links_.empty()) return false;
    return eachPrefix(path, [&](const char *norm, size_t len, bool last) {
      return !last && links_.contains(digest(norm, len));
    });
  }

  bool isLink(const char *path) const noexcept {
    if (links_.empty()) return false;
    bool any;
    Digest d = nameOf(path, &any);
    return any && links_.contains(d);
  }

  LinkMade record(const char *path, bool link) noexcept {
    bool any;
    Digest d = nameOf(path, &any);
    if (!any) return LinkMade::Ok;
    if (!link) {
      if (links_.contains(d)) links_.erase(d);
      return LinkMade::Ok;
    }
    if (!links_.insert(d)) {
      errno = ENOMEM;
      return LinkMade::Failed;
    }
    return LinkMade::Ok;
  }

  bool force_;
  LinkSet links_;
};

}  // namespace

std::unique_ptr<Target> listTarget(bool force) noexcept {
  std::unique_ptr<Target> t(new (std::nothrow) ListTarget(force));
  if (!t) errno = ENOMEM;
  return t;
}

}  // namespace kvap
