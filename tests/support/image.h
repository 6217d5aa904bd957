// Installer images for the command-line tests: built with the build's own
// image step, optionally with a payload of the test's own making, and the
// installer's first line read back.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "installer/image.h"

#include "tests/support/support.h"

namespace zvtest {

// The PATH the installer tests give the programs they run.
inline constexpr const char *kSysPath = "/usr/bin:/bin";

// The build's mkinstaller, and a run of it with `args`.
std::string mkinstaller();
RunResult mk(const std::vector<std::string> &args, const RunOptions &o = {});

// Where an installer's record starts in its bytes (npos when it has none).
size_t recordOffset(const std::string &image);

// `in` deflated by a fresh raw deflate stream (zlib, `level`) ended with
// `flush`, `dict` its preset window; fails the test on a zlib error.
std::string deflateRaw(const std::string &in, int flush, int level = 9, const std::string &dict = "");

// `data` as one gzip member (zlib, level 6); fails the test on a zlib error.
std::string gzip(const std::string &data);

// The record of the installer at `path`; fails the test when it has none.
zv_image_record readRecord(const std::string &path);
// Appends an end record to `image` (which holds the payload at `offset`)
// for a payload of `size` compressed and `length` unpacked bytes.
void putEnd(std::string &image, uint64_t offset, uint64_t size, uint64_t length, uint64_t indexOffset = 0,
            uint64_t indexSize = 0);

// Builds an installer image for `tree` at `out`; fails the test if the
// step fails.
void makeImage(const std::string &tree, const std::string &out);

// The same, but with the file `ballGz` as the payload's gzip object
// instead of the packed tree (which must still pass mkinstaller's check),
// its record updated to match; without a block index, as an installer of
// an older mkinstaller has none.
void makeImageWithBall(const TempDir &scratch, const std::string &tree, const std::string &out,
                       const std::string &ballGz);
// The same with `recorded` as the payload's unpacked length in the record
// (as mkinstaller wrote it before the file was damaged).
void makeImageWithBallLength(const TempDir &scratch, const std::string &tree, const std::string &out,
                             const std::string &ballGz, uint64_t recorded);

// An installer whose payload is `tree` packed as mkinstaller packs it
// (mkkvap -m -p zorvane/ -F), without mkinstaller's check: for trees it
// refuses on purpose, to see what the installer does with such a payload.
// Work files go into `scratch`.
void makeImageUnchecked(const TempDir &scratch, const std::string &tree, const std::string &out);

// The installer's first line, "Please wait while we unpack in DIR ...\n",
// with its newline; the whole of `err` when it has no newline.
std::string firstLine(const std::string &err);

// The temporary directory named by the installer's first line, or "" when
// `err` does not start with that line.
std::string unpackDir(const std::string &err);

// The line with which a run that failed before the hand-over names the
// temporary directory it leaves; its size shows as "N".
std::string leftLine(const std::string &tmpdir);

// `err` with every "(<digits> KiB)" written as "(N KiB)", so messages that
// name a size can be compared whole.
std::string maskKiB(const std::string &err);

// What mkinstaller prints after a usage error: its synopsis and the
// pointer to --help, one text for every test that checks one.
inline const std::string kMkinstallerUsage =
    "usage: mkinstaller [-H] [-L] [-1..-9] [-j N] [-q] [--stub FILE]\n"
    "                   [--kvap FILE] [--depfile FILE] [--stamp FILE]\n"
    "                   [--sign KEY [--passphrase-file FILE]] [--] TREE OUT\n"
    "       mkinstaller --sign KEY [--passphrase-file FILE] --resign INSTALLER\n"
    "       mkinstaller --list INSTALLER\n"
    "       mkinstaller --check [--key PUBKEY [--sig FILE]] INSTALLER\n"
    "       mkinstaller --extract INSTALLER DIR\n"
    "       mkinstaller --help | --version\n"
    "Try 'mkinstaller --help' for the options.\n";

}  // namespace zvtest
