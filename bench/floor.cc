// The floor the reporter is measured against: a process that does only what
// it must.
//   floor report   writes one fixed line every 2 seconds, nothing else
//   floor exit     blocks reading standard input and exits at its end
#include <time.h>
#include <unistd.h>

#include <cstring>

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "exit") == 0) {
    char chunk[4096];
    while (read(STDIN_FILENO, chunk, sizeof chunk) > 0) {
    }
    return 0;
  }
  if (argc != 2 || std::strcmp(argv[1], "report") != 0) return 2;
  static const char kLine[] = "{\"supported\":true,\"processes\":[]}\n";
  const timespec pause{2, 0};
  for (;;) {
    if (write(STDOUT_FILENO, kLine, sizeof kLine - 1) < 0) return 0;
    nanosleep(&pause, nullptr);
  }
}
