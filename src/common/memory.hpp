#pragma once
// Giving freed memory back to the system, for a process that makes peer
// connections, pipelines and uploads one after another and runs for days.

namespace korvane {

// Gives the free pages of the allocator's arenas back to the system, now,
// on the calling thread.
void release_free_memory();

// The same on the blocking pool: after a peer connection has freed its tens
// of MiB, spread over the arenas of the threads that used them, so that a
// process making connection after connection does not keep the peak of every
// arena.
void give_back_free_memory();

// Fixes glibc's thresholds for the rest of the process: blocks of up to
// 32 MiB come from the arenas, and an arena whose top has more than 128 KiB
// free gives back all but 2 MiB of it when a block is freed; and it allows
// as many arenas as processors. Left to itself, glibc raises both thresholds
// with the largest block freed so far (a video frame, an encoder's buffers),
// to up to 64 MiB of free memory kept at the top of each arena, which
// release_free_memory does not reach; with the threads of every session
// (streaming, ICE, upload) spread over dozens of arenas (eight per
// processor), a long-running process grows session after session. A setting
// the environment makes (MALLOC_*_ or GLIBC_TUNABLES) stands; returns false
// when one did, or where there is no such allocator. Does its work once per
// process, at the first call; the arena limit counts only when that comes
// before the process has more than eight arenas.
bool keep_freed_memory_returnable();

}  // namespace korvane
