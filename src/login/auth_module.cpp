// korvane.auth: the browser login. The front end's login page sends the
// browser back to a small HTTP server on the loopback address with the user
// name in the query of a GET of "/callback".
#include <pybind11/pybind11.h>

#include <chrono>
#include <cmath>
#include <string>

#include "common/clock.hpp"
#include "common/text.hpp"
#include "login/callback_server.hpp"
#include "login/form.hpp"
#include "py/console.hpp"
#include "py/modules.hpp"
#include "py/runtime.hpp"
#include "py/wait.hpp"

namespace pyb = pybind11;
using namespace pybind11::literals;

namespace korvane::login {

namespace {

using korvane::py::truthy;

constexpr const char* kDefaultFrontendUrl = "http://127.0.0.1:8787";
constexpr int kDefaultCallbackPort = 8765;
constexpr double kLoginTimeout = 300.0;  // seconds; must be exceeded
constexpr double kServeWait = 1.0;       // the server's wait for a connection
// A client must have sent its request and taken the reply within this time,
// so a silent or slow one can neither hold up other callbacks nor the time-out.
constexpr double kRequestDeadline = 5.0;
// Ctrl-C is looked for at least this often while the login waits.
constexpr auto kPollInterval = std::chrono::milliseconds(50);
constexpr const char* kTimeoutResult = "default";

// The handler class; owned for the life of the process.
PyObject* g_handler_class = nullptr;

pyb::object handler_class() { return pyb::reinterpret_borrow<pyb::object>(g_handler_class); }

// What a handler instance sees of one request, and the reply it writes.
struct CallbackRequest {
  std::string target;
  ReplyWriter reply;
};

std::string success_page(const std::string& redirect_url) {
  const std::string i16(16, ' ');
  const std::string i20(20, ' ');
  return "\n" + i16 + "<html><body style=\"font-family: sans-serif; text-align: center; padding: 50px;\">\n" + i20 +
         "<h1>\xE2\x9C\x85 Authentication Successful!</h1>\n" + i20 + "<p>Redirecting to orvex...</p>\n" + i20 +
         "<script>window.location.href = '" + redirect_url + "';</script>\n" + i16 + "</body></html>\n" + i16;
}

void do_get(CallbackRequest& request) {
  const std::string& target = request.target;
  if (target.rfind("/callback", 0) != 0) {
    request.reply.send_error(404);
    return;
  }
  const FormFields fields = parse_form(query_of(target));
  const auto it = fields.find("username");
  if (it == fields.end()) {
    request.reply.send_error(400, "Missing username");
    return;
  }
  pyb::object cls = handler_class();
  cls.attr("received_username") = pyb::str(it->second.front());
  const std::string redirect_url = pyb::str(cls.attr("redirect_url")).cast<std::string>();
  request.reply.send_response(200);
  request.reply.send_header("Content-type", "text/html; charset=utf-8");
  request.reply.end_headers();
  request.reply.write(success_page(redirect_url));
}

// Runs the handler for one GET, with the GIL held. An error of the handler
// ends that request only; an interrupt passes on.
std::string handle_get(const HttpRequest& request) {
  pyb::object handler = pyb::cast(CallbackRequest{request.target, {}});
  std::string reply;
  int code = 0;
  try {
    handler.attr("do_GET")();
    auto& served = handler.cast<CallbackRequest&>();
    code = served.reply.code();
    reply = served.reply.take();
  } catch (pyb::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    e.discard_as_unraisable("korvane.auth callback request");
    return {};
  }
  try {
    auto line = pyb::reinterpret_steal<pyb::object>(PyUnicode_DecodeLatin1(
        request.request_line.data(), static_cast<Py_ssize_t>(request.request_line.size()), nullptr));
    if (!line) throw pyb::error_already_set();
    handler.attr("log_message")("\"%s\" %s %s", line, std::to_string(code), "-");
  } catch (pyb::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    e.discard_as_unraisable("korvane.auth request log");
  }
  return reply;
}

double module_setting(const pyb::module_& auth, const char* name, double fallback) {
  if (!pyb::hasattr(auth, name)) return fallback;
  return auth.attr(name).cast<double>();
}

void print_panel(const pyb::object& console, const std::string& auth_url) {
  auto text_cls = pyb::module_::import("rich.text").attr("Text");
  auto style_cls = pyb::module_::import("rich.style").attr("Style");
  auto panel_cls = pyb::module_::import("rich.panel").attr("Panel");
  // The address goes in as plain text with a link style: its characters are
  // never read as markup.
  pyb::object body =
      text_cls.attr("from_markup")("Opening browser for authentication...\n\nIf browser doesn't open, visit:\n");
  body.attr("append")(auth_url, "style"_a = style_cls("link"_a = auth_url));
  body = pyb::module_::import("rich.highlighter").attr("ReprHighlighter")()(body);
  console.attr("print")();
  console.attr("print")(panel_cls(body, "title"_a = "[bold]Authentication Required[/bold]", "border_style"_a = "blue"));
}

void print_authenticated(const pyb::object& console, const std::string& name) {
  auto text_cls = pyb::module_::import("rich.text").attr("Text");
  pyb::object line = text_cls.attr("from_markup")("[green]Authenticated as:[/green] ");
  // The name came from outside: shown as text, with its control characters escaped.
  line.attr("append")(text::escape_for_log(name), "style"_a = "cyan");
  line.attr("append")("\n");
  console.attr("print")(line);
}

pyb::object authenticate_with_browser(std::string frontend_url, long long callback_port) {
  pyb::module_ auth = korvane::py::import_module("auth");
  pyb::object cls = handler_class();

  cls.attr("received_username") = pyb::none();
  while (!frontend_url.empty() && frontend_url.back() == '/') frontend_url.pop_back();
  const std::string redirect_url = frontend_url + "/orvex";
  cls.attr("redirect_url") = pyb::str(redirect_url);
  const std::string redirect_uri = "http://127.0.0.1:" + std::to_string(callback_port) + "/callback";
  const std::string auth_url = frontend_url + "/api/auth/orvex-login?redirect_uri=" + redirect_uri;

  if (callback_port < 0 || callback_port > 65535) {
    PyErr_SetString(PyExc_OverflowError, "bind(): port must be 0-65535.");
    throw pyb::error_already_set();
  }
  CallbackServer server(static_cast<std::uint16_t>(callback_port));

  const double limit = module_setting(auth, "_LOGIN_TIMEOUT", kLoginTimeout);
  const double request_deadline = module_setting(auth, "_REQUEST_DEADLINE", kRequestDeadline);
  pyb::object console = auth.attr("console");

  print_panel(console, auth_url);
  pyb::module_::import("webbrowser").attr("open")(auth_url);

  const double start_time = wall_time();
  pyb::object status = console.attr("status")("Waiting for authentication...", "spinner"_a = "dots");
  status.attr("start")();
  try {
    for (;;) {
      if (truthy(cls.attr("received_username"))) break;
      {
        // The server waits without the GIL; the page handler and the signal
        // check take it back for their moment.
        korvane::py::WithoutGil nogil;
        const auto check_signals = [&] {
          nogil.holding_gil([] {
            if (PyErr_CheckSignals() != 0) throw pyb::error_already_set();
          });
        };
        const auto on_get = [&](const HttpRequest& request) {
          return nogil.holding_gil([&] { return handle_get(request); });
        };
        server.serve_one(to_duration(kServeWait), to_duration(request_deadline), on_get, check_signals, kPollInterval);
      }
      const auto elapsed = static_cast<long long>(wall_time() - start_time);
      status.attr("update")("Waiting for authentication... (" + std::to_string(elapsed) + "s)");
      if (wall_time() - start_time > limit) {
        // A callback served in this very pass was shown the success page: it counts.
        if (truthy(cls.attr("received_username"))) break;
        server.close();
        console.attr("print")("[red]Authentication timeout[/red]");
        status.attr("stop")();
        return pyb::str(kTimeoutResult);
      }
    }
  } catch (...) {
    try {
      status.attr("stop")();
    } catch (pyb::error_already_set& e) {
      e.discard_as_unraisable("korvane.auth status display");
    }
    throw;
  }
  status.attr("stop")();
  pyb::object name = cls.attr("received_username");
  server.close();
  print_authenticated(console, pyb::str(name).cast<std::string>());
  return name;
}

}  // namespace

}  // namespace korvane::login

