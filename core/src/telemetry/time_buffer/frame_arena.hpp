#pragma once
// Memory for finished frames' task times.
//
// The history keeps every frame, so each finished frame needs memory that was
// never touched before, and first touches are page faults: on a virtual
// machine a few microseconds each, paid by the thread that finishes a frame
// while the next frame waits. The arena carves frames out of large chunks
// that the timing thread prepares (allocates and touches) in the background,
// so the finishing thread normally writes into pages that are already there.

#include <cstddef>
#include <memory>

namespace varek_core::telemetry {

class FrameArena {
 public:
  // One chunk of memory; frames carved from it keep it alive.
  struct Chunk;
  using ChunkPtr = std::shared_ptr<Chunk>;

  // Storage for `bytes` (16-byte aligned), alive while `owner` is.
  struct Block {
    std::byte* data = nullptr;
    std::shared_ptr<const void> owner;
  };

  // Not thread-safe: callers hold the time buffer's lock.
  Block allocate(size_t bytes);
  bool wants_spare() const { return spare_ == nullptr; }
  void add_spare(ChunkPtr chunk);

  // Any thread, no lock needed: a chunk whose pages are all touched.
  static ChunkPtr prepare_chunk();

 private:
  ChunkPtr current_;
  size_t used_ = 0;
  ChunkPtr spare_;
};

}  // namespace varek_core::telemetry
