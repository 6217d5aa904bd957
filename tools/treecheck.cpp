#include "tools/treecheck.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <string_view>
#include <utility>

#include "kvap/format.h"
#include "kvap/report.h"
#include "utils/fileinfo.h"
#include "utils/internal/io.h"
#include "utils/internal/unique_fd.h"

namespace payload {

namespace {

namespace linklist = zv::linklist;
using treewalk::EntryIds;
using treewalk::unpackedBlocks;

constexpr size_t kEntryPathMax = kvap::kPathMax;
constexpr uint64_t kFileMax = kvap::kFileMax;
// A line reaches the installer in one piece with its newline when it has
// at most this many bytes before it.
constexpr size_t kLineMax = linklist::kLineMax - 1;
constexpr size_t kQuoteMax = 64;  // bytes of a line shown in a reason
constexpr const char *kList = linklist::kFileName;
constexpr char kZv[] = "zv";

constexpr char kModeWarning[] = " will be 0777 less the installing user's umask (0755 under umask 022) after the install";
constexpr char kModeFix[] = "chmod 755 it, or have zv install set the mode it needs";
constexpr char kDirFix[] = "put a file in it (for example .keep) or remove it";
constexpr char kReadFix[] = "make it readable by the user who packs the tree (chmod u+r)";
constexpr char kDirReadFix[] = "make it readable and searchable by the user who packs the tree (chmod u+rx)";
constexpr char kKindFix[] =
    "remove it: the payload carries only files, directories and symbolic links; have zv install "
    "make it if the product needs it";
constexpr char kLinkFix[] = "pack with -L to carry it in the symlinks list, or replace it with the file";
constexpr char kLineFix[] = "write it as target|path, or remove it";
constexpr char kRelFix[] = "write the path relative to the top of the tree, without \"..\"";
constexpr char kInPayloadFix[] = "make the link in a directory of the payload";
constexpr char kMountFix[] = "pack the tree of one file system, or copy it";
constexpr char kRaceFix[] = "check again once nothing changes the tree";
constexpr char kNameFix[] = "shorten the link's name";

std::string shown(std::string_view s) { return kvap::shown(s).text; }

// A line of the list as a reason shows it: quoted, cut after kQuoteMax bytes.
std::string quoted(std::string_view line) {
  if (line.size() <= kQuoteMax) return "line \"" + shown(line) + "\"";
  return "line \"" + shown(line.substr(0, kQuoteMax)) + "...\"";
}

std::string octal(unsigned mode) {
  char buf[8];
  snprintf(buf, sizeof buf, "%04o", mode & 07777u);
  return buf;
}

std::string kindName(mode_t m) {
  if (S_ISDIR(m)) return "directory";
  if (S_ISLNK(m)) return "symbolic link";
  if (S_ISBLK(m)) return "block device";
  if (S_ISCHR(m)) return "character device";
  if (S_ISFIFO(m)) return "FIFO";
  if (S_ISSOCK(m)) return "socket";
  return "regular file";
}

std::string join(const std::string &dir, std::string_view name) {
  return dir.empty() ? std::string(name) : dir + "/" + std::string(name);
}

// What a directory holds, as the payload sees it.
enum class Holds { kNothing, kNoFiles, kFiles };

// What the payload has at a path the link list names.
enum class Seen { kNothing, kDir, kEmptyDir, kFile };

struct Walk {
  Walk(const std::string &r, const std::string &p, bool c, const PathFn &f, TreeReport *o)
      : root(r), prefix(p), carry(c), onPath(f), out(o) {}
  const std::string &root;
  const std::string &prefix;
  bool carry;
  const PathFn &onPath;
  TreeReport *out;
  // The paths the list's lines name (read before the walk) and the
  // directories of carried links, with what the walk found there: the
  // list is checked against these alone, so nothing of the tree is kept.
  std::map<std::string, Seen> named;
  bool listSeen = false;            // a regular top-level "symlinks"
  bool listUnreadable = false;
  uint64_t listSize = 0;
  size_t listAt = 0;                // where its problems stand in the list
  // The list as read before the walk: its bytes (at most kListMax kept)
  // and how many there were.
  bool listRead = false;
  std::string listBytes;
  uint64_t listReadSize = 0;
  // The files with more than one name, by identity, for sharedBlocks:
  // only those, never the whole tree.
  std::set<std::pair<dev_t, ino_t>> multiNamed;

