// One connection of the server, plain or TLS (Traits says which): reads
// requests with the package's parser, runs each handler on the I/O thread
// (when it never blocks) or on a pool thread, and writes the answers.
//
// Everything here runs on the connection's strand except the pool jobs,
// which come back to it by posting. No exception leaves a completion
// handler: parser and allocation failures become refusals, a handler's
// exception a 500, a missing handler thread a 503.
#pragma once

#include <poll.h>
#include <sys/socket.h>

#include <sys/uio.h>

#include <array>
#include <atomic>
#include <mutex>
#include <shared_mutex>
#include <boost/asio/buffer.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <cerrno>
#include <exception>
#include <fmt/core.h>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "platform/http/request_parser.h"
#include "platform/http/responder.h"
#include "platform/http/response.h"
#include "platform/http/server_internal.h"

namespace vivodareze::http::detail {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;

// Bytes asked of the socket per read while a header or a body arrives.
inline constexpr size_t kHeaderReadSize = 16 << 10;
inline constexpr size_t kBodyReadSize = 256 << 10;
// Room taken for a body of known length before its bytes arrive, at most.
inline constexpr size_t kBodyReserveBytes = 1 << 20;
// An answer body up to this size is sent in one buffer with its head.
inline constexpr size_t kCoalesceBytes = 16 << 10;
// A handler thread sends an answer up to this size itself; a larger one
// would mostly wait for the socket anyway and goes through the I/O thread.
inline constexpr size_t kDirectSendBytes = 64 << 10;
// After an answer that closes the connection, the client's unread request
// bytes are read and dropped, up to this much, so that the answer is not
// lost to a reset.
inline constexpr size_t kDrainBytes = 256 << 10;
// A reused request keeps the room of up to this many header fields.
inline constexpr size_t kReusedFields = 32;
// How often a connection whose client sent its next request while the
// handler runs looks whether the client has gone: a departure ends the
// handler's context within this time.
inline constexpr SteadyDuration kPeerPollTick = std::chrono::milliseconds(200);

// Gives a string's memory back. Assigning an empty string does not:
// libstdc++ copies a short string into the room the target already has.
inline void FreeString(std::string& s) { std::string().swap(s); }

template <class Traits>
class Session : public SessionBase, public std::enable_shared_from_this<Session<Traits>> {
 public:
  using Stream = typename Traits::Stream;

  Session(Server::Impl& srv, tcp::socket&& socket, std::string remote, bool reserved, AddressTicket ticket)
      : ticket_(std::move(ticket)),
        srv_(srv),
        stream_(Traits::Make(srv, std::move(socket))),
        timer_(Traits::Socket(stream_).get_executor()),
        loop_ctx_(srv.LoopContext(asio::query(Traits::Socket(stream_).get_executor(), asio::execution::context))),
        remote_(std::move(remote)),
        buffer_(srv.opts.max_header_bytes + kBodyReadSize),
        reserved_(reserved) {}

  ~Session() override {
    if (handler_cancel_) (*handler_cancel_)();
    srv_.Unregister(this);
  }

  void Start() {
    srv_.Register(this, this->weak_from_this());
    // A connection accepted while the server closes is closed like the others.
    if (srv_.IsClosing()) closed_ = true;
    asio::dispatch(executor(), [self = this->shared_from_this()] { self->Begin(); });
  }

  void PostClose() override {
    asio::post(executor(), [self = this->shared_from_this()] { self->CloseNow(); });
  }

 private:
  auto executor() { return Traits::Socket(stream_).get_executor(); }
  tcp::socket& socket() { return Traits::Socket(stream_); }
  static SteadyTime Now() { return std::chrono::steady_clock::now(); }

  void CloseNow() {
    {
      // A handler thread may be sending an answer on the descriptor.
      std::lock_guard lock(io_mu_);
      closed_ = true;
      boost::system::error_code ignored;
      socket().close(ignored);
    }
    if (handler_cancel_) (*handler_cancel_)();
    timer_.cancel();
  }

