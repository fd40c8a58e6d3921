// The run's context: its cancellation and the transaction id stored under
// the TransactionContext key. Every task of the run holds a reference.
#pragma once

#include <string>

#include "lib/runtime/sync/cancel.h"

namespace twk::entity {

// The key type under which the run's transaction id is kept; it exists only
// to be the key.
struct TransactionContext {};

class RunContext {
 public:
  explicit RunContext(std::string transaction_id = {}) : tx_(std::move(transaction_id)) {}

  sync::Canceller& Cancel() { return cancel_; }
  const sync::Canceller& Cancel() const { return cancel_; }
  bool Cancelled() const { return cancel_.Cancelled(); }
  std::stop_token Token() const { return cancel_.Token(); }
  // The CancelFunc of the run.
  void CancelRun() { cancel_.Cancel(); }
  // Readable once the run is cancelled.
  int CancelFd() const { return cancel_.Fd(); }

  // The value stored under TransactionContext.
  const std::string& Value(TransactionContext) const { return tx_; }

 private:
  sync::Canceller cancel_;
  std::string tx_;
};

// The transaction id of a context; "" for no context.
inline std::string GetTransactionContextValue(const RunContext* ctx) {
  return ctx ? ctx->Value(TransactionContext{}) : std::string();
}

}  // namespace twk::entity
