#include "http/server.h"

#include <microhttpd.h>
#include <sys/socket.h>

#include <exception>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "http/listen_address.h"
#include "http/multipart_form.h"
#include "http/tcp_keepalive.h"

namespace zelvar::http {

// One request from its request line to its completion.
struct Server::Exchange {
  enum class Phase {
    kStart,      // headers received, not yet routed
    kBody,       // routed; collecting the body
    kWaiting,    // set aside while a worker runs the handler
    kReady,      // the worker left `response`
    kRunInline,  // no worker took the job; run it on the next call
    kAnswered,   // a response is queued
  };

  std::string target;  // as sent
  Phase phase = Phase::kStart;
  const Route* route = nullptr;
  int route_error = 0;  // 404 or 405 when no route matched
  std::string allow;    // with 405: the methods the path takes
  Request request;
  bool too_large = false;
  Response response;
  // Bytes of the body budget this request holds.
  BodyBudget* budget = nullptr;
  size_t reserved = 0;

  Exchange() = default;
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;
  ~Exchange() {
    if (budget != nullptr) budget->Give(reserved);
  }
};

class Server::Deferrals {
 public:
  // A request set aside until its reply; gives the number its reply names.
  uint64_t Add(Exchange* exchange, MHD_Connection* connection) {
    std::lock_guard<std::mutex> lock(mu_);
    const uint64_t id = next_++;
    waiting_.emplace(id, Waiting{exchange, connection});
    return id;
  }

  // Hands the answer to the request and takes it up again, unless it was
  // answered already (by Stop).
  void Answer(uint64_t id, Response response) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = waiting_.find(id);
    if (it == waiting_.end()) return;
    Resume(it->second, std::move(response));
    waiting_.erase(it);
  }

  void AnswerAll(const Response& response) {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto& [id, w] : waiting_) Resume(w, response);
    waiting_.clear();
  }

 private:
  struct Waiting {
    Exchange* exchange;
    MHD_Connection* connection;
  };

  static void Resume(const Waiting& w, Response response) {
    w.exchange->response = std::move(response);
    w.exchange->phase = Exchange::Phase::kReady;
    MHD_resume_connection(w.connection);  // the exchange is not touched after this
  }

  std::mutex mu_;
  uint64_t next_ = 1;
  std::unordered_map<uint64_t, Waiting> waiting_;
};

namespace {

constexpr std::string_view kTooLarge = "Request Entity Too Large";
constexpr std::string_view kInternalError = "Internal Server Error";
constexpr std::string_view kUnavailable = "Service Unavailable";
constexpr std::string_view kUnauthorized = "Unauthorized";

// A Content-Length value that announces more than `cap` bytes.
bool AnnouncesMoreThan(const char* value, size_t cap) {
  unsigned long long length = 0;
  for (const char* p = value; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') return false;  // malformed: the library refuses it
    if (length > (cap + 1) / 10 + 1) return true;
    length = length * 10 + static_cast<unsigned>(*p - '0');
  }
  return length > cap;
}

// The value of a Content-Length known not to announce more than a cap; 0
// when malformed (the library refuses it).
size_t AnnouncedLength(const char* value) {
  size_t length = 0;
  for (const char* p = value; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') return 0;
    length = length * 10 + static_cast<size_t>(*p - '0');
  }
  return length;
}

MHD_Result Queue(MHD_Connection* connection, const Response& response) {
  MHD_Response* reply = MHD_create_response_from_buffer(
      response.body.size(), const_cast<char*>(response.body.data()), MHD_RESPMEM_MUST_COPY);
  if (reply == nullptr) return MHD_NO;
  if (!response.content_type.empty()) {
    MHD_add_response_header(reply, MHD_HTTP_HEADER_CONTENT_TYPE, response.content_type.c_str());
  }
  for (const auto& [name, value] : response.headers) {
    MHD_add_response_header(reply, name.c_str(), value.c_str());
  }
  MHD_Result result = MHD_queue_response(connection, static_cast<unsigned>(response.status), reply);
  MHD_destroy_response(reply);
  return result;
}

MHD_Result CollectHeader(void* cls, MHD_ValueKind /*kind*/, const char* key, const char* value) {
  auto* headers = static_cast<std::vector<std::pair<std::string, std::string>>*>(cls);
  headers->emplace_back(key != nullptr ? key : "", value != nullptr ? value : "");
  return MHD_YES;
}

// Runs a handler; an exception becomes the error 500.
Response RunHandler(const Route& route, const Request& request) {
  try {
    return route.handler(request);
  } catch (...) {
    return Response::Error(500, std::string(kInternalError));
  }
}

// 404, or 405 with the Allow header that RFC 9110 asks for.
Response RouteError(std::string_view method, int status, const std::string& allow) {
  if (status != 405) return ErrorReply(method, status, "Not Found");
  return ErrorReply(method, status, "Method Not Allowed", {{MHD_HTTP_HEADER_ALLOW, allow}});
}

// The answer to a request without the token, or with another one.
Response Unauthorized(std::string_view method) {
  return ErrorReply(method, 401, kUnauthorized, {{MHD_HTTP_HEADER_WWW_AUTHENTICATE, "Bearer"}});
}

void IgnoreLibraryLog(void* /*cls*/, const char* /*fmt*/, va_list /*ap*/) {}

}  // namespace