  // The one timer of the connection looks at the deadline every tick, so
  // that moving the deadline costs nothing. Two states wait longer, so that
  // an idle connection or one whose answer waits (a long poll) is not woken
  // by its timer: while the connection waits for its next request, the
  // timer waits for the deadline itself; while a handler has the request
  // there is no deadline, and the tick only looks for an answer that a
  // handler thread sent and left to this thread (HandOver), whose idle time
  // counts from that hand-over, so that this tick may be as long as the idle
  // time. A deadline that comes earlier than such a long wait (the next
  // request's header time) brings the timer forward (SetDeadline).
  void ArmTimer() {
    SteadyTime now = Now();
    SteadyDuration step = srv_.tick;
    if (polling_peer_) {
      step = std::min(step, kPeerPollTick);
    } else if (deadline_ == SteadyTime::max() || awaiting_request_) {
      step = std::max(step, Steady(srv_.opts.idle_timeout));
    }
    timer_at_ = std::min(deadline_, now + step);
    long_tick_ = timer_at_ > now + srv_.tick;
    timer_.expires_at(timer_at_);
    timer_.async_wait([self = this->shared_from_this()](const boost::system::error_code&) { self->OnTick(); });
  }

  void SetDeadline(SteadyTime at) {
    deadline_ = at;
    if (long_tick_ && at < timer_at_) {
      // The cancelled wait's handler arms the timer again.
      long_tick_ = false;
      timer_.cancel();
    }
  }

  void OnTick() {
    if (closed_) return;
    // A client that stays away after an answer left to the disconnect
    // watch: the connection's idle time starts now.
    if (TakeHandedOver(false)) OnDirectSent();
    if (closed_) return;
    if (Now() >= deadline_) return CloseNow();
    if (polling_peer_ && PeerGone()) {
      polling_peer_ = false;
      if (handler_cancel_) (*handler_cancel_)();
    }
    ArmTimer();
  }

