// korvane.ports: the camera probe, on OpenCV's capture by index.
#include "hardware/ports_internal.hpp"

namespace korvane::hardware::ports {

// The OpenCV capture that the probe opens on each index, with the calls of
// cv2.VideoCapture that the probe makes. read() hands out no image.
struct VideoCapture {
  std::unique_ptr<CameraCapture> cap;
};

// pybind11 registers a C++ type only once per process; when it is already registered, the existing
// Python type is attached under the same name instead of being bound again.
void bind_video_capture(pyb::module_& m) {
  if (auto* existing = pyb::detail::get_type_info(typeid(VideoCapture))) {
    m.attr("_VideoCapture") = pyb::handle(reinterpret_cast<PyObject*>(existing->type));
    return;
  }
  pyb::class_<VideoCapture>(m, "_VideoCapture")
      .def(pyb::init([](int index) {
             auto v = std::make_unique<VideoCapture>();
             // Opening a device may block, so only the open runs without the GIL.
             korvane::py::WithoutGil nogil;
             v->cap = std::make_unique<CameraCapture>(index);
             return v;
           }),
           pyb::arg("index"))
      .def("isOpened", [](VideoCapture& v) { return v.cap->is_opened(); })
      .def("read",
           [](VideoCapture& v) {
             bool ok;
             {
               korvane::py::WithoutGil nogil;
               ok = v.cap->read_frame();
             }
             // The second item is always None, keeping the (ok, frame) shape that the probe reads
             // without handing out an image.
             return pyb::make_tuple(ok, pyb::none());
           })
      .def("get", [](VideoCapture& v, int prop) { return v.cap->get(prop); })
      .def("release", [](VideoCapture& v) {
        korvane::py::WithoutGil nogil;
        v.cap->release();
      });
}

// cut is the rate already passed through int(). Values too large for long long pass through
// unchanged and too negative ones give 10; the rest go through camera_fps.
pyb::object kept_fps(const pyb::object& cut) {
  int overflow = 0;
  long long v = PyLong_AsLongLongAndOverflow(cut.ptr(), &overflow);
  if (v == -1 && PyErr_Occurred()) throw pyb::error_already_set();
  if (overflow > 0) return cut;
  if (overflow < 0) return pyb::int_(10);
  return pyb::int_(camera_fps(v));
}

pyb::list detect_cameras(const pyb::module_& m, long long max_index) {
  auto int_ = pyb::module_::import("builtins").attr("int");
  pyb::list found;
  Spinner progress(m, pyb::str("[progress.description]{task.description}"), "[cyan]Scanning for cameras...");
  try {
    for (long long index = 0; index < max_index; ++index) {
      pyb::object cap = m.attr("_open_capture")(index);
      try {
        if (truthy(cap.attr("isOpened")())) {
          pyb::object frame = cap.attr("read")();
          if (truthy(frame[pyb::int_(0)])) {
            pyb::object width = int_(cap.attr("get")(frame_width_property()));
            pyb::object height = int_(cap.attr("get")(frame_height_property()));
            pyb::object fps = kept_fps(int_(cap.attr("get")(frame_rate_property())));
            found.append(pyb::make_tuple(index, width, height, fps));
          }
        }
      } catch (...) {
        // The capture is released even when a call on it raises, and the original error then
        // continues.
        std::exception_ptr error = std::current_exception();
        cap.attr("release")();
        std::rethrow_exception(error);
      }
      cap.attr("release")();
      // Checking signals after each index lets Ctrl-C stop a long probe between devices.
      if (PyErr_CheckSignals() != 0) throw pyb::error_already_set();
    }
  } catch (...) {
    // On an error the spinner is stopped without its normal finish, then the error propagates.
    progress.stop_quietly();
    throw;
  }
  progress.stop();
  return found;
}

}  // namespace korvane::hardware::ports
