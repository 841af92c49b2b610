#include "tasks/statemachine/data_message.h"

#include "platform/bigbuf/large_texts.h"
#include "platform/json/utf8.h"
#include "platform/json/value.h"
#include "tasks/statemachine/metrics.h"

namespace vivodareze::tasks::statemachine {

std::unique_ptr<DataMessage> NewDataMessage(std::string task_id, std::string receiver_id, std::string action_id,
                                            int64_t state, std::shared_ptr<const DataBuilder> body, Time now) {
  if (!body) return nullptr;
  auto m = std::make_unique<DataMessage>();
  m->Header.MessageVersion = std::string(kDataMessageVersion);
  m->Header.Timestamp = record::Timestamp::Local(now);
  m->Header.SenderID = std::move(task_id);
  m->Header.SenderState = state;
  m->Header.ActionID = std::move(action_id);
  m->Header.Type = body->GetType();
  m->Header.ReceiverID = std::move(receiver_id);
  m->Data = std::move(body);
  return m;
}

Result<std::string> DataMessage::ChunkCreator(uint64_t chunk_size) {
  chunkSize = chunk_size;
  if (split_sent_) return Failure(New("the split message was sent already"));
  if (allJson.empty()) {
    size_t body_at = 0;
    auto whole = WriteMessage(Header, Data.get(), &body_at);
    if (!whole) return Failure(whole.error());
    if (whole->size() <= chunkSize) return whole;
    if (!Data) return Failure(New("chunk size is too small to send header"));
    // The body is written once: the whole message just written is kept and
    // every chunk only cuts a piece of its body, which starts at body_at
    // (moving the body to the front would copy all of it once more).
    allJson = std::move(*whole);
    allJson.pop_back();  // the message's closing brace
    bodyAt = body_at;
    if (allJson.size() <= bodyAt) return Failure(Errorf("can not create chunk of type {}: empty body", Header.Type));
    Data.reset();
  }
  const std::string_view body = BodyText();
  InefficientMessagesCounter().Inc();
  uint64_t size;
  if (offset + chunkSize < body.size()) {
    // The rest is cut into pieces of even length, as few as the chunk size
    // allows: a 64 MiB body goes as two halves rather than a full chunk and
    // a smaller rest, so the receiver's joined text, sized for two pieces,
    // is the body's size and not more.
    const uint64_t rest = body.size() - offset;
    const uint64_t pieces = chunkSize == 0 ? 0 : (rest + chunkSize - 1) / chunkSize;
    size = pieces == 0 ? 0 : AdjustChunkSize((rest + pieces - 1) / pieces);
    // A zero size would cut empty chunks without end.
    if (size == 0) return Failure(New("chunk size is too small to send a chunk"));
    Header.HasMore = true;
  } else {
    size = body.size() - offset;
    Header.HasMore = false;
  }
  chunkSize = size;
  auto text = WriteChunkMessage(Header, body.substr(offset, size));
  if (!text) return Failure(Wrap(text.error(), "failed to write chunk as JSON"));
  return text;
}

bool DataMessage::ChunkSent() {
  if (Header.HasMore) {
    ++Header.Index;
    offset += chunkSize;
    return true;
  }
  if (!allJson.empty()) {
    // The last piece is out: the written message is let go now rather than
    // with the message, so that it and all of its pieces are not held at
    // once for longer than the cutting takes. Its block is kept for the
    // next large text (the receiver's joined text, in the same process).
    bigbuf::LargeTexts().Give(std::move(allJson));
    allJson = std::string();
    split_sent_ = true;
  }
  return false;
}

uint64_t DataMessage::AdjustChunkSize(uint64_t size) const {
  if (size == 0) return 0;
  const std::string_view text = BodyText();
  if (offset + size > text.size()) return size;
  if (static_cast<unsigned char>(text[offset + size - 1]) < 0x80) return size;
  for (uint64_t p = size; p-- > 0;) {
    const size_t at = offset + p;
    const size_t len = json::UTF8Length(text, at);
    // U+FFFD written out counts as undecodable, like a broken sequence.
    if (len == 0 || text.substr(at, len) == "\xEF\xBF\xBD") continue;
    return p + len;
  }
  // Nothing but written-out replacement characters before the cut (a chunk
  // smaller than one of them, or a run of them as long as the chunk): keeping
  // the cut inside one would make the chunk's JSON string replace each of its
  // bytes with a character of its own, corrupting the body. End the chunk
  // after the character the cut falls in instead.
  const size_t last = offset + size - 1;
  for (size_t back = 0; back < 4 && back <= size - 1; ++back) {
    const size_t at = last - back;
    const size_t len = json::UTF8Length(text, at);
    if (len > back) return size - 1 - back + len;
  }
  return size;
}

Result<DataMessage::Collected> DataMessage::ChunkCollector(const HeaderMessage& received, DataBuilder& body) {
  auto decode_failed = [&body](const Error& err) {
    return Failure(Wrapf(err, "failed to decode DataMessage with type {}", body.GetType()));
  };
  if (received.Index == 0 && !received.HasMore) {
    // A split that needed one chunk only (the message was too long, its body
    // alone was not) carries the body in "dataChunk" and no "data".
    if (received.HasChunk()) {
      auto text = std::make_shared<std::string>();
      if (auto r = received.AppendChunk(*text); !r) return decode_failed(r.error());
      if (auto r = body.ReadSharedJSON(*text, text); !r) return decode_failed(r.error());
      return Collected{true, static_cast<int64_t>(text->size())};
    }
    std::string_view data = received.RawData();
    if (!data.empty() && data != "null") {
      // Read where it stands: a body that keeps parts of it keeps the
      // received message.
      if (auto r = body.ReadSharedJSON(data, received.encodedMsg); !r) return decode_failed(r.error());
    }
    return Collected{true, static_cast<int64_t>(received.encodedMsg ? received.encodedMsg->size() : 0)};
  }
  if (received.Index == 0) {
    // A new split message begins; whatever was collected before is dropped.
    bigbuf::LargeTexts().Give(std::move(Header.DataChunk));
    Header.DataChunk = std::string();
    Header.Index = 0;
  }
  if (received.Index != Header.Index) {
    return Failure(
        Errorf("the order of messages is broken, expected index={}, got index={}", Header.Index, received.Index));
  }
  ++Header.Index;
  if (received.Index == 0 && received.HasMore) {
    // Room for the next chunk too, taken at once: growing on the second
    // chunk would copy the first one into a fresh block of twice its size.
    // A large one goes into a block an earlier large text left. Sized from
    // the piece's text, not its escaped length: the joined body of a text
    // full of quotes then fits the block its sender's whole text left.
    Header.DataChunk = bigbuf::LargeTexts().Take(2 * received.ChunkSizeBound());
  }
  if (auto r = received.AppendChunk(Header.DataChunk); !r) return decode_failed(r.error());
  if (received.HasMore) return Collected{};
  // The joined body is let go once read (by the body too, when it keeps
  // parts of it): a large one is not held until the next split message
  // arrives, and its block is kept for the next one.
  auto joined = bigbuf::ShareRecycled(std::move(Header.DataChunk));
  Header.DataChunk = std::string();
  auto read = body.ReadSharedJSON(*joined, joined);
  const auto size = static_cast<int64_t>(joined->size());
  joined.reset();
  if (!read) return decode_failed(read.error());
  return Collected{true, size};
}

Result<void> HeaderMessage::DecodeDataMessage(DataBuilder& body) const {
  DataMessage acc;
  auto r = acc.ChunkCollector(*this, body);
  if (!r) return Failure(r.error());
  if (!r->complete) return Failure(New("message should not be chunked"));
  return Ok();
}

}  // namespace vivodareze::tasks::statemachine
