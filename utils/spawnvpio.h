// Starting a program with pipes on any of its standard descriptors.
#pragma once

// Starts av[0] (found along PATH, see zv_spawnvp) with the arguments `av`,
// without waiting, and returns its process id, or -1. The caller waits for
// it with waitpid.
//
// Each non-null slot gets the caller's end of a new pipe: `fd0` the writing
// end of the child's standard input, `fd1` and `fd2` the reading ends of
// its standard output and error. The caller's ends are close-on-exec; close
// them with close(). A null slot leaves that descriptor shared with the
// caller. The caller's descriptors 0 to 2, which must be open, are the same
// afterwards on every path.
//
// A pipe that cannot be created is reported through my_perror
// ("utils/spawnvpio", context "pipe"), nothing is started and the slots are
// not written. A program that is not started gives -1 in every non-null
// slot, its pipes closed.
int spawnvpio(int *fd0, int *fd1, int *fd2, char *const av[]) noexcept;
