// The packing tools' one way of writing their output: a temporary file
// beside OUT, renamed into place only when it is whole, so that OUT is
// the old file or the complete new one. The temporary file is removed when
// the write fails, when the output is given up, and when one of the
// signals that end a run arrives; past the file-size limit a write fails
// (EFBIG) instead of ending the program, and the file goes the same way.
#pragma once

#include <sys/types.h>

#include <string>

namespace zv {

class OutFile {
 public:
  OutFile() = default;
  OutFile(const OutFile &) = delete;
  OutFile &operator=(const OutFile &) = delete;
  ~OutFile() { discard(); }

  // Creates "<path>.XXXXXX" beside `path`. False with errno set.
  bool open(const std::string &path);
  int fd() const { return fd_; }
  // The temporary file's name while one is open.
  const std::string &tempName() const { return tmp_; }
  // Gives the file `mode` less the umask, closes it and renames it to the
  // path it was opened for. False with errno set (never 0); the
  // temporary file is then removed.
  bool commit(mode_t mode);
  // Removes the temporary file, if one is open.
  void discard();

  // Once, before any output is opened: SIGINT, SIGTERM, SIGHUP, SIGQUIT,
  // SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF, SIGXCPU (a CPU-time
  // limit) and SIGPIPE remove every open temporary file and then end the
  // program as they would have; a signal the caller ignores (nohup, a
  // background job, mkinstaller's SIGPIPE) stays ignored. SIGXFSZ is
  // ignored.
  static void removeOnSignals();

 private:
  int fd_ = -1;
  int slot_ = -1;
  std::string tmp_, path_;
};

// Refuses what the rename must not replace: the reason when something
// other than a regular file or a symbolic link (replaced itself) stands
// at `path` ("a directory", "a FIFO", ...), "" when `path` may be written.
// *err gets the system's reason when `path` cannot be looked at.
std::string outKind(const std::string &path, int *err);

// Whether a file written at `out` would lie inside the directory `dir`,
// by any route: OUT's directory, or one of the directories above it
// (followed through "..", never by name), is `dir` by device and inode,
// so a link or a bind mount of `dir` is seen through. False with errno
// set when a directory cannot be looked at; *inside is then unset.
bool outInside(const std::string &dir, const std::string &out, bool *inside);

// Whether one of the directories below `dir` is, by device and inode, the
// directory OUT would be written in (`out`'s, reached by another route: a
// bind mount of a directory of the tree elsewhere). Walks the tree's
// directories, never following a link. False with errno set when the
// walk cannot be done; *inside is then unset.
bool outInsideBelow(const std::string &dir, const std::string &out, bool *inside);

// The directory a name lies in, as written ("." for a bare name).
std::string dirOf(const std::string &path);

}  // namespace zv
