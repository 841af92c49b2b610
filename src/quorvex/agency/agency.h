// The agency client: reads, writes and transactions on the cluster's agency,
// through the agency connection or through a coordinator.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "platform/runtime/context.h"
#include "quorvex/agency/keys.h"
#include "quorvex/connection.h"

namespace vivodareze::quorvex::agency {

// A read found no value at Key: the path up to and including the first
// element that was not there.
class KeyNotFoundError : public ErrorNode {
 public:
  explicit KeyNotFoundError(Key key) : key(std::move(key)) {}
  // "Key 'a/b' not found".
  std::string Text() const override;
  Key key;
};

bool IsKeyNotFound(const Error& err);

// A value read from the agency may take this many bytes of memory per byte
// of its text, plus json::kReadAllowance: the masters' trees take less than
// two (their shard records, registries and endpoints), while a tree of tiny
// members (`"a":{}`, a map node or a whole record each) would take ten to
// a hundred times its text.
inline constexpr size_t kReadMemoryPerByte = 3;

class Agency {
 public:
  virtual ~Agency() = default;
  virtual ConnectionPtr Connection() const = 0;
  // Decodes the value at key into value; a value that would take more
  // memory than kReadMemoryPerByte allows fails with an error.
  virtual Result<void> ReadKey(const Context& ctx, const Key& key, const Target& value) = 0;
  virtual Result<void> RegisterChangeCallback(const Context& ctx, const Key& key, const std::string& cb_url) = 0;
  // At most one condition.
  virtual Result<void> RemoveKey(const Context& ctx, const Key& key, const std::vector<WriteCondition>& conditions = {}) = 0;
  virtual Result<void> RemoveKeyIfEqualTo(const Context& ctx, const Key& key, const Body& old_value) = 0;
  virtual Result<void> UnregisterChangeCallback(const Context& ctx, const Key& key, const std::string& cb_url) = 0;
  // A ttl below one second is not sent; at most one condition.
  virtual Result<void> WriteKey(const Context& ctx, const Key& key, const Body& value, Duration ttl,
                                const std::vector<WriteCondition>& conditions = {}) = 0;
  virtual Result<void> WriteKeyIfEmpty(const Context& ctx, const Key& key, const Body& value, Duration ttl) = 0;
  virtual Result<void> WriteKeyIfEqualTo(const Context& ctx, const Key& key, const Body& new_value,
                                         const Body& old_value, Duration ttl) = 0;
  // A failed precondition is a 412 error record (IsPreconditionFailed).
  virtual Result<void> WriteTransaction(const Context& ctx, const Transaction& transaction) = 0;
};

std::shared_ptr<Agency> NewAgency(ConnectionPtr conn);

// The JSON body of a write transaction, as the agency receives it.
Result<std::string> TransactionBody(const Transaction& transaction);

}  // namespace vivodareze::quorvex::agency
