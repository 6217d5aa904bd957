// The progress line: what reaches standard error for each sequence of
// calls, byte for byte.
#include "utils/internal/progress.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/support/child.h"

namespace {

// Each row pairs a sequence of calls on a progress line with the exact bytes they must leave on
// standard error. The test runs every row in a child process of its own, on a newly built line
// labelled "Work", so no state passes from one row to the next.
struct Row {
  const char *name;
  std::function<void(zv::ProgressLine &)> calls;
  std::string err;
};

TEST(ProgressLine, Lines) {
  const std::vector<Row> rows = {
      {"to the end",
       [](zv::ProgressLine &p) {
         p.start(3000000);
         p.advance(1000000);
         p.advance(1);  // the same percentage: not shown again
         // The count is now 3000001, one past the total, yet the line shows 3.0 of 3.0 MB;
         // finish() then adds only the newline.
         p.advance(2000000);
         p.finish();
       },
       "\rWork: 1.0 of 3.0 MB (33%)\rWork: 3.0 of 3.0 MB (100%)\n"},
      {"ends at 100 % whatever was counted",
       [](zv::ProgressLine &p) {
         p.start(2000000);
         p.advance(500000);
         p.finish();
       },
       "\rWork: 0.5 of 2.0 MB (25%)\rWork: 2.0 of 2.0 MB (100%)\n"},
      {"never past the total",
       [](zv::ProgressLine &p) {
         p.start(1000000);
         // Without finish() the line stays open, so the expected text has no newline.
         p.advance(5000000);
       },
       "\rWork: 1.0 of 1.0 MB (100%)"},
      {"a message in between ends the line; the next step shows it again",
       [](zv::ProgressLine &p) {
         p.start(1000000);
         p.advance(500000);
         p.interrupt();
         p.interrupt();  // nothing open: nothing written
         // Adds nothing to the count, but the interrupted line must be drawn again although it is
         // still at 50 %.
         p.advance(0);
         p.finish();
       },
       "\rWork: 0.5 of 1.0 MB (50%)\n\rWork: 0.5 of 1.0 MB (50%)\rWork: 1.0 of 1.0 MB (100%)\n"},
      {"a narrow terminal gets the short form, never its last column",
       [](zv::ProgressLine &p) {
         // Ten columns hold "Work 100%", nine characters, with the last column free; the long form
         // at 50 % needs 25.
         p.start(1000000, 0, 10);
         p.advance(500000);
         p.finish();
       },
       "\rWork 50%\rWork 100%\n"},
      {"100 % shown, then a message: not shown again at the end",
       [](zv::ProgressLine &p) {
         p.start(1000000);
         p.advance(1000000);
         p.interrupt();
         p.finish();
       },
       "\rWork: 1.0 of 1.0 MB (100%)\n"},
      {"too narrow for any form: nothing at all",
       [](zv::ProgressLine &p) {
         p.start(1000000, 0, 3);
         p.advance(500000);
         p.finish();
       },
       ""},
      {"a quick step within its delay leaves nothing",
       [](zv::ProgressLine &p) {
         p.start(1000000, 60);
         p.advance(500000);
         // Finishing inside the 60-second delay must not force out the 100 % line.
         p.finish();
       },
       ""},
      {"after the delay it shows",
       [](zv::ProgressLine &p) {
         p.start(1000000, 0.01);
         // 20 ms, twice the 0.01 s delay, so the next step is surely past it.
         usleep(20 * 1000);
         p.advance(500000);
         p.finish();
       },
       "\rWork: 0.5 of 1.0 MB (50%)\rWork: 1.0 of 1.0 MB (100%)\n"},
      {"not started: silent", [](zv::ProgressLine &p) { p.advance(5); p.interrupt(); p.finish(); }, ""},
      {"an empty step", [](zv::ProgressLine &p) { p.start(0); p.finish(); }, "\rWork: 0.0 of 0.0 MB (100%)\n"},
  };
  for (const Row &row : rows) {
    zvtest::ChildResult c = zvtest::runInChild([&] {
      zv::ProgressLine p("Work");
      row.calls(p);
      // The report stays empty because the row is judged by exit status and standard error alone.
      return std::string();
    });
    EXPECT_EQ(c.status, zvtest::exitStatus(0)) << row.name;
    EXPECT_EQ(c.err, row.err) << row.name;
  }
}

}  // namespace
