// The reader's voice: every message a run of the reader says goes to a
// sink the caller gives, never to a descriptor behind the caller's back.
//
// kvap itself reads with StderrSink, which writes each message to
// standard error byte for byte as kvap always has. A tool that reads an
// archive to judge it (mkinstaller's --check, --list, --extract) gives a
// HeldMessages instead and decides afterwards what to show:
//
//   kvap::HeldMessages said;
//   int status = kvap::readWith(&o, fd, target, false, said);
//   if (status != 0) why = said.first();   // "x: NUL byte in path refused"
//   ...
//   fputs(said.text(), stderr);            // or show them all, as they came
//
// Nothing else changes with the sink: the statuses, the messages' texts,
// the -e echo on standard output.
#pragma once

#include <cstddef>
#include <string_view>

struct kvap_opts;

namespace kvap {

class Target;

class Sink {
 public:
  enum class Kind {
    // What -q silences: an entry's line in the listing, the notice that an
    // existing file matched, the line end that closes the progress form.
    Entry,
    // A reason the run fails (a refusal, a damaged field, a failed system
    // call): one whole line ending in "\n". The reader stops at the first
    // one, except where it says a system call's reason and then why the
    // entry is refused.
    Error,
  };
  virtual ~Sink() = default;
  // `text` is exactly what kvap writes to standard error for it, its line
  // end included. Called on the reading thread only; errno is kept.
  virtual void say(Kind kind, std::string_view text) noexcept = 0;
  // True once something said was lost (a failed write): a run that would
  // have succeeded then fails with status 1, as a listing that did not
  // reach its reader has failed.
  virtual bool lost() noexcept { return false; }
};

// Standard error, through stdio; lost() is its error indicator.
class StderrSink final : public Sink {
 public:
  void say(Kind kind, std::string_view text) noexcept override;
  bool lost() noexcept override;
};

// Holds the Error messages in the order they came, in fixed memory: a
// message that would not fit whole is counted in dropped() and not kept.
// Entry lines are not kept. Never loses anything that fails a run, so
// lost() stays false.
class HeldMessages final : public Sink {
 public:
  void say(Kind kind, std::string_view text) noexcept override;
  // Every kept message, NUL terminated, each ending in "\n".
  const char *text() const noexcept { return buf_; }
  size_t size() const noexcept { return n_; }
  // The first message without its line end; empty when none was said.
  std::string_view first() const noexcept;
  // How many Error messages did not fit.
  size_t dropped() const noexcept { return dropped_; }

 private:
  // The reader stops at its first failure, so a run says a line or two;
  // this holds dozens of the longest (two shown names of 4 KiB).
  static constexpr size_t kCapacity = 64 * 1024;
  size_t n_ = 0;
  size_t dropped_ = 0;
  char buf_[kCapacity + 1] = {};
};

// Reads the archive on descriptor `fd` with the options `o` into `to`,
// every message going to `say`. `extract` selects the messages and exit
// rules of extraction (as kvap_in's). Returns 0, 1, or an error marker's
// absolute value (markers above 255 give 1); 1 as well when `say` lost
// something of a run that otherwise succeeded.
int readWith(struct kvap_opts *o, int fd, Target &to, bool extract, Sink &say) noexcept;

}  // namespace kvap