  // Notes an entry for the pack to meet again.
  void note(const std::string &rel, const struct stat &st) {
    if (!out->entries.add(st))
      problem(rel, "on one of more than " + std::to_string(EntryIds::kDevsMax) + " file systems below the tree",
              kMountFix);
  }

  void problem(const std::string &rel, std::string reason, std::string fix, bool warning = false) {
    out->problems.push_back({shown(rel), std::move(reason), std::move(fix), warning});
  }
  void problemAt(size_t at, const std::string &rel, std::string reason, std::string fix) {
    out->problems.insert(out->problems.begin() + static_cast<std::ptrdiff_t>(at),
                         Problem{shown(rel), std::move(reason), std::move(fix), false});
  }
  // Notes what is at `rel` when the list names it.
  void saw(const std::string &rel, Seen what) {
    auto it = named.find(rel);
    if (it != named.end()) it->second = what;
  }
  Seen at(const std::string &rel) const {
    auto it = named.find(rel);
    return it == named.end() ? Seen::kNothing : it->second;
  }
  // Notes every directory above `path` for the walk to look at.
  void nameParents(std::string_view path) {
    for (size_t slash = path.find('/'); slash != std::string_view::npos; slash = path.find('/', slash + 1))
      named.emplace(std::string(path.substr(0, slash)), Seen::kNothing);
  }
};

void dirMode(Walk &w, const std::string &rel, mode_t mode) {
  if ((mode & 07777) != 0755)
    w.problem(rel, "mode " + octal(mode) + kModeWarning, kModeFix, true);
}

// A symbolic link carried as a line of the list, when it can be one.
void carryLink(Walk &w, int dfd, const char *name, const std::string &rel) {
  char buf[4097];
  ssize_t n = readlinkat(dfd, name, buf, sizeof buf);
  if (n < 0) {
    w.problem(rel, std::string("link not readable: ") + strerror(errno), kLinkFix);
    return;
  }
  std::string_view target(buf, static_cast<size_t>(n));
  bool ok = true;
  auto bad = [&](std::string reason, std::string fix) {
    w.problem(rel, std::move(reason), std::move(fix));
    ok = false;
  };
  if (target.empty()) bad("link target is empty", "remove the link");
  if (target.size() > static_cast<size_t>(kvap::kLinkMax))
    bad("link target of " + std::to_string(target.size()) + " bytes: kvap takes 1 to 1023",
        "shorten the target, or replace the link with the file");
  if (target.find('\n') != std::string_view::npos)
    bad("link target holds a newline: the symlinks list has one link a line",
        "replace the link with the file, or point it at a name without a newline");
  if (target.find('|') != std::string_view::npos)
    bad("link target holds \"|\": the symlinks list splits each line at its first \"|\"",
        "replace the link with the file, or point it at a name without \"|\"");
  if (rel.find('\n') != std::string::npos)
    bad("name holds a newline: the symlinks list has one link a line", "rename it without the newline");
  if (!rel.empty() && rel.back() == '\r')
    bad("name ends in a carriage return: the installer drops it from the end of a line",
        "rename it without the carriage return");
  size_t line = target.size() + 1 + rel.size();
  if (line > kLineMax)
    bad("symlinks line of " + std::to_string(line) + " bytes: the installer reads at most " +
            std::to_string(kLineMax) + " bytes and the newline at once, and the rest as a line of its own",
        "shorten the target or the name");
  if (!ok) return;
  w.out->linkLines += std::string(target) + "|" + rel + "\n";
  w.out->links++;
  // The line's directories are checked like any other: whether they are
  // ones the payload makes is known once their walks are done.
  w.nameParents(rel);
}

Holds walkDir(Walk &w, int fd, const std::string &rel, dev_t dev);

// One name of a directory on `parentDev`: its problems, its counts, what
// it adds to the payload. Returns whether it keeps its directory in the
// payload.
bool entry(Walk &w, int dfd, const std::string &name, const std::string &rel, bool top, dev_t parentDev) {
  const bool isZv = top && name == kZv;
  const bool isList = top && name == kList;
  struct stat st;
  if (fstatat(dfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (isZv && errno == ENOENT) {
      w.problem(rel, "missing: the installer runs zv install", "put the product's zv command at the top of the tree");
      return true;
    }
    w.problem(rel, std::string("cannot be looked at: ") + strerror(errno), kDirReadFix);
    return true;
  }
  if (w.onPath) w.onPath(w.root + "/" + rel);
  w.note(rel, st);
  if (isZv && !S_ISREG(st.st_mode))
    w.problem(rel, kindName(st.st_mode) + ", not a regular file: the installer runs zv install",
              "put the product's zv command itself there");
  if (isList && !S_ISREG(st.st_mode))
    w.problem(rel, kindName(st.st_mode) + ", not a regular file: the installer reads the link list only from a regular file",
              "make it a regular file of target|path lines, or rename it");

  if (S_ISDIR(st.st_mode)) {
    w.out->blocks++;
    w.out->inodes++;
    w.out->dirs++;
    dirMode(w, rel, st.st_mode);
    int sub = openat(dfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (sub < 0) {
      w.problem(rel, std::string("directory not readable: ") + strerror(errno), kDirReadFix);
      return true;
    }
    zv::UniqueFd owner(sub);
    struct stat now;
    if (fstat(sub, &now) != 0) {
      w.problem(rel, std::string("cannot be looked at: ") + strerror(errno), kDirReadFix);
      return true;
    }
    // What is walked is the directory noted.
    if (now.st_dev != st.st_dev || now.st_ino != st.st_ino) {
      w.problem(rel, "changed while the check looked at it", kRaceFix);
      return true;
    }
    if (isMountPoint(sub, &now, parentDev)) {
      w.problem(rel, "a mount point", kMountFix);
      return true;
    }
    size_t at = w.out->problems.size();
    Holds h = walkDir(w, owner.release(), rel, now.st_dev);
    if (h == Holds::kFiles) {
      w.saw(rel, Seen::kDir);
      return true;
    }
    w.saw(rel, Seen::kEmptyDir);
    w.problemAt(at, rel,
                h == Holds::kNothing
                    ? "empty directory: the payload has directories only as the parents of files"
                    : "no files below it, only symbolic links or empty directories: the payload "
                      "has directories only as the parents of files",
                kDirFix);
    return false;
  }

  if (S_ISLNK(st.st_mode)) {
    if (isZv || isList) return true;
    if (!w.carry) {
      w.problem(rel, "symbolic link", kLinkFix);
      return true;
    }
    carryLink(w, dfd, name.c_str(), rel);
    return false;
  }

  if (!S_ISREG(st.st_mode)) {
    if (!isZv && !isList) w.problem(rel, kindName(st.st_mode), kKindFix);
    return true;
  }

  uint64_t size = static_cast<uint64_t>(st.st_size);
  w.out->files++;
  w.out->inodes++;
  w.out->bytes += size;
  w.out->blocks += unpackedBlocks(size);
  // A further name of a file already met is what a pack with hard links
  // makes a hard link (the link list, whose body the pack changes, never).
  if (st.st_nlink > 1 && !isList && !w.multiNamed.emplace(st.st_dev, st.st_ino).second) {
    w.out->sharedNames++;
    w.out->sharedBlocks += unpackedBlocks(size);
  }
  w.saw(rel, Seen::kFile);
  if (st.st_mode & (S_ISUID | S_ISGID | S_ISVTX)) {
    std::vector<std::string> bits;
    if (st.st_mode & S_ISUID) bits.push_back("set-user-ID");
    if (st.st_mode & S_ISGID) bits.push_back("set-group-ID");
    if (st.st_mode & S_ISVTX) bits.push_back("sticky");
    std::string names = bits[0];
    for (size_t i = 1; i < bits.size(); i++) names += (i + 1 == bits.size() ? " and " : ", ") + bits[i];
    w.problem(rel,
              names + (bits.size() > 1 ? " bits" : " bit") + " (mode " + octal(st.st_mode) +
                  "): only the permission bits 0777 are carried",
              "clear it (chmod u-s,g-s,o-t); if the product needs it, have zv install set it");
  }
  size_t pathLen = w.prefix.size() + rel.size();
  if (pathLen > kEntryPathMax)
    w.problem(rel, "entry path of " + std::to_string(pathLen) + " bytes with the prefix: kvap takes at most 1023",
              "shorten its name or the names of the directories above it");
  if (isList) {
    // Its size with the carried lines is known after the walk.
    w.listSeen = true;
    w.listSize = size;
    w.listAt = w.out->problems.size();
  } else if (size > kFileMax) {
    w.problem(rel, "file of 4 GiB or more (" + std::to_string(size) + " bytes): the format's sizes are 32-bit",
              "split it, or ship it outside the installer");
  }
  int f = openat(dfd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (f < 0) {
    w.problem(rel, std::string("not readable: ") + strerror(errno), kReadFix);
    if (isList) w.listUnreadable = true;
  } else {
    close(f);
    // Root packs what its owner cannot read; the installer, run by its
    // owner after the unpack, could not read the list.
    if (isList && (st.st_mode & S_IRUSR) == 0)
      w.problem(rel,
                "not readable by its owner (mode " + octal(st.st_mode) +
                    "): the installer, run by anyone but root, could not read the links",
                "chmod u+r symlinks");
  }
  if (isZv && (st.st_mode & S_IXUSR) == 0)
    w.problem(rel, "not executable by its owner (mode " + octal(st.st_mode) + "): the installer runs zv install",
              "chmod u+x zv");
  return true;
}

// Walks the directory open on `fd` (taken over), relative path `rel`, on
// file system `dev`.
Holds walkDir(Walk &w, int fd, const std::string &rel, dev_t dev) {
  zv::UniqueFd dir(fd);
  std::vector<std::string> names;
  if (!treewalk::sortedNames(fd, &names)) {
    w.problem(rel, std::string("directory not readable: ") + strerror(errno), kDirReadFix);
    return Holds::kFiles;  // what it holds is not known: not called empty
  }
  const bool top = rel.empty();
  // A missing zv is named in its byte-order place among the top names.
  if (top) {
    auto at = std::lower_bound(names.begin(), names.end(), kZv);
    if (at == names.end() || *at != kZv) names.insert(at, kZv);
  }
  if (names.empty()) return Holds::kNothing;
  // Listed but not searchable: one problem for the directory, not one
  // for every name in it.
  struct stat st;
  if (fstatat(fd, names[0].c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == EACCES) {
    w.problem(rel, std::string("directory not searchable: ") + strerror(errno), kDirReadFix);
    return Holds::kFiles;
  }
  bool files = false;
  for (const std::string &n : names) {
    std::string r = join(rel, n);
    if (entry(w, fd, n, r, top, dev)) files = true;
  }
  return files ? Holds::kFiles : Holds::kNoFiles;
}

// The link list judged as the installer reads and applies it
// (installer/linklist.h): each line against the payload and the lines
// before it. What the installer would not make as written is a problem:
// a line it reads in pieces, one cut at a NUL byte, a line that ends the
// list before others, a link it skips.
class ListCheck {
 public:
  // `collect`: only note in w.named the paths the lines name, for the
  // walk to look at; report nothing.
  ListCheck(Walk &w, bool collect) : w_(w), collect_(collect), names_(w) {}

  void feed(std::string_view s) {
    if (!s.empty()) endsInNewline_ = s.back() == '\n';
    reader_.feed(s);
    drain();
  }

  // Whether the input so far ends with a newline (or is empty).
  bool atLineStart() const { return endsInNewline_; }

  // Ends the input and adds the lines' problems to the report, in line
  // order.
  void finish() {
    reader_.finish();
    drain();
    if (cutBytes_ > 0) endCut();
    if (collect_) return;
    for (Found &f : found_) {
      if (f.noBar) {
        // A line without "|" is harmless only when it is the blank end of
        // the file.
        bool last = f.line >= lastFilled_;
        if (last && f.blank) continue;
        f.reason += last ? "no \"|\": the installer ignores it"
                         : "no \"|\": the installer stops reading here, and the lines after it are lost";
      }
      w_.out->problems.push_back(
          {std::string(kList) + ":" + std::to_string(f.line), std::move(f.reason), std::move(f.fix), false});
    }
  }

 private:
  struct Found {
    unsigned line;
    std::string reason;
    std::string fix;
    bool noBar = false;  // the reason's end depends on the lines after it
    bool blank = false;
  };

  // The payload and the links of the lines so far, as the judge asks.
  class PayloadNames : public linklist::Names {
   public:
    explicit PayloadNames(const Walk &w) : w_(w) {}
    Kind kind(std::string_view path) override {
      std::string p(path);
      if (made_.count(p)) return Kind::kLink;
      switch (w_.at(p)) {
        case Seen::kDir: return Kind::kDirectory;
        case Seen::kFile: return Kind::kOther;
        // An empty directory is not in the payload: it is refused, and
        // the installer would not find it.
        case Seen::kEmptyDir:
        case Seen::kNothing: break;
      }
      return Kind::kNone;
    }
    void made(std::string_view path) override { made_.emplace(std::string(path), line); }
    // The line of the link at `path`, 0 if no line made one.
    unsigned madeBy(const std::string &path) const {
      auto it = made_.find(path);
      return it == made_.end() ? 0 : it->second;
    }
    unsigned line = 0;

   private:
    const Walk &w_;
    std::map<std::string, unsigned> made_;  // link paths of the lines so far, and their lines
  };

  void drain() {
    linklist::Line l;
    while (reader_.next(&l)) piece(l);
  }

  void piece(const linklist::Line &l) {
    std::string_view raw = l.raw;
    if (l.newline) raw.remove_suffix(1);
    if (cutBytes_ > 0) {
      // The rest of a line read in pieces: judged as the whole line.
      cutBytes_ += raw.size();
      if (l.newline) endCut();
      return;
    }
    line_++;
    names_.line = line_;
    head_.assign(raw);
    if (!l.newline && l.bytes == linklist::kLineMax) {
      cutBytes_ = raw.size();
      return;
    }
    if (raw.find('\0') != std::string_view::npos) {
      problem("holds a NUL byte: the installer reads the line only up to it", "remove the NUL byte");
      lastFilled_ = line_;
      return;
    }
    check(l);
  }

  void endCut() {
    problem(std::to_string(cutBytes_) + " bytes: the installer reads at most " + std::to_string(kLineMax) +
                " bytes and the newline at once, and the rest as a line of its own",
            "shorten the target or the path");
    lastFilled_ = line_;
    cutBytes_ = 0;
  }

  void check(const linklist::Line &l) {
    if (!l.text.empty()) lastFilled_ = line_;
    if (!l.hasBar) {
      problem("", kLineFix);
      found_.back().noBar = true;
      found_.back().blank = l.text.empty();
      return;
    }
    if (collect_) {
      linklist::Path p;
      if (linklist::splitPath(l.path, &p)) {
        w_.nameParents(p.clean);
        w_.named.emplace(p.clean, Seen::kNothing);
      }
      return;
    }
    // The judge stops at the first reason; an empty target is named
    // whatever else is wrong with the line.
    if (l.target.empty()) problem("empty target", "write the link's target before the \"|\"");
    linklist::Path p;
    switch (linklist::judge(names_, l, &p)) {
      case linklist::Verdict::kMade:
      case linklist::Verdict::kEmptyTarget:
        return;
      case linklist::Verdict::kEmpty:
        problem("empty path", "write the link's path, relative to the top of the tree, after the \"|\"");
        return;
      case linklist::Verdict::kAbsolute:
        problem("absolute path: the link would be made outside the installed tree", kRelFix);
        return;
      case linklist::Verdict::kDotDot:
        problem("\"..\" in the path: the link may be made outside the installed tree", kRelFix);
        return;
      case linklist::Verdict::kNoName:
        problem("the path does not end in a name: the link would not be made",
                "write the link's own name after the last \"/\"");
        return;
      case linklist::Verdict::kNameTooLong:
        problem("link name of " + std::to_string(p.name.size()) + " bytes: a file system takes at most " +
                    std::to_string(linklist::kNameMax) + " bytes in a name, so the link would not be made",
                kNameFix);
        return;
      case linklist::Verdict::kThroughLink: {
        // The first directory of the path that is an earlier line's link.
        std::string_view parent = p.parent;
        std::string link(parent);
        for (size_t slash = parent.find('/'); slash != std::string_view::npos; slash = parent.find('/', slash + 1)) {
          if (names_.madeBy(std::string(parent.substr(0, slash))) != 0) {
            link = parent.substr(0, slash);
            break;
          }
        }
        problem("\"" + shown(link) + "\" is the link of line " + std::to_string(names_.madeBy(link)) +
                    ", not a directory of the payload: the link would be made wherever that one points",
                kInPayloadFix);
        return;
      }
      case linklist::Verdict::kNoDirectory: {
        std::string parent(p.parent);
        // A directory refused as empty says it already.
        if (w_.at(parent) != Seen::kEmptyDir)
          problem("\"" + shown(parent) + "\" is not a directory in the payload: the link would not be made",
                  kInPayloadFix);
        return;
      }
      case linklist::Verdict::kTaken: {
        if (unsigned by = names_.madeBy(p.clean))
          problem("\"" + shown(p.clean) + "\" is made by line " + std::to_string(by) +
                      " already: this link would not be made",
                  "drop one of the two lines");
        else
          problem("\"" + shown(p.clean) + "\" is in the payload already: it would not be replaced",
                  "drop the line, or remove \"" + shown(p.clean) + "\" from the tree");
        return;
      }
    }
  }

  void problem(const std::string &reason, std::string fix) {
    found_.push_back({line_, quoted(head_) + ": " + reason, std::move(fix)});
  }

  Walk &w_;
  bool collect_;
  linklist::Reader reader_;
  PayloadNames names_;
  bool endsInNewline_ = true;
  std::string head_;       // the current line's first piece, without its newline
  size_t cutBytes_ = 0;    // of a line read in pieces so far; 0 for none
  unsigned line_ = 0;
  unsigned lastFilled_ = 0;  // the last line with more than "\r"s
  std::vector<Found> found_;
};

// Feeds the tree's list to `c`, its bytes into *keep (replaced; left
// empty once there are more than kListMax), their number into *size;
// false with the errno of a failed open or read.
bool readList(int tfd, ListCheck &c, std::string *keep, uint64_t *size) {
  keep->clear();
  *size = 0;
  zv::UniqueFd f(openat(tfd, kList, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!f) return false;
  char buf[1 << 16];
  for (;;) {
    ssize_t n = zv::readSome(f.get(), buf, sizeof buf);
    if (n < 0) return false;
    if (n == 0) return true;
    std::string_view piece(buf, static_cast<size_t>(n));
    *size += piece.size();
    if (*size <= kListMax)
      keep->append(piece);
    else
      std::string().swap(*keep);
    c.feed(piece);
  }
}

// Before the walk: the tree's list, kept, and the paths it names, so that
// the walk notes what it finds there. A list that is not a regular file,
// or cannot be read, is named by the walk and after it.
void collectNamed(Walk &w, int tfd) {
  struct stat st;
  if (fstatat(tfd, kList, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) return;
  ListCheck c(w, true);
  w.listRead = readList(tfd, c, &w.listBytes, &w.listReadSize);
  if (w.listRead) c.finish();
}

}  // namespace

bool checkPayloadTree(const std::string &tree, const std::string &prefix, bool carryLinks,
                      const PathFn &onPath, TreeReport *out, std::string *err) {
  *out = TreeReport{};
  std::string root = tree;
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  zv::UniqueFd tfd(open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC));
  if (!tfd && errno != EACCES) {
    *err = root + ": " + (errno == ENOTDIR ? "not a directory" : strerror(errno));
    return false;
  }
  Walk w{root, prefix, carryLinks, onPath, out};
  if (onPath) onPath(root);
  if (!tfd) {
    struct stat st;
    if (stat(root.c_str(), &st) == 0) dirMode(w, "", st.st_mode);
    w.problem("", std::string("directory not readable: ") + strerror(EACCES), kDirReadFix);
    return true;
  }
  struct stat st;
  if (fstat(tfd.get(), &st) != 0) {
    *err = root + ": " + strerror(errno);
    return false;
  }
  out->topDev = static_cast<uint64_t>(st.st_dev);
  out->topIno = static_cast<uint64_t>(st.st_ino);
  w.note("", st);
  dirMode(w, "", st.st_mode);
  int dfd = fcntl(tfd.get(), F_DUPFD_CLOEXEC, 0);
  if (dfd < 0) {
    *err = root + ": " + strerror(errno);
    return false;
  }
  collectNamed(w, tfd.get());
  walkDir(w, dfd, "", st.st_dev);

  // The list, with the carried lines after its own. Its problems stand
  // where the walk met it (inserted in reverse order there).
  const std::string &extra = out->linkLines;
  ListCheck lines(w, false);
  if (w.listSeen) {
    // The lines judged are the bytes kept, which the pack compares with
    // what it reads; a list too long to keep is read again for its lines.
    uint64_t size = w.listReadSize;
    bool read = w.listRead && size <= kListMax;
    if (read)
      lines.feed(w.listBytes);
    else
      read = readList(tfd.get(), lines, &w.listBytes, &size);
    if (!read) {
      // An open refused was named by the walk already.
      if (!w.listUnreadable) w.problemAt(w.listAt, kList, std::string("not readable: ") + strerror(errno), kReadFix);
    } else {
      if (!lines.atLineStart() && !extra.empty())
        w.problemAt(w.listAt, kList, "no newline at its end: the first carried link would join its last line",
                    "end its last line with a newline");
      if (size > kListMax)
        w.problemAt(w.listAt, kList,
                    "link list of " + std::to_string(size) +
                        " bytes: the installer reads it line by line; keep it under 16 MiB",
                    "make fewer links in it, or have zv install make the rest");
      else if (size != w.listSize)
        w.problemAt(w.listAt, kList, "changed while the check read it", kRaceFix);
      out->list = std::move(w.listBytes);
    }
    uint64_t total = w.listSize + extra.size();
    out->bytes += extra.size();
    out->blocks += unpackedBlocks(total) - unpackedBlocks(w.listSize);
    if (total > kFileMax)
      w.problemAt(w.listAt, kList,
                  "file of 4 GiB or more (" + std::to_string(total) + " bytes): the format's sizes are 32-bit",
                  "split it, or ship it outside the installer");
  } else if (!extra.empty()) {
    out->files++;
    out->inodes++;
    out->bytes += extra.size();
    out->blocks += unpackedBlocks(extra.size());
    w.saw(kList, Seen::kFile);
    if (prefix.size() + strlen(kList) > kEntryPathMax)
      w.problem(kList, "entry path of " + std::to_string(prefix.size() + strlen(kList)) +
                           " bytes with the prefix: kvap takes at most 1023",
                "shorten the prefix");
  }
  lines.feed(extra);
  lines.finish();
  return true;
}

bool refused(const TreeReport &r) {
  return std::any_of(r.problems.begin(), r.problems.end(), [](const Problem &p) { return !p.warning; });
}

kvapwrite::PackOptions packOptions(const std::string &prefix, bool carryLinks, const TreeReport &approved) {
  kvapwrite::PackOptions po;
  po.modes = true;
  po.prefix = prefix;
  po.filesOnly = true;
  po.skipLinks = carryLinks;
  po.appendTo = kList;
  po.appendText = approved.linkLines;
  po.expect = &approved;
  po.appendToHolds = &approved.list;
  po.recheck = [](std::string_view rel, const struct stat &st) -> const char * {
    if (rel == kZv) {
      if (!S_ISREG(st.st_mode)) return "not a regular file";
      if ((st.st_mode & S_IXUSR) == 0) return "not executable by its owner";
    }
    if (S_ISREG(st.st_mode) && (st.st_mode & (S_ISUID | S_ISGID | S_ISVTX)))
      return "a set-user-ID, set-group-ID or sticky bit";
    return nullptr;
  };
  return po;
}

bool packPayload(const std::string &tree, const std::string &prefix, bool carryLinks,
                 const TreeReport &approved, const kvapwrite::ByteSink &sink, std::string *err) {
  return kvapwrite::packTree(tree, packOptions(prefix, carryLinks, approved), sink, err);
}

}  // namespace payload
