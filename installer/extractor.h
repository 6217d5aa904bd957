// The installer's own steps, shared by its main flow and nothing else.
#pragma once

#include <stdint.h>

// Writes the embedded object `data` (`size` bytes, a gzip file) to
// "<dir>/<name>.zz", decompresses it into "<dir>/<name>" (created
// exclusively, mode 0755 less the umask) and removes the compressed copy.
// Returns smartUnlink's result for that copy (0 when it was removed). Every
// other failure, a corrupt or truncated object included, is reported on
// standard error ("extractor:<site>: <path>: ...") and exits with status 1,
// leaving whatever was written in place.
int write_embedded(const char *name, const unsigned char *data, uint32_t size,
                   const char *dir) noexcept;

// Looks for an installation already on PATH through "zv bin" and
// "zv pwd DIR". Returns its canonical directory as a malloc'd string the
// caller frees, or null when there is none. Prints nothing itself (the
// commands may write to standard error); an unquotable line ends the
// program through the command splitter.
char *find_installed() noexcept;

// In the temporary directory: creates the symbolic links listed in
// "zorvane/symlinks", one "target|path" a line, paths relative to zorvane;
// a line without "|" ends the list. Links that cannot be made are skipped
// silently. Only a failed change of directory ends the program.
void install_links() noexcept;

// chdir(dir), or "extractor:406: <dir>: <error>" and exit status 1.
void chdir_or_exit(const char *dir) noexcept;
