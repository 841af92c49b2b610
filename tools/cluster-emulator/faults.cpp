/*
 * Translates fault settings between JSON and Faults, and decides what each request meets.
 * ParseFaults checks the settings and FaultsToJSON writes them back. FaultSwitch guards one Faults
 * with a mutex: Set replaces it whole, Get copies it, and Take picks at most one error status per
 * request while counting down the failures still due. The close mode is only stored and reported
 * here; Take leaves it out of its decision.
 */
#include "cluster-emulator/faults.h"

#include "cluster-emulator/answer.h"
#include "platform/json/writer.h"

namespace vivodareze::emulator {
namespace {

// A missing member gives the fallback. stoll throws on a number beyond 64 bits, and the catch
// turns that into an error result.
Result<int64_t> IntegerMember(const json::Value& obj, std::string_view key, int64_t fallback) {
  const json::Value* v = obj.Find(key);
  if (v == nullptr) return fallback;
  if (v->kind() != json::Kind::kNumber) return Failure(Errorf("\"{}\" must be a number", key));
  try {
    return std::stoll(std::string(v->number_text()));
  } catch (...) {
    return Failure(Errorf("\"{}\" must be an integer", key));
  }
}

}  // namespace

// Starts from default Faults, so a member left out means its default and not the setting in force
// before. Unknown members are ignored.
Result<Faults> ParseFaults(const json::Value& v) {
  if (v.kind() != json::Kind::kObject) return Failure(New("faults must be an object"));
  Faults f;
  if (const json::Value* nl = v.Find("notLeader")) {
    if (nl->kind() != json::Kind::kBool) return Failure(New("\"notLeader\" must be a boolean"));
    f.not_leader = nl->boolean();
  }
  if (const json::Value* st = v.Find("status")) {
    if (st->kind() != json::Kind::kObject) return Failure(New("\"status\" must be an object"));
    const json::Value* prefix = st->Find("prefix");
    if (prefix == nullptr || prefix->kind() != json::Kind::kString) {
      return Failure(New("\"status.prefix\" must be a string"));
    }
    f.status_prefix = prefix->string();
    // The fallback 0 fails the range check below, which makes the code mandatory.
    auto code = IntegerMember(*st, "code", 0);
    if (!code) return Failure(code.error());
    if (*code < 100 || *code > 599) return Failure(New("\"status.code\" must be an HTTP status"));
    f.prefix_status = static_cast<int>(*code);
  }
  auto delay = IntegerMember(v, "delayMs", 0);
  if (!delay) return Failure(delay.error());
  if (*delay < 0 || *delay > 3'600'000) return Failure(New("\"delayMs\" must lie between 0 and one hour"));
  f.delay = std::chrono::milliseconds(*delay);
  if (const json::Value* c = v.Find("close")) {
    std::string mode = c->kind() == json::Kind::kString ? c->string() : "";
    if (mode == "none") {
      f.close = CloseMode::kNone;
    } else if (mode == "beforeRead") {
      f.close = CloseMode::kBeforeRead;
    } else if (mode == "afterRead") {
      f.close = CloseMode::kAfterRead;
    } else {
      return Failure(New("\"close\" must be \"none\", \"beforeRead\" or \"afterRead\""));
    }
  }
  if (const json::Value* fn = v.Find("failNext")) {
    if (fn->kind() != json::Kind::kObject) return Failure(New("\"failNext\" must be an object"));
    auto count = IntegerMember(*fn, "count", 0);
    if (!count) return Failure(count.error());
    // Here the code may be left out and becomes 503; a missing count becomes 0, which leaves the
    // switch off.
    auto code = IntegerMember(*fn, "code", 503);
    if (!code) return Failure(code.error());
    if (*count < 0 || *code < 100 || *code > 599) return Failure(New("\"failNext\" needs a count and an HTTP status"));
    f.fail_next = static_cast<int>(*count);
    f.fail_status = static_cast<int>(*code);
  }
  return f;
}

std::string FaultsToJSON(const Faults& f) {
  json::Writer w;
  w.BeginObject();
  w.Key("notLeader");
  w.Bool(f.not_leader);
  // Left out when unset, because ParseFaults would refuse a code of 0 if this text were sent back.
  if (!f.status_prefix.empty() || f.prefix_status != 0) {
    w.Key("status");
    w.BeginObject();
    w.Key("prefix");
    w.String(f.status_prefix);
    w.Key("code");
    w.Int(f.prefix_status);
    w.EndObject();
  }
  w.Key("delayMs");
  w.Int(std::chrono::duration_cast<std::chrono::milliseconds>(f.delay).count());
  w.Key("close");
  w.String(f.close == CloseMode::kNone ? "none" : f.close == CloseMode::kBeforeRead ? "beforeRead" : "afterRead");
  w.Key("failNext");
  w.BeginObject();
  w.Key("count");
  w.Int(f.fail_next);
  w.Key("code");
  w.Int(f.fail_status);
  w.EndObject();
  w.EndObject();
  return w.Take();
}

// Returns a snapshot, in which `fail_next` is the number of failures still to come.
Faults FaultSwitch::Get() const {
  std::lock_guard lock(mu_);
  return faults_;
}

void FaultSwitch::Set(Faults f) {
  std::lock_guard lock(mu_);
  faults_ = std::move(f);
}

// The first matching switch wins. With a count of 2 and `not_leader` on, two requests get
// `fail_status` and later ones the not-leader answer. Checking and decrementing under one lock
// keeps parallel requests from using the same count twice.
FaultDecision FaultSwitch::Take(std::string_view path) {
  std::lock_guard lock(mu_);
  FaultDecision d;
  // Set before the choice, so the delay also holds for requests answered normally.
  d.delay = faults_.delay;
  if (faults_.fail_next > 0) {
    --faults_.fail_next;
    d.status = faults_.fail_status;
    d.error_num = faults_.fail_status == 503 ? kErrorServiceUnavailable : faults_.fail_status;
    d.message = "failure switched on for this request";
  } else if (faults_.not_leader) {
    d.status = 503;
    d.error_num = kErrorNotLeader;
    // An empty prefix matches every path, so a status of 0 is what marks this switch as off.
    d.message = "not the leader";
  } else if (faults_.prefix_status != 0 && path.starts_with(faults_.status_prefix)) {
    d.status = faults_.prefix_status;
    d.error_num = faults_.prefix_status;
    d.message = "status switched on for this path";
  }
  return d;
}

}  // namespace vivodareze::emulator
