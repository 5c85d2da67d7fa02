// korvane.cameras: the cameras found on this computer, named for the set-up.
#include <pybind11/pybind11.h>

#include <string>

#include "py/console.hpp"
#include "py/modules.hpp"

namespace pyb = pybind11;

namespace {

// Turns each (index, width, height, fps) tuple from ports.detect_cameras into an opencv camera
// entry, and returns None before printing anything when none is found.
pyb::object detect_camera_configs(const pyb::module_& m, const pyb::object& max_index) {
  pyb::list found = korvane::py::import_module("ports").attr("detect_cameras")(max_index);
  const std::size_t n = pyb::len(found);
  if (n == 0) return pyb::none();
  pyb::dict cameras;
  std::string items;
  for (std::size_t i = 0; i < n; ++i) {
    pyb::object cam = found[i];
    pyb::object index = cam[pyb::int_(0)], width = cam[pyb::int_(1)], height = cam[pyb::int_(2)],
                fps = cam[pyb::int_(3)];
    // The name depends on position in the results, not on device index: two cameras at indices 0
    // and 4 become cam_0 and cam_1.
    std::string name = n == 1 ? "front" : "cam_" + std::to_string(i);
    pyb::dict entry;
    entry["type"] = "opencv";
    entry["index_or_path"] = index;
    entry["width"] = width;
    entry["height"] = height;
    entry["fps"] = fps;
    cameras[pyb::str(name)] = entry;
    if (i > 0) items += ", ";
    items += "idx=" + pyb::str(index).cast<std::string>() + " (" + pyb::str(width).cast<std::string>() + "x" +
             pyb::str(height).cast<std::string>() + ")";
  }
  // The joined summary is escaped as a whole, so the device text is not read as rich markup.
  m.attr("console").attr("print")(
      pyb::str("[green]Detected " + std::to_string(n) + " camera(s):[/green] " + korvane::py::markup_escape(items)));
  return cameras;
}

}  // namespace

KORVANE_MODULE(cameras) {
  m.attr("__doc__") = "Camera detection: the camera entries of the capture set-up.";
  korvane::py::set_lazy_console(m);
  // The module is captured so that each call prints through this module's console.
  pyb::module_ self = m;
  m.def(
      "detect_camera_configs", [self](pyb::object max_index) { return detect_camera_configs(self, max_index); },
      pyb::arg("max_index") = 20,
      "The cameras found, by name (\"front\" for a single one, else cam_0, cam_1, ...), or None.");
}
