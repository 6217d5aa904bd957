// Formatting into a string of whatever length the text needs.
#pragma once

#include <cstdarg>

// Returns a malloc'd string holding the printf-formatted text; the caller
// frees it. Returns null with errno ENOMEM when memory runs out, or with
// EOVERFLOW when the text cannot be held in an int-sized length, or with
// EILSEQ when a wide character cannot be converted.
char *aprintf(const char *fmt, ...) noexcept
    __attribute__((format(printf, 1, 2)));

// aprintf over a va_list, which is left for the caller to va_end.
char *vaprintf(const char *fmt, va_list args) noexcept
    __attribute__((format(printf, 1, 0)));
