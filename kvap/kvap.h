// The unpacker as a library: the program, the fuzz targets and the tests
// all run it through these entry points.
//
// One run is one call. Everything a run needs lives in records it makes
// for itself (the options, the stream, the target), so a caller may run
// it any number of times in one process without resetting anything; the
// only process-wide state it touches is the option parser's position,
// which kvap_main resets before it parses, and `opts`, which points at
// the running call's options while it runs.
#pragma once

#include <stdint.h>

// What a run does, as -i, -o or -p chose (kvap_opts.mode).
enum kvap_mode {
  KVAP_MODE_NONE = 0,     // none chosen: the usage
  KVAP_MODE_EXTRACT = 1,  // -i
  KVAP_MODE_PACK = 2,     // -o
  KVAP_MODE_LIST = 3,     // -p
};

// The run's options, as the command line set them.
struct kvap_opts {
  unsigned quiet : 1;      // -q: no per-entry lines or notices
  unsigned doModes : 1;    // -m: mode-carrying variant, apply file modes
  unsigned echo : 1;       // -e: link paths also on standard output
  unsigned force : 1;      // -f: remove what blocks a link, then retry
  unsigned bp_tuple : 1;   // -B: key-tuple entries (not supported)
  unsigned hardlinks : 1;  // -H: recorded only
  unsigned key2path : 1;   // -K: pack mode only
  int32_t mode;            // a kvap_mode
  char newline;            // ends a link's line; '\r' is the progress form
  char **more;             // -a / -A names (line array, owned)
  const char *prefix;      // printed before each listed path
  void *sent;              // unused here
  int32_t recurse;         // -l clears it; recorded only
  char **missing;          // unused here
  uint64_t todo;           // -b clears it; recorded only
  uint64_t done;           // file body bytes read so far
  unsigned allowBadCrc : 1;  // _ZV_ALLOW_BAD_CRC was set
};

// The options of the run in progress (null between runs). Set and
// cleared by kvap_main; nothing in the library reads it.
extern struct kvap_opts *opts;

// The whole program: parses the command line, runs the chosen mode with
// the archive on descriptor 0 and returns the exit status (0 success; an
// error marker's code from 2 to 255, 1 for a code above that; 1 for any
// other failure and the usage path). Prints every message itself; the -e
// echo goes to standard output, which is flushed and checked before it
// returns.
int kvap_main(int ac, char **av) noexcept;

// Reads the archive on descriptor `fd` with the options `o`, extracting
// under the working directory (`extract` 1) or only listing and verifying
// (0). Returns 0, 1, or an error marker's absolute value. Reads nothing
// past the end marker. `o->done` counts the file body bytes read.
int kvap_in(struct kvap_opts *o, int fd, int extract) noexcept;

// Pack mode: not carried by this program; returns 0.
int kvap_out(void) noexcept;
