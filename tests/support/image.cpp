// Building installer images for tests and reading the installer's first line.
#include "tests/support/image.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <filesystem>

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "installer/image.h"

namespace zvtest {

std::string mkinstaller() { return binPath("mkinstaller"); }

void makeImage(const std::string &tree, const std::string &out) {
  RunResult r = run({mkinstaller(), "-q", tree, out});
  ASSERT_EQ(r.exitCode(), 0) << r.err;
}

namespace {

void putLe64(std::string &s, size_t at, uint64_t v) {
  for (int i = 0; i < 8; i++) s[at + static_cast<size_t>(i)] = static_cast<char>(v >> (8 * i));
}

uint64_t getLe64(const std::string &s, size_t at) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; i--) v = v << 8 | static_cast<unsigned char>(s[at + static_cast<size_t>(i)]);
  return v;
}

}  // namespace

size_t recordOffset(const std::string &image) {
  const std::string magic(ZV_IMAGE_MAGIC, sizeof ZV_IMAGE_MAGIC);
  return image.find(magic);
}

std::string gzip(const std::string &data) {
  z_stream zs{};
  EXPECT_EQ(deflateInit2(&zs, 6, Z_DEFLATED, 16 + 15, 8, Z_DEFAULT_STRATEGY), Z_OK);
  std::string gz(deflateBound(&zs, data.size()), '\0');
  zs.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef *>(gz.data());
  zs.avail_out = static_cast<uInt>(gz.size());
  EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
  gz.resize(zs.total_out);
  deflateEnd(&zs);
  return gz;
}

zv_image_record readRecord(const std::string &path) {
  std::string image = readFile(path);
  size_t at = recordOffset(image);
  zv_image_record rec{};
  EXPECT_NE(at, std::string::npos) << path << " has no installer record";
  if (at != std::string::npos && at + sizeof rec <= image.size()) memcpy(&rec, image.data() + at, sizeof rec);
  return rec;
}

void makeImageWithBall(const TempDir &scratch, const std::string &tree, const std::string &out,
                       const std::string &ballGz) {
  makeImageWithBallLength(scratch, tree, out, ballGz, UINT64_MAX);
}

void makeImageWithBallLength(const TempDir &, const std::string &tree, const std::string &out,
                             const std::string &ballGz, uint64_t recorded) {
  makeImage(tree, out);
  std::string image = readFile(out);
  std::string ball = readFile(ballGz);
  size_t rec = recordOffset(image);
  ASSERT_NE(rec, std::string::npos) << out << " has no installer record";
  const size_t ballAt = rec + offsetof(zv_image_record, kvapball);
  const uint64_t offset = getLe64(image, ballAt + offsetof(zv_image_object, offset));
  ASSERT_LE(offset, image.size());
  // The unpacked length as the replacement's gzip trailer states it.
  uint64_t length = 0;
  if (ball.size() >= 4)
    for (size_t i = 0; i < 4; i++)
      length |= uint64_t{static_cast<unsigned char>(ball[ball.size() - 4 + i])} << (8 * i);
  if (recorded != UINT64_MAX) length = recorded;
  // The payload and its block index after it give way to the one stream
  // of `ballGz`, read as an installer without an index reads it.
  image.resize(offset);
  image += ball;
  putLe64(image, rec + offsetof(zv_image_record, indexOffset), 0);
  putLe64(image, rec + offsetof(zv_image_record, indexSize), 0);
  putLe64(image, ballAt + offsetof(zv_image_object, size), ball.size());
  putLe64(image, ballAt + offsetof(zv_image_object, length), length);
  putLe64(image, rec + offsetof(zv_image_record, fileLength), image.size());
  writeFile(out, image, 0755);
}

void makeImageUnchecked(const TempDir &scratch, const std::string &tree, const std::string &out) {
  const std::string kvap = scratch / "unchecked.kvap";
  RunResult r = run({binPath("mkkvap"), "-m", "-p", "zorvane/", "-F", "-o", kvap, tree});
  ASSERT_EQ(r.exitCode(), 0) << r.err;
  writeFile(scratch / "unchecked.gz", gzip(readFile(kvap)));
  const std::string clean = scratch / "unchecked-clean";
  std::filesystem::create_directories(clean);
  writeFile(clean + "/zv", "#!/bin/sh\n", 0755);
  makeImageWithBall(scratch, clean, out, scratch / "unchecked.gz");
}

std::string firstLine(const std::string &err) { return err.substr(0, err.find('\n') + 1); }

std::string unpackDir(const std::string &err) {
  const std::string lead = "Please wait while we unpack in ";
  const std::string tail = " ...\n";
  size_t nl = err.find('\n');
  if (err.compare(0, lead.size(), lead) != 0 || nl == std::string::npos) return "";
  return err.substr(lead.size(), nl + 1 - lead.size() - tail.size());
}

std::string leftLine(const std::string &tmpdir) {
  return "installer: " + tmpdir + " is left for inspection (N KiB); remove it when done.\n";
}

std::string maskKiB(const std::string &err) {
  std::string out;
  size_t i = 0;
  while (i < err.size()) {
    size_t j = i + 1;
    while (err[i] == '(' && j < err.size() && isdigit(static_cast<unsigned char>(err[j]))) j++;
    if (j > i + 1 && err.compare(j, 5, " KiB)") == 0) {
      out += "(N KiB)";
      i = j + 5;
    } else {
      out += err[i++];
    }
  }
  return out;
}

}  // namespace zvtest
