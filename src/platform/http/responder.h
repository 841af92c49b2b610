// An answer given after the handler returned.
//
// A handler that would only wait (a long poll) takes a Responder from its
// writer and returns; the thread that later has the answer (a publisher, a
// timer, the end of the request's context) sends it through the Responder.
// The server writes it as it writes any answer, and no thread waits
// meanwhile. The request's context still ends when the client goes away or
// the server closes, so whoever holds the Responder learns that the answer is
// no longer wanted.
//
//   void Handler(ResponseWriter& w, Request& r) {
//     Responder later = w.AnswerLater();
//     queue.Hold(r.context, [later = std::move(later)](Answer a) mutable {
//       ResponseWriter out;
//       out.Write(a.text);
//       later.Send(std::move(out));
//     });
//   }
#pragma once

#include <atomic>
#include <memory>

#include "platform/http/message.h"

namespace vivodareze::http {

// The server's end of one late answer: delivers it at most once.
class LateAnswerSink {
 public:
  virtual ~LateAnswerSink() = default;
  // The first call delivers, later ones do nothing; any thread. False when
  // an answer was delivered before.
  bool Deliver(ResponseWriter w) noexcept;

 protected:
  virtual void DoDeliver(ResponseWriter w) noexcept = 0;

 private:
  std::atomic<bool> delivered_{false};
};

// What a writer asks for a late answer's sink; the server sets it on the
// writers of requests that may be answered later.
class LateAnswers {
 public:
  virtual ~LateAnswers() = default;
  virtual std::shared_ptr<LateAnswerSink> Open() = 0;
};

// Sends one request's answer later, from any thread. Dropped without an
// answer, it answers "500 Internal Server Error", so that the client never
// waits for an answer that nobody will give.
class Responder {
 public:
  Responder() = default;
  explicit Responder(std::shared_ptr<LateAnswerSink> sink) : sink_(std::move(sink)) {}
  Responder(Responder&&) noexcept = default;
  Responder& operator=(Responder&& other) noexcept;
  Responder(const Responder&) = delete;
  Responder& operator=(const Responder&) = delete;
  ~Responder();

  // Sends the answer written into w; only the first answer counts. False
  // when nothing was sent (answered before, or an empty Responder).
  bool Send(ResponseWriter w);
  explicit operator bool() const { return sink_ != nullptr; }

 private:
  void Drop() noexcept;
  std::shared_ptr<LateAnswerSink> sink_;
};

}  // namespace vivodareze::http
