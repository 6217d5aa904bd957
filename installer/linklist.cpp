// The link list's reading and rules; see linklist.h.
#include "installer/linklist.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "utils/internal/io.h"
#include "utils/internal/unique_fd.h"

namespace zv::linklist {

void Reader::feed(std::string_view bytes) {
  // Drop what was handed out already, so the buffer holds at most one
  // unfinished line and the new input.
  if (at_ > 0) {
    buf_.erase(0, at_);
    at_ = 0;
  }
  buf_.append(bytes);
}

bool Reader::next(Line *line) {
  std::string_view rest(buf_);
  rest.remove_prefix(at_);
  if (rest.empty()) return false;
  // A piece is what one read of kReadSize bytes takes: through the
  // newline, or kLineMax bytes, or the end of the input.
  size_t nl = rest.substr(0, kLineMax).find('\n');
  size_t len;
  if (nl != std::string_view::npos) {
    len = nl + 1;
  } else if (rest.size() >= kLineMax) {
    len = kLineMax;
  } else if (done_) {
    len = rest.size();
  } else {
    return false;
  }
  piece_.assign(rest.substr(0, len));
  at_ += len;
  *line = Line{};
  line->raw = piece_;
  line->bytes = len;
  line->newline = piece_.back() == '\n';
  std::string_view text(piece_);
  // The installer's line ends at its first NUL; then the line end goes.
  text = text.substr(0, text.find('\0'));
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  line->text = text;
  size_t bar = text.find('|');
  if (bar == std::string_view::npos) return true;
  line->hasBar = true;
  line->target = text.substr(0, bar);
  line->path = text.substr(bar + 1);
  return true;
}

bool splitPath(std::string_view path, Path *out) {
  *out = Path{};
  if (path.empty() || path[0] == '/') return false;
  size_t at = 0;
  for (;;) {
    size_t slash = path.find('/', at);
    std::string_view comp = path.substr(at, slash == std::string_view::npos ? std::string_view::npos : slash - at);
    if (comp == "..") return false;
    out->endsInName = !comp.empty() && comp != ".";
    if (out->endsInName) {
      if (!out->clean.empty()) out->clean += '/';
      out->clean += comp;
    }
    if (slash == std::string_view::npos) break;
    at = slash + 1;
  }
  std::string_view clean(out->clean);
  size_t last = clean.rfind('/');
  if (last == std::string_view::npos) {
    out->name = clean;
  } else {
    out->parent = clean.substr(0, last);
    out->name = clean.substr(last + 1);
  }
  return true;
}

const char *verdictText(Verdict v) {
  switch (v) {
    case Verdict::kMade: return "";
    case Verdict::kAbsolute: return "an absolute path";
    case Verdict::kEmpty: return "an empty path";
    case Verdict::kEmptyTarget: return "an empty target";
    case Verdict::kDotDot: return "a \"..\" in its path";
    case Verdict::kNoName: return "a path that does not end in a name";
    case Verdict::kNameTooLong: return "a link name of more than 255 bytes";
    case Verdict::kThroughLink: return "a path through the link of an earlier line";
    case Verdict::kNoDirectory: return "a path whose directory is not in the payload";
    case Verdict::kTaken: return "a path the payload or an earlier line already has";
  }
  return "";
}

Verdict judge(Names &names, const Line &line, Path *split) {
  std::string_view p = line.path;
  if (p.empty()) return Verdict::kEmpty;
  if (p[0] == '/') return Verdict::kAbsolute;
  if (!splitPath(p, split)) return Verdict::kDotDot;
  if (!split->endsInName) return Verdict::kNoName;
  if (split->name.size() > kNameMax) return Verdict::kNameTooLong;
  // Each directory on the way must be a directory of the payload; the
  // installer does not follow a link, an earlier line's included.
  std::string_view parent = split->parent;
  for (size_t at = 0; !parent.empty();) {
    size_t slash = parent.find('/', at);
    std::string_view prefix = parent.substr(0, slash);
    Names::Kind k = names.kind(prefix);
    if (k == Names::Kind::kLink) return Verdict::kThroughLink;
    if (k != Names::Kind::kDirectory) return Verdict::kNoDirectory;
    if (slash == std::string_view::npos) break;
    at = slash + 1;
  }
  if (names.kind(split->clean) != Names::Kind::kNone) return Verdict::kTaken;
  if (line.target.empty()) return Verdict::kEmptyTarget;
  names.made(split->clean);
  return Verdict::kMade;
}

namespace {

// The disk as the judge's Names: what stands at a path below zorvane/,
// looked up without following a link. Links made by this run and links
// the payload had are alike to symlinkat: a parent that is a link is not
// entered.
class DiskNames : public Names {
 public:
  explicit DiskNames(int zorvane) : top_(zorvane) {}
  Kind kind(std::string_view path) override {
    std::string p(path);
    struct stat st;
    if (fstatat(top_, p.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return Kind::kNone;
    if (S_ISDIR(st.st_mode)) return Kind::kDirectory;
    return S_ISLNK(st.st_mode) ? Kind::kLink : Kind::kOther;
  }
  void made(std::string_view) override {}

 private:
  int top_;
};

// Makes one judged link: its parent reached one component at a time
// without following a link, the link made in it.
void makeLink(int zorvane, const Line &line, const Path &path) {
  zv::UniqueFd dir(fcntl(zorvane, F_DUPFD_CLOEXEC, 3));
  if (!dir) return;
  std::string_view parent = path.parent;
  while (!parent.empty()) {
    size_t slash = parent.find('/');
    std::string comp(parent.substr(0, slash));
    zv::UniqueFd next(openat(dir.get(), comp.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) return;
    dir = std::move(next);
    parent = slash == std::string_view::npos ? std::string_view() : parent.substr(slash + 1);
  }
  std::string target(line.target), name(path.name);
  (void)symlinkat(target.c_str(), dir.get(), name.c_str());
}

}  // namespace

void applyLinkList(int zorvane) noexcept {
  zv::UniqueFd fd(openat(zorvane, kFileName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return;
  struct stat st;
  if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0) return;
  Reader reader;
  DiskNames names(zorvane);
  std::array<char, 65536> buf;
  bool ended = false;
  while (!ended) {
    ssize_t n = zv::readSome(fd.get(), buf.data(), buf.size());
    if (n <= 0) {
      reader.finish();
      ended = true;
    } else {
      reader.feed(std::string_view(buf.data(), static_cast<size_t>(n)));
    }
    Line line;
    while (reader.next(&line)) {
      if (!line.hasBar) return;
      Path path;
      // The disk answers what the judge asks; only the made lines are
      // tried, so that no link is made where the rule says none is.
      if (judge(names, line, &path) == Verdict::kMade) makeLink(zorvane, line, path);
    }
  }
}

}  // namespace zv::linklist