struct Server::Callbacks {
  // Called with the request line's target before the library parses it:
  // the raw target is kept here for routing.
  static void* OnRequestLine(void* cls, const char* uri, MHD_Connection* connection) {
    Server* server = static_cast<Server*>(cls);
    server->guard_->RequestLine(connection);
    auto* exchange = new (std::nothrow) Exchange;
    if (exchange != nullptr) {
      exchange->budget = server->budget_.get();
      try {
        exchange->target = uri != nullptr ? uri : "";
      } catch (...) {
        delete exchange;
        return nullptr;
      }
    }
    return exchange;
  }

  static void OnCompleted(void* cls, MHD_Connection* connection, void** request_context,
                          MHD_RequestTerminationCode /*code*/) {
    delete static_cast<Exchange*>(*request_context);
    *request_context = nullptr;
    static_cast<Server*>(cls)->guard_->Completed(connection);
  }

  // Called before the library closes the connection's socket.
  static void OnConnection(void* cls, MHD_Connection* connection, void** /*socket_context*/,
                           MHD_ConnectionNotificationCode code) {
    ConnectionGuard& guard = *static_cast<Server*>(cls)->guard_;
    if (code == MHD_CONNECTION_NOTIFY_CLOSED) {
      guard.Closed(connection);
      return;
    }
    const MHD_ConnectionInfo* info =
        MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
    if (info == nullptr) return;
    const int fd = info->connect_fd;
    if (!static_cast<Server*>(cls)->tls_.client_ca.empty()) {
      // The handshake has not begun yet: it is told to require a client
      // certificate. A session that cannot be told so gets no handshake.
      const MHD_ConnectionInfo* tls =
          MHD_get_connection_info(connection, MHD_CONNECTION_INFO_GNUTLS_SESSION);
      if (tls == nullptr || !RequireClientCertificate(tls->tls_session)) {
        ::shutdown(fd, SHUT_RDWR);
      }
    }
    EnableKeepAlive(fd);
    guard.Opened(connection, fd);
  }

  static MHD_Result OnAccess(void* cls, MHD_Connection* connection, const char* /*url*/,
                             const char* method, const char* /*version*/,
                             const char* upload_data, size_t* upload_data_size,
                             void** request_context) {
    auto* exchange = static_cast<Exchange*>(*request_context);
    if (exchange == nullptr) return MHD_NO;  // out of memory at the request line
    try {
      return static_cast<Server*>(cls)->Step(connection, method, upload_data, upload_data_size,
                                             exchange)
                 ? MHD_YES
                 : MHD_NO;
    } catch (...) {
      return MHD_NO;  // closes the connection
    }
  }
};

Server::Server() : Server(Options{}) {}
Server::Server(Options options) : options_(options) {}
Server::~Server() { Stop(); }

void Server::Handle(std::string method, std::string_view pattern, Handler handler,
                    Dispatch dispatch, Access access) {
  router_.Add(std::move(method), pattern, std::move(handler), dispatch, access);
}

void Server::Handle(std::string method, std::string_view pattern, DeferredHandler handler) {
  router_.Add(std::move(method), pattern, std::move(handler));
}

