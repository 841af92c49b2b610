/*
 * Builds the operations and preconditions that make up an agency write. The factory functions hide
 * small immutable classes behind KeyChanger and KeyConditioner and hand out shared pointers to
 * const, so one object can be used in several transactions. CreateFullKey supplies the text form
 * of a key, which operations report and by which conditions are indexed. ConvertWriteCondition
 * turns the conditions a caller has collected into the one-per-key map that a transaction holds.
 */
#include "quorvex/agency/keys.h"

#include "quorvex/codec.h"

namespace vivodareze::quorvex::agency {
namespace {

// Base of the operations below. It keeps its own copy of the key, so the caller's may change or go
// away afterwards, and it leaves GetOperation to the derived classes.
class KeyOp : public KeyChanger {
 public:
  explicit KeyOp(const Key& key) : key_(key) {}
  std::string GetKey() const override { return CreateFullKey(key_); }

 private:
  Key key_;
};

class KeySet : public KeyOp {
 public:
  KeySet(const Key& key, std::optional<Body> value, Duration ttl) : KeyOp(key), value_(std::move(value)), ttl_(ttl) {}
  std::optional<Body> GetNew() const override { return value_; }
  std::string GetOperation() const override { return "set"; }
  Duration GetTTL() const override { return ttl_; }

 private:
  std::optional<Body> value_;
  Duration ttl_;
};

// Adds nothing but the operation's name: value, time to live and URL stay at the defaults of
// KeyChanger.
class KeyDelete : public KeyOp {
 public:
  using KeyOp::KeyOp;
  std::string GetOperation() const override { return "delete"; }
};

class KeyObserve : public KeyOp {
 public:
  KeyObserve(const Key& key, std::string url, bool observe) : KeyOp(key), url_(std::move(url)), observe_(observe) {}
  // One class serves both directions; the flag changes only this name, and the URL is reported
  // either way.
  std::string GetOperation() const override { return observe_ ? "observe" : "unobserve"; }
  std::string GetURL() const override { return url_; }

 private:
  std::string url_;
  bool observe_;
};

class KeyArrayPush : public KeyOp {
 public:
  KeyArrayPush(const Key& key, Body value) : KeyOp(key), value_(std::move(value)) {}
  // The pushed element travels as the new value, just as the value of a "set" does.
  std::optional<Body> GetNew() const override { return value_; }
  std::string GetOperation() const override { return "push"; }

 private:
  Body value_;
};

class KeyArrayErase : public KeyOp {
 public:
  KeyArrayErase(const Key& key, Body value) : KeyOp(key), value_(std::move(value)) {}
  std::string GetOperation() const override { return "erase"; }
  // Reported here and not through GetNew, because the value says which element to take out and is
  // not stored.
  std::optional<Body> GetVal() const override { return value_; }

 private:
  Body value_;
};

// One class covers the three kinds of precondition, which differ only in name and value; the
// factories below fix the names.
class Condition : public KeyConditioner {
 public:
  Condition(std::string name, Body value) : name_(std::move(name)), value_(std::move(value)) {}
  std::string GetName() const override { return name_; }
  Body GetValue() const override { return value_; }

 private:
  std::string name_;
  Body value_;
};

}  // namespace

Key Key::CreateSubKey(std::initializer_list<std::string> elements) const {
  // Works on a copy, so this key stays as it was: {"a"} with {"b", "c"} gives {"a", "b", "c"}.
  Key out(begin(), end());
  out.insert(out.end(), elements.begin(), elements.end());
  return out;
}

std::string CreateFullKey(const Key& key) {
  std::string out = "/";
  for (size_t i = 0; i < key.size(); ++i) {
    // The separator goes only between elements, since the leading "/" is already there: {"a", "b"}
    // gives "/a/b".
    if (i > 0) out += '/';
    out += key[i];
  }
  return out;
}

KeyChangerPtr NewKeySet(const Key& key, std::optional<Body> value, Duration ttl) {
  // An absent value (the null body) is no value: no "new" member, not null.
  if (value && value->is_null()) value.reset();
  return std::make_shared<KeySet>(key, std::move(value), ttl);
}
KeyChangerPtr NewKeyDelete(const Key& key) { return std::make_shared<KeyDelete>(key); }
KeyChangerPtr NewKeyObserve(const Key& key, std::string url, bool observe) {
  return std::make_shared<KeyObserve>(key, std::move(url), observe);
}
KeyChangerPtr NewKeyArrayPush(const Key& key, Body value) { return std::make_shared<KeyArrayPush>(key, std::move(value)); }
KeyChangerPtr NewKeyArrayErase(const Key& key, Body value) {
  return std::make_shared<KeyArrayErase>(key, std::move(value));
}

KeyConditionerPtr NewConditionIfEqual(Body value) { return std::make_shared<Condition>("old", std::move(value)); }
KeyConditionerPtr NewConditionOldEmpty(bool value) { return std::make_shared<Condition>("oldEmpty", BodyOf(value)); }
KeyConditionerPtr NewConditionIsArray(bool value) { return std::make_shared<Condition>("isArray", BodyOf(value)); }

Result<void> Transaction::AddConditionByFullKey(const std::string& full_key, KeyConditionerPtr condition) {
  // Checked before the map is touched, so after a failure the first condition on the key is still
  // in place.
  if (conditions_.count(full_key) != 0) return Failure(New("too many conditions"));
  conditions_[full_key] = std::move(condition);
  return Ok();
}

WriteCondition& WriteCondition::IfEmpty(const Key& key) {
  // Creates the entry on first use and otherwise adds to it, so the conditions on one key can be
  // chained in whatever order. Repeating the same kind overwrites the earlier value.
  conditions_[CreateFullKey(key)].OldEmpty = true;
  return *this;
}
WriteCondition& WriteCondition::IfIsArray(const Key& key) {
  conditions_[CreateFullKey(key)].IsArray = true;
  return *this;
}
WriteCondition& WriteCondition::IfEqualTo(const Key& key, Body old_value) {
  conditions_[CreateFullKey(key)].Old = std::move(old_value);
  return *this;
}

ConditionsMap ConvertWriteCondition(const WriteCondition& cond) {
  ConditionsMap out;
  for (const auto& [full_key, entry] : cond.conditions()) {
    // Presence decides, not the value held. IfEmpty(k) followed by IfEqualTo(k, v) fills two
    // members of one entry, and only the "old" condition comes out.
    if (entry.Old) {
      out[full_key] = NewConditionIfEqual(*entry.Old);
    } else if (entry.OldEmpty) {
      out[full_key] = NewConditionOldEmpty(*entry.OldEmpty);
    } else if (entry.IsArray) {
      out[full_key] = NewConditionIsArray(*entry.IsArray);
    }
  }
  return out;
}

}  // namespace vivodareze::quorvex::agency
