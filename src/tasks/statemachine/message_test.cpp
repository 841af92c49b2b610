#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/json/value.h"
#include "platform/json/writer.h"
#include "platform/jsonscan/reader.h"
#include "platform/jsonscan/unescape.h"
#include "tasks/statemachine/control_message.h"
#include "tasks/statemachine/data_message.h"
#include "tasks/statemachine/metrics.h"

namespace vivodareze::tasks::statemachine {
namespace {

const Time kNow = Time(std::chrono::seconds(1'700'000'000)) + std::chrono::milliseconds(250);

// A body {"s": text} of a given code.
class TextBody : public DataBuilder {
 public:
  explicit TextBody(int64_t code = 7, std::string text = {}) : code_(code), text(std::move(text)) {}
  int64_t GetType() const override { return code_; }
  Result<void> AppendJSON(std::string& out) const override {
    out += "{\"s\":";
    json::AppendQuoted(out, text);
    out += '}';
    return Ok();
  }
  Result<void> ReadJSON(std::string_view in) override {
    auto v = json::Parse(in);
    if (!v) return Failure(v.error());
    const json::Value* s = v->Find("s");
    if (!s) return Failure(New("no s"));
    text = s->string();
    return Ok();
  }

  int64_t code_;
  std::string text;
};

std::unique_ptr<DataMessage> MakeData(std::string text) {
  auto m = NewDataMessage("sender-1", "receiver-1", "ACT12345", 3, std::make_shared<TextBody>(7, std::move(text)), kNow);
  m->Header.Timestamp = record::Timestamp::FromTime(kNow, 3600);
  return m;
}

struct Sent {
  std::vector<std::string> messages;
};

// Sends the message through ChunkCreator/ChunkSent at one chunk size.
Sent SendAll(DataMessage& m, uint64_t chunk_size) {
  Sent out;
  int64_t counter = 1;
  for (;;) {
    m.SetCounter(counter++);
    auto bytes = m.ChunkCreator(chunk_size);
    EXPECT_TRUE(bytes.has_value()) << bytes.error().Text();
    if (!bytes) break;
    out.messages.push_back(*bytes);
    if (!m.ChunkSent()) break;
    if (out.messages.size() > 100'000) {
      ADD_FAILURE() << "chunks without end";
      break;
    }
  }
  return out;
}

// The text of the piece a message carries.
std::string Chunk(const HeaderMessage& h) {
  std::string text;
  auto r = h.AppendChunk(text);
  EXPECT_TRUE(r.has_value()) << r.error().Text();
  return text;
}

HeaderMessage Header(const std::string& bytes) {
  auto h = CreateHeaderMessage(std::make_shared<const std::string>(bytes));
  EXPECT_TRUE(h.has_value()) << h.error().Text();
  return h ? *h : HeaderMessage{};
}

// Feeds the messages into a fresh accumulator; the result of the last one.
Result<DataMessage::Collected> Collect(const std::vector<std::string>& messages, TextBody& body) {
  DataMessage acc;
  Result<DataMessage::Collected> r = DataMessage::Collected{};
  for (size_t i = 0; i < messages.size(); ++i) {
    r = acc.ChunkCollector(Header(messages[i]), body);
    if (!r) return r;
    if (r->complete != (i + 1 == messages.size())) {
      return Failure(Errorf("complete={} at message {} of {}", r->complete, i, messages.size()));
    }
  }
  return r;
}

TEST(DataMessageTest, ChunkRoundTripKeepsCharactersWhole) {
  struct Case {
    const char* name;
    std::string unit;  // repeated to make the body text
  };
  const Case cases[] = {
      {"ascii", "abc<&>\"\\"},
      {"two-byte", "\xC3\xA9"},          // é
      {"three-byte", "\xE2\x82\xAC"},    // €
      {"four-byte", "\xF0\x9F\x98\x80"},  // 😀
      {"mixed", "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"written replacement character", "x\xEF\xBF\xBD"},
      {"run of replacement characters", "\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    std::string text;
    for (int i = 0; i < 9; ++i) text += c.unit;
    std::string body_json;
    ASSERT_TRUE(TextBody(7, text).AppendJSON(body_json));
    // Every size from 1 to past the body cuts inside every byte position of
    // every character at some chunk.
    for (uint64_t size = 1; size <= body_json.size() + 1; ++size) {
      SCOPED_TRACE(std::string(c.name) + " size " + std::to_string(size));
      auto m = MakeData(text);
      Sent sent = SendAll(*m, size);
      std::string joined;
      for (size_t i = 0; i < sent.messages.size(); ++i) {
        HeaderMessage h = Header(sent.messages[i]);
        EXPECT_EQ(h.Index, static_cast<int64_t>(i));
        EXPECT_EQ(h.Counter, static_cast<int64_t>(i + 1));
        EXPECT_EQ(h.HasMore, i + 1 < sent.messages.size());
        EXPECT_EQ(h.Type, 7);
        EXPECT_LE(Chunk(h).size(), size + 3);
        EXPECT_TRUE(h.RawData().empty());  // no chunk carries "data"
        joined += Chunk(h);
      }
      EXPECT_EQ(joined, body_json);
      TextBody got;
      auto r = Collect(sent.messages, got);
      ASSERT_TRUE(r.has_value()) << r.error().Text();
      EXPECT_EQ(got.text, text);
      EXPECT_EQ(r->size, static_cast<int64_t>(body_json.size()));
    }
  }
}

TEST(DataMessageTest, CutInsideThreeByteCharacterEndsAfterIt) {
  auto m = MakeData("x\xE2\x82\xAC\xE2\x82\xAC");
  // The body is {"s":"x€€"} (15 bytes): at a chunk size of 8 it goes as two
  // pieces of 8; the first € starts at byte 7, so the cut after 8 bytes falls
  // on its second byte and moves to its end.
  auto chunk = [&m] {
    auto h = CreateHeaderMessage(std::make_shared<const std::string>(m->ChunkCreator(8).value()));
    return h ? Chunk(*h) : h.error().Text();
  };
  EXPECT_EQ(chunk(), "{\"s\":\"x\xE2\x82\xAC");
  ASSERT_TRUE(m->ChunkSent());
  EXPECT_EQ(chunk(), "\xE2\x82\xAC\"}");
  EXPECT_FALSE(m->ChunkSent());
}

// The rest of a body is cut into pieces of even length, as few as the chunk
// size allows: a receiver that sizes the joined text for two pieces then
// takes no more than the body.
TEST(DataMessageTest, PiecesAreCutToEvenLengths) {
  struct Case {
    size_t text;  // bytes of 'x' in the body {"s":"..."}
    uint64_t chunk_size;
    std::vector<size_t> pieces;
  };
  const Case cases[] = {
      {92, 60, {50, 50}},          // not 60 and 40
      {92, 40, {34, 33, 33}},      // not 40, 40 and 20
      {92, 100, {100}},            // one piece: the body fits, the header with it does not
      {192, 60, {50, 50, 50, 50}},  // not 60, 60, 60 and 20
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.text) + " at " + std::to_string(c.chunk_size));
    auto m = MakeData(std::string(c.text, 'x'));
    Sent sent = SendAll(*m, c.chunk_size);
    std::vector<size_t> pieces;
    for (const auto& text : sent.messages) {
      HeaderMessage h = Header(text);
      pieces.push_back(h.HasChunk() ? Chunk(h).size() : h.RawData().size());
    }
    EXPECT_EQ(pieces, c.pieces);
  }
}

// The queue holds a piece as it was sized: no room beyond its text and the
// reader's padding, whether the body escapes nothing or a great deal.
TEST(DataMessageTest, PieceBuffersAreSizedToTheirText) {
  const std::string quoted_json = [] {
    std::string t;
    while (t.size() < 40'000) t += R"({"k":"v","n":[1,"<&>"]},)";
    return t;
  }();
  const std::string controls = [] {
    std::string t;
    for (int i = 0; i < 40'000; ++i) t += static_cast<char>(i % 32);
    return t;
  }();
  const std::string plain(40'000, 'x');
  for (const std::string* text : {&plain, &quoted_json, &controls}) {
    auto m = MakeData(*text);
    size_t pieces = 0;
    for (int64_t counter = 1;; ++counter) {
      m->SetCounter(counter);
      auto piece = m->ChunkCreator(16'384);
      ASSERT_TRUE(piece.has_value()) << piece.error().Text();
      ++pieces;
      EXPECT_LE(piece->capacity(), piece->size() + jsonscan::kReadPadding + 16) << piece->size();
      if (!m->ChunkSent()) break;
    }
    EXPECT_GT(pieces, 2u);
  }
}

// A body full of quotes escapes a good deal more in its pieces than its
// text holds: a long piece's bound is its text's length, so the joined body
// is sized for two pieces' text, not for their escaped length (the block a
// sender's whole text left then fits it). A short chunk, read the plain way,
// is bounded by its escaped length.
TEST(DataMessageTest, JoinedBodyIsSizedFromThePiecesText) {
  std::string text;
  while (text.size() < 300'000) text += R"({"_key":"k1","v":[1,"a\/b"]},)";
  for (const size_t chunk_size : {size_t{160'000}, size_t{1'000}}) {
    SCOPED_TRACE(chunk_size);
    auto m = MakeData(text);
    Sent sent = SendAll(*m, chunk_size);
    ASSERT_GE(sent.messages.size(), 2u);
    const HeaderMessage first = Header(sent.messages[0]);
    const std::string piece = Chunk(first);
    const size_t escaped = first.chunk_length - 2;
    ASSERT_GT(escaped, piece.size() * 6 / 5);
    EXPECT_EQ(first.ChunkSizeBound(), chunk_size > 100'000 ? piece.size() : escaped);

    DataMessage acc;
    TextBody body;
    ASSERT_TRUE(acc.ChunkCollector(first, body).has_value());
    EXPECT_EQ(acc.Header.DataChunk.capacity(), 2 * first.ChunkSizeBound());
    for (size_t i = 1; i < sent.messages.size(); ++i) {
      auto r = acc.ChunkCollector(Header(sent.messages[i]), body);
      ASSERT_TRUE(r.has_value()) << r.error().Text();
    }
    EXPECT_TRUE(body.text == text);
  }
}

TEST(DataMessageTest, SplitMessageLetsGoOfItsTextOnceTheLastPieceIsOut) {
  auto m = MakeData(std::string(100, 'x'));
  Sent sent = SendAll(*m, 40);
  ASSERT_EQ(sent.messages.size(), 3u);
  EXPECT_TRUE(m->allJson.empty());
  EXPECT_EQ(m->allJson.capacity(), std::string().capacity());
  // Cutting again would send pieces of nothing: refused.
  EXPECT_FALSE(m->ChunkCreator(40).has_value());
}

// Large texts go into blocks that earlier ones left (the sender's whole text
// becomes the receiver's joined text, and the other way round): one message
// after another, each reads its own body and nothing of the one before.
TEST(DataMessageTest, LargeSplitMessagesOneAfterAnotherReadTheirOwnBodies) {
  const std::string first(17 << 20, 'a');
  const std::string second = [] {
    std::string t(17 << 20, 'b');
    for (size_t i = 0; i < t.size(); i += 4096) t[i] = '"';
    return t;
  }();
  for (const std::string* text : {&first, &second, &first}) {
    auto m = MakeData(*text);
    Sent sent = SendAll(*m, 10 << 20);
    ASSERT_EQ(sent.messages.size(), 2u);
    TextBody body;
    auto r = Collect(sent.messages, body);
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    EXPECT_EQ(body.text.size(), text->size());
    EXPECT_TRUE(body.text == *text);
  }
}

TEST(DataMessageTest, PieceWithABrokenEscapeFailsItsCollection) {
  auto m = MakeData("a\"b");
  Sent sent = SendAll(*m, 6);
  ASSERT_GE(sent.messages.size(), 2u);
  // The second piece's text, escaped, is broken after the header was read.
  std::string& second = sent.messages[1];
  const size_t at = second.find("\"dataChunk\":\"");
  ASSERT_NE(at, std::string::npos);
  second.insert(at + 13, "\\q");
  HeaderMessage h = Header(second);  // where the piece lies is all the header reads
  EXPECT_EQ(h.Index, 1);
  DataMessage acc;
  TextBody body;
  ASSERT_TRUE(acc.ChunkCollector(Header(sent.messages[0]), body).has_value());
  auto r = acc.ChunkCollector(h, body);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().Text().find("unknown escape"), std::string::npos) << r.error().Text();
  // A piece that is not a string at all fails its header.
  EXPECT_FALSE(CreateHeaderMessage(std::make_shared<const std::string>(R"({"index":1,"dataChunk":5})")).has_value());
}

TEST(DataMessageTest, WholeOrSplitAtTheChunkSize) {
  auto probe = MakeData("hello");
  probe->SetCounter(1);
  const std::string whole = probe->ChunkCreator(1 << 20).value();
  auto& inefficient = InefficientMessagesCounter();

  double before = inefficient.Value();
  auto exact = MakeData("hello");
  Sent one = SendAll(*exact, whole.size());
  ASSERT_EQ(one.messages.size(), 1u);
  EXPECT_EQ(one.messages[0], whole);
  for (const char* key : {"\"index\"", "\"hasMore\"", "\"dataChunk\""}) {
    EXPECT_EQ(whole.find(key), std::string::npos) << key;
  }
  EXPECT_EQ(inefficient.Value(), before);

  // One byte shorter: the body alone still fits, so one chunk with index 0,
  // no "hasMore" and the body in "dataChunk" goes out.
  auto longer = MakeData("hello");
  Sent split = SendAll(*longer, whole.size() - 1);
  ASSERT_EQ(split.messages.size(), 1u);
  EXPECT_EQ(inefficient.Value(), before + 1);
  HeaderMessage h = Header(split.messages[0]);
  EXPECT_EQ(h.Index, 0);
  EXPECT_FALSE(h.HasMore);
  EXPECT_EQ(Chunk(h), "{\"s\":\"hello\"}");
  EXPECT_EQ(split.messages[0].find("\"data\""), std::string::npos);
  // The receiver gets the body back, through the accumulator and through the
  // decoder of whole messages alike.
  TextBody got;
  auto r = DataMessage().ChunkCollector(h, got);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_TRUE(r->complete);
  EXPECT_EQ(r->size, static_cast<int64_t>(Chunk(h).size()));
  EXPECT_EQ(got.text, "hello");
  TextBody decoded;
  ASSERT_TRUE(h.DecodeDataMessage(decoded).has_value());
  EXPECT_EQ(decoded.text, "hello");

  // A message sent whole decodes with the size of the whole raw message.
  TextBody whole_body;
  auto w = DataMessage().ChunkCollector(Header(whole), whole_body);
  ASSERT_TRUE(w.has_value());
  EXPECT_EQ(w->size, static_cast<int64_t>(whole.size()));
  EXPECT_EQ(whole_body.text, "hello");
}

TEST(DataMessageTest, ChunksRepeatHeaderWithOwnCounter) {
  auto m = MakeData(std::string(100, 'z'));
  Sent sent = SendAll(*m, 40);
  ASSERT_EQ(sent.messages.size(), 3u);
  // The first chunk leaves out "index" (0) and the last "hasMore".
  EXPECT_EQ(sent.messages[0].find("\"index\""), std::string::npos);
  EXPECT_NE(sent.messages[0].find("\"hasMore\":true"), std::string::npos);
  EXPECT_EQ(sent.messages[2].find("\"hasMore\""), std::string::npos);
  for (size_t i = 0; i < 3; ++i) {
    HeaderMessage h = Header(sent.messages[i]);
    EXPECT_EQ(h.Timestamp, record::Timestamp::FromTime(kNow, 3600));
    EXPECT_EQ(h.Counter, static_cast<int64_t>(i + 1));
    EXPECT_EQ(h.SenderID, "sender-1");
    EXPECT_EQ(h.ReceiverID, "receiver-1");
    EXPECT_EQ(h.ActionID, "ACT12345");
  }
  // Chunk 0 of a split message is not a whole message.
  TextBody body;
  auto r = Header(sent.messages[0]).DecodeDataMessage(body);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "message should not be chunked");
}

TEST(DataMessageTest, OutOfOrderChunkKeepsAccumulatorAndRestarts) {
  auto m = MakeData(std::string(100, 'q'));
  Sent sent = SendAll(*m, 30);
  ASSERT_EQ(sent.messages.size(), 4u);
  DataMessage acc;
  TextBody body;
  ASSERT_TRUE(acc.ChunkCollector(Header(sent.messages[0]), body).has_value());
  ASSERT_TRUE(acc.ChunkCollector(Header(sent.messages[1]), body).has_value());
  auto broken = acc.ChunkCollector(Header(sent.messages[3]), body);
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error().Text(), "the order of messages is broken, expected index=2, got index=3");
  // The accumulator kept its state: chunk 2 is still the one expected ...
  auto r = acc.ChunkCollector(Header(sent.messages[2]), body);
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->complete);
  // ... and a retransmission from index 0 starts over cleanly.
  for (size_t i = 0; i < sent.messages.size(); ++i) {
    r = acc.ChunkCollector(Header(sent.messages[i]), body);
    ASSERT_TRUE(r.has_value()) << r.error().Text();
  }
  EXPECT_TRUE(r->complete);
  EXPECT_EQ(body.text, std::string(100, 'q'));
}

TEST(DataMessageTest, ErrorsOfTheSender) {
  // A message without body whose header alone is longer than the chunk size.
  DataMessage bare;
  bare.Header.MessageVersion = "0.4";
  bare.Header.SenderID = "a-rather-long-sender-id";
  auto r = bare.ChunkCreator(10);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "chunk size is too small to send header");
  // A size of zero must not cut empty chunks without end.
  auto zero = MakeData("abc");
  auto z = zero->ChunkCreator(0);
  ASSERT_FALSE(z.has_value());
  EXPECT_EQ(NewDataMessage("a", "b", "", 0, nullptr), nullptr);
}

TEST(ControlMessageTest, WrittenWholeInKeyOrder) {
  auto m = NewControlMessage("task-9", "", 2, std::make_shared<StringMessage>(9999, "gone"), kNow);
  m->Header.Timestamp = record::Timestamp::FromTime(kNow, 0);
  m->SetCounter(5);
  // No "action", "type" or "receiver"; "command" holds the body's code.
  const std::string want =
      R"({"version":"0.3","ts":"2023-11-14T22:13:20.25Z","counter":5,"sender":"task-9","sender-state":2,)"
      R"("command":9999,"data":{"value":"gone"}})";
  EXPECT_EQ(m->ChunkCreator(1).value(), want);  // never split, whatever the size
  EXPECT_FALSE(m->ChunkSent());

  StringMessage back;
  ASSERT_TRUE(Header(want).DecodeControlMessage(back).has_value());
  EXPECT_EQ(back.Value, "gone");
  StringMessage direct;
  ASSERT_TRUE(ControlMessage::ChunkCollector(want, direct).has_value());
  EXPECT_EQ(direct.Value, "gone");
  auto bad = ControlMessage::ChunkCollector("{\"data\":", direct);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Text().rfind("failed to decode ControlMessage: ", 0), 0u);

  // A body code of 0 leaves "command" out.
  auto zero = NewControlMessage("t", "", 0, std::make_shared<TypedMessage>(0), kNow);
  EXPECT_EQ(zero->ChunkCreator(100).value().find("\"command\""), std::string::npos);
  auto data_zero = NewDataMessage("t", "", "", 0, std::make_shared<TypedMessage>(0), kNow);
  EXPECT_EQ(data_zero->ChunkCreator(1000).value().find("\"type\""), std::string::npos);
}

TEST(HeaderMessageTest, ReadsAnyKeyOrder) {
  const std::string raw =
      R"({"data":{"s":"x"},"unknown":[1,{"a":2}],"lastPart":true,"receiver":"r","type":4,"sender-state":-3,)"
      R"("sender":"s","counter":17,"ts":"2023-11-14T23:13:20.25+01:00","version":"0.4","action":null})";
  HeaderMessage h = Header(raw);
  EXPECT_EQ(h.MessageVersion, "0.4");
  EXPECT_EQ(h.Timestamp, record::Timestamp::FromTime(kNow, 3600));
  EXPECT_EQ(h.Counter, 17);
  EXPECT_EQ(h.SenderState, -3);
  EXPECT_EQ(h.Type, 4);
  EXPECT_TRUE(h.LastPart);
  EXPECT_EQ(h.RawData(), R"({"s":"x"})");
  EXPECT_EQ(h.encodedMsg->size(), raw.size());

  for (const char* bad : {"", "[1]", "{\"counter\":\"x\"}", "{\"version\":\"0.4\""}) {
    EXPECT_FALSE(CreateHeaderMessage(std::make_shared<const std::string>(bad)).has_value()) << bad;
  }
}

TEST(HeaderMessageTest, FindsBodyAndPieceInPlaceOrInACopy) {
  auto m = MakeData("a\"b");
  Sent split = SendAll(*m, 8);
  ASSERT_GE(split.messages.size(), 2u);
  const std::string whole = MakeData("tail")->ChunkCreator(1 << 20).value();
  // A buffer without room past the text is read from a copy, one with room
  // where it stands: where the body and the piece lie is the same.
  for (bool room : {false, true}) {
    auto held = [room](const std::string& text) {
      std::string copy;
      if (room) copy.reserve(text.size() + 256);
      copy = text;
      if (!room) copy.shrink_to_fit();
      return std::make_shared<const std::string>(std::move(copy));
    };
    auto h = CreateHeaderMessage(held(split.messages[1]));
    ASSERT_TRUE(h.has_value()) << h.error().Text();
    EXPECT_EQ(h->Index, 1);
    EXPECT_EQ(h->SenderID, "sender-1");
    std::string joined;
    for (const std::string& text : split.messages) joined += Chunk(CreateHeaderMessage(held(text)).value());
    EXPECT_EQ(joined, R"({"s":"a\"b"})") << room;
    auto w = CreateHeaderMessage(held(whole));
    ASSERT_TRUE(w.has_value());
    EXPECT_EQ(w->RawData(), R"({"s":"tail"})");
    EXPECT_FALSE(w->HasChunk());
  }
}

// A long message of flat members (a chunk as written, or as any peer may
// order it) is read member by member with its piece looked at once; every
// other long message the way short ones are read. Each layout, with a piece
// short and long, gets the same header, the same piece, and the same
// verdict (error texts alike but for their offsets).
TEST(HeaderMessageTest, LongMessagesReadAsShortOnes) {
  const std::vector<std::string> layouts = {
      R"({"version":"0.4","counter":3,"sender":"s","index":1,"hasMore":true,"dataChunk":"PIECE"})",
      R"( { "index" : 1 , "dataChunk" : "PIECE" , "sender" : "s" } )",  // members after the piece, spaces
      R"({"dataChunk":"PIECE","dataChunk":"other","index":2})",          // the first piece counts
      R"({"dataChunk":"other","dataChunk":"PIECE"})",
      R"({"index":1,"dataChunk":"PIECE","data":{"a":[1,2]}})",           // a nested member
      R"({"ind\u0065x":2,"dataChunk":"PIECE"})",                    // an escaped name
      R"({"index":1,"dataChunk":null,"data":"PIECE"})",
      R"({"sender":"é\"","unknown":false,"dataChunk":"PIECE","lastPart":true})",
      // Faults, in the piece and around it (every layout from here on).
      R"({"index":1,"dataChunk":"PIECE)",
      R"({"index":1,"dataChunk":"PIECE"} {"index":2})",
      R"({"index":1,"dataChunk":"PIECE"} x)",
      R"({"index":1,"dataChunk":"PIECE",})",
      R"({"index":1,"dataChunk":"PIECE" "counter":1})",
      R"({"counter":"x","dataChunk":"PIECE"})",
      R"({"dataChunk":5,"data":"PIECE"})",
      "{\"index\":1,\"dataChunk\":\"PIECE\n\"}",
      "{\"index\":1,\"dataChunk\":\"PIECE\\\n\"}",
      "{\"index\":1,\"dataChunk\":\"PIECE\xff\"}",
      "{\"sender\":\"\xc3\",\"dataChunk\":\"PIECE\"}",
      "{\"index\":1,\"dataChunk\":\"PIECE\"}\xc3",
  };
  // Offsets differ with the piece's length: compared without digits.
  auto without_digits = [](std::string text) {
    std::erase_if(text, [](char c) { return c >= '0' && c <= '9'; });
    return text;
  };
  constexpr size_t kGood = 8;  // the layouts before the faults
  for (size_t n = 0; n < layouts.size(); ++n) {
    const std::string& layout = layouts[n];
    SCOPED_TRACE(layout);
    std::vector<Result<HeaderMessage>> read;
    std::vector<std::string> pieces;
    for (size_t length : {size_t{40}, size_t{300'000}}) {
      std::string piece;
      // Valid piece text with escapes of its own, so that the good layouts
      // are read, not refused at the first quote.
      while (piece.size() < length) piece += R"(x\"é<\\)" "\xc3\xa9";
      std::string text = layout;
      text.replace(text.find("PIECE"), 5, piece);
      pieces.push_back(piece);
      read.push_back(CreateHeaderMessage(std::make_shared<const std::string>(text)));
    }
    ASSERT_EQ(read[0].has_value(), read[1].has_value()) << (read[0] ? read[1] : read[0]).error().Text();
    ASSERT_EQ(read[0].has_value(), n < kGood) << (read[0] ? "read" : read[0].error().Text());
    if (!read[0]) {
      EXPECT_EQ(without_digits(read[0].error().Text()), without_digits(read[1].error().Text()));
      continue;
    }
    for (size_t i = 0; i < 2; ++i) {
      const HeaderMessage& h = *read[i];
      const HeaderMessage& other = *read[1 - i];
      EXPECT_EQ(h.Index, other.Index);
      EXPECT_EQ(h.HasMore, other.HasMore);
      EXPECT_EQ(h.Counter, other.Counter);
      EXPECT_EQ(h.SenderID, other.SenderID);
      EXPECT_EQ(h.LastPart, other.LastPart);
      EXPECT_EQ(h.HasChunk(), other.HasChunk());
      EXPECT_EQ(h.RawData().empty(), other.RawData().empty());
      // The piece, wherever it stands, is the one the layout marks.
      std::string want;
      ASSERT_TRUE(jsonscan::AppendUnescaped("\"" + pieces[i] + "\"", want).has_value());
      if (h.HasChunk()) {
        EXPECT_EQ(Chunk(h) == want, layout.find("\"dataChunk\":\"other\"") == std::string::npos ||
                                        layout.find("PIECE") < layout.find("other"));
      } else {
        EXPECT_EQ(h.RawData().size(), pieces[i].size() + 2);
      }
    }
  }
}

TEST(HeaderMessageTest, RefusesWhatIsNotOneHeader) {
  struct Case {
    std::string text;
    std::string error;  // part of the error text
  } cases[] = {
      {"", "no JSON object"},
      {"  ", "no JSON object"},
      {"[1]", "expected an object"},
      {R"({"version":"0.4")", "ended inside a document"},
      {R"({"counter":"x"})", R"("counter": expected an integer, found string)"},
      {R"({"counter":1.5})", R"("counter")"},
      {R"({"lastPart":1})", R"("lastPart": expected a boolean)"},
      {R"({"ts":"yesterday"})", R"("ts")"},
      {R"({"sender":"a\qb"})", R"("sender")"},
      {R"({"index":1,"dataChunk":5})", R"("dataChunk": expected a string)"},
      {R"({"version":"0.4"} {"version":"0.3"})", "more than one JSON object"},
      {R"({"version":"0.4"} x)", "expected an object"},
  };
  for (const auto& c : cases) {
    auto h = CreateHeaderMessage(std::make_shared<const std::string>(c.text));
    ASSERT_FALSE(h.has_value()) << c.text;
    EXPECT_NE(h.error().Text().find(c.error), std::string::npos) << c.text << ": " << h.error().Text();
  }
  // Null members leave their defaults; keys match exactly.
  auto h = CreateHeaderMessage(std::make_shared<const std::string>(
      R"({"version":null,"Version":"0.3","counter":null,"data":null,"dataChunk":null,"sender":"s"})"));
  ASSERT_TRUE(h.has_value()) << h.error().Text();
  EXPECT_EQ(h->MessageVersion, "");
  EXPECT_EQ(h->SenderID, "s");
  EXPECT_EQ(h->RawData(), "");
  EXPECT_FALSE(h->HasChunk());
}

}  // namespace
}  // namespace vivodareze::tasks::statemachine
