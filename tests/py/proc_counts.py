"""What a process holds, read from /proc: its threads, open descriptors,
sockets, TCP sockets that listen, and resident memory."""
import os


def _listening_inodes():
    inodes = set()
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(table) as f:
                next(f)
                for line in f:
                    fields = line.split()
                    if fields[3] == "0A":  # LISTEN
                        inodes.add(fields[9])
        except OSError:
            pass
    return inodes


def counts(pid="self"):
    """{"threads", "fds", "sockets", "listening", "rss_mib", "thread_names", "kinds"} of a process
    ("kinds": the descriptors by what they are)."""
    base = "/proc/%s" % pid
    sockets = []
    fds = os.listdir(base + "/fd")
    kinds = {}  # "socket", "pipe", "anon_inode:[eventfd]", a path, ...
    for fd in fds:
        try:
            target = os.readlink("%s/fd/%s" % (base, fd))
        except OSError:
            continue
        kind = target if target.startswith("anon_inode:") else target.split(":")[0]
        kinds[kind] = kinds.get(kind, 0) + 1
        if target.startswith("socket:["):
            sockets.append(target[len("socket:["):-1])
    names = []
    for task in os.listdir(base + "/task"):
        try:
            with open("%s/task/%s/comm" % (base, task)) as f:
                names.append(f.read().strip())
        except OSError:
            pass
    with open(base + "/statm") as f:
        rss_pages = int(f.read().split()[1])
    listening = _listening_inodes()
    return {
        "threads": len(names),
        "fds": len(fds),
        "sockets": len(sockets),
        "listening": sum(1 for s in sockets if s in listening),
        "rss_mib": rss_pages * os.sysconf("SC_PAGE_SIZE") / 2**20,
        "thread_names": sorted(names),
        "kinds": kinds,
    }
