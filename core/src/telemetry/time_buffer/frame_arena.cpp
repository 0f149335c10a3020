#include "telemetry/time_buffer/frame_arena.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <new>

namespace varek_core::telemetry {

namespace {
// Two megabytes: one transparent huge page where the kernel grants them.
constexpr size_t kChunkBytes = size_t{2} << 20;
// Larger frames get memory of their own rather than most of a chunk.
constexpr size_t kLargestCarved = kChunkBytes / 4;
constexpr size_t kAlign = 16;
}  // namespace

struct FrameArena::Chunk {
  Chunk(size_t bytes, size_t align) : size(bytes) {
    data = static_cast<std::byte*>(std::aligned_alloc(align, bytes));
    if (data == nullptr) throw std::bad_alloc();
  }
  ~Chunk() { std::free(data); }
  Chunk(const Chunk&) = delete;
  Chunk& operator=(const Chunk&) = delete;

  std::byte* data = nullptr;
  size_t size = 0;
};

FrameArena::ChunkPtr FrameArena::prepare_chunk() {
  auto chunk = std::make_shared<Chunk>(kChunkBytes, kChunkBytes);
  // Advice only: without huge pages the touches below still fault the pages in.
  (void)madvise(chunk->data, chunk->size, MADV_HUGEPAGE);
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  for (size_t off = 0; off < chunk->size; off += page) chunk->data[off] = std::byte{0};
  return chunk;
}

void FrameArena::add_spare(ChunkPtr chunk) {
  if (spare_ == nullptr) spare_ = std::move(chunk);
}

FrameArena::Block FrameArena::allocate(size_t bytes) {
  bytes = (bytes + kAlign - 1) / kAlign * kAlign;
  if (bytes > kLargestCarved) {
    auto own = std::make_shared<Chunk>(bytes, kAlign);
    return Block{own->data, own};
  }
  if (current_ == nullptr || current_->size - used_ < bytes) {
    // No spare ready (the timing thread is behind): fault the pages in here.
    current_ = spare_ != nullptr ? std::move(spare_) : std::make_shared<Chunk>(kChunkBytes, kChunkBytes);
    spare_ = nullptr;
    used_ = 0;
  }
  Block b{current_->data + used_, current_};
  used_ += bytes;
  return b;
}

}  // namespace varek_core::telemetry
