/*
 * Runs a body on its own thread whenever poll reports a wake, with an eventfd as the second source
 * so that another thread can interrupt the wait.
 */
#include "census/linux/reader_thread.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdint>

namespace census {
namespace {

// The reader needs little stack; a small one keeps the reporter small under
// tight memory limits.
constexpr std::size_t kStackSize = std::size_t{512} * 1024;

}  // namespace

int ReaderThread::start(int fd, Body body, void* data) {
  fd_ = fd;
  body_ = body;
  data_ = data;
  stopFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (stopFd_ < 0) return errno;
  pthread_attr_t attributes;
  (void)pthread_attr_init(&attributes);
  (void)pthread_attr_setstacksize(&attributes, kStackSize);
  const int error = pthread_create(&thread_, &attributes, &run, this);
  (void)pthread_attr_destroy(&attributes);
  // stopFd_ stays open on this path; with started_ false, stop() closes it without joining.
  if (error != 0) return error;
  started_ = true;
  return 0;
}

void ReaderThread::stop() {
  if (started_) {
    const std::uint64_t one = 1;
    (void)write(stopFd_, &one, sizeof one);
    (void)pthread_join(thread_, nullptr);
    started_ = false;
  }
  if (stopFd_ >= 0) {
    (void)close(stopFd_);
    stopFd_ = -1;
  }
}

void* ReaderThread::run(void* self) {
  const auto* reader = static_cast<ReaderThread*>(self);
  std::array<pollfd, 2> fds{};
  fds[0] = {reader->fd_, POLLIN, 0};
  fds[1] = {reader->stopFd_, POLLIN, 0};
  for (;;) {
    if (poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return nullptr;
    }
    // The body runs on a stop wake too, and its false return is what ends the loop: the eventfd is
    // never drained, so until then poll keeps returning at once.
    if (!reader->body_(reader->data_)) return nullptr;
  }
}

}  // namespace census