void Server::Secure(std::shared_ptr<const BearerToken> token, TlsFiles tls) {
  token_ = std::move(token);
  tls_ = std::move(tls);
}

Status Server::Start(std::string_view host, int64_t port) {
  if (daemon_ != nullptr) return Status::Error("server already started");
  const TlsFiles& tls = tls_;
  if (tls.enabled()) {
    if (MHD_is_feature_supported(MHD_FEATURE_TLS) != MHD_YES) {
      return Status::Error("the HTTP library has no TLS");
    }
    if (auto problem = CheckTls(tls)) return Status::Error(problem->error);
  }
  ListenAddress address;
  Status status = ResolveListenAddress(host, port, &address);
  if (!status.ok()) return status;

  const unsigned limit =
      options_.connection_limit != 0 ? options_.connection_limit : ConnectionLimit();
  try {
    workers_ = std::make_unique<WorkerPool>(options_.worker_threads);
    guard_ = std::make_unique<ConnectionGuard>(limit, options_.head_timeout,
                                               options_.body_timeout);
    budget_ = std::make_unique<BodyBudget>(options_.body_budget_bytes);
    deferrals_ = std::make_shared<Deferrals>();
  } catch (const std::exception& e) {  // threads cannot be created
    workers_.reset();
    return Status::Error(std::string("cannot start workers: ") + e.what());
  }
  if (Status started = guard_->Start(); !started.ok()) {
    workers_.reset();
    guard_.reset();
    return started;
  }
  // poll(), not epoll: the library registers its epoll sockets edge-triggered
  // without EPOLLRDHUP, so a client's FIN that arrives with the last bytes it
  // sent is never seen again and its socket sits in CLOSE-WAIT until the idle
  // timeout. poll() reports the end of the stream on the next round.
  // MHD_USE_ITC: a thread pool can be quiesced (Quiesce) only with it.
  unsigned flags = MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_POLL | MHD_ALLOW_SUSPEND_RESUME |
                   MHD_USE_ITC;
  if (address.dual_stack) {
    flags |= MHD_USE_DUAL_STACK;
  } else if (address.family() == AF_INET6) {
    flags |= MHD_USE_IPv6;  // IPv6 only, as the address says
  }
  // The library keeps the pointers to the PEM texts: tls_ holds them
  // for as long as the daemon runs.
  std::vector<MHD_OptionItem> tls_options;
  if (tls.enabled()) {
    flags |= MHD_USE_TLS;
    tls_options = {
        {MHD_OPTION_HTTPS_MEM_CERT, 0, const_cast<char*>(tls.certificate.c_str())},
        {MHD_OPTION_HTTPS_MEM_KEY, 0, const_cast<char*>(tls.key.c_str())},
        {MHD_OPTION_HTTPS_PRIORITIES, 0, const_cast<char*>(kTlsPriorities)},
    };
    if (!tls.client_ca.empty()) {
      tls_options.push_back(
          {MHD_OPTION_HTTPS_MEM_TRUST, 0, const_cast<char*>(tls.client_ca.c_str())});
    }
  }
  if (inherited_ >= 0) tls_options.push_back({MHD_OPTION_LISTEN_SOCKET, inherited_, nullptr});
  inherited_ = -1;
  tls_options.push_back({MHD_OPTION_END, 0, nullptr});
  // The library refuses connections beyond its own limit; one more per event
  // thread lets each of them accept while the connection closed to make room
  // is still closing.
  daemon_ = MHD_start_daemon(
      flags, static_cast<uint16_t>(port), nullptr, nullptr,
      &Callbacks::OnAccess, this,
      MHD_OPTION_SOCK_ADDR, address.addr(),
      MHD_OPTION_THREAD_POOL_SIZE, options_.event_threads,
      MHD_OPTION_CONNECTION_LIMIT, limit + options_.event_threads,
      MHD_OPTION_CONNECTION_TIMEOUT, static_cast<unsigned>(options_.idle_timeout.count()),
      MHD_OPTION_URI_LOG_CALLBACK, &Callbacks::OnRequestLine, this,
      MHD_OPTION_NOTIFY_COMPLETED, &Callbacks::OnCompleted, this,
      MHD_OPTION_NOTIFY_CONNECTION, &Callbacks::OnConnection, this,
      MHD_OPTION_EXTERNAL_LOGGER, &IgnoreLibraryLog, this,
      MHD_OPTION_ARRAY, tls_options.data(),
      MHD_OPTION_END);
  if (daemon_ == nullptr) {
    workers_.reset();
    guard_.reset();
    return Status::Error("cannot listen on port " + std::to_string(port));
  }
  const MHD_DaemonInfo* info = MHD_get_daemon_info(daemon_, MHD_DAEMON_INFO_BIND_PORT);
  port_ = info != nullptr ? info->port : static_cast<uint16_t>(port);
  return Status::Ok();
}

