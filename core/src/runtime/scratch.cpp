#include "runtime/scratch.hpp"

#include <memory>

namespace varek_core {

ThreadScratch& make_thread_scratch() {
  // The owner is a thread_local with a destructor, touched only here (once
  // per thread): it frees the scratch when the thread ends.
  struct Owner {
    std::unique_ptr<ThreadScratch> scratch;
    ~Owner() { THREAD_SCRATCH = nullptr; }  // a later use makes a fresh one
  };
  thread_local Owner owner;
  owner.scratch = std::make_unique<ThreadScratch>();
  THREAD_SCRATCH = owner.scratch.get();
  return *owner.scratch;
}

}  // namespace varek_core
