// Byte transfer and message helpers of the unpacker.
#pragma once

#include <stdio.h>

// Writes all `size` bytes to `to` (zv::writeAll: a short write goes on,
// an interrupted one is retried). Returns `size`, or -1 with errno set
// (EIO when the system wrote nothing). A size of 0 or less writes nothing
// and returns 0. (Reading is the stream's alone: kvap/stream.h.)
int writen(int to, const void *buf, int size) noexcept;

// Shows the named message with `arg` under a banner of `banner`
// characters on `out`. This program carries no message texts, so it shows
// nothing. Returns 0.
int getMsg(const char *name, const char *arg, const char *banner, FILE *out) noexcept;
