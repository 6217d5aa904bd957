// Command runners: system, popen and pclose without a shell.
//
// A command line is split by shellSplit (utils/lines.h: words, quotes, "|",
// "<", ">", ">>", "D<", "D>", "D>&E"); a line it refuses ends the program
// with status 1. The runners carry out pipes and redirections themselves,
// in token order, in the calling process, and start each stage with
// zv_spawnvp, which finds the stage's first word along PATH. While a
// pipeline is being started the caller's descriptors 0 to 2 are changed;
// they are the same again when the call returns, on every path.
//
// Status: the raw wait status of the last stage, in pipeline order, whose
// status is not 0 (a stage whose wait fails counts as -1); 0 when all
// ended with code 0; -1 when the pipeline did not start. A pipeline that
// fails to start has every stage already started killed and reaped.
//
// A stage with no word, a stage of more than 98 words, a redirection with
// no file name, a redirection naming a descriptor above 2 and "D<&E" are
// refused with a message on standard error. Every wait names one process:
// no runner reaps another's child. Not thread-safe: the child table is
// process-wide and unlocked.
#pragma once

#include <cstdio>

// Runs `cmd` to completion and returns its status (see above). Messages:
// my_perror ("utils/system") for a pipe or a redirection file that cannot
// be opened; nothing for a program that is not found.
int safe_system(const char *cmd) noexcept;

// Starts `cmd` with its standard output ("r") or standard input ("w") on a
// new stream, returned; only type[0] counts. The other standard
// descriptors are the caller's unless the line redirects them. Close the
// stream with safe_pclose, never fclose. At most 20 command streams are open
// at once. Null, with a message on standard error, for a bad type ("popen:
// unknown type %s"), a full table ("Too many popen()s."), a pipe failure
// (my_perror "pipe") or a pipeline that did not start ("popen: can not
// spawn cmd \"%s\"").
FILE *safe_popen(const char *cmd, const char *type) noexcept;

// safe_popen for one program given as a null-terminated argument vector,
// started with spawnvpio; `type` itself is the stream's fdopen mode.
// Null with "popenvp: spawn failed" when the program does not start.
FILE *popenvp(char *const av[], const char *type) noexcept;

// Closes a stream of safe_popen or popenvp (first, so that a pipeline fed
// by it sees the end of its input), waits for all its processes and returns
// their status. A null stream gives -1 with errno EBADF. Any other stream
// is a programming error (assertion).
int safe_pclose(FILE *f) noexcept;

// fclose for an ordinary stream: 0, or EOF with errno set. A command stream
// is a programming error (assertion); a null stream gives EOF with errno
// EBADF.
int safe_fclose(FILE *f) noexcept;

// The path of a shell: $ZV_SHELL as it is when set, else the first of
// bash, ksh and sh found along PATH (looked up once, kept for the rest of
// the process); null when there is none. Not to be freed.
const char *shell() noexcept;

// Self-test of the runners with shell(): pipeline statuses of safe_system
// and safe_pclose, and no child left behind. When av[1] is a non-empty
// command line it must end with code 7 under safe_system and safe_pclose.
// Returns 0 when every check holds, else prints why and returns 1.
int popensystem_main(int ac, char **av) noexcept;
