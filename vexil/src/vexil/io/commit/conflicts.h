// Whether a transaction can still be applied on top of others committed
// after the version it was prepared against, and the wait between attempts.
#pragma once

#include <chrono>
#include <cstdint>

#include "vexil/dataset/transaction.h"
#include "vexil_core/error.h"

namespace vexil::io::commit {

using dataset::Transaction;

// True when `self` cannot be applied on top of `committed`. Reads only the
// two operations.
bool conflicts_with(const Transaction& self, const Transaction& committed);

// `Internal` when the committed version has no transaction, `CommitConflict`
// {committed_version} when the two conflict.
vexil_core::Status check_transaction_conflict(const Transaction& self, uint64_t committed_version,
                                              const Transaction* committed);

// 2^attempt * 100 - 100 ms (0 for the first), plus 0 to 199 ms drawn at
// random, clamped to [10, 5000] ms.
std::chrono::milliseconds retry_delay(uint32_t attempt);
// The same wait under the name the dataset layer's commit uses.
inline std::chrono::milliseconds retry_backoff(uint32_t attempt) { return retry_delay(attempt); }

}  // namespace vexil::io::commit
