// The value types of the replication interface: positions in the
// write-ahead log, key ranges of a key exchange, and one log event.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "platform/record/fields.h"
#include "platform/runtime/error.h"

namespace vivodareze::json {
class Value;
class Writer;
}  // namespace vivodareze::json

namespace vivodareze::sorveldb {

// A position in the write-ahead log, as the decimal text the database sends.
class Tick {
 public:
  Tick() = default;
  explicit Tick(std::string text) : text_(std::move(text)) {}

  // The whole text as a base-10 signed integer; empty or non-numeric fails.
  Result<int64_t> Parse() const;
  // +1 when this tick comes before `other`, -1 when after, 0 when equal: the
  // reverse of the usual sign, which every caller relies on. A tick that does
  // not parse gives 0 and the error.
  Result<int> Compare(const Tick& other) const;
  const std::string& String() const { return text_; }
  bool empty() const { return text_.empty(); }

  friend bool operator==(const Tick&, const Tick&) = default;

 private:
  std::string text_;
};

// A key range of a key exchange. Keys compare byte-wise.
struct KeysChunk {
  std::string Low;
  std::string High;
  std::string Hash;

  // -1 when key < Low, 0 when Low <= key <= High, +1 when key > High.
  int Compare(const std::string& key) const;
  bool RangeEquals(const KeysChunk& other) const { return Low == other.Low && High == other.High; }
  bool Equals(const KeysChunk& other) const { return Hash == other.Hash && RangeEquals(other); }
  bool Overlaps(const KeysChunk& other) const;

  friend bool operator==(const KeysChunk&, const KeysChunk&) = default;

  static constexpr auto Fields() {
    using R = KeysChunk;
    return record::Table(record::MakeField("low", &R::Low), record::MakeField("high", &R::High),
                         record::MakeField("hash", &R::Hash));
  }
};

// Key chunks in the server's order (ascending ranges).
struct KeysChunkList : std::vector<KeysChunk> {
  using std::vector<KeysChunk>::vector;
  // The chunk holding the key; the walk stops at the first chunk past it.
  std::optional<KeysChunk> ContainsKey(const std::string& key) const;
  // The first contiguous run of chunks overlapping `chunk`, with positions.
  std::pair<std::vector<KeysChunk>, std::vector<size_t>> ContainsChunk(const KeysChunk& chunk) const;
};

struct KeysMetadata {
  std::string ID;
  int64_t Count = 0;
  static constexpr auto Fields() {
    return record::Table(record::MakeField("id", &KeysMetadata::ID), record::MakeField("count", &KeysMetadata::Count));
  }
};

struct ShardChecksum {
  std::string Checksum;
  static constexpr auto Fields() { return record::Table(record::MakeField("checksum", &ShardChecksum::Checksum)); }
};

using LoggerEventType = int;

// The members of a log event whose JSON form their types do not give
// (wal_events.cpp).
// "tick": a JSON text of the tick's decimal digits.
struct TickTextCodec {
  static Result<void> Read(const json::Value& value, Tick& tick);
  static Result<void> Write(json::Writer& w, const Tick& tick);
  static bool Empty(const Tick& tick) { return tick.empty(); }
};
// "data": a JSON value kept as its text.
struct RawTextCodec {
  static Result<void> Read(const json::Value& value, std::string& text);
  static Result<void> Write(json::Writer& w, const std::string& text);
  static bool Empty(const std::string& text) { return text.empty(); }
};

// One write-ahead-log event. The data (usually the document) is kept as the
// bytes received. The same members make the database's log and the batches
// of events one worker sends another.
struct LoggerEvent {
  ::vivodareze::sorveldb::Tick Tick;
  LoggerEventType Type = 0;
  std::string DatabaseName;
  std::string CollectionUID;
  std::string TransactionID;
  // The "data" member's JSON text as received; empty when absent.
  std::string Data;

  static constexpr auto Fields() {
    using R = LoggerEvent;
    using record::kOmitEmpty;
    using record::MakeField;
    return record::Table(MakeField("tick", &R::Tick, kOmitEmpty).WithCodec<TickTextCodec>(),
                         MakeField("type", &R::Type, kOmitEmpty), MakeField("db", &R::DatabaseName, kOmitEmpty),
                         MakeField("cuid", &R::CollectionUID, kOmitEmpty),
                         MakeField("tid", &R::TransactionID, kOmitEmpty),
                         MakeField("data", &R::Data, kOmitEmpty).WithCodec<RawTextCodec>());
  }
};

// What one WAL tail answered besides its events.
struct WALTailHeaders {
  bool FromPresent = false;
  bool CheckMore = false;
  int64_t LastScanned = 0;
};

// One document of a key-exchange answer, or one event, as the bytes received.
using EventCallback = std::function<Result<void>(LoggerEvent&& event)>;

}  // namespace vivodareze::sorveldb
