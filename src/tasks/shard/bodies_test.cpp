// The JSON of every body of the shard protocol: which members are always
// written, which are left out when empty, and that reading gives back what
// was written.
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "platform/record/timestamp.h"
#include "services/cluster/logger_monitor.h"
#include "tasks/shard/control_bodies.h"
#include "tasks/shard/data_bodies.h"
#include "tasks/statemachine/control_message.h"
#include "tasks/statemachine/data_message.h"

namespace vivodareze::tasks::shard {
namespace {

// Uses EXPECT because GoogleTest's ASSERT macros return without a value and so cannot stand in a
// function that returns a string.
std::string JSONOf(const tasks::statemachine::DataBuilder& body) {
  std::string out;
  auto r = body.AppendJSON(out);
  EXPECT_TRUE(r) << r.error().Text();
  return out;
}

// Database and transaction ID are fixed, which is why each event in the expected texts has
// "db":"shop" and "tid":"0". Empty data leaves the "data" member out.
LoggerEvent Event(std::string tick, int type, std::string cuid, std::string data) {
  LoggerEvent e;
  e.Tick = sorveldb::Tick(std::move(tick));
  e.Type = type;
  e.DatabaseName = "shop";
  e.CollectionUID = std::move(cuid);
  e.TransactionID = "0";
  e.Data = std::move(data);
  return e;
}

struct Golden {
  const char* name;
  // A factory rather than a body, because each case needs two separate objects: one to write and
  // one to read the text into.
  std::function<std::shared_ptr<tasks::statemachine::DataBuilder>()> make;
  int64_t code;
  const char* json;
};

TEST(ShardBodies, GoldenJSON) {
  // Several factories capture this chunk by reference; it lives until the end of the test, longer
  // than the cases that use it.
  const KeysChunk chunk{"a", "c", "h1"};
  const std::vector<Golden> cases = {
      {"1001 empty", [] { return std::make_shared<IncrementalSyncRequestMessage>(); }, 1001,
       R"({"avoidFailureHandshake":false})"},
      {"1001 full",
       [] {
         auto b = std::make_shared<IncrementalSyncRequestMessage>();
         b->ChunkSize = 10000;
         b->AvoidFailureHandshake = true;
         return b;
       },
       1001, R"({"chunkSize":10000,"avoidFailureHandshake":true})"},
      {"1002 first chunk, none given", [] { return std::make_shared<ChunkKeysRequestMessage>(); }, 1002, "{}"},
      {"1002 full",
       [&] {
         auto b = std::make_shared<ChunkKeysRequestMessage>();
         b->Chunk = chunk;
         // An index other than 0 is written; the next case leaves it at 0 and the member
         // disappears from the text.
         b->ChunkIndex = 3;
         return b;
       },
       1002, R"({"chunk":{"low":"a","high":"c","hash":"h1"},"chunk-index":3})"},
      {"1003 index 0",
       [&] {
         // ChunkIndex stays 0 and is left out. Nothing is lost by that, as a reader that misses
         // the member is left with 0.
         auto b = std::make_shared<AllDocumentsRequestMessage>();
         b->Chunk = chunk;
         return b;
       },
       1003, R"({"chunk":{"low":"a","high":"c","hash":"h1"}})"},
      {"1004 no indices",
       [&] {
         auto b = std::make_shared<UpdateDocsRequestMessage>();
         b->Chunk = chunk;
         b->ChunkIndex = 1;
         return b;
       },
       1004, R"({"chunk":{"low":"a","high":"c","hash":"h1"},"chunk-index":1})"},
      {"1004 indices",
       [] {
         auto b = std::make_shared<UpdateDocsRequestMessage>();
         // The order is part of the request: 4, 0, 2 must come out unsorted.
         b->DocumentIndices = {4, 0, 2};
         return b;
       },
       1004, R"({"document-indices":[4,0,2]})"},
      {"2001 no flag", [] { return std::make_shared<PingMessage>(kControlPing); }, 2001, "{}"},
      {"2001 restart flag",
       [] {
         auto b = std::make_shared<PingMessage>(kControlPing);
         b->OutOfSyncRestart = true;
         return b;
       },
       2001, R"({"outOfSyncRestart":true})"},
      {"5998", [] { return std::make_shared<PingMessage>(kDataPing); }, 5998, "{}"},
      {"5000", [] { return std::make_shared<tasks::statemachine::TypedMessage>(kKeysChunksKeepAlive); }, 5000, "{}"},
      {"1010", [] { return std::make_shared<tasks::statemachine::TypedMessage>(kStartSendingDocumentUpdates); }, 1010, "{}"},
      {"5999", [] { return std::make_shared<tasks::statemachine::TypedMessage>(kRestart); }, 5999, "{}"},
      {"9999 empty reason", [] { return std::make_shared<tasks::statemachine::StringMessage>(kFail); }, 9999,
       R"({"value":""})"},
      {"5001 empty", [] { return std::make_shared<IncrementalSyncResponseMessage>(); }, 5001,
       R"({"avoidFailureHandshake":false})"},
      {"5001 full",
       [&] {
         auto b = std::make_shared<IncrementalSyncResponseMessage>();
         b->KeysChunks = {chunk, {"d", "f", "h2"}};
         b->KeyCount = 6;
         b->ChunkSize = 10;
         b->AvoidFailureHandshake = true;
         return b;
       },
       5001,
       R"({"keys-chunks":[{"low":"a","high":"c","hash":"h1"},{"low":"d","high":"f","hash":"h2"}],"key-count":6,"chunkSize":10,"avoidFailureHandshake":true})"},
      {"5002 empty", [] { return std::make_shared<ChunkKeysResponseMessage>(); }, 5002, "{}"},
      {"5002 full",
       [] {
         auto b = std::make_shared<ChunkKeysResponseMessage>();
         b->KeyRevPairs = {{"a", "_r1"}, {"b", "_r2"}};
         b->ChunkSize = 10;
         return b;
       },
       5002, R"({"keyRevs":[["a","_r1"],["b","_r2"]],"chunkSize":10})"},
      {"5003 empty", [] { return std::make_shared<DocumentsResponseMessage>(); }, 5003, "{}"},
      {"5003 full",
       [] {
         auto b = std::make_shared<DocumentsResponseMessage>();
         b->Documents = record::RawJSONList(
             std::vector<std::string>{R"({"_key":"a","_rev":"_r1","n":1.50})", R"({"_key":"b","x":"<&>"})"});
         b->KeyRevPairs = {{"a", "_r1"}, {"b", "_r2"}};
         b->ChunkSize = 10;
         return b;
       },
       5003,
       R"({"documents":[{"_key":"a","_rev":"_r1","n":1.50},{"_key":"b","x":"\u003c\u0026\u003e"}],"keyRevs":[["a","_r1"],["b","_r2"]],"chunkSize":10})"},
      {"5010 read-only only",
       [] {
         auto b = std::make_shared<WriteAheadLogEvent>();
         b->DatabaseReadOnly = true;
         return b;
       },
       5010, R"({"database-readonly":true})"},
      {"5010 read-only, dated by its fetch",
       [] {
         auto b = std::make_shared<WriteAheadLogEvent>();
         b->DatabaseReadOnly = true;
         // The half second comes back as ".5", without zeros to fill up the fraction.
         b->Fetched = record::Timestamp::Parse("2026-12-16T01:02:03.5Z")->ToTime();
         return b;
       },
       5010, R"({"database-readonly":true,"fetched-at":"2026-12-16T01:02:03.5Z"})"},
      {"5010 events",
       [] {
         auto b = std::make_shared<WriteAheadLogEvent>();
         // The second event has no data and must be written without a "data" member, not with an
         // empty or null one.
         b->Events = {Event("17", 2300, "g1", R"({"_key":"a","n":1})"), Event("18", 2004, "g1", "")};
         return b;
       },
       5010,
       R"({"events":[{"tick":"17","type":2300,"db":"shop","cuid":"g1","tid":"0","data":{"_key":"a","n":1}},{"tick":"18","type":2004,"db":"shop","cuid":"g1","tid":"0"}]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto body = c.make();
    EXPECT_EQ(body->GetType(), c.code);
    std::string json = JSONOf(*body);
    EXPECT_EQ(json, c.json);
    // Reading the text into a fresh body and writing it again gives it back.
    auto again = c.make();
    // The factory may already have set the flag. Clearing it first makes sure that a flag in the
    // second text was really read from the first.
    if (auto* ping = dynamic_cast<PingMessage*>(again.get())) ping->OutOfSyncRestart = false;
    ASSERT_TRUE(again->ReadJSON(json));
    EXPECT_EQ(JSONOf(*again), c.json);
  }
}

TEST(ShardBodies, ReadingFillsTheRecords) {
  UpdateDocsRequestMessage docs;
  ASSERT_TRUE(docs.ReadJSON(R"({"chunk":{"low":"a","high":"c","hash":"h"},"document-indices":[2,0]})"));
  EXPECT_EQ(docs.ChunkIndex, 0) << "a missing index is the first chunk";
  ASSERT_TRUE(docs.Chunk.has_value());
  EXPECT_EQ(docs.Chunk->High, "c");
  EXPECT_EQ(docs.DocumentIndices, (std::vector<int64_t>{2, 0}));

  ChunkKeysRequestMessage none;
  // An absent chunk must stay distinguishable from one with empty bounds, hence the optional.
  ASSERT_TRUE(none.ReadJSON("{}"));
  EXPECT_FALSE(none.Chunk.has_value());

  WriteAheadLogEvent wal;
  ASSERT_TRUE(wal.ReadJSON(R"({"events":[{"tick":"5","type":2302,"db":"d","cuid":"c","data":{"_key":"k"}}],"database-readonly":true})"));
  ASSERT_EQ(wal.Events.size(), 1u);
  EXPECT_EQ(wal.Events[0].Tick.String(), "5");
  EXPECT_EQ(wal.Events[0].Type, 2302);
  EXPECT_EQ(wal.Events[0].Data, R"({"_key":"k"})");
  EXPECT_TRUE(wal.DatabaseReadOnly);

  // A text where a number belongs, a list where the object belongs, and an object that is never
  // closed.
  for (const char* bad : {R"({"chunkSize":"ten"})", "[1]", "{"}) {
    IncrementalSyncRequestMessage m;
    EXPECT_FALSE(m.ReadJSON(bad)) << bad;
  }
  // The refusals cover a wrong type inside an event, an object in place of the event list, a
  // number in place of the time, and a text that is no time.
  EXPECT_FALSE(wal.ReadJSON(R"({"events":[{"type":"x"}]})"));
  EXPECT_FALSE(wal.ReadJSON(R"({"events":{}})"));
  EXPECT_FALSE(wal.ReadJSON(R"({"fetched-at":7})"));
  EXPECT_FALSE(wal.ReadJSON(R"({"fetched-at":"yesterday"})"));
  // Null is accepted and means the same as no time at all. A successful read assigns all three
  // members, so Fetched is zero here whatever it held before.
  ASSERT_TRUE(wal.ReadJSON(R"({"fetched-at":null})"));
  EXPECT_EQ(wal.Fetched, Time{});
}

// The documents answer is read with the data path's reader: every document
// is kept as its exact text, the other members as the field table reads
// them (null leaves a member alone, unknown ones are skipped, the first of
// a repeated key counts); a document must be an object.
TEST(ShardBodies, DocumentsAnswerKeepsEachDocumentsTextAndRefusesWrongMembers) {
  DocumentsResponseMessage docs;
  // Set beforehand so that the null "chunkSize" in the text can be seen to leave it alone: it must
  // still be 9 afterwards.
  docs.ChunkSize = 9;
  ASSERT_TRUE(docs.ReadJSON(
      R"({ "documents" : [ {"_key" : "a", "v":[1, "}"]} , {} ], "keyRevs":[["a","_r1"],null],)"
      R"( "other":{"x":[{}]}, "KEYREVS":[["b"]], "keyRevs": null, "chunkSize": null })"));
  ASSERT_EQ(docs.Documents.size(), 2u);
  // The blanks inside the document are kept, and the brace within the string "}" must not be taken
  // for the end of the object.
  EXPECT_EQ(docs.Documents[0], R"({"_key" : "a", "v":[1, "}"]})");
  EXPECT_EQ(docs.Documents[1], "{}");
  // The null entry in the list becomes an empty pair. Neither "KEYREVS" nor the later "keyRevs":
  // null counts, because the first exact name has already been taken.
  EXPECT_EQ(docs.KeyRevPairs, (record::TextLists{{"a", "_r1"}, {}}));
  EXPECT_EQ(docs.ChunkSize, 9);

