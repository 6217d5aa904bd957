// Byte transfer and message helpers of the unpacker.
#pragma once

#include <stdio.h>

// Writes to `to` until `size` bytes have gone or write returns 0 or less.
// Returns the count written; fewer than `size` only on error (errno from
// write). A size of 0 or less writes nothing and returns 0. (Reading is the
// stream's alone: kvap/stream.h.)
int writen(int to, const void *buf, int size) noexcept;

// Shows the named message with `arg` under a banner of `banner`
// characters on `out`. This program carries no message texts, so it shows
// nothing. Returns 0.
int getMsg(const char *name, const char *arg, const char *banner, FILE *out) noexcept;