KORVANE_MODULE(auth) {
  using namespace korvane::login;
  m.attr("__doc__") = "Browser login: the user id from the front end's login page.";

  auto cls = pyb::class_<CallbackRequest>(m, "SimpleCallbackHandler",
                                          "Request handler of the login's callback server: a GET of \"/callback\" "
                                          "with a \"username\" in its query ends the login.");
  cls.def(
      "do_GET", [](CallbackRequest& self) { do_get(self); }, "Serves one GET request.");
  cls.def(
      "log_message", [](pyb::object, pyb::object, pyb::args) {}, "format"_a,
      "The server's per-request log line: the callback server prints nothing.");
  cls.attr("received_username") = pyb::none();
  cls.attr("redirect_url") = pyb::str("");
  g_handler_class = cls.ptr();
  Py_INCREF(g_handler_class);

  korvane::py::set_lazy_console(m);
  m.attr("_LOGIN_TIMEOUT") = kLoginTimeout;
  m.attr("_REQUEST_DEADLINE") = kRequestDeadline;
  m.def("authenticate_with_browser", &authenticate_with_browser, "frontend_url"_a = kDefaultFrontendUrl,
        "callback_port"_a = kDefaultCallbackPort,
        R"doc(Logs the user in through the front end's login page in the web browser.

Opens the page and waits for its callback on http://127.0.0.1:<callback_port>/callback with the
user name, for up to 300 seconds.

Args:
    frontend_url: The base URL of the web front end.
    callback_port: The loopback port of the callback server.

Returns:
    The user name, or "default" when none came in time.

Raises:
    OSError: The callback port cannot be opened (it is in use).
    OverflowError: callback_port is not a port number (0-65535).)doc");
}