  // Besides wrong types and cut texts, the list has a second value after the body and a document
  // with the byte 0xff, which is not valid UTF-8.
  for (const char* bad : {R"({"documents":{}})", R"({"chunkSize":"ten"})", R"({"chunkSize":1.5})",
                          R"({"keyRevs":[[1]]})", R"({"documents":[{"a":1}])", "[1]",
                          R"({"documents":[tru]})", R"({"documents":[null]})", R"({"documents":[{"a":1},"s"]})",
                          R"({"documents":[{"a":1}]} {})", "{\"documents\":[{\"a\":\"\xff\"}]}"}) {
    DocumentsResponseMessage m;
    EXPECT_FALSE(m.ReadJSON(bad)) << bad;
  }

  // Read where it stands within a larger buffer: what follows the text is
  // not part of it.
  const std::string body = R"({"documents":[{"_key":"b"}],"chunkSize":2})";
  // The tail of closing braces and a bracket would be read as part of the body, or as an error
  // after it, if the reader looked past the length it was given.
  const auto buffer = std::make_shared<const std::string>(body + std::string(64, '}') + "[");
  DocumentsResponseMessage in_place;
  ASSERT_TRUE(in_place.ReadSharedJSON(std::string_view(*buffer).substr(0, body.size()), buffer));
  ASSERT_EQ(in_place.Documents.size(), 1u);
  EXPECT_EQ(in_place.Documents[0], R"({"_key":"b"})");
  // The document starts at offset 14, right after {"documents":[, so its data must point at byte
  // 14 of the buffer itself.
  EXPECT_EQ(in_place.Documents[0].data(), buffer->data() + body.find(R"({"_key")")) << "a view, not a copy";
  EXPECT_EQ(in_place.ChunkSize, 2);
  DocumentsResponseMessage cut;
  // One byte short, the view lacks the closing brace, while the buffer has exactly that brace as
  // its next byte. A reader that ran over the end would wrongly accept the text.
  EXPECT_FALSE(cut.ReadSharedJSON(std::string_view(*buffer).substr(0, body.size() - 1), buffer));

