// korvane.config: the seven settings, read once when the module is loaded.
#include <pybind11/pybind11.h>

#include "config/settings.hpp"
#include "py/modules.hpp"

namespace pyb = pybind11;

KORVANE_MODULE(config) {
  // A missing home directory makes read_settings throw here, so the exception leaves the module's
  // initialisation.
  const korvane::config::Settings s = korvane::config::read_settings();
  // Decoded as os.environ decodes the environment.
  auto text = [](const std::string& v) {
    // On failure Python has already set an exception, which error_already_set carries out. On
    // success the new reference is owned by the returned str through reinterpret_steal.
    PyObject* o = PyUnicode_DecodeFSDefaultAndSize(v.data(), static_cast<Py_ssize_t>(v.size()));
    if (!o) throw pyb::error_already_set();
    return pyb::reinterpret_steal<pyb::str>(o);
  };
  auto maybe = [&](const std::optional<std::string>& v) -> pyb::object {
    // An unset TURN variable becomes None, while one set to an empty string becomes an empty str.
    if (!v) return pyb::none();
    return text(*v);
  };
  m.attr("__doc__") = R"doc(Settings read from the environment when the package is loaded.

Attributes:
    ORVEX_HTTP_SERVER: The base URL of the hosted service (signalling, episode and session calls,
        dataset export).
    ORVEX_GRPC_SERVER: The location of the Flight recording server.
    LUMARA_URL: The base URL of the web front end with the login and operator pages.
    TURN_USERNAME: The TURN relay's user name, or None.
    TURN_CREDENTIAL: The TURN relay's credential, or None.
    HF_HOME: The robot library's cache root.
    HF_LEROBOT_HOME: The robot library's home; the saved set-up lives in its "korvane" folder.)doc";
  m.attr("ORVEX_HTTP_SERVER") = text(s.orvex_http_server);
  m.attr("ORVEX_GRPC_SERVER") = text(s.orvex_grpc_server);
  m.attr("LUMARA_URL") = text(s.lumara_url);
  m.attr("TURN_USERNAME") = maybe(s.turn_username);
  m.attr("TURN_CREDENTIAL") = maybe(s.turn_credential);
  m.attr("HF_HOME") = text(s.hf_home);
  m.attr("HF_LEROBOT_HOME") = text(s.hf_lerobot_home);
}
