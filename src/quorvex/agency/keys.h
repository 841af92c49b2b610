// The vocabulary of agency changes: key paths, key operations,
// preconditions, transactions and write conditions.
#pragma once

#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/runtime/clock.h"
#include "platform/runtime/error.h"
#include "quorvex/body.h"

namespace vivodareze::quorvex::agency {

// A path in the agency tree, outermost element first.
struct Key : std::vector<std::string> {
  using std::vector<std::string>::vector;
  // A new key: this key's elements followed by the given ones.
  Key CreateSubKey(std::initializer_list<std::string> elements) const;
};

// "/" followed by the elements joined with "/"; "/" for the empty path.
std::string CreateFullKey(const Key& key);

// One operation of a write transaction.
class KeyChanger {
 public:
  virtual ~KeyChanger() = default;
  virtual std::string GetKey() const = 0;
  // The value to store; none for operations without one.
  virtual std::optional<Body> GetNew() const { return std::nullopt; }
  virtual std::string GetOperation() const = 0;
  virtual Duration GetTTL() const { return Duration(0); }
  virtual std::string GetURL() const { return ""; }
  // The value to remove from an array; none for other operations.
  virtual std::optional<Body> GetVal() const { return std::nullopt; }
};
using KeyChangerPtr = std::shared_ptr<const KeyChanger>;

// value absent (or the null body): no "new" member at all.
KeyChangerPtr NewKeySet(const Key& key, std::optional<Body> value, Duration ttl);
KeyChangerPtr NewKeyDelete(const Key& key);
KeyChangerPtr NewKeyObserve(const Key& key, std::string url, bool observe);
KeyChangerPtr NewKeyArrayPush(const Key& key, Body value);
KeyChangerPtr NewKeyArrayErase(const Key& key, Body value);

// One precondition on a key.
class KeyConditioner {
 public:
  virtual ~KeyConditioner() = default;
  virtual std::string GetName() const = 0;
  virtual Body GetValue() const = 0;
};
using KeyConditionerPtr = std::shared_ptr<const KeyConditioner>;

KeyConditionerPtr NewConditionIfEqual(Body value);
KeyConditionerPtr NewConditionOldEmpty(bool value);
KeyConditionerPtr NewConditionIsArray(bool value);

// Full key to its one precondition.
using ConditionsMap = std::map<std::string, KeyConditionerPtr>;

struct TransactionOptions {
  // Sent to the path for transient writes.
  bool Transient = false;
};

class Transaction {
 public:
  Transaction() = default;
  Transaction(std::string client_id, TransactionOptions options)
      : client_id_(std::move(client_id)), options_(options) {}

  void AddKey(KeyChangerPtr op) { keys_.push_back(std::move(op)); }
  // "too many conditions" for a second precondition on one full key.
  Result<void> AddConditionByFullKey(const std::string& full_key, KeyConditionerPtr condition);
  Result<void> AddCondition(const Key& key, KeyConditionerPtr condition) {
    return AddConditionByFullKey(CreateFullKey(key), std::move(condition));
  }

  const std::vector<KeyChangerPtr>& keys() const { return keys_; }
  const ConditionsMap& conditions() const { return conditions_; }
  const std::string& client_id() const { return client_id_; }
  const TransactionOptions& options() const { return options_; }

 private:
  std::vector<KeyChangerPtr> keys_;
  ConditionsMap conditions_;
  std::string client_id_;
  TransactionOptions options_;
};

inline Transaction NewTransaction(std::string client_id, TransactionOptions options) {
  return Transaction(std::move(client_id), options);
}

// The preconditions handed to WriteKey and RemoveKey; several on one key
// collect in one entry.
class WriteCondition {
 public:
  struct Entry {
    std::optional<Body> Old;
    std::optional<bool> OldEmpty;
    std::optional<bool> IsArray;
  };

  WriteCondition& IfEmpty(const Key& key);
  WriteCondition& IfIsArray(const Key& key);
  WriteCondition& IfEqualTo(const Key& key, Body old_value);

  const std::map<std::string, Entry>& conditions() const { return conditions_; }

 private:
  std::map<std::string, Entry> conditions_;
};

// One precondition per full key: "old" before "oldEmpty" before "isArray".
ConditionsMap ConvertWriteCondition(const WriteCondition& cond);

}  // namespace vivodareze::quorvex::agency
