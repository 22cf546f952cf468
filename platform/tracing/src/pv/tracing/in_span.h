// A task that runs inside a span: the span is entered for the task's start
// and for each of its resumptions, whatever thread runs them, and left
// whenever the task waits.
//
//   auto span = Span::make(Level::debug, "vexil::dataset::write", "write");
//   co_await pv::tracing::in_span(std::move(span), write_all(...));
#pragma once

#include <memory>
#include <utility>

#include "pv/runtime/scope.h"
#include "pv/tracing/tracing.h"

namespace pv::tracing {

// A span made current around each piece of a task's work.
class SpanScope final : public pv::runtime::WorkScope {
 public:
  explicit SpanScope(Span span) : span_(std::move(span)) {}
  void run(void (*work)(void*), void* context) const override {
    const auto entered = span_.enter();
    work(context);
  }

 private:
  Span span_;
};

// `task` run inside `span`. An empty span (its level disabled) leaves the
// task as it is: no scope and no step of its own.
template <class T>
pv::runtime::Task<T> in_span(Span span, pv::runtime::Task<T> task) {
  if (span.is_none()) return task;
  return pv::runtime::in_scope(std::make_shared<const SpanScope>(std::move(span)), std::move(task));
}

// The task `make()` returns, made with `span` entered and run inside it: the
// spans `make` opens at once have `span` for parent, as do those of the
// task's later steps.
template <class F>
auto call_in_span(const Span& span, F&& make) {
  auto task = span.in_scope(std::forward<F>(make));
  return in_span(span, std::move(task));
}

}  // namespace pv::tracing