  // A document that is not one JSON value is not written into a message.
  DocumentsResponseMessage broken;
  // The first document is sound and the second breaks off after the colon, so the failure comes
  // when part of the body may already be written. The check below wants the caller's "head" back
  // with nothing added.
  broken.Documents = record::RawJSONList(std::vector<std::string>{R"({"_key":"a"})", R"({"_key":)"});
  std::string out = "head";
  EXPECT_FALSE(broken.AppendJSON(out));
  EXPECT_EQ(out, "head");
}

// Like every other body, the two read with the data path's reader take a
// member named in another letter case when none is named exactly; an exact
// one wins wherever it stands.
TEST(ShardBodies, DocumentsAndEventsTakeMembersInAnyLetterCase) {
  WriteAheadLogEvent wal;
  // The event has both "TICK":"5" and, later, "tick":"6". The exact name wins, so the tick is 6,
  // while "Type", "DB" and "Data" are taken for want of an exact one.
  ASSERT_TRUE(wal.ReadJSON(R"({"EVENTS":[{"TICK":"5","Type":2302,"tick":"6","DB":"d","Data":{"_key":"k"}}],)"
                           R"("Database-ReadOnly":true,"Fetched-At":"2026-12-18T03:04:05Z"})"));
  ASSERT_EQ(wal.Events.size(), 1u);
  EXPECT_EQ(wal.Events[0].Tick.String(), "6");
  EXPECT_EQ(wal.Events[0].Type, 2302);
  EXPECT_EQ(wal.Events[0].DatabaseName, "d");
  EXPECT_EQ(wal.Events[0].Data, R"({"_key":"k"})");
  EXPECT_TRUE(wal.DatabaseReadOnly);
  EXPECT_NE(wal.Fetched, Time{});

  // The two lists are not joined: the exact "events" gives ticks 2 and 3, and the single event
  // under "Events" is dropped.
  ASSERT_TRUE(wal.ReadJSON(R"({"Events":[{"tick":"1"}],"events":[{"tick":"2"},{"tick":"3"}]})"));
  ASSERT_EQ(wal.Events.size(), 2u) << "only the exact list is read";
  EXPECT_EQ(wal.Events[0].Tick.String(), "2");

  DocumentsResponseMessage docs;
  // "chunksize" comes first with 3, but the exact "chunkSize" with 4 counts.
  ASSERT_TRUE(docs.ReadJSON(R"({"Documents":[{"_key":"a"}],"KEYREVS":[["a","_r1"]],"chunksize":3,"chunkSize":4})"));
  ASSERT_EQ(docs.Documents.size(), 1u);
  EXPECT_EQ(docs.Documents[0], R"({"_key":"a"})");
  EXPECT_EQ(docs.KeyRevPairs, (record::TextLists{{"a", "_r1"}}));
  EXPECT_EQ(docs.ChunkSize, 4);
}

// A received documents answer keeps its documents as views into the text
// they were read from: the message sent whole, the one piece of a message
// too long for one, or the body joined from several pieces. Whoever holds
// the documents holds that text; every other holder (the received messages,
// the collector, the body read) is gone before they are looked at, so a
// view into a text let go reads freed memory (caught by the address
// sanitizer).
TEST(ShardBodies, ReceivedDocumentsKeepTheTextTheyPointInto) {
  std::vector<std::string> texts;
  KeyRevList keys;
  for (int i = 0; i < 40; ++i) {
    // Each document is one "x" longer than the one before, besides its key, so a view with a wrong
    // start or length cannot pass for its neighbour.
    texts.push_back(R"({"_key":"k)" + std::to_string(i) + R"(","v":")" + std::string(20 + i, 'x') + "\"}");
    keys.push_back({"k" + std::to_string(i), "_r"});
  }
  auto sent = std::make_shared<DocumentsResponseMessage>();
  // The texts are copied, not moved, because the kept documents are compared with them at the end.
  sent->Documents = record::RawJSONList(texts);
  sent->KeyRevPairs = keys;
  const std::string body = JSONOf(*sent);

