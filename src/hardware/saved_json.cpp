#include "hardware/saved_json.hpp"

#include "common/json.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace korvane::hardware {

std::string dump_saved_json(const Json& value) {
  // ensure_ascii: every non-ASCII character as \uXXXX (lower-case hex,
  // surrogate pairs above the BMP), as the files have always been written.
  return value.dump(2, ' ', true, Json::error_handler_t::strict);
}

Json parse_saved_json(const std::string& text) {
  try {
    return json::parse(text, {json::kMaxDepth, kMaxSavedJsonBytes});
  } catch (const json::ParseError& e) {
    throw JsonParseError(e.what(), e.position);
  }
}

namespace {

std::mutex g_hook_mutex;
std::function<void(std::size_t)> g_write_hook;

std::string dir_of(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string base_of(const std::string& path) {
  auto slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

[[noreturn]] void fail(int err, const std::string& what, const std::string& path) {
  throw FileError(err, what + ": " + std::strerror(err), path);
}

// The file that a write to `path` should replace: the target of a symbolic
// link, else the path itself.
std::string resolve_target(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    char* real = realpath(path.c_str(), nullptr);
    if (real) {
      std::string out(real);
      std::free(real);
      return out;
    }
  }
  return path;
}

// The name of a temporary file of a write to `base`, made by process `pid`.
std::string temporary_name(const std::string& base, pid_t pid, unsigned counter) {
  return "." + base + "." + std::to_string(pid) + "." + std::to_string(counter) + ".tmp";
}

// The process id in the name of a temporary file of a write to `base`, or 0
// for any other name.
pid_t temporary_writer(const std::string& base, const char* name) {
  const std::string prefix = "." + base + ".";
  if (std::strncmp(name, prefix.c_str(), prefix.size()) != 0) return 0;
  const char* p = name + prefix.size();
  auto digits = [&p] {
    const char* start = p;
    long long v = 0;
    while (*p >= '0' && *p <= '9' && p - start < 10) v = v * 10 + (*p++ - '0');
    return p == start || (*p >= '0' && *p <= '9') ? -1 : v;
  };
  const long long pid = digits();
  if (pid <= 0 || pid > INT_MAX || *p++ != '.' || digits() < 0 || std::strcmp(p, ".tmp") != 0) return 0;
  return static_cast<pid_t>(pid);
}

// Removes the temporary files that writes to `base` in `dir` left behind
// when their process ended mid-write (killed, or the machine went down).
// The file of a process that still runs is kept: it may be writing now.
void remove_abandoned_temporaries(const std::string& dir, const std::string& base) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return;
  const pid_t self = getpid();
  while (const dirent* entry = ::readdir(d)) {
    const pid_t writer = temporary_writer(base, entry->d_name);
    if (writer == 0 || writer == self) continue;
    if (::kill(writer, 0) == 0 || errno != ESRCH) continue;  // running (or not ours to signal)
    ::unlinkat(::dirfd(d), entry->d_name, 0);
  }
  ::closedir(d);
}

}  // namespace

void set_write_hook_for_tests(std::function<void(std::size_t)> hook) {
  std::lock_guard<std::mutex> lock(g_hook_mutex);
  g_write_hook = std::move(hook);
}

void write_file_atomically(const std::string& path, const std::string& content) {
  static std::atomic<unsigned> counter{0};
  const std::string target = resolve_target(path);
  const std::string dir = dir_of(target);
  const std::string base = base_of(target);
  remove_abandoned_temporaries(dir, base);

  std::string tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    tmp = dir + "/" + temporary_name(base, getpid(), counter++);
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 && errno != EEXIST) fail(errno, "cannot create a temporary file next to " + target, path);
  }
  if (fd < 0) fail(EEXIST, "cannot create a temporary file next to " + target, path);

  auto abandon = [&](int err, const std::string& what) {
    ::close(fd);
    ::unlink(tmp.c_str());
    fail(err, what, path);
  };

  struct stat old;
  if (::stat(target.c_str(), &old) == 0) {
    if (::fchmod(fd, old.st_mode & 07777) != 0) abandon(errno, "cannot set the mode of " + tmp);
  }

  std::function<void(std::size_t)> hook;
  {
    std::lock_guard<std::mutex> lock(g_hook_mutex);
    hook = g_write_hook;
  }
  std::size_t done = 0;
  while (done < content.size()) {
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      abandon(errno, "cannot write " + target);
    }
    done += static_cast<std::size_t>(n);
    if (hook) {
      try {
        hook(done);
      } catch (...) {
        ::close(fd);
        ::unlink(tmp.c_str());
        throw;
      }
    }
  }
  if (::fsync(fd) != 0) abandon(errno, "cannot flush " + target);
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    fail(err, "cannot write " + target, path);
  }
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    fail(err, "cannot replace " + target, path);
  }
  // Make the rename itself durable; a failure here changes nothing visible.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
}

}  // namespace korvane::hardware
