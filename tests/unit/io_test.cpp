// The whole-buffer loops of utils/internal/io.h, and kvap's writen built
// on them: a write interrupted by a signal or cut short goes on, a real
// failure is reported with the error of the write that failed, never a
// stale one, and a read past the end says so with errno 0.
#include "utils/internal/io.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <string>
#include <thread>

#include "kvap/kvap_utils.h"
#include "tests/support/child.h"
#include "tests/support/support.h"

namespace {

struct Writer {
  const char *name;
  // True when all `len` bytes went; false with errno set.
  std::function<bool(int fd, const char *p, size_t len)> write;
};

const Writer kWriters[] = {
    {"writeAll", [](int fd, const char *p, size_t len) { return zv::writeAll(fd, p, len); }},
    {"kvap's writen",
     [](int fd, const char *p, size_t len) {
       return writen(fd, p, static_cast<int>(len)) == static_cast<int>(len);
     }},
};

// Into a pipe its reader empties only later, under a timer whose signal
// does not restart system calls: every write blocks, is interrupted, and
// comes back short or with EINTR. All bytes still arrive, in order.
TEST(WholeBufferIo, InterruptedAndShortWritesGoOn) {
  for (const Writer &w : kWriters) {
    SCOPED_TRACE(w.name);
    zvtest::inChild([&] {
      struct sigaction sa {};
      sa.sa_handler = [](int) {};
      sigemptyset(&sa.sa_mask);
      ASSERT_EQ(sigaction(SIGALRM, &sa, nullptr), 0);  // no SA_RESTART
      int fds[2];
      ASSERT_EQ(pipe(fds), 0);
      std::string data(1 << 20, '\0');
      for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<char>(i * 7 + i / 4096);
      std::string got;
      std::thread reader([&] {
        // The timer's signals are the writer's.
        sigset_t alrm;
        sigemptyset(&alrm);
        sigaddset(&alrm, SIGALRM);
        pthread_sigmask(SIG_BLOCK, &alrm, nullptr);
        usleep(100 * 1000);
        char buf[4096];
        for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
      });
      itimerval every{{0, 2000}, {0, 2000}};
      ASSERT_EQ(setitimer(ITIMER_REAL, &every, nullptr), 0);
      bool ok = w.write(fds[1], data.data(), data.size());
      int err = errno;
      itimerval off{};
      setitimer(ITIMER_REAL, &off, nullptr);
      close(fds[1]);
      reader.join();
      close(fds[0]);
      EXPECT_TRUE(ok) << strerror(err);
      EXPECT_TRUE(got == data) << "got " << got.size() << " bytes of " << data.size();
    });
  }
}

// Under a file-size limit, with its signal ignored, the write that meets
// the limit fails with EFBIG after the bytes that fit went.
TEST(WholeBufferIo, TheFailingWritesErrorIsReported) {
  for (const Writer &w : kWriters) {
    SCOPED_TRACE(w.name);
    zvtest::TempDir tmp;
    const std::string path = tmp / "out";
    zvtest::inChild([&] {
      signal(SIGXFSZ, SIG_IGN);
      rlimit lim{8192, 8192};
      ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &lim), 0);
      int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      ASSERT_GE(fd, 0);
      const std::string data(20000, 'x');
      errno = ENOENT;  // a stale value must not survive
      EXPECT_FALSE(w.write(fd, data.data(), data.size()));
      EXPECT_EQ(errno, EFBIG);
      close(fd);
    });
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 8192);
  }
}

TEST(WholeBufferIo, PreadAllAndReadSome) {
  zvtest::TempDir tmp;
  const std::string path = tmp / "f";
  zvtest::writeFile(path, "0123456789");
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  char buf[16] = {};
  EXPECT_TRUE(zv::preadAll(fd, buf, 4, 3));
  EXPECT_EQ(std::string(buf, 4), "3456");
  errno = ENOENT;
  EXPECT_FALSE(zv::preadAll(fd, buf, 8, 5));  // the file ends first
  EXPECT_EQ(errno, 0);
  EXPECT_EQ(zv::readSome(fd, buf, sizeof buf), 10);
  EXPECT_EQ(zv::readSome(fd, buf, sizeof buf), 0);
  close(fd);
  errno = 0;
  EXPECT_EQ(zv::readSome(fd, buf, sizeof buf), -1);
  EXPECT_EQ(errno, EBADF);
}

}  // namespace
