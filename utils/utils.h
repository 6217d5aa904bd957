// Reports of failed system calls, and line-end trimming.
#pragma once

// Prints "<file>:<line>: <msg>: <strerror(errno)>\n" on standard error.
// `file` is the caller's source module without extension ("../kvap",
// "utils/mmap", "extractor") and `line` a number fixed per call site.
// errno is left as it was. An errno of 0 prints "failed (no system error
// code)", never the text of 0.
void my_perror(const char *file, int line, const char *msg) noexcept;

// Removes every trailing carriage return and line feed of `s` (not null:
// asserted). Returns 1 if any was removed, else 0.
int chomp(char *s) noexcept;
