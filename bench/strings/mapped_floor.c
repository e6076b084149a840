/* The floor of a reader that maps its input: maps the file given and loads
 * every byte of it once, 64 bytes at a time, and does nothing else.  Its
 * time is what the kernel's mapping of the pages and the loads of bytes not
 * yet in the cache cost, which `strings` pays before it looks at a byte. */
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

int main(int argc, char **argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: mapped_floor FILE\n");
    return 2;
  }
  int fd = open(argv[1], O_RDONLY);
  struct stat sb;
  if (fd < 0 || fstat(fd, &sb) != 0 || sb.st_size <= 0) {
    perror(argv[1]);
    return 1;
  }
  size_t len = (size_t)sb.st_size;
  const unsigned char *p = mmap(NULL, len, PROT_READ, MAP_PRIVATE, fd, 0);
  if (p == MAP_FAILED) {
    perror("mmap");
    return 1;
  }
  typedef uint64_t lanes __attribute__((vector_size(32)));
  lanes acc = {0, 0, 0, 0};
  size_t at = 0;
  for (; at + 64 <= len; at += 64) {
    lanes a, b;
    memcpy(&a, p + at, sizeof a);
    memcpy(&b, p + at + 32, sizeof b);
    acc |= a | b;
  }
  uint64_t tail = 0;
  for (; at < len; at++) tail |= p[at];
  /* Printed so that the loads are not taken out. */
  printf("%llu\n", (unsigned long long)((acc[0] | acc[1] | acc[2] | acc[3] | tail) & 1));
  return 0;
}
