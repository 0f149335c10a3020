#pragma once
// Which frames of a job this instance runs when N instances share one frame
// stream: instance `rank` of `size` owns the frames f with f mod size = rank.
// Frame numbers stay those of the whole job, so the N instances together run
// every frame exactly once. One instance alone is rank 0 of 1 and owns all.

#include <cstdint>

namespace varek_core {

struct FrameShard {
  uint64_t rank = 0;
  uint64_t size = 1;

  // The division is skipped when one instance owns everything.
  bool owns(uint64_t frame) const { return size == 1 || frame % size == rank; }
  // The job's frame number of this instance's `local`-th frame (0-based).
  uint64_t frame_of(uint64_t local) const { return rank + local * size; }
  // How many of the frames 0 .. job_frames-1 this instance owns.
  uint64_t share(uint64_t job_frames) const { return job_frames > rank ? (job_frames - rank - 1) / size + 1 : 0; }
  bool sharded() const { return size > 1; }
};

}  // namespace varek_core
