#pragma once

#include <pthread.h>

namespace census {

// A thread that sleeps in poll on one descriptor and runs a body each time
// it is readable, until stopped. The body takes whatever lock it needs; the
// thread holds none while it sleeps.
class ReaderThread {
 public:
  // Returns false when the thread should end.
  using Body = bool (*)(void* data);

  ReaderThread() = default;
  ReaderThread(const ReaderThread&) = delete;
  ReaderThread& operator=(const ReaderThread&) = delete;
  ReaderThread(ReaderThread&&) = delete;
  ReaderThread& operator=(ReaderThread&&) = delete;
  ~ReaderThread() { stop(); }

  // 0 once the thread runs, or why it cannot.
  int start(int fd, Body body, void* data);

  // Wakes the thread and waits for it to end. Whatever the body waits for
  // must be released first.
  void stop();

 private:
  static void* run(void* self);

  int fd_ = -1;
  int stopFd_ = -1;
  Body body_ = nullptr;
  void* data_ = nullptr;
  pthread_t thread_{};
  bool started_ = false;
};

}  // namespace census
