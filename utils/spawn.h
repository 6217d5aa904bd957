// Starting a program in a new process, never through a shell.
#pragma once

// Spawn modes, the `flags` of zv_spawnvp, read as two bits: bit 0 returns
// without waiting, bit 1 detaches (and returns at once); 3 acts as P_DETACH.
enum { P_WAIT = 0, P_NOWAIT = 1, P_DETACH = 2 };

// Exit status of a new process whose program could not be executed.
enum { SPAWN_EXEC_FAILED = 19 };

// Called, when set, in the calling process just before each new process is
// created, with the spawn mode and the argument vector. Null at start;
// process-wide.
extern void (*spawn_preHook)(int flags, char *const av[]);

// Starts the program that which(cmdname) finds, with the null-terminated
// argument vector `av` passed unchanged (av[0] is the caller's, not the
// resolved path) and the current environment.
//
// Returns -1 when the program is not found (silently: no hook, no process)
// or the process cannot be created. For P_WAIT: the raw wait status of
// exactly this child (waitpid, no options, not retried), or -1 when that
// wait fails. For the other modes: the child's process id; the caller
// waits for it (a detached child too).
//
// The new program inherits descriptors 0 to 2 as the caller has them and
// none of 3 to 99; a detached child closes 0 to 99 and starts a new session
// unless _NO_SETSID is set (to anything, empty included). Descriptors from
// 100 up are left alone. When execution fails, the child reports through
// my_perror ("utils/spawn", context: the resolved path) and ends with
// status SPAWN_EXEC_FAILED without running exit handlers or flushing stdio.
int zv_spawnvp(int flags, const char *cmdname, char *const av[]) noexcept;