int Server::Quiesce() {
  if (daemon_ == nullptr) return -1;
  const MHD_socket fd = MHD_quiesce_daemon(daemon_);
  return fd == MHD_INVALID_SOCKET ? -1 : static_cast<int>(fd);
}

void Server::Stop() {
  if (daemon_ == nullptr) return;
  // Every connection set aside is taken up again first, by its worker or
  // here when its deferred reply has not come: the library must not be
  // stopped while one is still set aside.
  workers_->Shutdown();
  deferrals_->AnswerAll(Response::Error(503, std::string(kUnavailable)));
  MHD_stop_daemon(daemon_);
  daemon_ = nullptr;
  workers_.reset();
  guard_.reset();
  port_ = 0;
}

bool Server::Step(MHD_Connection* connection, const char* method, const char* upload_data,
                  size_t* upload_data_size, Exchange* exchange) {
  using Phase = Exchange::Phase;
  switch (exchange->phase) {
    case Phase::kStart: {
      guard_->HeadComplete(connection);
      Request& request = exchange->request;
      request.method = method;
      const std::string& target = exchange->target;
      size_t mark = target.find('?');
      request.path = target.substr(0, mark);
      if (mark != std::string::npos) request.query = target.substr(mark + 1);
      RouteMatch match = router_.Find(request.method, request.path);
      exchange->route = match.route;
      exchange->route_error = match.status;
      exchange->allow = std::move(match.allow);
      request.params = std::move(match.params);
      // Checked before anything else about the request is answered or its
      // body read: without the token, not even which paths exist shows.
      if (token_ != nullptr &&
          (exchange->route == nullptr || exchange->route->access != Access::kOpen)) {
        const char* authorization = MHD_lookup_connection_value(
            connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_AUTHORIZATION);
        if (authorization == nullptr || !token_->Accepts(authorization)) {
          // Answered before the body is read; the library then closes.
          exchange->phase = Phase::kAnswered;
          return Queue(connection, Unauthorized(request.method)) == MHD_YES;
        }
      }
      const char* length =
          MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_LENGTH);
      if (length != nullptr && AnnouncesMoreThan(length, options_.max_body_bytes)) {
        // Answered before the body is read; the library then closes.
        exchange->phase = Phase::kAnswered;
        return Queue(connection, exchange->route != nullptr
                                     ? ErrorReply(request.method, 413, kTooLarge)
                                     : RouteError(request.method, exchange->route_error,
                                                  exchange->allow)) ==
               MHD_YES;
      }
      // A body that will be kept takes its announced length from the budget
      // at once, and its buffer is sized once for it.
      const size_t announced = length != nullptr ? AnnouncedLength(length) : 0;
      if (exchange->route != nullptr && announced > 0) {
        if (!budget_->Take(announced)) {
          exchange->phase = Phase::kAnswered;
          return Queue(connection, ErrorReply(request.method, 503, kUnavailable)) == MHD_YES;
        }
        exchange->reserved = announced;
        request.body.reserve(announced);
      }
      // Even a request that no route takes is answered after its body has
      // been read, so that the connection can stay open.
      exchange->phase = Phase::kBody;
      return true;
    }

    case Phase::kBody: {
      if (*upload_data_size > 0) {
        std::string& body = exchange->request.body;
        if (exchange->route != nullptr && !exchange->too_large) {
          if (*upload_data_size > options_.max_body_bytes - body.size()) {
            // A body without a length (chunked) that outgrew the cap: the
            // rest is read and dropped, then 413 is answered.
            exchange->too_large = true;
            std::string().swap(body);
            budget_->Give(std::exchange(exchange->reserved, 0));
          } else {
            // Beyond its announced length (a body without one), a body
            // takes each piece from the budget; one that does not fit is
            // closed.
            const size_t need = body.size() + *upload_data_size;
            if (need > exchange->reserved) {
              if (!budget_->Take(need - exchange->reserved)) return false;
              exchange->reserved = need;
            }
            body.append(upload_data, *upload_data_size);
          }
        }
        *upload_data_size = 0;
        return true;
      }
      guard_->BodyComplete(connection);
      if (exchange->route == nullptr) {
        exchange->phase = Phase::kAnswered;
        return Queue(connection, RouteError(exchange->request.method, exchange->route_error,
                                            exchange->allow)) == MHD_YES;
      }
      if (exchange->too_large) {
        exchange->phase = Phase::kAnswered;
        return Queue(connection, ErrorReply(exchange->request.method, 413, kTooLarge)) == MHD_YES;
      }
      return RunRoute(connection, exchange);
    }

    case Phase::kReady:
    case Phase::kRunInline: {
      if (exchange->phase == Phase::kRunInline) {
        exchange->response = RunHandler(*exchange->route, exchange->request);
      }
      exchange->phase = Phase::kAnswered;
      return Queue(connection, Finish(exchange->request.method, std::move(exchange->response))) ==
             MHD_YES;
    }

    case Phase::kWaiting:
    case Phase::kAnswered:
      *upload_data_size = 0;
      return true;
  }
  return false;
}

