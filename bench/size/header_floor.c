/* The floor of a size listing that maps its archives: for each archive
 * given, maps it, walks its members by their headers and, for each ELF
 * member, reads its file header and section headers and sums the sizes of
 * its sections into code, data and zero-filled data by their flags, then
 * prints one line per member through stdio.  It reads no section names,
 * no attributes and builds no model of a section: its time is the kernel's
 * mapping of the pages such a walk touches, the first loads of those
 * bytes, and the least work per header.
 *
 * With -r it maps nothing: it reads each member's archive header, file
 * header and section headers with pread at their offsets, two or three
 * calls a member, the floor of a listing that reads only the bytes it
 * needs. */
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

enum { kHeader = 60, kShfWrite = 1, kShfAlloc = 2, kShfExec = 4, kNobits = 8 };

static uint64_t le(const unsigned char *p, int width) {
  uint64_t v = 0;
  for (int i = width - 1; i >= 0; i--) v = v << 8 | p[i];
  return v;
}

/* Sums and prints one member's sizes from its section headers (count of
 * them, entsize bytes apart, at h). */
static void sum_headers(const char *archive, int wide, const unsigned char *h, uint64_t count, uint64_t entsize,
                        uint64_t at) {
  uint64_t text = 0, data = 0, bss = 0;
  for (uint64_t i = 0; i < count; i++, h += entsize) {
    uint64_t type = le(h + 4, 4);
    uint64_t flags = wide ? le(h + 8, 8) : le(h + 8, 4);
    uint64_t size = wide ? le(h + 0x20, 8) : le(h + 0x14, 4);
    if ((flags & kShfAlloc) == 0) continue;
    if (type == kNobits)
      bss += size;
    else if ((flags & kShfExec) != 0 || (flags & kShfWrite) == 0)
      text += size;
    else
      data += size;
  }
  printf("%7llu %7llu %7llu %7llu %7llx (ex %s at %llu)\n", (unsigned long long)text, (unsigned long long)data,
         (unsigned long long)bss, (unsigned long long)(text + data + bss), (unsigned long long)(text + data + bss),
         archive, (unsigned long long)at);
}

/* Where a member's section headers are, from its file header m (at least
 * 64 bytes); 0 when it is no ELF file or they are not within len. */
static int header_table(const unsigned char *m, uint64_t len, int *wide, uint64_t *shoff, uint64_t *count,
                        uint64_t *entsize) {
  if (len < 64 || memcmp(m, "\177ELF", 4) != 0) return 0;
  *wide = m[4] == 2;
  *shoff = *wide ? le(m + 0x28, 8) : le(m + 0x20, 4);
  *entsize = le(m + (*wide ? 0x3a : 0x2e), 2);
  *count = le(m + (*wide ? 0x3c : 0x30), 2);
  return *entsize >= (*wide ? 64u : 40u) && *shoff <= len && *count <= (len - *shoff) / *entsize;
}

static void sum_member(const char *archive, const unsigned char *m, uint64_t len, uint64_t at) {
  int wide;
  uint64_t shoff, count, entsize;
  if (header_table(m, len, &wide, &shoff, &count, &entsize)) sum_headers(archive, wide, m + shoff, count, entsize, at);
}

/* The listing of one archive read with pread alone (-r). */
static void read_archive(const char *archive, int fd, uint64_t len) {
  static unsigned char table[1 << 20];
  unsigned char head[kHeader + 64];
  for (uint64_t at = 8; at + kHeader <= len;) {
    ssize_t got = pread(fd, head, sizeof head, (off_t)at);
    if (got < kHeader) break;
    char digits[11];
    memcpy(digits, head + 48, 10);
    digits[10] = 0;
    uint64_t size = strtoull(digits, NULL, 10);
    uint64_t body = at + kHeader;
    if (size > len - body) break;
    int index = head[0] == '/' && (head[1] == ' ' || head[1] == '/' || memcmp(head, "/SYM64/", 7) == 0);
    int wide;
    uint64_t shoff, count, entsize;
    if (!index && got == (ssize_t)sizeof head &&
        header_table(head + kHeader, size, &wide, &shoff, &count, &entsize) && count * entsize <= sizeof table &&
        pread(fd, table, count * entsize, (off_t)(body + shoff)) == (ssize_t)(count * entsize))
      sum_headers(archive, wide, table, count, entsize, at);
    at = body + size + (size & 1);
  }
}

int main(int argc, char **argv) {
  int by_reads = argc > 1 && strcmp(argv[1], "-r") == 0;
  printf("   text    data     bss     dec     hex filename\n");
  for (int a = 1 + by_reads; a < argc; a++) {
    int fd = open(argv[a], O_RDONLY);
    struct stat sb;
    if (fd < 0 || fstat(fd, &sb) != 0 || sb.st_size < 8) {
      perror(argv[a]);
      return 1;
    }
    uint64_t len = (uint64_t)sb.st_size;
    if (by_reads) {
      read_archive(argv[a], fd, len);
      close(fd);
      continue;
    }
    const unsigned char *p = mmap(NULL, len, PROT_READ, MAP_PRIVATE, fd, 0);
    if (p == MAP_FAILED || memcmp(p, "!<arch>\n", 8) != 0) {
      fprintf(stderr, "%s: not a mapped archive\n", argv[a]);
      return 1;
    }
    for (uint64_t at = 8; at + kHeader <= len;) {
      char digits[11];
      memcpy(digits, p + at + 48, 10);
      digits[10] = 0;
      uint64_t size = strtoull(digits, NULL, 10);
      uint64_t body = at + kHeader;
      if (size > len - body) break;
      /* The symbol index and the long-name table are not members. */
      const unsigned char *name = p + at;
      int index = name[0] == '/' && (name[1] == ' ' || name[1] == '/' || memcmp(name, "/SYM64/", 7) == 0);
      if (!index) sum_member(argv[a], p + body, size, at);
      at = body + size + (size & 1);
    }
    munmap((void *)p, len);
    close(fd);
  }
  return 0;
}