  // Whether the client has closed its side or the connection failed, also
  // when request bytes it sent before are still unread.
  bool PeerGone() {
    pollfd p{.fd = socket().native_handle(), .events = POLLRDHUP, .revents = 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
  }

  // The deadline of an answer that goes out now: its whole time, and the
  // time it may make no progress.
  void StartWriteClock() {
    write_deadline_ = Now() + Steady(srv_.opts.write_timeout);
    WriteProgress();
  }
  void WriteProgress() { SetDeadline(std::min(write_deadline_, Now() + Steady(srv_.opts.write_stall_timeout))); }

  void Begin() {
    if (closed_) return CloseNow();
    SetDeadline(Now() + Steady(Traits::kTLS ? srv_.opts.tls_handshake_timeout : srv_.opts.read_header_timeout));
    ArmTimer();
    if constexpr (Traits::kTLS) {
      Traits::Handshake(stream_, [self = this->shared_from_this()](const boost::system::error_code& ec) {
        self->OnHandshake(ec);
      });
    } else {
      StartRequest();
    }
  }

  void OnHandshake(const boost::system::error_code& ec) {
    if (ec) {
      if (!closed_) srv_.Log(fmt::format("http: TLS handshake error from {}: {}", remote_, ec.message()));
      return CloseNow();
    }
    tls_state_ = Traits::Describe(stream_);
    StartRequest();
  }

  // Waits for the next request without holding a thread.
  void StartRequest() {
    if (closed_) return;
    // After an answer left to this thread, the idle time counts from when
    // it went out.
    std::optional<SteadyTime> answered = std::exchange(idle_from_, std::nullopt);
    NextRequest();
    parser_.emplace(*request_, srv_.opts.max_header_bytes);
    header_done_ = false;
    direct_ = false;
    if (buffer_.size() > 0) {
      BeginRequestClock();
      return Parse();
    }
    started_ = false;
    awaiting_request_ = true;
    SteadyTime from = answered ? *answered : Now();
    SetDeadline(from + Steady(first_request_ ? srv_.opts.read_header_timeout : srv_.opts.idle_timeout));
    Read();
  }

  // A fresh request. The one before is reused when no handler thread ever
  // saw it (a handler that ran on this thread): it keeps its small buffers,
  // so that a request on such a route allocates little. Not the default
  // context: copying the process's root context would touch a reference
  // count that every I/O thread shares.
  void NextRequest() {
    if (!request_ || request_shared_) {
      request_ = std::make_shared<Request>(Request{.context = loop_ctx_});
      request_shared_ = false;
      return;
    }
    Request& r = *request_;
    r.method.clear();
    r.target.clear();
    r.path.clear();
    r.raw_query.clear();
    if (r.headers.all().size() > kReusedFields) {
      r.headers = Headers();
    } else {
      r.headers.Clear();
    }
    if (r.body.capacity() > kCoalesceBytes) {
      FreeString(r.body);
    } else {
      r.body.clear();
    }
    r.tls.reset();
    r.context = loop_ctx_;
  }

  void BeginRequestClock() {
    started_ = true;
    awaiting_request_ = false;
    first_request_ = false;
    request_started_ = Now();
    SetDeadline(request_started_ + Steady(srv_.opts.read_header_timeout));
  }

  void Read() {
    size_t room = buffer_.max_size() - buffer_.size();
    if (room == 0) return Refuse(431, "header too large");
    size_t want = std::min(room, header_done_ ? kBodyReadSize : kHeaderReadSize);
    asio::mutable_buffer space;
    try {
      space = buffer_.prepare(want);
    } catch (const std::exception& e) {
      return Refuse(503, e.what());
    }
    stream_.async_read_some(space, [self = this->shared_from_this()](const boost::system::error_code& ec, size_t n) {
      self->OnRead(ec, n);
    });
  }

  void OnRead(const boost::system::error_code& ec, size_t n) {
    buffer_.commit(n);
    // End of stream, reset, time-out (the socket was closed) or a TLS
    // failure: nothing can be answered.
    if (ec || closed_) return CloseNow();
    if (!started_) BeginRequestClock();
    Parse();
  }

  void Parse() {
    for (;;) {
      if (header_done_ && parser_->is_done()) return Dispatch();
      if (header_done_ && buffer_.size() == 0) {
        if (!parser_->chunked()) return ReadBodyDirect();
        return Read();
      }
      boost::system::error_code ec;
      size_t used = 0;
      try {
        used = parser_->put(buffer_.data(), ec);
      } catch (const std::exception& e) {
        return Refuse(503, e.what());  // the body could not grow
      }
      buffer_.consume(used);
      if (ec == bhttp::error::need_more) return Read();
      if (ec) return OnParseError(ec);
      if (!header_done_ && parser_->is_header_done()) {
        header_done_ = true;
        if (!OnHeader()) return;
      }
    }
  }

  // The rest of a body of known length goes straight from the socket into
  // the request's body. The body's room grows with what has arrived (it
  // doubles), so that memory follows the bytes and not the declared length;
  // only the first kBodyReserveBytes are taken at once, which spares a
  // body up to that size every copy on the way.
  void ReadBodyDirect() {
    if (!direct_) {
      direct_ = true;
      body_ = parser_->TakeBody();
      remaining_ = parser_->content_length().value_or(0) - body_.size();
    }
    if (remaining_ == 0) return Dispatch();
    size_t old = body_.size();
    size_t want = static_cast<size_t>(std::min<uint64_t>(old + remaining_, std::max(kBodyReserveBytes, 2 * old)));
    if (body_.capacity() < old + kBodyReadSize && body_.capacity() < want) {
      try {
        body_.reserve(want);
      } catch (const std::exception& e) {
        return Refuse(503, e.what());
      }
    }
    size_t piece = static_cast<size_t>(std::min<uint64_t>(remaining_, body_.capacity() - old));
    body_.resize_and_overwrite(old + piece, [](char*, size_t n) { return n; });
    stream_.async_read_some(asio::buffer(body_.data() + old, piece), [self = this->shared_from_this(), old](
                                                                        const boost::system::error_code& ec, size_t n) {
      self->body_.resize(old + n);
      if (ec || self->closed_) return self->CloseNow();
      self->remaining_ -= n;
      self->ReadBodyDirect();
    });
  }

  void OnParseError(const boost::system::error_code& ec) {
    int status = 400;
    if (ec == bhttp::error::header_limit) status = 431;
    if (ec == bhttp::error::body_limit) status = 413;
    Refuse(status, ec.message());
  }

  // The header is complete: decides the body limit and whether the request
  // must be admitted before its body is read. False: parsing stops here
  // (refused, or waiting for the admission or the "100 Continue").
  bool OnHeader() {
    Request& r = *request_;
    std::string_view target = r.target;
    size_t q = target.find('?');
    r.path = PercentDecode(target.substr(0, q));
    if (q != std::string_view::npos) r.raw_query = std::string(target.substr(q + 1));
    r.remote_addr = remote_;
    r.tls = tls_state_;
    keep_alive_ = parser_->keep_alive();
    version_ = parser_->version();
    head_request_ = r.method == "HEAD";
    if (reserved_ && r.path != srv_.opts.reserved_path) {
      Refuse(503, fmt::format("{} {} on a connection beyond the limit", r.method, r.path));
      return false;
    }
    admit_with_handler_ = nullptr;
    plan_ = srv_.Plan(r);
    if (auto length = parser_->content_length(); length && *length > plan_.max_body_bytes) {
      Refuse(413, fmt::format("declared body of {} bytes for {} {}", *length, r.method, r.path));
      return false;
    }
    parser_->set_max_body(plan_.max_body_bytes);
    parser_->eager(true);
    SetDeadline(request_started_ + Steady(srv_.opts.read_timeout));
    if (parser_->is_done() || !parser_->expects_body()) return true;
    if (plan_.admit) {
      if (!plan_.non_blocking && BodyArrived()) {
        // The body came with the header: there is nothing left to spare
        // reading, so the admission runs on the handler's thread, just
        // before it, rather than on a thread of its own and back.
        admit_with_handler_ = std::move(plan_.admit);
        plan_.admit = nullptr;
        return true;
      }
      Admit();
      return false;
    }
    if (parser_->expects_continue()) {
      SendContinue();
      return false;
    }
    return true;
  }

  // Whether all of a body of declared length is already in the read buffer
  // (a request that waits for a "100 Continue" sent none of it).
  bool BodyArrived() {
    if (parser_->chunked() || parser_->expects_continue()) return false;
    auto length = parser_->content_length();
    return length && buffer_.size() >= *length;
  }

  Context RequestContext() {
    if (!handler_cancel_) {
      auto cc = WithCancel(loop_ctx_);
      handler_cancel_ = cc.cancel;
      request_->context = cc.ctx;
    }
    return request_->context;
  }

  // Runs the plan's admission step before the body is read.
  void Admit() {
    RequestContext();
    deadline_ = SteadyTime::max();
    // Until admitted, the body stays unread: any answer now (a refusal, no
    // thread for the admission) closes the connection, or the body would
    // be read as the next request.
    keep_alive_ = false;
    auto admit = std::move(plan_.admit);
    plan_.admit = nullptr;
    if (plan_.non_blocking) {
      ResponseWriter w;
      bool ok = RunAdmission(admit, w, *request_);
      return OnAdmitted(ok, std::move(w));
    }
    auto self = this->shared_from_this();
    request_shared_ = true;
    auto job = [self, admit = std::move(admit), request = request_] {
      ResponseWriter w;
      bool ok = self->RunAdmission(admit, w, *request);
      asio::post(self->executor(), [self, ok, w = std::move(w)]() mutable { self->OnAdmitted(ok, std::move(w)); });
    };
    Submit(std::move(job));
  }

  bool RunAdmission(const std::function<bool(ResponseWriter&, Request&)>& admit, ResponseWriter& w, Request& r) {
    try {
      return admit(w, r);
    } catch (const std::exception& e) {
      srv_.Log(fmt::format("http: panic admitting a request from {}: {}", remote_, e.what()));
    } catch (...) {
      srv_.Log(fmt::format("http: panic admitting a request from {}", remote_));
    }
    w = ResponseWriter();
    WriteTextError(w, "Internal Server Error", 500);
    return false;
  }

  void OnAdmitted(bool ok, ResponseWriter w) {
    if (closed_) return;
    if (!ok) {
      keep_alive_ = false;  // the body stays unread
      return Respond(std::move(w));
    }
    keep_alive_ = parser_->keep_alive();
    SetDeadline(request_started_ + Steady(srv_.opts.read_timeout));
    if (parser_->expects_continue()) return SendContinue();
    Parse();
  }

  void SendContinue() {
    out_head_ = "HTTP/1.1 100 Continue\r\n\r\n";
    StartWriteClock();
    asio::async_write(stream_, asio::buffer(out_head_),
                      [self = this->shared_from_this()](const boost::system::error_code& ec, size_t) {
                        if (ec || self->closed_) return self->CloseNow();
                        self->Parse();
                      });
  }

  void Dispatch() {
    std::string body = direct_ ? std::move(body_) : parser_->TakeBody();
    // A request still to be admitted gets its body only once admitted, as
    // if it had not been read before.
    if (!admit_with_handler_) request_->body = std::move(body);
    direct_ = false;
    deadline_ = SteadyTime::max();
    if (plan_.non_blocking && !plan_.answers_later && !handler_cancel_) {
      // Ends with the server; a handler that never blocks has no use for
      // the client's departure.
      request_->context = loop_ctx_;
      ResponseWriter w;
      (void)RunHandler(w, *request_, nullptr);
      return Respond(std::move(w));
    }
    RequestContext();
    ++generation_;
    {
      std::lock_guard lock(io_mu_);
      handed_over_ = false;
      watch_fired_ = false;
    }
    // Nothing of a next request has been read yet: the disconnect watch
    // fires when it comes, and may then take up the finished handler.
    may_hand_over_ = buffer_.size() == 0;
    WatchDisconnect();
    auto self = this->shared_from_this();
    request_shared_ = true;
    auto job = [self, request = request_, admit = std::exchange(admit_with_handler_, nullptr),
                body = std::move(body)]() mutable {
      LateOpener late(self.get(), request);
      ResponseWriter w;
      if (admit) {
        if (!self->RunAdmission(admit, w, *request)) {
          // A refusal ends the connection, as one before the body does.
          w.header().Set("Connection", "close");
          self->Answer(*request, std::move(w));
          return;
        }
        request->body = std::move(body);
      }
      if (self->RunHandler(w, *request, &late)) return;  // answered through its Responder
      self->Answer(*request, std::move(w));
    };
    // A handler that answers later from elsewhere and never blocks runs
    // here: its request then costs no handler thread at all.
    if (plan_.non_blocking && plan_.answers_later) return job();
    Submit(std::move(job));
  }

  // A handler's answer, from the thread that has it: the handler thread, or
  // whichever thread gives a late answer.
  void Answer(const Request& request, ResponseWriter w) {
    auto self = this->shared_from_this();
    if constexpr (!Traits::kTLS) {
      // The answer goes out from here, so that the client does not wait
      // for the I/O thread to wake up. When all of it went out, the I/O
      // thread is not even woken: it learns of the answer when the
      // client's next bytes (or its departure) fire the disconnect
      // watch, so one request costs one wake-up of each thread.
      if (w.body().size() <= kDirectSendBytes && SendDirect(w)) {
        if (HandOver(request)) return;
        return asio::post(executor(), [self] { self->OnDirectSent(); });
      }
    }
    asio::post(executor(), [self, w = std::move(w)]() mutable { self->OnHandlerDone(std::move(w)); });
  }

  // The server's end of a late answer. The session is reached only while
  // it lives and the server has not closed (whose loops it would post to).
  class LateAnswer final : public LateAnswerSink {
   public:
    LateAnswer(std::weak_ptr<Session> session, std::shared_ptr<Request> request,
               std::shared_ptr<Server::Impl::Lifeline> life)
        : session_(std::move(session)), request_(std::move(request)), life_(std::move(life)) {}

   protected:
    void DoDeliver(ResponseWriter w) noexcept override {
      std::shared_lock lock(life_->mu);
      if (!life_->alive) return;
      auto session = session_.lock();
      if (!session) return;
      try {
        session->Answer(*request_, std::move(w));
      } catch (...) {
        // No memory to hand the answer over: the client learns of it by the
        // connection's end rather than by waiting.
        ::shutdown(session->socket().native_handle(), SHUT_RDWR);
      }
    }

   private:
    std::weak_ptr<Session> session_;
    std::shared_ptr<Request> request_;
    std::shared_ptr<Server::Impl::Lifeline> life_;
  };

  // Opens a request's late answer when its handler asks for one, so that a
  // request answered at once allocates nothing for it.
  class LateOpener final : public LateAnswers {
   public:
    LateOpener(Session* session, std::shared_ptr<Request> request)
        : session_(session), request_(std::move(request)) {}
    std::shared_ptr<LateAnswerSink> Open() override {
      sink = std::make_shared<LateAnswer>(session_->weak_from_this(), request_, session_->srv_.lifeline);
      return sink;
    }
    std::shared_ptr<LateAnswerSink> sink;

   private:
    Session* session_;
    std::shared_ptr<Request> request_;
  };

  // On the handler thread after SendDirect: leaves the rest of the request
  // (FinishHandler, the next read) to the disconnect watch, if the whole
  // answer went out, the connection stays open and the watch has not
  // fired yet. A request with a large body is not left behind: the
  // connection would keep its memory until the client comes back. False:
  // the caller posts OnDirectSent.
  bool HandOver(const Request& r) {
    if (r.body.capacity() > kDirectSendBytes) return false;
    std::lock_guard lock(io_mu_);
    if (!may_hand_over_ || watch_fired_ || closed_ || direct_failed_ || !direct_head_.keep_alive ||
        direct_sent_ != direct_head_.text.size() + direct_body_.size()) {
      return false;
    }
    handed_over_ = true;
    handed_over_at_ = Now();
    return true;
  }

  // On the I/O thread: whether a handler thread left its finished request
  // to this thread. After the watch has fired, a handler no longer may.
  bool TakeHandedOver(bool watch_fired) {
    std::lock_guard lock(io_mu_);
    if (watch_fired) watch_fired_ = true;
    if (!handed_over_) return false;
    handed_over_ = false;
    idle_from_ = handed_over_at_;
    return true;
  }

  // Hands a job to the pool; without a thread for it the request is
  // answered 503 at once.
  template <class Job>
  void Submit(Job&& job) {
    auto submitted = srv_.pool.Submit(std::forward<Job>(job));
    if (submitted) return;
    if (Is(submitted.error(), ErrExecutorClosed)) return CloseNow();
    srv_.Log(fmt::format("http: no thread to serve {} {} from {}", request_->method, request_->path, remote_));
    OnHandlerDone(Unavailable());
  }

  static ResponseWriter Unavailable() {
    ResponseWriter w;
    WriteTextError(w, "Service Unavailable", 503);
    return w;
  }

  // Runs the handler; true when it answers later through its Responder
  // (also when it failed after taking one: the failure is that answer).
  bool RunHandler(ResponseWriter& w, Request& r, LateOpener* late) {
    if (late) w.OfferLateAnswer(late);
    try {
      srv_.opts.handler(w, r);
      return w.answering_later();
    } catch (const std::exception& e) {
      srv_.Log(fmt::format("http: panic serving {}: {}", remote_, e.what()));
    } catch (...) {
      srv_.Log(fmt::format("http: panic serving {}", remote_));
    }
    ResponseWriter failed;
    WriteTextError(failed, "Internal Server Error", 500);
    if (late && late->sink) {
      late->sink->Deliver(std::move(failed));
      return true;
    }
    w = std::move(failed);
    return false;
  }

  // Notices a client that goes away while its handler runs, without
  // consuming a pipelined request.
  void WatchDisconnect() {
    watching_ = true;
    uint64_t generation = generation_;
    socket().async_wait(tcp::socket::wait_read, [self = this->shared_from_this(),
                                                 generation](const boost::system::error_code& ec) {
      if (generation != self->generation_ || !self->watching_) return;
      // The handler has answered: what woke the watch (a request, the
      // client's departure, the connection closing) is met by the next read.
      if (self->TakeHandedOver(true)) return self->OnDirectSent();
      self->watching_ = false;
      if (ec) return;
      char peek[1];
      ssize_t n = ::recv(self->socket().native_handle(), peek, sizeof peek, MSG_PEEK | MSG_DONTWAIT);
      bool gone = n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
      // A TLS client that leaves sends its close alert first.
      if constexpr (Traits::kTLS) gone = gone || (n > 0 && static_cast<unsigned char>(peek[0]) == 0x15);
      if (gone && self->handler_cancel_) (*self->handler_cancel_)();
      // The client sent more (its next request): its departure no longer
      // wakes this watch, so the timer looks for it until the handler ends.
      if (!gone && n > 0) {
        self->polling_peer_ = true;
        self->timer_.cancel();  // the next tick comes sooner
      }
    });
  }

  // On the handler thread: formats the answer and sends what the socket
  // takes at once. False when the connection is closed (nothing sent).
  bool SendDirect(ResponseWriter& w) {
    direct_body_ = w.TakeBody();
    direct_hold_ = w.TakeHold();
    direct_head_ = FormatResponseHead(w, direct_body_.size(), version_, keep_alive_, head_request_);
    if (!direct_head_.send_body) direct_body_.clear();
    direct_sent_ = 0;
    direct_failed_ = false;
    std::lock_guard lock(io_mu_);
    if (closed_) {
      w.Write(direct_body_);
      w.KeepWhileSending(std::move(direct_hold_));
      return false;
    }
    auto sent = SendNow(direct_head_.text, direct_body_);
    direct_sent_ = sent.value_or(0);
    direct_failed_ = !sent;
    // All of it went out: what it held goes now, not when the client's
    // next request wakes this connection.
    if (direct_sent_ == direct_head_.text.size() + direct_body_.size()) direct_hold_.reset();
    return true;
  }

  // Back on the I/O thread after SendDirect: the rest of the answer, if the
  // socket did not take it all, and then the next request.
  void OnDirectSent() {
    FinishHandler();
    if (closed_) return;
    if (direct_failed_) return CloseNow();
    keep_alive_ = direct_head_.keep_alive;
    out_head_ = std::move(direct_head_.text);
    out_body_ = std::move(direct_body_);
    out_hold_ = std::move(direct_hold_);
    if (direct_sent_ == out_head_.size() + out_body_.size()) return OnWrite(boost::system::error_code(), true);
    StartWriteClock();
    WriteRest(direct_sent_);
  }

  // The handler has returned: the disconnect watch and its context end.
  void FinishHandler() {
    ++generation_;
    polling_peer_ = false;
    if (watching_) {
      watching_ = false;
      boost::system::error_code ignored;
      socket().cancel(ignored);
    }
    if (handler_cancel_) (*handler_cancel_)();
    handler_cancel_.reset();
  }

  void OnHandlerDone(ResponseWriter w) {
    FinishHandler();
    if (closed_) return;
    Respond(std::move(w));
  }

  void Respond(ResponseWriter w) {
    out_body_ = w.TakeBody();
    out_hold_ = w.TakeHold();
    ResponseHead head = FormatResponseHead(w, out_body_.size(), version_, keep_alive_, head_request_);
    keep_alive_ = head.keep_alive;
    out_head_ = std::move(head.text);
    if (!head.send_body) out_body_.clear();
    StartWriteClock();
    if constexpr (Traits::kTLS) {
      // One TLS record for a small answer.
      if (out_body_.size() <= kCoalesceBytes) {
        out_head_ += out_body_;
        out_body_.clear();
      }
      return WriteRest(0);
    } else {
      // The socket usually takes the whole answer at once: sent here, the
      // answer needs no trip through the event loop, and the next read is
      // prepared in the same turn. No handler thread of this connection
      // runs now, so the descriptor is this thread's alone.
      auto sent = SendNow(out_head_, out_body_);
      if (!sent) return CloseNow();
      if (*sent == out_head_.size() + out_body_.size()) return OnWrite(boost::system::error_code(), true);
      WriteRest(*sent);
    }
  }

  // One non-blocking gather write of a head and a body: the bytes that went
  // out, or nothing when the connection failed.
  std::optional<size_t> SendNow(const std::string& head, const std::string& body) {
    iovec parts[2] = {{const_cast<char*>(head.data()), head.size()}, {const_cast<char*>(body.data()), body.size()}};
    msghdr msg{};
    msg.msg_iov = parts;
    msg.msg_iovlen = body.empty() ? 1 : 2;
    ssize_t n = ::sendmsg(socket().native_handle(), &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return size_t{0};
    return std::nullopt;
  }

  // Sends what is left of out_head_ and out_body_ after `sent` bytes, a
  // piece at a time, so that each piece that goes out renews the time the
  // answer may stall.
  void WriteRest(size_t sent) {
    size_t from_head = std::min(sent, out_head_.size());
    size_t from_body = sent - from_head;
    if (from_body >= out_body_.size() && from_head == out_head_.size()) return OnWrite(boost::system::error_code());
    std::array<asio::const_buffer, 2> rest{asio::buffer(out_head_) + from_head, asio::buffer(out_body_) + from_body};
    stream_.async_write_some(rest, [self = this->shared_from_this(), sent](const boost::system::error_code& ec,
                                                                           size_t n) {
      if (ec || self->closed_) return self->CloseNow();
      self->WriteProgress();
      self->WriteRest(sent + n);
    });
  }

  // `in_turn`: the answer went out within the turn that made it; a
  // pipelined request is then taken up in a later turn, not by recursion.
  void OnWrite(const boost::system::error_code& ec, bool in_turn = false) {
    // A large answer's memory goes back at once, however the connection
    // goes on; small ones keep theirs for the next. Only then goes what the
    // answer kept: a budget that counts the bytes must not see them gone
    // while they still live.
    if (out_body_.capacity() > kCoalesceBytes) FreeString(out_body_);
    out_hold_.reset();
    if (ec || closed_) return CloseNow();
    if (!keep_alive_) return CloseAfterAnswer();
    if (buffer_.capacity() > kBodyReadSize && buffer_.size() == 0) buffer_.shrink_to_fit();
    // A request that a handler thread held is let go; the one before a
    // handler on this thread is reused by the next (small buffers only).
    if (request_shared_) request_.reset();
    if (in_turn && buffer_.size() > 0) {
      return asio::post(executor(), [self = this->shared_from_this()] { self->StartRequest(); });
    }
    StartRequest();
  }

  // Refuses the request being read: a plain answer, and the connection
  // closes without reading the rest.
  void Refuse(int status, std::string_view why) {
    srv_.Log(fmt::format("http: error reading request from {}: {}", remote_, why));
    keep_alive_ = false;
    out_head_ = FormatRefusal(status);
    out_body_.clear();
    StartWriteClock();
    asio::async_write(stream_, asio::buffer(out_head_),
                      [self = this->shared_from_this()](const boost::system::error_code& ec, size_t) {
                        if (ec || self->closed_) return self->CloseNow();
                        self->CloseAfterAnswer();
                      });
  }

  // Ends the sending side and drops what the client still sends, bounded
  // in bytes and time, before closing.
  void CloseAfterAnswer() {
    boost::system::error_code ignored;
    socket().shutdown(tcp::socket::shutdown_send, ignored);
    buffer_.clear();
    drained_ = 0;
    SetDeadline(Now() + std::min(Steady(srv_.opts.read_timeout), SteadyDuration(std::chrono::seconds(2))));
    Drain();
  }

  void Drain() {
    if (drained_ >= kDrainBytes) return CloseNow();
    if (!scratch_) scratch_ = std::make_unique<char[]>(kScratchBytes);
    socket().async_read_some(asio::buffer(scratch_.get(), kScratchBytes), [self = this->shared_from_this()](
                                                         const boost::system::error_code& ec, size_t n) {
      self->drained_ += n;
      if (ec || self->closed_) return self->CloseNow();
      self->Drain();
    });
  }

  // Destroyed last: it counts the connection off its address.
  AddressTicket ticket_;
  Server::Impl& srv_;
  Stream stream_;
  asio::steady_timer timer_;
  // The parent of this connection's request contexts (its loop's).
  const Context& loop_ctx_;
  SteadyTime deadline_ = SteadyTime::max();
  // When the timer fires next, and whether that is further away than a
  // tick (one of the long waits).
  SteadyTime timer_at_ = SteadyTime::max();
  bool long_tick_ = false;
  // No byte of the next request has come yet.
  bool awaiting_request_ = false;
  // When the answer that a handler thread left to this thread went out
  // (the start of the connection's idle time), once this thread took it.
  std::optional<SteadyTime> idle_from_;
  std::string remote_;
  boost::beast::flat_buffer buffer_;
  std::shared_ptr<Request> request_;
  // Whether request_ was handed to a handler thread (then never reused).
  bool request_shared_ = false;
  std::optional<RequestParser> parser_;
  RequestPlan plan_;
  // The plan's admission, when the body came with the header: it runs in
  // the handler's job, before the handler.
  std::function<bool(ResponseWriter&, Request&)> admit_with_handler_;
  std::shared_ptr<const TLSState> tls_state_;
  std::optional<CancelFunc> handler_cancel_;
  SteadyTime request_started_;
  std::string body_;  // a body read past the parser
  uint64_t remaining_ = 0;
  bool direct_ = false;
  // Kept while out_body_ goes out (ResponseWriter::KeepWhileSending).
  // Declared before the body so that a connection that ends mid-answer
  // frees the body first: a budget that counts the bytes must not see them
  // gone while they still live.
  std::shared_ptr<const void> out_hold_;
  std::string out_head_;
  std::string out_body_;
  // Room for the bytes drained after a last answer; made when needed.
  static constexpr size_t kScratchBytes = 4096;
  std::unique_ptr<char[]> scratch_;
  // The end of the answer's whole write time.
  SteadyTime write_deadline_ = SteadyTime::max();
  // A connection beyond the limit, for the reserved path alone.
  const bool reserved_;
  // The client sent bytes while its handler runs: its departure is looked
  // for on every (short) tick.
  bool polling_peer_ = false;
  size_t drained_ = 0;
  uint64_t generation_ = 0;
  unsigned version_ = 11;
  bool first_request_ = true;
  bool started_ = false;
  bool header_done_ = false;
  bool keep_alive_ = true;
  bool head_request_ = false;
  bool watching_ = false;
  std::atomic<bool> closed_{false};
  // Held while the socket is closed, and by a handler thread while it sends
  // an answer itself.
  std::mutex io_mu_;
  // What a handler thread sent itself: the answer, how much of it went out,
  // and whether the socket failed.
  // The hold before the body, as out_hold_ before out_body_.
  std::shared_ptr<const void> direct_hold_;
  ResponseHead direct_head_;
  std::string direct_body_;
  size_t direct_sent_ = 0;
  bool direct_failed_ = false;
  // The hand-over of a finished handler to the disconnect watch (HandOver,
  // TakeHandedOver): may_hand_over_ is set before the job starts; the others
  // are guarded by io_mu_.
  bool may_hand_over_ = false;
  bool handed_over_ = false;
  SteadyTime handed_over_at_;
  bool watch_fired_ = false;
};

// Makes and starts a connection's session; from then on its end counts the
// connection off (also when it fails to start), before then this does.
template <class Traits>
void StartSession(Server::Impl& srv, tcp::socket&& socket, std::string remote, bool reserved, AddressTicket ticket) {
  std::shared_ptr<Session<Traits>> session;
  try {
    session = std::make_shared<Session<Traits>>(srv, std::move(socket), std::move(remote), reserved,
                                                std::move(ticket));
  } catch (...) {
    srv.Dropped();
    throw;
  }
  session->Start();
}

}  // namespace vivodareze::http::detail
