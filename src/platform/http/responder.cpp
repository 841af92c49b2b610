#include "platform/http/responder.h"

#include <utility>

namespace vivodareze::http {

bool LateAnswerSink::Deliver(ResponseWriter w) noexcept {
  if (delivered_.exchange(true, std::memory_order_acq_rel)) return false;
  DoDeliver(std::move(w));
  return true;
}

Responder& Responder::operator=(Responder&& other) noexcept {
  if (this != &other) {
    Drop();
    sink_ = std::move(other.sink_);
  }
  return *this;
}

Responder::~Responder() { Drop(); }

bool Responder::Send(ResponseWriter w) {
  auto sink = std::move(sink_);
  return sink && sink->Deliver(std::move(w));
}

void Responder::Drop() noexcept {
  auto sink = std::move(sink_);
  if (!sink) return;
  try {
    ResponseWriter w;
    WriteTextError(w, "Internal Server Error: the request was dropped without an answer", 500);
    sink->Deliver(std::move(w));
  } catch (...) {
    // No memory for the text: the status alone.
    ResponseWriter w;
    w.WriteHeader(500);
    sink->Deliver(std::move(w));
  }
}

Responder ResponseWriter::AnswerLater() {
  if (late_ == nullptr) return Responder();
  Responder r(late_->Open());
  later_ = true;
  return r;
}

}  // namespace vivodareze::http
