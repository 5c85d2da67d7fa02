// HTTP requests made on a caller's thread that holds the GIL.
#pragma once

#include "common/http.hpp"

namespace korvane::py {

// korvane::http::perform with the GIL released; every ≤100 ms it takes the
// GIL for PyErr_CheckSignals(). On Ctrl-C the request is abandoned and the
// KeyboardInterrupt is raised (pybind11::error_already_set). Transport
// failures throw korvane::http::Error as perform does.
http::Response perform_interruptibly(const http::Request& request);

}  // namespace korvane::py
