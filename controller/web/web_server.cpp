#include "controller/web/web_server.h"

#include <httplib.h>

#include <sys/socket.h>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <cerrno>
#include <chrono>

#include "controller/json_line.h"
#include "controller/startup_error.h"
#include "controller/web/guarded_server.h"
#include "controller/web/history_plots.h"
#include "controller/web/html.h"
#include "controller/web/metrics.h"
#include "controller/web/pages.h"
#include "controller/web/unit_view.h"

namespace controller::web {
namespace {

constexpr std::size_t kMaxBody = 1024;  // a GET has none; anything larger is refused
constexpr const char* kHtml = "text/html; charset=utf-8";
constexpr const char* kJson = "application/json";
// The pages carry their script and style inline, which 'unsafe-inline' permits; connect-src 'self'
// lets the script fetch the live parts. Anything else a page wants to load needs its own entry
// here, as the default is 'none'.
constexpr const char* kPolicy =
    "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; "
    "connect-src 'self'; img-src 'self'; frame-ancestors 'none'";

// Returns the status by value, so all parts of one answer are rendered from the same one. The
// routes match \d+, so `digits` is never empty or signed.
std::optional<UnitStatus> unit_of(const StatusBoard& board, const std::string& digits) {
  try {
    return board.Unit(static_cast<unsigned>(std::stoul(digits)));
  } catch (const std::exception&) {
    return std::nullopt;  // more digits than any id has
  }
}

// The body set here is not empty, so the error handler leaves it as it is.
void refuse_unknown_unit(httplib::Response& response, const std::string& digits) {
  response.status = 404;
  response.set_content(not_found_page("There is no unit " + digits + "."), kHtml);
}

std::string status_text(int status) {
  switch (status) {
    case 404: return "This controller has no such page.";
    case 405: return "The page only shows; it takes GET requests only.";
    case 413: return "The request is larger than any this page takes.";
    case 414: return "The address is longer than any this page has.";
  }
  return "The request cannot be answered.";
}

// The library's default adds SO_REUSEPORT, with which a second controller
// binds the same port and the kernel shares the requests between the two.
// SO_REUSEADDR alone lets a restart bind while old connections linger, and
// refuses a port something listens on.
void reuse_address_only(socket_t socket) {
  const int yes = 1;
  ::setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
}

}  // namespace

LocalTime WebServer::local_clock() { return boost::posix_time::second_clock::local_time(); }

WebServer::WebServer(const StatusBoard& board, const ListenAddress& address, std::string history,
                     Clock clock, const ConnectionLimits& limits)
    : board_(board),
      history_(std::move(history)),
      clock_(std::move(clock)),
      address_(address),
      server_(std::make_unique<GuardedServer>(limits)) {
  server_->set_payload_max_length(kMaxBody);
  server_->set_socket_options(reuse_address_only);
  Route();
  errno = 0;
  const int bound =
      address_.port == 0
          ? server_->bind_to_any_port(address_.host)
          : (server_->bind_to_port(address_.host, address_.port) ? address_.port : -1);
  if (bound <= 0)
    throw StartupError("--http: cannot listen on " + address_.host + ":" +
                       std::to_string(address_.port) +
                       (errno == EADDRINUSE ? ": in use by another program or controller" : ""));
  address_.port = bound;
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // Until it runs, stop() would not reach it.
  for (int i = 0; i < 5000 && !server_->is_running(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

WebServer::~WebServer() {
  // stop() makes listen_after_bind return, so the join can end. The thread uses this object and
  // must be gone before the members are; destroying a thread not yet joined would also end the
  // program.
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

std::string WebServer::url() const {
  const bool v6 = address_.host.find(':') != std::string::npos;
  return "http://" + (v6 ? "[" + address_.host + "]" : address_.host) + ":" +
         std::to_string(address_.port) + "/";
}

void WebServer::Route() {
  using httplib::Request;
  using httplib::Response;
  server_->set_post_routing_handler([](const Request&, Response& response) {
    response.set_header("Cache-Control", "no-store");
    response.set_header("X-Content-Type-Options", "nosniff");
    response.set_header("Content-Security-Policy", kPolicy);
  });
  server_->set_error_handler([](const Request&, Response& response) {
    if (response.body.empty())
      response.set_content(not_found_page(status_text(response.status)), kHtml);
  });
  // Before the library reads a body, which it would refuse with 400 when
  // it has no length.
  server_->set_pre_routing_handler([](const Request& request, Response& response) {
    if (request.method == "GET" || request.method == "HEAD")
      return httplib::Server::HandlerResponse::Unhandled;
    response.status = 405;
    response.set_header("Allow", "GET, HEAD");
    return httplib::Server::HandlerResponse::Handled;
  });

  server_->Get("/", [this](const Request&, Response& response) {
    response.set_content(overview_page(board_.Units()), kHtml);
  });
  server_->Get(R"(/unit/(\d+))", [this](const Request& request, Response& response) {
    const auto unit = unit_of(board_, request.matches[1]);
    if (!unit) return refuse_unknown_unit(response, request.matches[1]);
    const std::string span = request.get_param_value("span");
    response.set_content(unit_page(*unit, span, Plots(unit->device_id, span)), kHtml);
  });
  server_->Get(R"(/unit/(\d+)/live)", [this](const Request& request, Response& response) {
    const auto unit = unit_of(board_, request.matches[1]);
    if (!unit) return refuse_unknown_unit(response, request.matches[1]);
    response.set_content(unit_live_parts(*unit), kHtml);
  });
  server_->Get(R"(/unit/(\d+)/plots)", [this](const Request& request, Response& response) {
    const auto unit = unit_of(board_, request.matches[1]);
    if (!unit || history_.empty()) return refuse_unknown_unit(response, request.matches[1]);
    response.set_content(Plots(unit->device_id, request.get_param_value("span")), kHtml);
  });
  server_->Get("/api/units", [this](const Request&, Response& response) {
    Json::Value units(Json::arrayValue);
    for (const auto& unit : board_.Units()) units.append(unit_json(unit));
    Json::Value document;
    document["units"] = units;
    response.set_content(json_line(document) + "\n", kJson);
  });
  server_->Get(R"(/api/units/(\d+))", [this](const Request& request, Response& response) {
    const auto unit = unit_of(board_, request.matches[1]);
    if (!unit) {
      response.status = 404;
      return response.set_content("{\"error\":\"no such unit\"}\n", kJson);
    }
    response.set_content(json_line(unit_json(*unit)) + "\n", kJson);
  });
  server_->Get("/metrics", [this](const Request&, Response& response) {
    response.set_content(metrics_text(board_.Units(), KIVREL_VERSION), kMetricsType);
  });
}

std::string WebServer::Plots(unsigned device_id, const std::string& span) const {
  // An empty text makes unit_page leave the plots out.
  if (history_.empty()) return "";
  try {
    return history_plots(history_, device_id, plot_span(span), clock_());
  } catch (const std::exception& error) {
    // A history that fails to read costs only the plots: the message takes their place and the
    // rest of the unit page is still served. The error text is escaped, as it goes into the page
    // as HTML.
    return "<p class=\"none\">The history cannot be read: " + escape(error.what()) + "</p>";
  }
}

}  // namespace controller::web
