// The heavy native libraries (OpenCV's video capture, GStreamer, gRPC) live in
// plug-ins of our own, shared objects installed beside the core library
// (korvane.libs/ next to the Python module) and opened the first time their
// feature is used, so importing the package or running a light command never
// maps them. A plug-in links the core library itself: the log, the settings
// and the thread pools it uses are the ones the module uses.
#pragma once

#include <string>

namespace korvane {

// The folder the core library was loaded from (where the plug-ins are).
std::string plugin_folder();

// Opens lib<library>.so from plugin_folder() once per process and returns the
// address of its exported function `entry`. Throws std::runtime_error naming
// `feature` and the loader's reason when the plug-in or a library it needs is
// missing. Safe from any thread.
void* plugin_entry(const std::string& library, const char* entry, const std::string& feature);

// The typed form: the plug-in's function table, returned by its entry
// function (`extern "C" const Table* entry()`).
template <class Table>
const Table& plugin_table(const std::string& library, const char* entry, const std::string& feature) {
  using Entry = const Table* (*)();
  return *reinterpret_cast<Entry>(plugin_entry(library, entry, feature))();
}

}  // namespace korvane

// Marks the one exported entry of a plug-in.
#define KORVANE_PLUGIN_ENTRY extern "C" __attribute__((visibility("default")))
