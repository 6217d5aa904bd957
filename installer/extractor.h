// The installer's steps that other code may call: finding the installation
// already on PATH. The rest of the driver is private to extractor.cpp.
#pragma once

// Looks for an installation already on PATH through "zv bin" and
// "zv pwd DIR". Returns its canonical directory as a malloc'd string the
// caller frees, or null when there is none. Prints nothing itself (the
// commands may write to standard error); an unquotable line ends the
// program through the command splitter. The result is what "zv pwd"
// printed: the caller checks that it is an absolute path before it uses it.
char *find_installed() noexcept;
