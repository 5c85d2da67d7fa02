// korvane.grpc_client: OrvexGrpcClient, the upload of recorded frames to the
// Flight recording server, and the episode end and reset requests.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "common/clock.hpp"
#include "common/errors.hpp"
#include "flight/ipc.hpp"
#include "py/modules.hpp"
#include "py/wait.hpp"
#include "recording/grpc_client.hpp"

namespace pyb = pybind11;
using korvane::flight::RecordBatch;
using korvane::recording::GrpcClient;
using korvane::recording::Uploader;

namespace {

// Builds a Python list with one value per row, taking each row from the storage vector that
// matches the column's type; a Bool row is True for any nonzero stored value, so stored {0, 2}
// give [False, True].
pyb::object column_values(const korvane::flight::Column& c) {
  using korvane::flight::Type;
  pyb::list out;
  for (std::int64_t i = 0; i < c.length(); ++i) {
    const auto k = static_cast<std::size_t>(i);
    switch (c.type) {
      case Type::Float64: out.append(pyb::float_(c.doubles[k])); break;
      case Type::Bool: out.append(pyb::bool_(c.bools[k] != 0)); break;
      case Type::Utf8: out.append(pyb::str(c.strings[k])); break;
      // Binary rows share the string storage with Utf8 ones but come back as bytes, so their
      // contents are never decoded as UTF-8.
      case Type::Binary: out.append(pyb::bytes(c.strings[k])); break;
      // Each row's list goes through pybind11's generic cast, which relies on the stl.h casters
      // included above.
      case Type::ListFloat64: out.append(pyb::cast(c.lists[k])); break;
    }
  }
  return pyb::object(out);
}

// An int key is a position, with negative ones counting from the end as Python indexing does; any
// other key is cast to a string and matched against the column names.
const korvane::flight::Column& find_column(const RecordBatch& b, pyb::handle key) {
  const auto& cols = b.columns();
  // bool is a subclass of int, so True passes this check and selects column 1.
  if (PyLong_Check(key.ptr())) {
    auto i = key.cast<long long>();
    // With 3 columns, -1 becomes 2 and -4 becomes -1, which the next check rejects with
    // IndexError.
    if (i < 0) i += static_cast<long long>(cols.size());
    if (i < 0 || i >= static_cast<long long>(cols.size())) throw pyb::index_error("column index out of range");
    return cols[static_cast<std::size_t>(i)];
  }
  const std::string name = key.cast<std::string>();
  for (const auto& c : cols) {
    // When names repeat, the first matching column wins.
    if (c.name == name) return c;
  }
  throw pyb::key_error("no column named '" + name + "'");
}

}  // namespace