  struct Case {
    const char* name;
    uint64_t chunk_size;
    bool several;
  };
  // 1 << 20 bytes hold everything at once. With body.size() + 16 the envelope no longer fits
  // beside the body, but one piece still carries the whole body, so one message is enough. A third
  // of the body's size forces several messages.
  for (const Case& c : {Case{"whole", 1 << 20, false}, Case{"one piece", body.size() + 16, false},
                        Case{"several pieces", body.size() / 3, true}}) {
    SCOPED_TRACE(c.name);
    // Declared outside the inner block so that it outlives the messages, the collector and the
    // body read there.
    record::RawJSONList kept;
    {
      auto message = tasks::statemachine::NewDataMessage("send-1", "recv-1", "act", 0, sent);
      tasks::statemachine::DataMessage collector;
      DocumentsResponseMessage read;
      size_t messages = 0;
      // Each round makes one piece with ChunkCreator and then calls ChunkSent, which moves on and
      // tells whether another piece follows; the last piece must be the one that completes the
      // collector.
      for (bool more = true; more;) {
        auto text = message->ChunkCreator(c.chunk_size);
        ASSERT_TRUE(text) << text.error().Text();
        more = message->ChunkSent();
        ++messages;
        // The text gets a shared owner of its own, which the loop does not keep; after the round
        // it lives on only where something still holds a share.
        auto header = tasks::statemachine::CreateHeaderMessage(std::make_shared<const std::string>(std::move(*text)));
        ASSERT_TRUE(header) << header.error().Text();
        // The same collector and the same body serve all rounds, since the pieces are joined
        // across calls.
        auto collected = collector.ChunkCollector(*header, read);
        ASSERT_TRUE(collected) << collected.error().Text();
        EXPECT_EQ(collected->complete, !more);
      }
      EXPECT_EQ(messages > 1, c.several) << messages;
      // Copying the list also takes a share of the text behind it, the only one left after the
      // closing brace.
      kept = read.Documents;
    }
    ASSERT_EQ(kept.size(), texts.size());
    for (size_t i = 0; i < texts.size(); ++i) EXPECT_EQ(kept[i], texts[i]) << i;
  }
}