bool Server::RunRoute(MHD_Connection* connection, Exchange* exchange) {
  using Phase = Exchange::Phase;
  Request& request = exchange->request;
  MHD_get_connection_values(connection, MHD_HEADER_KIND, &CollectHeader, &request.headers);
  if (request.Header(MHD_HTTP_HEADER_CONTENT_TYPE).substr(0, kMultipartFormData.size()) ==
      kMultipartFormData) {
    Status parsed = ParseMultipartForm(connection, request.body, &request.multipart_fields);
    if (!parsed.ok()) request.multipart_error = parsed.message();
  }

  if (exchange->route->dispatch == Dispatch::kInline) {
    exchange->phase = Phase::kAnswered;
    return Queue(connection, Finish(request.method, RunHandler(*exchange->route, request))) ==
           MHD_YES;
  }

  exchange->phase = Phase::kWaiting;
  MHD_suspend_connection(connection);
  if (exchange->route->dispatch == Dispatch::kDeferred) return Defer(connection, exchange);
  bool queued = false;
  try {
    queued = workers_->Submit([exchange, connection] {
      try {
        exchange->response = RunHandler(*exchange->route, exchange->request);
      } catch (...) {  // out of memory while building the answer
        exchange->response.status = 500;
        exchange->response.error = true;
        exchange->response.body.clear();
      }
      exchange->phase = Phase::kReady;
      MHD_resume_connection(connection);  // the exchange is not touched after this
    });
  } catch (...) {
    queued = false;
  }
  if (!queued) {
    // The workers are shutting down (or the job could not be queued):
    // answer on this thread once resumed.
    exchange->phase = Phase::kRunInline;
    MHD_resume_connection(connection);
  }
  return true;
}

bool Server::Defer(MHD_Connection* connection, Exchange* exchange) {
  uint64_t id = 0;
  try {
    id = deferrals_->Add(exchange, connection);
  } catch (...) {
    // Out of memory: answered on this thread once resumed, where a deferred
    // route has no plain handler to run and so gets 500.
    exchange->phase = Exchange::Phase::kRunInline;
    MHD_resume_connection(connection);
    return true;
  }
  try {
    Reply reply([deferrals = deferrals_, id](Response response) {
      deferrals->Answer(id, std::move(response));
    });
    const bool queued = workers_->Submit([exchange, reply] {
      try {
        // The exchange may be gone once the reply is given.
        exchange->route->deferred(exchange->request, reply);
      } catch (...) {
        reply(Response::Error(500, std::string(kInternalError)));
      }
    });
    // The workers are shutting down.
    if (!queued) reply(Response::Error(503, std::string(kUnavailable)));
  } catch (...) {
    // The job could not be queued: a reply already made has answered 500 as
    // it went; otherwise this does.
    deferrals_->Answer(id, Response{500, "", "", true, {}});
  }
  return true;
}

}  // namespace zelvar::http
