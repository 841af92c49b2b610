// The envelope of every task message: a common header and a typed body under
// "data". Control messages (version "0.3") flow from a receiving task back to
// its sender and are never split; data messages (version "0.4") flow from a
// sender to its receiver and are cut into ordered chunks when too large for
// one queue message.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/record/fields.h"
#include "platform/record/timestamp.h"
#include "platform/runtime/error.h"
#include "tasks/statemachine/body.h"

namespace vivodareze::json {
class Writer;
}

namespace vivodareze::tasks::statemachine {

inline constexpr std::string_view kControlMessageVersion = "0.3";
inline constexpr std::string_view kDataMessageVersion = "0.4";

struct HeaderMessage {
  std::string MessageVersion;  // "version"
  record::Timestamp Timestamp;  // "ts": when the message was built
  int64_t Counter = 0;          // "counter": the publisher's number of this queue message
  std::string SenderID;         // "sender"
  int64_t SenderState = 0;      // "sender-state"
  std::string ActionID;         // "action", when not empty
  int64_t Command = 0;          // "command", when not 0: control messages' body code
  int64_t Type = 0;             // "type", when not 0: data messages' body code
  std::string ReceiverID;       // "receiver", when not empty
  bool LastPart = false;        // "lastPart", when true
  // The raw received message, kept for decoding the body; never written.
  std::shared_ptr<const std::string> encodedMsg;
  int64_t Index = 0;      // "index", when not 0: number of this chunk
  bool HasMore = false;   // "hasMore", when true: more chunks follow
  // "dataChunk", when not empty: one piece of the body's JSON text, as a
  // sender sets it. A received chunk is not decoded here (see chunk_offset).
  std::string DataChunk;

  void SetCounter(int64_t counter) { Counter = counter; }

  // The members written ahead of the body, in their fixed order ("dataChunk"
  // and "data" are placed by the writers of whole messages and chunks).
  static constexpr auto Fields() {
    using R = HeaderMessage;
    using record::kOmitEmpty;
    using record::MakeField;
    return record::Table(MakeField("version", &R::MessageVersion), MakeField("ts", &R::Timestamp),
                         MakeField("counter", &R::Counter), MakeField("sender", &R::SenderID),
                         MakeField("sender-state", &R::SenderState), MakeField("action", &R::ActionID, kOmitEmpty),
                         MakeField("command", &R::Command, kOmitEmpty), MakeField("type", &R::Type, kOmitEmpty),
                         MakeField("receiver", &R::ReceiverID, kOmitEmpty),
                         MakeField("lastPart", &R::LastPart, kOmitEmpty), MakeField("index", &R::Index, kOmitEmpty),
                         MakeField("hasMore", &R::HasMore, kOmitEmpty));
  }

  // Reads the kept raw message's "data" into body (a control message).
  Result<void> DecodeControlMessage(DataBuilder& body) const;
  // Reads the body of a data message that was sent whole; a chunk of a split
  // message answers "message should not be chunked".
  Result<void> DecodeDataMessage(DataBuilder& body) const;

  // The exact text of the raw message's "data" value; empty when absent.
  std::string_view RawData() const;

  // Whether the message carries a piece of a body: DataChunk, or a received
  // "dataChunk" that is not empty.
  bool HasChunk() const { return !DataChunk.empty() || chunk_length > 2; }
  // Appends the piece's text to out: DataChunk, or the received "dataChunk"
  // decoded straight into out (a large piece is decoded once, to where the
  // body is joined, not into a string of its own first, and copied while it
  // is looked at).
  Result<void> AppendChunk(std::string& out) const;
  // No piece's text is longer than this: for a received one, its escaped
  // length less one for each escape when the piece was looked at in one
  // pass (a long chunk's), else its escaped length.
  size_t ChunkSizeBound() const { return DataChunk.empty() ? chunk_text_bound : DataChunk.size(); }

  // Where "data" lies in encodedMsg (set by CreateHeaderMessage).
  size_t data_offset = 0;
  size_t data_length = 0;
  // Where the received "dataChunk" lies in encodedMsg, as written (quotes
  // and escapes included).
  size_t chunk_offset = 0;
  size_t chunk_length = 0;
  size_t chunk_text_bound = 0;
};

// Reads the header keys of a received queue message (one JSON object) with
// the data path's reader and keeps its bytes; keys match exactly, and the
// first of a repeated key counts. A long chunk's header is walked member by
// member instead, its piece looked at in one pass; what that walk does not
// take (or finds at fault) goes to the reader, so the verdict is the same.
Result<HeaderMessage> CreateHeaderMessage(std::shared_ptr<const std::string> raw);

// Writes the header's members up to "hasMore", in their fixed order and with
// their omission rules, into an open object ("dataChunk" is written by
// WriteMessage, which sizes the text for it).
Result<void> WriteHeaderFields(json::Writer& w, const HeaderMessage& h);

// Text of a whole message: the header's members, then "data" with the body's
// JSON appended as it is written (not re-encoded). body_at, when given, gets
// the position where the body's JSON starts (it ends before the final "}").
Result<std::string> WriteMessage(const HeaderMessage& h, const DataBuilder* body, size_t* body_at = nullptr);

// Text of one chunk of a large message: the header's members and `chunk` as
// "dataChunk", escaped straight from where the body was written (the
// header's own DataChunk is not used).
Result<std::string> WriteChunkMessage(const HeaderMessage& h, std::string_view chunk);

}  // namespace vivodareze::tasks::statemachine
