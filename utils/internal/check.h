// Always-on consistency checks.
//
// ZV_ASSERT guards invariants that callers keep (not user input). Unlike
// <cassert> it survives NDEBUG: a release build must stop on a broken
// invariant rather than walk on with corrupt state. The report names the
// expression, the source module, the line and the function, in the form
//   <program>: <module>:<line>: <function>: Assertion `<expr>' failed.
// and the process then aborts.
#pragma once

[[noreturn]] void zv_assert_fail(const char *expr, const char *module,
                                 int line, const char *function) noexcept;

#define ZV_ASSERT(expr)                                                      \
  ((expr) ? static_cast<void>(0)                                             \
          : zv_assert_fail(#expr, ZV_MODULE, __LINE__, __func__))
