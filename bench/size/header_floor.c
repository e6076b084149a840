/* The floor of a size listing that maps its archives: for each archive
 * given, maps it, walks its members by their headers and, for each ELF
 * member, reads its file header and section headers and sums the sizes of
 * its sections into code, data and zero-filled data by their flags, then
 * prints one line per member through stdio.  It reads no section names,
 * no attributes and builds no model of a section: its time is the kernel's
 * mapping of the pages such a walk touches, the first loads of those
 * bytes, and the least work per header. */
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

static void sum_member(const char *archive, const unsigned char *m, uint64_t len, uint64_t at) {
  if (len < 64 || memcmp(m, "\177ELF", 4) != 0) return;
  int wide = m[4] == 2;
  uint64_t shoff = wide ? le(m + 0x28, 8) : le(m + 0x20, 4);
  uint64_t entsize = le(m + (wide ? 0x3a : 0x2e), 2);
  uint64_t count = le(m + (wide ? 0x3c : 0x30), 2);
  if (entsize < (wide ? 64u : 40u) || shoff > len || count > (len - shoff) / entsize) return;
  uint64_t text = 0, data = 0, bss = 0;
  for (uint64_t i = 0; i < count; i++) {
    const unsigned char *h = m + shoff + i * entsize;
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

int main(int argc, char **argv) {
  printf("   text    data     bss     dec     hex filename\n");
  for (int a = 1; a < argc; a++) {
    int fd = open(argv[a], O_RDONLY);
    struct stat sb;
    if (fd < 0 || fstat(fd, &sb) != 0 || sb.st_size < 8) {
      perror(argv[a]);
      return 1;
    }
    uint64_t len = (uint64_t)sb.st_size;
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
