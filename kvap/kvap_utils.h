// Byte transfer and checksum helpers of the unpacker.
#pragma once

#include <stdio.h>

// Reads from `from` until `size` bytes have arrived or read returns 0 or
// less (an interrupted read also ends the transfer). Returns the count
// read; fewer than `size` only at end of input or on error (errno then
// from read). A size of 0 or less reads nothing and returns 0.
int readn(int from, void *buf, int size) noexcept;

// Writes to `to` as readn reads. Returns the count written; fewer than
// `size` only on error (errno from write).
int writen(int to, const void *buf, int size) noexcept;

// Shows the named message with `arg` under a banner of `banner`
// characters on `out`. This program carries no message texts, so it shows
// nothing. Returns 0.
int getMsg(const char *name, const char *arg, const char *banner, FILE *out) noexcept;