KORVANE_MODULE(grpc_client) {
  // Imported at module load, so a config module that cannot be imported fails the import of this
  // module rather than the first client built without a server_url.
  korvane::py::import_module("config");
  m.attr("__doc__") = "Upload of recorded frames over Arrow Flight, and the episode end and reset requests.";
  // Seconds the exit waits in all for the frames it bounds (exit_flush.hpp);
  // None: the uploads' deadline. Changed by the tests only.
  m.attr("_EXIT_LATE_WAIT") = pyb::none();

  // Held by std::shared_ptr so that _observation_to_arrow can hand over the batch it wraps with
  // std::make_shared.
  pyb::class_<RecordBatch, std::shared_ptr<RecordBatch>>(m, "RecordBatch",
                                                         "A record batch: named, typed columns of equal length.")
      .def_property_readonly("num_rows", &RecordBatch::num_rows, "The number of rows.")
      .def_property_readonly(
          "num_columns", [](const RecordBatch& b) { return b.columns().size(); }, "The number of columns.")
      .def_property_readonly(
          "column_names",
          [](const RecordBatch& b) {
            pyb::list names;
            for (const auto& c : b.columns()) names.append(c.name);
            return names;
          },
          "The column names, in order.")
      .def_property_readonly(
          "types",
          [](const RecordBatch& b) {
            pyb::list types;
            // type_name gives the same text that __repr__ shows after each column name.
            for (const auto& c : b.columns()) types.append(korvane::flight::type_name(c.type));
            return types;
          },
          "Arrow's text of each column's type, in column order.")
      .def(
          "column", [](const RecordBatch& b, pyb::handle key) { return column_values(find_column(b, key)); },
          pyb::arg("i"), "The values of a column, by position or name, as a list.")
      .def(
          "to_pydict",
          [](const RecordBatch& b) {
            // Each column becomes one key; when two columns share a name, the later one overwrites
            // the earlier in the dict.
            pyb::dict d;
            for (const auto& c : b.columns()) d[pyb::str(c.name)] = column_values(c);
            return d;
          },
          "The columns as a dict of name to list of values.")
      .def(
          "to_ipc_stream", [](const RecordBatch& b) { return pyb::bytes(korvane::flight::ipc_stream(b)); },
          "The batch as an Arrow IPC stream: schema message, record batch message, end marker.")
      .def("__len__", &RecordBatch::num_rows)
      .def("__repr__", [](const RecordBatch& b) {
        // Gives, for example, korvane.grpc_client.RecordBatch(a: T, b: U; 3 rows), with T and U
        // each column's type text; a batch with no columns shows nothing before the semicolon.
        std::string s = "korvane.grpc_client.RecordBatch(";
        // Keeps the separator off the first column.
        bool first = true;
        for (const auto& c : b.columns()) {
          s += (first ? "" : ", ") + c.name + ": " + korvane::flight::type_name(c.type);
          first = false;
        }
        return s + "; " + std::to_string(b.num_rows()) + " rows)";
      });

  // done() polls with a zero wait, so it never blocks.
  pyb::class_<Uploader::Handle>(m, "UploadHandle", "A pending upload.")
      .def(
          "done",
          [](const Uploader::Handle& h) { return h.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
          "Whether the upload has finished, sent or failed.")
      .def(
          "result",
          [](const Uploader::Handle& h, std::optional<double> timeout) {
            // A timeout of None becomes an empty optional, which waits without a limit as the
            // client's own unbounded waits do; a number bounds the whole wait in seconds.
            const bool done = korvane::py::wait_interruptibly(
                [&](korvane::SteadyClock::duration max) { return h.wait_for(max) == std::future_status::ready; },
                timeout);
            // The handle is left as it was, so result() can be called again with a longer timeout.
            if (!done) throw korvane::TimeoutError("upload not finished");
            return h.get();
          },
          pyb::arg("timeout") = pyb::none(), "The upload's result: True when the frame was delivered.");

  // The shared_ptr holder lets the Python object and C++ owners keep the same client alive; its
  // destructor, which closes the pool, runs only when the last of them lets go.
  pyb::class_<GrpcClient, std::shared_ptr<GrpcClient>>(
      m, "OrvexGrpcClient", "Uploads recorded frames to the Flight recording server, in the background and in order.")
      .def(pyb::init([](std::optional<std::string> server_url, std::string user_id) {
             // None and the default "" both reach the constructor as an empty text, which makes it
             // read the server from the config module.
             return std::make_shared<GrpcClient>(server_url.value_or(""), std::move(user_id));
           }),
           pyb::arg("server_url") = "", pyb::arg("user_id") = "default", R"doc(A client of the Flight recording server.

Args:
    server_url: The server's location ("grpc://host:port", "grpc+tls://host:port", or host:port);
        None or "" takes korvane.config.ORVEX_GRPC_SERVER.
    user_id: The user the frames are recorded for.

Raises:
    ValueError: The location is not a valid grpc://, grpc+tcp:// or grpc+tls:// address.
    RuntimeError: This process was forked from one that had already made an upload client; make
        the client in the child, after the fork (none in the parent before it), or start the child
        with the "spawn" or "forkserver" start method of multiprocessing.)doc")
      .def_property_readonly("user_id", &GrpcClient::user_id, "The user id the frames are recorded for.")
      .def_readwrite("repo_id", &GrpcClient::repo_id, "The repository id the frames are recorded under, or None.")
      .def_property_readonly("_pending_futures",
                             [](const GrpcClient& c) {
                               // Built anew on each read from the handles still tracked, so a list
                               // taken earlier keeps handles that log_robot_data or wait_pending
                               // have since dropped.
                               pyb::list out;
                               for (const auto& h : c.pending()) out.append(pyb::cast(h));
                               return out;
                             })
      // The upload backlog's limit in bytes; changed by the tests only.
      .def_property(
          "_backlog_limit", [](const GrpcClient& c) { return c.uploader()->backlog_limit(); },
          [](GrpcClient& c, std::size_t bytes) { c.uploader()->set_backlog_limit(bytes); })
      .def("log_robot_data", &GrpcClient::log_frame, pyb::arg("observation"), pyb::arg("action"),
           pyb::arg("episode_end") = false, pyb::arg("fps") = pyb::none(), pyb::arg("robot_type") = pyb::none(),
           R"doc(Queues one frame for upload and returns at once; the images are held by reference.

Args:
    observation: The logged frame: "timestamp", "state" and the images under keys holding
        "observation.images.".
    action: The action values, a list of numbers.
    episode_end: Whether this is the episode's last frame.
    fps: The frame rate, kept on the episode's last frame only.
    robot_type: The robot type, kept on the episode's last frame only.

Raises:
    RuntimeError: The client is shut down, or was made by the process this one was forked from
        (make the client in the child, after the fork).)doc")
      .def("_send_robot_data", &GrpcClient::send_frame, pyb::arg("observation"), pyb::arg("action"),
           pyb::arg("episode_end") = false, pyb::arg("fps") = pyb::none(), pyb::arg("robot_type") = pyb::none())
      .def(
          "_observation_to_arrow",
          [](GrpcClient& c, pyb::handle observation, pyb::handle action, bool episode_end, pyb::handle fps,
             pyb::handle robot_type) {
            // The batch is moved into a shared_ptr so it matches the holder declared for
            // RecordBatch above.
            return std::make_shared<RecordBatch>(
                c.observation_to_arrow(observation, action, episode_end, fps, robot_type));
          },
          pyb::arg("observation"), pyb::arg("action"), pyb::arg("episode_end") = false, pyb::arg("fps") = pyb::none(),
          pyb::arg("robot_type") = pyb::none())
      .def("wait_pending", &GrpcClient::wait_pending, pyb::arg("timeout") = 5.0,
           R"doc(Waits for each pending upload.

An upload not finished within timeout is reported ("gRPC call failed: ...") and no longer
tracked.

Args:
    timeout: How long to wait for each upload, in seconds.)doc")
      .def("shutdown", &GrpcClient::shutdown, R"doc(Stops the upload workers.

Waits for the pending uploads as wait_pending does, then stops the workers once every queued
upload has run. Once an upload has run out of its deadline (the server stopped answering), the
uploads queued behind it fail at once, each with its line, until one succeeds again.)doc")
      .def("end_episode", &GrpcClient::end_episode, pyb::arg("http_server_url") = pyb::none(),
           R"doc(Tells the service that the current episode ended, once its frames are delivered.

Args:
    http_server_url: The base URL of the hosted service; None takes korvane.config.ORVEX_HTTP_SERVER.

Returns:
    True when the service accepted it; False when it did not, after the failure was printed.)doc")
      .def("reset_episode", &GrpcClient::reset_episode, pyb::arg("http_server_url") = pyb::none(),
           R"doc(Asks the service to discard the current episode's frames, once they are delivered.

Args:
    http_server_url: The base URL of the hosted service; None takes korvane.config.ORVEX_HTTP_SERVER.

Returns:
    True when the service accepted it; False when it did not, after the failure was printed.)doc")
      .def("close", &GrpcClient::close, R"doc(Does nothing.

The upload workers keep running and pending uploads are not waited for (shutdown() does both).
Leaving a with block calls it.)doc")
      .def("__enter__", [](pyb::object self) { return self; })
      .def("__exit__", [](GrpcClient& c, pyb::args) { c.close(); });
}