// Whole messages as a sender writes them: a data ping before the first
// start request has no "receiver", no "action" and no "lastPart".
TEST(ShardBodies, DataPingAndRestartEnvelopes) {
  // A fixed time keeps the written text the same from run to run.
  const Time at = Time(std::chrono::seconds(1'700'000'000));
  // The empty receiver and action must be left out of the text, not written as empty strings.
  auto ping = tasks::statemachine::NewDataMessage("send-1", "", "", 0, std::make_shared<PingMessage>(kDataPing), at);
  ping->SetCounter(4);
  auto text = ping->ChunkCreator(1 << 20);
  ASSERT_TRUE(text);
  auto header = tasks::statemachine::CreateHeaderMessage(std::make_shared<const std::string>(*text));
  ASSERT_TRUE(header) << *text;
  EXPECT_EQ(header->Type, 5998);
  EXPECT_EQ(header->Counter, 4);
  EXPECT_EQ(header->RawData(), "{}");
  // The names are searched with their quotes, so that the same word inside a value does not count
  // as a member.
  for (const char* absent : {"\"receiver\"", "\"action\"", "\"lastPart\"", "\"command\""}) {
    EXPECT_EQ(text->find(absent), std::string::npos) << absent << " in " << *text;
  }

  // The counterpart with both names given: the members that the ping lacks must now be there with
  // their values.
  auto restart = tasks::statemachine::NewDataMessage("send-1", "recv-1", "AbCd1234", 0,
                                              std::make_shared<tasks::statemachine::TypedMessage>(kRestart), at);
  auto rt = restart->ChunkCreator(1 << 20);
  ASSERT_TRUE(rt);
  EXPECT_NE(rt->find(R"("action":"AbCd1234")"), std::string::npos) << *rt;
  EXPECT_NE(rt->find(R"("receiver":"recv-1")"), std::string::npos) << *rt;
}

}  // namespace
}  // namespace vivodareze::tasks::shard
