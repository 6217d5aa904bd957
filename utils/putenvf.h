// Setting environment variables for the programs started afterwards.
//
// putenv keeps the very string it is given, so that string has to live as
// long as it is part of the environment. putenvf owns the strings it hands
// to putenv and releases each one only after a newer string for the same
// variable has replaced it there. Not thread-safe: it changes the process
// environment and the module-wide list below.
#pragma once

// The strings putenvf has put into the environment: a line array of
// malloc'd "NAME=value" texts, at most one per name (matched by the name
// together with its "="), null until the first change. Strings that were
// in the environment at start-up or were put there by other code are not
// in it and are never released here.
extern char **env_strings;

// Formats the text as printf does; it must be "NAME=value" (the value may
// be empty). If NAME already has exactly that value nothing changes and
// no string is kept. Otherwise the text goes into the environment and into
// env_strings, and the string it replaced there, if putenvf made it, is
// freed.
// A text without "=" would remove the variable, which this function does
// not do: it prints "putenv: can't remove var '<text>'" on standard error
// and exits the process with status 1. Running out of memory while
// formatting is an assertion failure. If putenv itself fails, nothing
// changes and errno holds its error.
void putenvf(const char *fmt, ...) noexcept
    __attribute__((format(printf, 1, 2)));
