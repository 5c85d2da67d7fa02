#include "common/plugin.hpp"

#include <dlfcn.h>

#include <map>
#include <mutex>
#include <stdexcept>

namespace korvane {

std::string plugin_folder() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&plugin_folder), &info) == 0 || info.dli_fname == nullptr) return ".";
  std::string path = info.dli_fname;
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

void* plugin_entry(const std::string& library, const char* entry, const std::string& feature) {
  static std::mutex mutex;
  static std::map<std::string, void*> opened;  // never closed: their code may run until exit
  std::lock_guard<std::mutex> lock(mutex);
  void*& handle = opened[library];
  if (handle == nullptr) {
    const std::string path = plugin_folder() + "/lib" + library + ".so";
    handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
      const char* why = dlerror();
      // The loader's text names the file it could not open (ours or a library it needs).
      throw std::runtime_error(feature + " is not available: " + (why ? why : "cannot load " + path));
    }
  }
  dlerror();
  void* fn = dlsym(handle, entry);
  if (fn == nullptr) {
    const char* why = dlerror();
    throw std::runtime_error(feature + " is not available: " + library + " has no " + entry + ": " +
                             (why ? why : "unknown error"));
  }
  return fn;
}

}  // namespace korvane
