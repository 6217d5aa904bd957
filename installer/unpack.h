// The unpack stage: the image's two objects become the tree. kvap.exe is
// inflated from the image into the temporary directory; the payload is
// inflated from the image straight into kvap's standard input, so only
// kvap and the tree take room on disk (with ZV_SAVE_INSTALL the payload's
// compressed copy and the payload are written beside, for inspection).
// A payload with a block index is inflated by worker threads, its blocks
// handed to kvap in order (installer/blocks.h); one without, or one also
// written beside, through zlib as one stream.
// kvap's messages are held until the payload is known to be whole: a
// damaged payload is told as damage, a full disk in kvap's own words.
#pragma once

#include <cstddef>
#include <cstdint>

#include "installer/run.h"

namespace zv::installer {

// How an object's inflation ended: null when it gave exactly `length`
// bytes and its last gzip member ended, else the reason in the words the
// damage message uses. `zerr` is inflate's last result (Z_STREAM_END when
// the last member ended, Z_DATA_ERROR with `msg`, Z_BUF_ERROR or Z_OK when
// the input ran out early), `overrun` whether more than `length` came out.
const char *damageOf(int zerr, const char *msg, bool overrun, uint64_t total,
                     uint64_t length) noexcept;

// Turns progress on when standard error is a terminal, fitted to its
// width (utils/internal/progress.h).
void startProgress(Run &run) noexcept;

// Writes kvap.exe and unpacks the payload with it in the temporary
// directory (the working directory). kvap is killed and reaped on every
// way out but success; it dies with the installer (a parent-death
// signal). kDone, kLeft after the message, or kInterrupted.
Outcome unpackPayload(Run &run) noexcept;

}  // namespace zv::installer
