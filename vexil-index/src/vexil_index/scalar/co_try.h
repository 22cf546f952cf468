// Propagation of errors out of awaited results inside coroutines. A
// statement expression holding a co_await does not compile reliably, so the
// awaited result is named first.
#pragma once

#include <utility>

#include "pv/base/result.h"

#define VX_CO_CONCAT_(a, b) a##b
#define VX_CO_CONCAT(a, b) VX_CO_CONCAT_(a, b)

// `VX_CO_AWAIT_TRY(auto x, f());` awaits f(), returns its error, else binds
// its value to the declaration.
#define VX_CO_AWAIT_TRY(decl, expr)                                        \
  auto VX_CO_CONCAT(vx_r_, __LINE__) = co_await (expr);                    \
  if (!VX_CO_CONCAT(vx_r_, __LINE__).has_value())                          \
    co_return ::pv::Err(std::move(VX_CO_CONCAT(vx_r_, __LINE__)).error()); \
  decl = std::move(VX_CO_CONCAT(vx_r_, __LINE__)).value()

// Awaits a result whose value is not needed and returns its error.
#define VX_CO_AWAIT_OK(expr)                                                 \
  do {                                                                       \
    auto vx_ok_ = co_await (expr);                                           \
    if (!vx_ok_.has_value()) co_return ::pv::Err(std::move(vx_ok_).error()); \
  } while (0)
